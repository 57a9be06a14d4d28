// Starts the real sectorsmith binary in a folder, with piped standard input or
// on a pseudo-terminal, and collects what it writes and how it ends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"

struct ToolRun {
    std::string output;     // standard output and standard error, as written
    int exit_status = -1;   // -1 when the process did not exit normally
    bool timed_out = false; // killed after the time limit
};

// One exchange on the terminal: wait until the output shows `wait_for` (after
// the previous step's match), then type `send`.
struct TerminalStep {
    std::string wait_for;
    std::string send;
};

std::string ToolPath();

// Standard input is a pipe that carries `input` and is then closed.
ToolRun RunTool(const std::filesystem::path& cwd, const std::string& input, int timeout_seconds = 60);

// Whether RunToolOnTerminal works here: POSIX systems have pseudo-terminals;
// on Windows the console tests are skipped.
#ifdef _WIN32
constexpr bool kTerminalAvailable = false;
#else
constexpr bool kTerminalAvailable = true;
#endif
// First statement of a test that drives the tool on a terminal.
#define SKIP_WITHOUT_TERMINAL() \
    if (!kTerminalAvailable) GTEST_SKIP() << "no pseudo-terminal on this system"

// Standard input, output and error are a pseudo-terminal (POSIX only: see
// SKIP_WITHOUT_TERMINAL). `args` go after the tool's name (none: the menu).
ToolRun RunToolOnTerminal(const std::filesystem::path& cwd, const std::vector<TerminalStep>& steps,
                          int timeout_seconds = 60, const std::vector<std::string>& args = {});

// Output with the carriage returns a text-mode console adds removed.
std::string WithoutCR(const std::string& text);
