// What safe_output_common.cpp needs from each system's side of the platform
// layer to create, rename and remove output files.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/safe_output.h"

namespace platform::detail {

// Creates `path` exclusively (it must not exist; a link there counts as
// existing and is not followed) and opens it binary for writing, and for
// reading too when `read_back`. On failure null, with `name_taken` set when
// something already stood at the name.
std::FILE* CreateExclusive(const std::string& path, bool read_back, bool& name_taken);
// Puts a new, empty file, created exclusively and opened binary for writing
// (and reading when `read_back`), at `path`, where nothing, a regular file or
// a link stands: that entry itself is replaced, never what a link points to.
// Null with `why` set when it cannot be done.
std::FILE* ReplaceWithNewFile(const std::string& path, bool read_back, FileFailure& why);
// Takes the advisory lock that marks a staged temporary as being written
// (POSIX: flock; Windows: the open file is lock enough). False when another
// holds it.
bool LockWhileWriting(std::FILE* stream);
// Removes the staged temporary at `path` when it is a regular file that no
// one is writing (its lock can be had, or on Windows it can be opened alone).
bool RemoveIfLeftOver(const std::string& path);
// Renames `from` to `to`, replacing a file or link at `to` itself.
bool RenameReplacing(const std::string& from, const std::string& to);
// Removes the name; safe in a signal handler (or a console control handler).
void RemoveNameNow(const char* path);
// A new descriptor of the stream's open file; negative when none can be had.
int DuplicateOf(std::FILE* stream);
// A stream on the descriptor, which it then owns; null (the descriptor closed) when that fails.
std::FILE* StreamOn(int fd, const char* mode);
// This process's identifier, for temporary names.
unsigned long ProcessId();
// The next number for a temporary name of this process.
unsigned NextTemporaryNumber();
// Temporary names tried before a staged file gives up.
constexpr int kTemporaryNameTries = 32;
// What stands at a name, the name itself looked at (a link is not followed).
enum class EntryKind { Missing, Link, Directory, Other };
EntryKind KindOf(const std::string& path);
// Whether `c` separates folder levels in a path.
bool IsPathSeparator(char c);

// The levels of a relative folder ("A/./B//C/" gives A, B, C). False with the
// refusal in `refused` for an absolute folder (its level: the folder as asked)
// or a ".." level (its level: base + the levels up to it).
bool SplitFolderLevels(const std::string& base, const std::string& folder, std::vector<std::string>& levels,
                       FolderResult& refused);
// `at` followed by one more level.
std::string JoinLevel(const std::string& at, const std::string& level);

// Goes down the levels of `folder` below `base` (see SplitFolderLevels), with
// `at` the path reached so far (the base, then each level joined on). Once the
// levels are known, `start()` runs; a result other than Ready from it is the
// answer. Then `step(level, at)` runs for each level in turn: it answers
// nothing to go on to the next level, or a status that ends the walk, with the
// level's path when the status is not Ready. Ready when every level went on.
template <class Start, class Step>
FolderResult WalkFolderLevels(const std::string& base, const std::string& folder, std::string& at, Start&& start,
                              Step&& step) {
    std::vector<std::string> levels;
    FolderResult refused;
    at = base;
    if (!SplitFolderLevels(base, folder, levels, refused)) return refused;
    if (FolderResult started = start(); started.status != FolderStatus::Ready) return started;
    for (const std::string& level : levels) {
        at = JoinLevel(at, level);
        if (const std::optional<FolderStatus> ended = step(level, at)) {
            if (*ended == FolderStatus::Ready) return {FolderStatus::Ready, {}};
            return {*ended, at};
        }
    }
    return {FolderStatus::Ready, {}};
}

}  // namespace platform::detail
