// Console front end: the menu, the prompts and the names derived from the
// typed image name.
#pragma once

#include <string>

#include "platform/console.h"

#ifndef SECTORSMITH_VERSION
#define SECTORSMITH_VERSION "0.0.0"
#endif

// The typed name leaves room for ".ISO", "-FILELIST-LSN.TXT" and the terminator
// within the 260-character path buffers.
constexpr size_t MAX_TYPED_NAME = 238;

struct ImageNames {
    std::string image_path;  // typed name + ".ISO"
    std::string image_name;  // the same text: the dump folder is formed from it
    std::string list_path;   // image path + "-FILELIST-LSN.TXT"
};

ImageNames DeriveNames(const std::string& typed);
std::string Banner();

// The menu loop. Returns the process's exit status: 1 after a completed run,
// 2 when standard input ends.
int RunMenu(platform::Console& console);
