// Console front end: the menu, the prompts and the names derived from the
// typed image name.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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

// ---- the command line ----------------------------------------------------------
// Exit statuses of a command-line run.
constexpr int EXIT_DONE = 0;         // the job is done (verify: nothing found)
constexpr int EXIT_FAILED = 1;       // refused or failed (verify: a problem found)
constexpr int EXIT_USAGE = 2;        // unknown command or option, missing image

enum class Command { Menu, Help, Version, Extract, Rebuild, Verify, Info, Replace };
enum class Progress { Auto, On, Off };

struct CommandLine {
    Command command = Command::Menu;
    std::string image;    // IMAGE as given
    std::string dump;     // --dump, else "@NAME.ISO"
    std::string list;     // --list, else "NAME.ISO-FILELIST-LSN.TXT"
    std::string output;   // -o/--output, else "NEW_NAME.ISO"
    std::string lba_map;  // --lba-map; empty: none; "-": standard output
    // replace: the PATH=FILE pairs after IMAGE, in order
    std::vector<std::pair<std::string, std::string>> replacements;
    bool dump_given = false;
    bool output_given = false;
    bool list_given = false;
    bool in_place = false;
    bool sync = false;    // --sync: the new image flushed to the disk before it takes its name
    bool quiet = false;
    bool json = false;
    Progress progress = Progress::Auto;
    std::string usage_error;  // one sentence when the arguments are not understood
};

// The names the menu derives from an image's file name, in the current
// folder: "path/game.iso" gives dump "@GAME.ISO", list
// "GAME.ISO-FILELIST-LSN.TXT" and output "NEW_game.ISO".
struct DefaultNames {
    std::string dump;
    std::string list;
    std::string output;
};
DefaultNames DefaultNamesFor(const std::string& image);

// The arguments after the program's name. No arguments: the menu.
CommandLine ParseCommandLine(const std::vector<std::string>& args);
std::string HelpText();

// Runs the command the arguments give (never the menu) with its messages on
// `console`; returns the exit status. Extraction and rebuild draw their
// progress line on `progress_line` (null: none) when --progress asks for it,
// or when that stream is a terminal and neither --no-progress nor -q is given.
int RunCommandLine(const std::vector<std::string>& args, platform::Console& console,
                   std::FILE* progress_line = nullptr, bool progress_line_is_terminal = false);
