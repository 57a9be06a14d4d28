/*
 * Runs a program found on PATH, gathers its two output streams in one string, and uses this to
 * tell which outside readers can be run here. MissingReaderPackages runs a probe from a fixed
 * table for each reader asked for and names the packages of those that fail. On POSIX, RunProgram
 * returns once the output has closed and the program has ended; it sets no time limit.
 */
#include "run_program.h"

#include <algorithm>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

#ifdef _WIN32
// The default status of -1 makes each probe count as failed.
ProgramRun RunProgram(const std::vector<std::string>&) { return {}; }
#else
ProgramRun RunProgram(const std::vector<std::string>& args) {
    if (args.empty()) return {};
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return {};
    }
    if (pid == 0) {
        // Both streams share one pipe, so the text stands in the order in which it was written.
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        const int null_in = open("/dev/null", O_RDONLY);
        if (null_in >= 0) dup2(null_in, 0);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // MissingReaderPackages relies on this value to tell a program that could not be started
        // from one that ran and failed.
        _exit(127);
    }
    // While this copy of the write end is open, the read loop cannot see the end of the output.
    close(out[1]);
    ProgramRun run;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0) {
            run.output.append(buf, size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
#endif

namespace {

struct ReaderProbe {
    Reader reader;
    std::vector<std::string> probe;
    const char* package;
    bool run_only;  // the probe only has to start (udfinfo without arguments exits 1)
};

const std::vector<ReaderProbe>& Probes() {
    static const std::vector<ReaderProbe> probes = {
        {Reader::Xorriso, {"xorriso", "-version"}, "xorriso", false},
        {Reader::SevenZip, {"7z", "i"}, "p7zip-full", false},
        {Reader::Isoinfo, {"isoinfo", "-version"}, "genisoimage", false},
        {Reader::Udfinfo, {"udfinfo"}, "udftools", true},
        {Reader::Pycdlib, {kPython, "-c", "import pycdlib"}, "python3-pycdlib", false},
        {Reader::Bsdtar, {"bsdtar", "--version"}, "libarchive-tools", false},
    };
    return probes;
}

}  // namespace

std::string MissingReaderPackages(std::initializer_list<Reader> readers) {
    std::string missing;
    for (const ReaderProbe& p : Probes()) {
        if (std::find(readers.begin(), readers.end(), p.reader) == readers.end()) continue;
        const int status = RunProgram(p.probe).status;
        // For udfinfo a status of 1 counts as available, and 127 or -1 as missing. The others need
        // 0: Python is there but exits with 1 if the import fails, so its package is reported.
        const bool available = p.run_only ? status >= 0 && status != 127 : status == 0;
        if (available) continue;
        if (!missing.empty()) missing += ' ';
        missing += p.package;
    }
    return missing;
}
