// Output files that never write through a link and never leave half a file
// under its final name, the cleanup of unfinished outputs when the process is
// interrupted, and the identity checks that keep an output off the source image.
// POSIX side in safe_output_posix.cpp, Windows side in safe_output_win32.cpp,
// the parts alike on both in safe_output_common.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace platform {

// ---- what stands at a name, and why a file could not be had ---------------
// What stands at a name, the name itself looked at: a link is not followed,
// and nothing that could wait (a FIFO, a device) is opened for reading or writing.
// A link that reaches a device, a FIFO or a socket (/dev/stdout) is told apart
// from other links: replacing it would take such a name from the system.
enum class NameHolds { Nothing, RegularFile, Link, LinkToDevice, Directory, Device, Fifo, Socket, Other };
NameHolds WhatStandsAt(const std::string& path);
// Whether an output may replace what stands at its name: only a regular file
// or a link (the link itself, never its target; not one that reaches a device,
// a FIFO or a socket), or nothing at all.
bool MayReplace(NameHolds holds);
// "a folder", "a device", "a FIFO", "a socket", ... as a message names it.
const char* DescribeHolds(NameHolds holds);

// Why a file could not be created, opened, written or renamed.
enum class FileFailure { None, NotFound, PermissionDenied, InUse, DiskFull, ReadOnly, NameTooLong, NotReplaceable, Other };
// The failure the last system call of this thread met (errno; GetLastError on Windows).
FileFailure LastFailure();
// The failure as a message says it ("Permission denied", "it is in use by
// another program", "the disk is full", ...); empty when there is nothing
// more to say than that it failed.
std::string FailureText(FileFailure failure);
// ": " + FailureText, or "" when it says nothing: for "Could not create 'X'" + this + ".".
std::string FailureSuffix(FileFailure failure);
// Why `path` cannot be opened for reading now (None when it can be): a missing
// file, permission, a file another program holds (Windows).
FileFailure WhyCannotRead(const std::string& path);

// ---- replacing a file ----------------------------------------------------
// Creates a new, empty file at `path` and opens it for writing, binary ("wb";
// "w+b" when `read_back`). A regular file or a link at the name (a symbolic
// link, a hard link to other data, on Windows a reparse point) is replaced;
// no link is followed and no other name's data is written or removed. The
// file is created exclusively, so a name re-created by someone else in
// between is removed again, a few times at most. Null when anything else
// stands at the name (a folder, a device, a FIFO, a socket: left as it is,
// `why` then NotReplaceable), or the name cannot be created (`why` says why).
OwnedStream CreateReplacing(const std::string& path, bool read_back = false, FileFailure* why = nullptr);

// ---- staged output -------------------------------------------------------
// An output written under a temporary name in the folder of its final name
// (".<name>.partial-<process>-<n>", the name part shortened so that the whole
// stays within MAX_NAME_BYTES) and given its final name only by Commit().
// Until then an earlier file under the final name stays as it was. A staged
// file that is not committed is removed when the object ends, and also when the
// process is interrupted (see InstallCleanupHandlers). While it is written it
// holds an advisory lock (POSIX: flock; on Windows the open file itself), by
// which a later run tells it from the leftover of a run that was killed: the
// first staged file of a folder removes such leftovers there.
class StagedFile {
public:
    // Creates the temporary file (exclusively, no link followed). Check ok();
    // when it fails, failure() says why (NotReplaceable: what stands at the
    // final name is neither a regular file nor a link, see final_holds()).
    explicit StagedFile(std::string final_path);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Whether the temporary file was created and is open.
    bool ok() const { return stream_ != nullptr; }
    // Open for reading and writing, binary, at first positioned at 0; null
    // once committed or discarded. The stream stays owned by this object.
    std::FILE* stream() const { return stream_; }
    const std::string& final_path() const { return final_path_; }
    const std::string& temporary_path() const { return temporary_path_; }
    FileFailure failure() const { return failure_; }
    NameHolds final_holds() const { return final_holds_; }

    // Flushes the stream and opens the same file again, for reading and
    // writing without truncation ("r+b"), positioned at 0: a fresh stream with
    // the default buffer. The old stream() is closed. False when it fails (the
    // staged file is then discarded).
    bool Reopen();
    // Flushes and closes the stream, then renames the temporary file to the
    // final name, replacing what stands there (a link is replaced, not its
    // target). False when a write, the close or the rename failed; the
    // temporary file is then removed and nothing under the final name changed.
    bool Commit();
    // Closes and removes the temporary file; the final name is left alone.
    void Discard();

private:
    void Close();

    std::string final_path_;
    std::string temporary_path_;
    std::FILE* stream_ = nullptr;
    int slot_ = -1;  // in the cleanup registry
    FileFailure failure_ = FileFailure::None;
    NameHolds final_holds_ = NameHolds::Nothing;
};

// The longest file name (one folder level) the file systems take, in bytes.
constexpr size_t MAX_NAME_BYTES = 255;
// The temporary name a staged output of `final_path` takes with this process
// and this number: in the same folder, within MAX_NAME_BYTES.
std::string TemporaryNameFor(const std::string& final_path, unsigned long process, unsigned number);
// Whether a file name (no folder part) has the form of a staged temporary.
bool IsTemporaryName(const std::string& name);
// Removes, in `folder` ("" for the working folder), the staged temporaries
// that no run is writing any more (a run that was killed left them): regular
// files only, never a link, never one whose writer still holds it. Returns how
// many were removed.
int RemoveLeftoverTemporaries(const std::string& folder);

// Installs, once, the handlers that remove every uncommitted staged file when
// the process is interrupted. POSIX: SIGINT, SIGTERM, SIGHUP and SIGQUIT
// remove them, put the terminal back in the mode it had before a raw key read,
// and end the process by the same signal. Windows: Ctrl-C, Ctrl-Break and the
// closing of the console remove them before the process ends. The first staged
// file installs them as well.
void InstallCleanupHandlers();

// Removes every uncommitted staged file now (what the handlers do); safe to
// call from a signal handler.
void RemoveStagedFiles();

// ---- identity ------------------------------------------------------------
// A file as the file system knows it: device and inode (volume serial number
// and file index on Windows).
struct FileIdentity {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of what `path` names: with `follow_link` that of a link's
// target (what reading the name reaches), else that of the entry itself.
std::optional<FileIdentity> IdentityOf(const std::string& path, bool follow_link);
// The identity of an open stream's file.
std::optional<FileIdentity> IdentityOf(std::FILE* stream);
// What stands at a name and who it is, in one look: the entry itself, and for
// a link what reading the name reaches (for anything else the entry again).
struct NameFacts {
    NameHolds holds = NameHolds::Nothing;
    std::optional<FileIdentity> entry;
    std::optional<FileIdentity> reached;
};
NameFacts LookAt(const std::string& path);
// A name as the file system compares names: absolute, its folder levels'
// links resolved (the last level is taken as it is), '.' and '..' taken out;
// case folded on Windows.
std::string ComparableName(const std::string& path);
// Whether the open stream and the file at `path` are the same file (device and
// inode; volume and file index on Windows). A link at `path` is looked at
// itself, not followed: a symbolic link to the stream's file is not that file,
// a hard link is. False when `path` does not exist.
bool IsSameFile(std::FILE* stream, const std::string& path);
// The same for two paths, neither of which is followed when it is a link.
bool IsSameFile(const std::string& a, const std::string& b);

// ---- links among folder levels ----------------------------------------------
// Whether `path` itself is a symbolic link (on Windows: any reparse point, a
// junction as well). False when nothing is there.
bool IsLink(const std::string& path);

enum class FolderStatus {
    Ready,         // every level exists as a real directory
    LinkInTheWay,  // `level` is a link, so nothing below it is touched
    NotAFolder,    // `level` exists but is no directory
    CannotCreate,  // `level` could not be created
    LeavesBase,    // `level` is "..": the folder would reach above `base`
};
struct FolderResult {
    FolderStatus status = FolderStatus::Ready;
    std::string level;  // base + the levels of `folder` up to the one concerned
    bool ready() const { return status == FolderStatus::Ready; }
};

// Looks at each level of the relative `folder` below `base` (empty: the working
// directory), from the top, without creating anything: the first level that is
// a link or no directory. Levels that do not exist yet end the look (Ready).
// `base` itself is taken as it is. Levels are separated by '/' (or '\' on
// Windows); empty levels and "." are passed over, ".." is refused.
FolderResult CheckFolderLevels(const std::string& base, const std::string& folder);
// Creates each level of the relative `folder` below `base` that does not exist
// yet, and refuses a level that exists as a link or as no directory; nothing is
// created below a refused level (a HeldFolder opened and let go).
FolderResult MakeFolderLevels(const std::string& base, const std::string& folder);

// ---- a folder held open ----------------------------------------------------
// A folder reached level by level from a base folder, every level opened
// without following a link, and files then made in it by their names alone:
// a level swapped for a link after it was opened cannot send them elsewhere.
// POSIX: each level is opened with O_NOFOLLOW | O_DIRECTORY from the
// descriptor of the level above, and files are made relative to the last
// level's descriptor. Windows: each level is opened without following a
// reparse point and held without delete sharing (so it cannot be renamed or
// replaced while held), and before each file the folder's path is checked
// again to lead to the held folder.
class HeldFolder {
public:
    HeldFolder();
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // Opens the relative `folder` below `base` (empty: the working directory;
    // `base` itself is taken as it is), creating missing levels when `make`.
    // Levels as in MakeFolderLevels. Anything held before is let go first; on
    // a refusal nothing is held.
    FolderResult Open(const std::string& base, const std::string& folder, bool make = true);
    bool ok() const;
    // base + the folder's levels, as in FolderResult::level.
    const std::string& path() const { return path_; }

    // The entry `name` in the folder replaced by a new, empty file open for
    // writing, binary, as CreateReplacing does it (only a regular file or a
    // link is replaced). Null when it cannot be made: `why` (when given) says
    // why, and `moved` tells that the folder is no longer where its path
    // leads (on Windows; the POSIX side needs no path).
    OwnedStream CreateReplacing(const std::string& name, bool& moved, FileFailure* why = nullptr) const;
    // A new, empty file `name` in the folder, open for writing, binary and
    // without a stream buffer, made only where nothing stands at that name
    // (not even a link). Null otherwise, or when it cannot be made; the caller
    // then looks at what stands there (CreateReplacing). On Windows always
    // null: its callers look first there.
    OwnedStream CreateWhereNothingStands(const std::string& name) const;
    // Whether the entry `name` in the folder is the stream's file (a link there
    // is looked at itself).
    bool HoldsFileOf(const std::string& name, std::FILE* stream) const;
    // Removes the regular file or link `name` in the folder (a link itself).
    bool Remove(const std::string& name) const;

private:
    void Release();

    std::string path_;
#ifdef _WIN32
    std::vector<void*> levels_;  // a handle per level, the base's first
#else
    int fd_ = -1;                // the last level's descriptor
#endif
};

}  // namespace platform
