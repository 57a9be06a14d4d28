// Facts about a source image that both the rebuild and the report need: where
// its header ends (the UDF File Entries counted) and which alignment its files
// were laid out with (the space after SYSTEM.CNF's data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_list.h"
#include "layers.h"
#include "outcome.h"
#include "udf.h"

// ---- limits and fixed values -------------------------------------------------
// The header's end is found through a window of this many bytes that slides
// over as much of the image as it takes.
constexpr size_t HEADER_SCAN_WINDOW = 4u * 1024 * 1024;

// Every UDF File Entry of these images carries this extended attribute; the
// header ends 1779 bytes after the marker of its last File Entry.
constexpr std::string_view UDF_FE_MARKER = "*UDF DVD CGMS Info";
constexpr int64_t HEADER_END_AFTER_MARKER = 1779;

// Alignments, and the two other answers of the alignment check.
constexpr int32_t ALIGNMENT_SECTOR = static_cast<int32_t>(SECTOR_SIZE);
constexpr int32_t ALIGNMENT_LARGE = 32768;
constexpr int32_t ALIGNMENT_UNDECIDED = 0;
constexpr int32_t ALIGNMENT_NO_SYSTEM_CNF = -1;

// ---- header ------------------------------------------------------------------
// H: the offset 1779 bytes past the (files_num + 1)-th UDF File Entry marker
// among the image's first `image_length` bytes, read through a window of
// `window_bytes` that slides on (a marker across the window's end is found in
// the next); -1 when they hold fewer markers.
int64_t GetISOHeader(std::FILE* iso, int64_t image_length, int32_t files_num,
                     size_t window_bytes = HEADER_SCAN_WINDOW);

// Whether a further File Entry marker lies past the one a header of
// `header_length` (GetISOHeader's H) ends with, whole among the image's first
// `image_length` bytes: GetISOHeader with one more File Entry, without reading
// the header again.
bool HasFileEntryMarkerAfter(std::FILE* iso, int64_t header_length, int64_t image_length);

// Where layer 0's UDF volume (`side`, as the source image's model read it)
// ends: after the last block in use of its partition (the header's end on a
// dual-layer image, whatever a list counts). Refused, with why, when the
// volume cannot be read.
Outcome UdfVolumeEnd(const udf::Side& side, int64_t& end);

// ---- alignment ---------------------------------------------------------------
struct SystemCnfPlace {
    uint64_t data_start = 0;   // SYSTEM.CNF's data, from its record
    uint64_t data_length = 0;
    uint64_t next_start = 0;   // the next listed file's data (when it has a record)
};
// Reads SYSTEM.CNF's extent from its record at `record` and, when next_record
// is not 0, the next listed file's extent start from its record (fields past
// the image's end read as zero).
SystemCnfPlace GetSomeInfos(const BoundedReader& image, int32_t record, int32_t next_record);

// Decides the alignment from the space after SYSTEM.CNF's data in the source:
// sets `alignment` to 2048 or 32768, to -1 when the list has no SYSTEM.CNF
// entry, and leaves it unchanged when the space fits neither.
void CheckISOAlignment(const std::vector<TOC_ENTRY>& toc, const BoundedReader& image, int32_t& alignment);

// Layer 1's alignment as CheckISOAlignment tells layer 0's: from the space
// between its first file's data (among layer 1's file records `files`) and the
// next file's start, or, with one file, the zeros after it. ALIGNMENT_UNDECIDED
// when it cannot be told.
int32_t Layer1Alignment(const BoundedReader& image, const LayerInfo& info, const std::vector<ImageRecord>& files);
