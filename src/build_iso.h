// Rebuild mode: a new image from the dump folder and the file list.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "misc.h"
#include "platform/console.h"

// Writes zeros from `position` up to the next multiple of `multiple`; returns the new position.
uint64_t Padding(std::FILE* stream, uint64_t position, uint64_t multiple);

RunResult Build_ISO(std::FILE* iso, const std::string& list_path, const std::string& iso_name,
                    const std::string& iso_path, platform::Console& console);
