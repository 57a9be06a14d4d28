// The command line: one table of commands (name, options, handler, help
// lines), the parser that reads the arguments against it, and the dispatch.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"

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

// The arguments after the program's name. No arguments: the menu. The dump,
// list and output not given are the menu's names for IMAGE, in the current folder.
CommandLine ParseCommandLine(const std::vector<std::string>& args);
std::string HelpText();

// Runs the command the arguments give (never the menu) with its messages on
// `console`; returns the exit status. Extraction and rebuild draw their
// progress line on `progress_line` (null: none) when --progress asks for it,
// or when that stream is a terminal and neither --no-progress nor -q is given.
int RunCommandLine(const std::vector<std::string>& args, platform::Console& console,
                   std::FILE* progress_line = nullptr, bool progress_line_is_terminal = false);
