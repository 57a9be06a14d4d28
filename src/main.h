// Console front end: the menu, the prompts and the dispatch into the two
// modes, with the names derived from the typed image name (image_names.h).
#pragma once

#include <string>

#include "image_names.h"
#include "outcome.h"
#include "platform/console.h"

#ifndef SECTORSMITH_VERSION
#define SECTORSMITH_VERSION "0.0.0"
#endif

std::string Banner();

// How the menu ends a mode's run: the outcome's message is shown; a refused
// run then waits for a key and gives false (the menu asks again in the same
// mode); a completed one, and one that found a listed file missing (nothing
// was written), give true: the process ends after a key.
bool MenuRunEnds(const Outcome& outcome, platform::Console& console);

// The menu loop. Returns the process's exit status: 1 after a completed run,
// 2 when standard input ends.
int RunMenu(platform::Console& console);
