// What safe_output_common.cpp needs from each system's side of the platform
// layer to create, rename and remove output files.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/safe_output.h"

namespace platform::detail {

// Creates `path` exclusively (it must not exist; a link there counts as
// existing and is not followed) and opens it binary for writing, and for
// reading too when `read_back`. On failure null, with `name_taken` set when
// something already stood at the name.
std::FILE* CreateExclusive(const std::string& path, bool read_back, bool& name_taken);
// Removes whatever non-directory stands at `path` (a link itself, not its
// target). True when nothing stands there any more; false for a directory or
// a name that cannot be removed.
bool RemoveNonDirectory(const std::string& path);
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

}  // namespace platform::detail
