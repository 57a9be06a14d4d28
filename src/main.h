// Console front end: the menu, the prompts and the dispatch into the two
// modes, with the names derived from the typed image name (image_names.h).
#pragma once

#include <string>

#include "image_names.h"
#include "platform/console.h"

#ifndef SECTORSMITH_VERSION
#define SECTORSMITH_VERSION "0.0.0"
#endif

std::string Banner();

// The menu loop. Returns the process's exit status: 1 after a completed run,
// 2 when standard input ends.
int RunMenu(platform::Console& console);
