#include "run_cli.h"

#include "run_tool.h"

#ifndef _WIN32
// POSIX side; run_cli_win32.cpp starts the tool on Windows.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace {

// The tool's argument vector; the strings stay owned by `text`.
std::vector<char*> ArgumentVector(std::vector<std::string>& text) {
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

[[noreturn]] void ExecIn(const std::filesystem::path& cwd, const std::string& exe, std::vector<char*>& argv) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execv(exe.c_str(), argv.data());
    _exit(127);
}

int ExitStatusOf(pid_t pid, bool timed_out) {
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && !timed_out ? WEXITSTATUS(status) : -1;
}

int MsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

CliRun RunCliOnTerminal(const std::filesystem::path& cwd, const std::vector<std::string>& args, int timeout_seconds) {
    const std::string exe = ToolPath();
    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv = ArgumentVector(argv_text);
    int master = -1;
    struct winsize size {};
    size.ws_row = 50;
    size.ws_col = 200;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) ExecIn(cwd, exe, argv);
    CliRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    for (;;) {
        pollfd fds[1] = {{master, POLLIN, 0}};
        const int n = poll(fds, 1, MsLeft(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            run.timed_out = true;
            break;
        }
        char buffer[65536];
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) break;  // EIO once the tool has ended
        run.out.append(buffer, static_cast<size_t>(got));
    }
    close(master);
    run.exit_status = ExitStatusOf(pid, run.timed_out);
    return run;
}

CliRun RunCli(const std::filesystem::path& cwd, const std::vector<std::string>& args, int timeout_seconds) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    std::signal(SIGPIPE, SIG_IGN);
    const std::string exe = ToolPath();
    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv = ArgumentVector(argv_text);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        ExecIn(cwd, exe, argv);
    }
    close(in_pipe[0]);
    close(in_pipe[1]);  // standard input ends at once
    close(out_pipe[1]);
    close(err_pipe[1]);

    CliRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int fds_open[2] = {out_pipe[0], err_pipe[0]};
    std::string* sinks[2] = {&run.out, &run.err};
    while (fds_open[0] >= 0 || fds_open[1] >= 0) {
        pollfd fds[2] = {{fds_open[0], POLLIN, 0}, {fds_open[1], POLLIN, 0}};
        const int n = poll(fds, 2, MsLeft(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            run.timed_out = true;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds_open[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t got = read(fds_open[i], buffer, sizeof buffer);
            if (got <= 0) {
                close(fds_open[i]);
                fds_open[i] = -1;
            } else {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            }
        }
    }
    for (int fd : fds_open)
        if (fd >= 0) close(fd);
    run.exit_status = ExitStatusOf(pid, run.timed_out);
    return run;
}
#endif
