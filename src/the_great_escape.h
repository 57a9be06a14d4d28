// The Great Escape (US, SLUS_206.70): marked files are written over the
// originals inside the source image instead of building a new one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "file_list.h"
#include "misc.h"
#include "outcome.h"
#include "platform/console.h"
#include "source_image.h"
#include "titles.h"

// This title's root directory keeps the SYSTEM.CNF record at this offset
// (sector 261, byte 1514), 60 bytes long, with 55 bytes of data naming the executable.
constexpr int64_t GREAT_ESCAPE_CNF_RECORD_AT = 536042;
constexpr unsigned GREAT_ESCAPE_CNF_RECORD_LENGTH = 60;  // with extended-attribute length 0
constexpr uint32_t GREAT_ESCAPE_CNF_DATA_LENGTH = 55;
constexpr const char* GREAT_ESCAPE_EXECUTABLE = "SLUS_206.70";
// The menu's pause before the insertion starts.
constexpr unsigned GREAT_ESCAPE_PAUSE_SECONDS = 10;

// 1 when the image is this title (recognised by its SYSTEM.CNF record), 0 otherwise.
int TheGameIs(const SourceImage& image);

// Writes every marked entry ('*' at the end of its path) among the first 92
// into the image at `image_path` (open as `iso` for reading and writing) at
// its file's place, and gives its record and its UDF File Entry the new
// length. A replacement longer than the room up to the next thing the image
// uses (a file, a directory, a descriptor, the image's final sector) is
// refused and named. The files are written together through the image's
// journal, so a stop at any moment leaves the image as it was or with every
// planned file in it. Each file's UDF File Entry is found by its path inside
// the image (the entry's `inside`). Through `report`, in order: the run's
// first line, each file refused with why, each file named as it is inserted.
// Done when every marked file was inserted; a host file that cannot be opened
// stops the run (FileMissing, with the message for the run to show); refused
// otherwise (every file not inserted has been named).
Outcome InsertFiles(std::FILE* iso, const std::string& image_path, std::vector<TOC_ENTRY>& toc,
                    InsertionReport& report);
