// Runs another program of this machine (an independent reader such as xorriso,
// 7z or udfinfo) and collects what it writes; REQUIRE_READERS decides what a
// test does when such a reader is missing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

struct ProgramRun {
    int status = -1;  // exit status; -1 when it did not run or did not exit normally
    std::string output;  // standard output and standard error, as written
};

// argv[0] is searched on PATH; standard input is /dev/null. On Windows builds
// the readers are programs of the build machine, out of reach: the call
// answers status -1.
ProgramRun RunProgram(const std::vector<std::string>& args);

// The outside readers the tests check images with.
enum class Reader { Xorriso, SevenZip, Isoinfo, Udfinfo, Pycdlib, Bsdtar };

// The Python that has pycdlib (Debian's).
inline constexpr const char* kPython = "/usr/bin/python3";

#ifdef _WIN32
// A Windows build of the tests (run under Wine) leaves the readers' checks to
// the native build.
inline constexpr bool kReadersReachable = false;
#else
inline constexpr bool kReadersReachable = true;
#endif

// The Debian packages of the readers that cannot be run here, space-separated
// ("" when all of them can).
std::string MissingReaderPackages(std::initializer_list<Reader> readers);

// First statement of a test that needs outside readers. Under CI (the CI
// environment variable set) a missing reader fails the test; elsewhere the
// test is skipped with the packages to install.
#define REQUIRE_READERS(...)                                                                        \
    do {                                                                                            \
        if (!kReadersReachable) GTEST_SKIP() << "the readers run on the build machine only";       \
        const std::string missing_readers = MissingReaderPackages({__VA_ARGS__});                   \
        if (!missing_readers.empty()) {                                                             \
            if (std::getenv("CI")) FAIL() << "these packages are not installed: " << missing_readers; \
            GTEST_SKIP() << "install these packages to run this check: " << missing_readers;       \
        }                                                                                           \
    } while (0)
