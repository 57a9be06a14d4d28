// Output files that never write through a link and never leave half a file
// under its final name, the cleanup of unfinished outputs when the process is
// interrupted, and the identity checks that keep an output off the source image.
// POSIX side in safe_output_posix.cpp, Windows side in safe_output_win32.cpp,
// the parts alike on both in safe_output_common.cpp.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Owns a standard stream of the platform layer.
struct StreamCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using OwnedStream = std::unique_ptr<std::FILE, StreamCloser>;

// ---- replacing a file ----------------------------------------------------
// Creates a new, empty file at `path` and opens it for writing, binary ("wb";
// "w+b" when `read_back`). Whatever non-directory stands at the name (a file, a
// symbolic link, a hard link to other data, a FIFO, on Windows a reparse point)
// is removed first; no link is followed and no other name's data is written.
// The file is created exclusively, so a name re-created by someone else in
// between is removed again, a few times at most. Null when a directory stands
// at the name, or the name cannot be removed or created.
OwnedStream CreateReplacing(const std::string& path, bool read_back = false);

// ---- staged output -------------------------------------------------------
// An output written under a temporary name in the folder of its final name
// (".<name>.partial-<process>-<n>") and given its final name only by Commit().
// Until then an earlier file under the final name stays as it was. A staged
// file that is not committed is removed when the object ends, and also when the
// process is interrupted (see InstallCleanupHandlers).
class StagedFile {
public:
    // Creates the temporary file (exclusively, no link followed). Check ok().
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
};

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
    // writing, binary, as CreateReplacing does it. Null when it cannot be made;
    // `moved` then tells that the folder is no longer where its path leads
    // (on Windows; the POSIX side needs no path).
    OwnedStream CreateReplacing(const std::string& name, bool& moved) const;
    // Whether the entry `name` in the folder is the stream's file (a link there
    // is looked at itself).
    bool HoldsFileOf(const std::string& name, std::FILE* stream) const;
    // Removes the non-directory entry `name` in the folder (a link itself).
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
