// POSIX side of safe output: exclusive creation without following links,
// rename over a link, and identity by device and inode.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/safe_output.h"
#include "platform/safe_output_internal.h"

namespace platform {

namespace detail {

std::FILE* CreateExclusive(const std::string& path, bool read_back, bool& name_taken) {
    name_taken = false;
    const int access = read_back ? O_RDWR : O_WRONLY;
    // 0666 less the umask, as fopen would create it.
    const int fd = open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        name_taken = errno == EEXIST || errno == ELOOP;
        return nullptr;
    }
    std::FILE* f = StreamOn(fd, read_back ? "w+b" : "wb");
    if (f == nullptr) unlink(path.c_str());
    return f;
}

bool RemoveNonDirectory(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) return false;
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
    // rename(2) replaces the entry at `to` itself, a link as well; a directory there makes it fail.
    return rename(from.c_str(), to.c_str()) == 0;
}

void RemoveNameNow(const char* path) { unlink(path); }

int DuplicateOf(std::FILE* stream) { return dup(fileno(stream)); }

std::FILE* StreamOn(int fd, const char* mode) {
    std::FILE* f = fdopen(fd, mode);
    if (f == nullptr) close(fd);
    return f;
}

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

bool IsPathSeparator(char c) { return c == '/'; }

EntryKind KindOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return EntryKind::Missing;
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    return S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Other;
}

}  // namespace detail

// ---- a folder held open ----------------------------------------------------

bool HeldFolder::ok() const { return fd_ >= 0; }

void HeldFolder::Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    path_.clear();
}

namespace {

// Opens one level below the open folder `parent` without following a link;
// `make` creates it first when it is missing.
int OpenLevel(int parent, const std::string& level, bool make, FolderStatus& status) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(parent, level.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && make) {
        if (mkdirat(parent, level.c_str(), 0777) != 0 && errno != EEXIST) {
            status = FolderStatus::CannotCreate;
            return -1;
        }
        fd = openat(parent, level.c_str(), kFlags);  // looked at again: a link may stand there by now
    }
    if (fd >= 0) return fd;
    struct stat st {};
    if (fstatat(parent, level.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        status = FolderStatus::CannotCreate;
    } else if (S_ISLNK(st.st_mode)) {
        status = FolderStatus::LinkInTheWay;
    } else if (!S_ISDIR(st.st_mode)) {
        status = FolderStatus::NotAFolder;
    } else {
        status = FolderStatus::CannotCreate;  // a folder that cannot be opened
    }
    return -1;
}

}  // namespace

FolderResult HeldFolder::Open(const std::string& base, const std::string& folder, bool make) {
    Release();
    std::vector<std::string> levels;
    FolderResult refused;
    if (!detail::SplitFolderLevels(base, folder, levels, refused)) return refused;
    // The base is taken as it is, a link as well.
    int fd = open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {FolderStatus::CannotCreate, base};
    std::string at = base;
    for (const std::string& level : levels) {
        at = detail::JoinLevel(at, level);
        FolderStatus status = FolderStatus::Ready;
        const int next = OpenLevel(fd, level, make, status);
        close(fd);
        if (next < 0) return {status, at};
        fd = next;
    }
    fd_ = fd;
    path_ = at;
    return {FolderStatus::Ready, {}};
}

OwnedStream HeldFolder::CreateReplacing(const std::string& name, bool& moved) const {
    moved = false;
    if (fd_ < 0 || name.empty() || name.find('/') != std::string::npos) return nullptr;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (!Remove(name)) return nullptr;
        const int fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            std::FILE* f = detail::StreamOn(fd, "wb");
            if (f == nullptr) unlinkat(fd_, name.c_str(), 0);
            return OwnedStream(f);
        }
        if (errno != EEXIST && errno != ELOOP) return nullptr;  // else re-created meanwhile: remove it again
    }
    return nullptr;
}

bool HeldFolder::Remove(const std::string& name) const {
    if (fd_ < 0) return false;
    struct stat st {};
    if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) return false;
    return unlinkat(fd_, name.c_str(), 0) == 0 || errno == ENOENT;
}

namespace {

bool SameIdentity(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool IsSameFile(std::FILE* stream, const std::string& path) {
    struct stat open_file {};
    struct stat named {};
    if (stream == nullptr || fstat(fileno(stream), &open_file) != 0) return false;
    if (lstat(path.c_str(), &named) != 0) return false;
    return SameIdentity(open_file, named);
}

bool HeldFolder::HoldsFileOf(const std::string& name, std::FILE* stream) const {
    struct stat open_file {};
    struct stat named {};
    if (fd_ < 0 || stream == nullptr || fstat(fileno(stream), &open_file) != 0) return false;
    if (fstatat(fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return SameIdentity(open_file, named);
}

bool IsSameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (lstat(a.c_str(), &first) != 0 || lstat(b.c_str(), &second) != 0) return false;
    return SameIdentity(first, second);
}

}  // namespace platform
