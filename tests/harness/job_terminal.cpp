/*
 * Forks a small parent process onto a new pseudo-terminal, which in turn forks the tool, and then
 * drives the tool from the terminal's master side. The constructor learns the tool's process id
 * through a pipe, and signals and stop checks go to that id, not to the parent. Output is
 * collected only while WaitFor or WaitStopped runs, as both call ReadAvailable, which appends to
 * one growing buffer. WaitFor searches that buffer from the end of its previous match, so texts
 * have to be awaited in the order they appear.
 */
#include "job_terminal.h"

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "run_tool.h"

namespace {

using Clock = std::chrono::steady_clock;

// The stand-in shell: starts the tool in a process group of its own, gives it
// the terminal, tells the test its process id and waits for it to end (a stop
// is the test's business). Never returns.
[[noreturn]] void RunShell(const std::filesystem::path& cwd, int report) {
    std::signal(SIGTTOU, SIG_IGN);
    int go[2];
    if (pipe(go) != 0) _exit(127);
    const pid_t tool = fork();
    if (tool == 0) {
        setpgid(0, 0);
        // An ignored signal stays ignored across exec, so the default is put back before the tool
        // starts.
        std::signal(SIGTTOU, SIG_DFL);
        close(report);
        // If this copy of the write end stayed open, the read below would never see end of file
        // when the parent dies early.
        close(go[1]);
        // Starts once it has the terminal, as a job of a shell does.
        char ready = 0;
        if (read(go[0], &ready, 1) != 1) _exit(127);
        close(go[0]);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        setenv("TERM", "xterm", 1);
        const std::string exe = ToolPath();
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (tool < 0) _exit(127);
    // Parent and child both set the group, so it exists whichever of them runs first; tcsetpgrp
    // needs it to exist.
    setpgid(tool, tool);
    tcsetpgrp(STDIN_FILENO, tool);
    close(go[0]);
    const char ready = 1;
    if (write(go[1], &ready, 1) != 1) _exit(127);
    close(go[1]);
    const ssize_t put = write(report, &tool, sizeof tool);
    (void)put;
    close(report);
    int status = 0;
    while (waitpid(tool, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
}

}  // namespace

JobTerminal::JobTerminal(const std::filesystem::path& cwd) {
    int report[2];
    if (pipe(report) != 0) return;
    struct winsize size {};
    size.ws_row = 50;
    size.ws_col = 200;
    shell_ = forkpty(&master_, nullptr, nullptr, &size);
    if (shell_ == 0) {
        close(report[0]);
        RunShell(cwd, report[1]);
    }
    // With this copy closed, the read below ends without data if the parent exits before it
    // reports, and tool_ stays -1.
    close(report[1]);
    if (shell_ > 0) {
        pid_t tool = -1;
        if (read(report[0], &tool, sizeof tool) == static_cast<ssize_t>(sizeof tool)) tool_ = tool;
    }
    close(report[0]);
}

JobTerminal::~JobTerminal() {
    // The tool goes first, because the parent ends only after the tool has; SIGKILL also ends a
    // stopped process.
    if (tool_ > 0) {
        kill(tool_, SIGKILL);
    }
    if (shell_ > 0) {
        int status = 0;
        while (waitpid(shell_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (master_ >= 0) close(master_);
}

void JobTerminal::ReadAvailable(int timeout_ms) {
    pollfd fds[1] = {{master_, POLLIN, 0}};
    if (poll(fds, 1, timeout_ms) <= 0) return;
    char buffer[4096];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got > 0) output_.append(buffer, static_cast<size_t>(got));
}

bool JobTerminal::WaitFor(const std::string& text, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The buffer is searched before the time is checked, so text that has already arrived is
        // found even with a timeout of 0. With "a> b> " and the text "> ", the first call matches
        // at 1 and moves the mark to 3; the second matches at 4.
        const size_t at = output_.find(text, matched_up_to_);
        if (at != std::string::npos) {
            matched_up_to_ = at + text.size();
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        ReadAvailable(static_cast<int>(left));
    }
}

void JobTerminal::Type(const std::string& text) {
    const ssize_t put = write(master_, text.data(), text.size());
    (void)put;
}

void JobTerminal::Signal(int sig) {
    if (tool_ > 0) kill(tool_, sig);
}

bool JobTerminal::WaitStopped(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    const std::string stat_path = "/proc/" + std::to_string(tool_) + "/stat";
    while (Clock::now() < deadline) {
        std::ifstream in(stat_path);
        std::string line;
        std::getline(in, line);
        // "pid (name) state ...": the state follows the name's closing parenthesis.
        const size_t close = line.rfind(')');
        // In "1234 (tool) T 1" the last parenthesis is at 10 and the state at 12. Searching from
        // the right copes with a name that itself contains one.
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return true;
        // Paces the polling at up to 20 ms a round and keeps draining output, so the tool does not
        // block on a full terminal before it stops.
        ReadAvailable(20);
    }
    return false;
}

bool JobTerminal::Mode(struct termios& mode) { return tcgetattr(master_, &mode) == 0; }

bool JobTerminal::SetLineMode() {
    struct termios mode {};
    if (!Mode(mode)) return false;
    // Only these two flags are added; the other settings stay as the terminal had them.
    mode.c_lflag |= ICANON | ECHO;
    return tcsetattr(master_, TCSANOW, &mode) == 0;
}
#endif
