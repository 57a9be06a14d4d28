// The Great Escape (US, SLUS_206.70): marked files are written over the
// originals inside the source image instead of building a new one.
#pragma once

#include <cstdio>
#include <vector>

#include "misc.h"
#include "platform/console.h"

// 1 when the image is this title (recognised by its SYSTEM.CNF record), 0 otherwise.
int TheGameIs(std::FILE* iso);

// Writes every marked entry ('*' at the end of its path) among the first 92
// into the image at its file's place and gives its record the new length.
void InsertFiles(std::FILE* iso, std::vector<TOC_ENTRY>& toc, platform::Console& console,
                 unsigned pause_seconds = 10);
