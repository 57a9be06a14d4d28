// Runs the real sectorsmith binary as a job on a pseudo-terminal, the way a
// shell with job control does: the tool runs in its own process group, in the
// foreground of the terminal, under a small parent that stands for the shell.
// The test can type, stop and continue the job, and set the terminal's mode as
// a shell sets it when it takes the terminal back. POSIX (Linux) only.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#include <termios.h>

#include <filesystem>
#include <string>

class JobTerminal {
public:
    explicit JobTerminal(const std::filesystem::path& cwd);
    ~JobTerminal();
    JobTerminal(const JobTerminal&) = delete;
    JobTerminal& operator=(const JobTerminal&) = delete;

    bool started() const { return tool_ > 0; }
    // Waits until the output shows `text` after the previous match.
    bool WaitFor(const std::string& text, int timeout_ms);
    void Type(const std::string& text);
    // Sends `sig` to the tool itself.
    void Signal(int sig);
    // Waits until the tool is stopped (true) or the time is up.
    bool WaitStopped(int timeout_ms);
    // The terminal's mode, as the tool's side of it stands.
    bool Mode(struct termios& mode);
    // The line mode with echo that a shell puts the terminal in.
    bool SetLineMode();
    const std::string& output() const { return output_; }

private:
    void ReadAvailable(int timeout_ms);

    int master_ = -1;
    pid_t shell_ = -1;  // the stand-in for the shell, parent of the tool
    pid_t tool_ = -1;
    std::string output_;
    size_t matched_up_to_ = 0;
};
#endif
