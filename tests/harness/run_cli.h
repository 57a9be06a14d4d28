// Starts the real sectorsmith binary with command-line arguments and standard
// input closed, keeping its standard output and standard error apart.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct CliRun {
    std::string out;        // standard output, as written
    std::string err;        // standard error, as written
    int exit_status = -1;   // -1 when the process did not exit normally
    bool timed_out = false; // killed after the time limit
};

// Runs the tool in `cwd` with `args` after its name; standard input is an
// empty pipe that is closed at once.
CliRun RunCli(const std::filesystem::path& cwd, const std::vector<std::string>& args, int timeout_seconds = 60);

#ifndef _WIN32
// The same, with the tool running as user and group `id` (the caller must be
// root to give another): what a user without root's rights meets.
CliRun RunCliAs(unsigned id, const std::filesystem::path& cwd, const std::vector<std::string>& args,
                int timeout_seconds = 60);
#endif
