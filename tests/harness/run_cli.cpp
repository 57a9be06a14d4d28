/*
 * Runs the tool as a child process with separate pipes for output and error, and gathers both
 * until they close or the time limit passes. RunCli and RunCliAs share one routine, where the id
 * decides which binary is started and whether the child changes its identity first. Failing to
 * make a pipe or to fork throws in the caller, while a failure in the child before the tool starts
 * shows as exit status 126 or 127.
 */
#include "run_cli.h"

#include "run_tool.h"

#ifndef _WIN32
// POSIX side; run_cli_win32.cpp starts the tool on Windows.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

// Negative, so that 0 (root) can still be asked for as a real id.
constexpr long kSameUser = -1;

// Another user may not reach the build folder (a checkout under /root is
// shut to everyone else), so that user runs a copy of the tool in a folder
// of its own under the system's temporary folder, removed at exit.
class ReachableTool {
public:
    ReachableTool() {
        namespace fs = std::filesystem;
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        folder_ = fs::temp_directory_path() / ("sectorsmith-tool-" + std::to_string(getpid()));
        fs::create_directories(folder_);
        // Set explicitly, because the umask may have withheld the rights other users need to enter
        // the folder.
        fs::permissions(folder_, fs::perms(0755));
        path_ = (folder_ / fs::path(ToolPath()).filename()).string();
        fs::copy_file(ToolPath(), path_, fs::copy_options::overwrite_existing);
        fs::permissions(path_, fs::perms(0755));
    }
    ~ReachableTool() {
        std::error_code ec;
        // The error_code form does not throw, so a failed removal cannot end the process from
        // within this destructor.
        std::filesystem::remove_all(folder_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::filesystem::path folder_;
    std::string path_;
};

std::string ToolFor(long id) {
    if (id == kSameUser) return ToolPath();
    // Made on the first call for another user and shared by the later ones. If making it throws,
    // the next call tries again.
    static const ReachableTool copy;
    return copy.path();
}

CliRun RunCliWith(long id, const std::filesystem::path& cwd, const std::vector<std::string>& args,
                  int timeout_seconds) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    std::signal(SIGPIPE, SIG_IGN);
    const std::string exe = ToolFor(id);
    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_text, which must not be changed or destroyed before the exec.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // The child's own copy of the input's write end must go too, or the tool would never see
        // its input end.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        if (id != kSameUser) {
            const auto as = static_cast<gid_t>(id);
            // The order matters: setting groups and the group id takes root's rights, which setuid
            // gives up. Leaving by _exit skips static destructors, which would otherwise remove
            // the shared copy of the tool from the child.
            if (setgroups(0, nullptr) != 0 || setgid(as) != 0 || setuid(static_cast<uid_t>(id)) != 0) _exit(126);
        }
        // Done under the new identity, so that user must be able to enter cwd.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(in_pipe[1]);  // standard input ends at once
    // Unless our copies of the write ends are closed, the pipes never report their end and the
    // loop runs to the time limit.
    close(out_pipe[1]);
    close(err_pipe[1]);

    CliRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int fds_open[2] = {out_pipe[0], err_pipe[0]};
    std::string* sinks[2] = {&run.out, &run.err};
    // Both pipes are served together, since a tool blocked on a full error pipe would never finish
    // its output. A finished pipe is set to -1, which poll passes over.
    while (fds_open[0] >= 0 || fds_open[1] >= 0) {
        pollfd fds[2] = {{fds_open[0], POLLIN, 0}, {fds_open[1], POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait for ever, so a passed deadline counts as 0.
        const int n = poll(fds, 2, left.count() < 0 ? 0 : static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            run.timed_out = true;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // The end of a pipe may be reported as POLLHUP without POLLIN; the read then returns 0
            // and the pipe is closed.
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
    if (run.timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_status = WIFEXITED(status) && !run.timed_out ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace

CliRun RunCli(const std::filesystem::path& cwd, const std::vector<std::string>& args, int timeout_seconds) {
    return RunCliWith(kSameUser, cwd, args, timeout_seconds);
}

CliRun RunCliAs(unsigned id, const std::filesystem::path& cwd, const std::vector<std::string>& args,
                int timeout_seconds) {
    return RunCliWith(static_cast<long>(id), cwd, args, timeout_seconds);
}
#endif
