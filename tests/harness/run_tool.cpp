/*
 * Runs the tool to its end in a child process and returns what it wrote, with input either fed
 * through a pipe or typed on a pseudo-terminal as awaited texts appear. Both runners fork, let
 * ExecTool replace the child, and poll against a single deadline. Finish then reaps the child,
 * killing it first if the time ran out. The path lookup and the carriage-return filter are built
 * on every platform, the rest on POSIX only.
 */
#include "run_tool.h"

#ifndef _WIN32
// POSIX side; run_tool_win32.cpp starts the tool on Windows.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

// Replaces the child process with the tool; a failure ends it with status 127. execv does not
// search PATH, and it runs after the chdir, so a relative tool path counts from cwd.
[[noreturn]] void ExecTool(const std::filesystem::path& cwd, const std::vector<std::string>& args = {}) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<std::string> text{ToolPath()};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// The kill has to come before the wait, which would otherwise last as long as the tool runs. A
// tool ended by a signal gives -1.
int Finish(pid_t pid, bool kill_it) {
    if (kill_it) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Never negative, because poll takes a negative timeout as no limit.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace
#endif

std::string ToolPath() {
#ifdef SECTORSMITH_EXE
    return SECTORSMITH_EXE;
#else
    return "sectorsmith";
#endif
}

// Drops each carriage return, not just those before a newline: "a\r\nb\r" becomes "a\nb".
std::string WithoutCR(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r') out.push_back(c);
    }
    return out;
}

#ifndef _WIN32
ToolRun RunTool(const std::filesystem::path& cwd, const std::string& input, int timeout_seconds) {
    int in_pipe[2];
    int out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    // Writing to a tool that has already ended must give an error, which the loop handles, and not
    // kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(out_pipe[1], STDERR_FILENO);
        close(in_pipe[0]);
        // If the tool kept this write end, its own standard input would never end.
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(out_pipe[1]);
        ExecTool(cwd);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    // A blocking write could hang both sides: the tool stuck on a full output pipe, and this
    // process stuck on a full input pipe without reading.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    ToolRun run;
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    size_t sent = 0;
    int in_fd = in_pipe[1];
    // There is nothing to send, so the tool sees the end of its input at once.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    for (;;) {
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        const int n = poll(fds, in_fd >= 0 ? 2 : 1, RemainingMs(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            run.timed_out = true;
            break;
        }
        if (in_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // A pipe may take only part of the input. If 65536 of 100000 bytes are accepted, the
            // next round goes on with the remaining 34464.
            const ssize_t put = write(in_fd, input.data() + sent, input.size() - sent);
            if (put > 0) sent += static_cast<size_t>(put);
            // EAGAIN just means the pipe is full for now. After another error, such as EPIPE from
            // a tool that has gone, the rest counts as sent so that the pipe is closed below while
            // output is still collected.
            if (put < 0 && errno != EAGAIN) sent = input.size();
            if (sent >= input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[65536];
            const ssize_t got = read(out_pipe[0], buffer, sizeof buffer);
            // Zero means that no process holds the write end any more, which is the normal way out
            // of this loop.
            if (got <= 0) break;
            run.output.append(buffer, static_cast<size_t>(got));
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out_pipe[0]);
    run.exit_status = Finish(pid, run.timed_out);
    return run;
}

ToolRun RunToolOnTerminal(const std::filesystem::path& cwd, const std::vector<TerminalStep>& steps,
                          int timeout_seconds, const std::vector<std::string>& args) {
    int master = -1;
    struct winsize size {};
    size.ws_row = 50;
    size.ws_col = 200;
    // The child gets the new terminal as its standard input, output and error, so both output
    // streams arrive mixed on master.
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        setenv("TERM", "xterm", 1);
        ExecTool(cwd, args);
    }
    ToolRun run;
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    size_t step = 0;
    size_t matched_up_to = 0;
    for (;;) {
        // Output that has already arrived may answer several steps in a row. With "> x> " and two
        // steps waiting for "> ", the first matches at 0 and moves the mark to 2, the second
        // matches at 3.
        while (step < steps.size()) {
            const size_t at = run.output.find(steps[step].wait_for, matched_up_to);
            if (at == std::string::npos) break;
            matched_up_to = at + steps[step].wait_for.size();
            // Let the program reach its read before typing, as a person would.
            struct timespec pause {0, 50 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            const std::string& text = steps[step].send;
            if (!text.empty() && write(master, text.data(), text.size()) < 0) break;
            ++step;
        }
        pollfd fds[1] = {{master, POLLIN, 0}};
        // A text that never appears keeps its step pending until the tool ends or the time is up.
        // Steps left over are not reported, so the caller has to judge by the output.
        const int n = poll(fds, 1, RemainingMs(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            run.timed_out = true;
            break;
        }
        char buffer[65536];
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) break;  // EIO once the program has ended
        run.output.append(buffer, static_cast<size_t>(got));
    }
    close(master);
    run.exit_status = Finish(pid, run.timed_out);
    return run;
}

#endif
