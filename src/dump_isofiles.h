// Extraction mode: the directory walk, the dump folder and the file list.
#pragma once

#include <cstdio>
#include <string>

#include "misc.h"
#include "platform/console.h"

// Extracts every file of the image into "@" + image name (upper-cased) and
// writes the file list at list_path (upper-cased in place).
RunResult Dump_ISOFiles(std::FILE* iso, std::string& list_path, const std::string& iso_name,
                        platform::Console& console);
