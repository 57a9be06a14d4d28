// POSIX side of safe output: exclusive creation without following links,
// rename over a link, the lock of a file being written, and identity by
// device and inode.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/safe_output.h"
#include "platform/safe_output_internal.h"

namespace platform {

namespace {

// Times a name re-created by someone else is removed again before giving up.
constexpr int kReplaceTries = 4;

NameHolds HoldsOf(mode_t mode) {
    if (S_ISREG(mode)) return NameHolds::RegularFile;
    if (S_ISLNK(mode)) return NameHolds::Link;
    if (S_ISDIR(mode)) return NameHolds::Directory;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return NameHolds::Device;
    if (S_ISFIFO(mode)) return NameHolds::Fifo;
    if (S_ISSOCK(mode)) return NameHolds::Socket;
    return NameHolds::Other;
}

FileFailure FailureOf(int error) {
    switch (error) {
        case 0: return FileFailure::None;
        case ENOENT:
        case ENOTDIR: return FileFailure::NotFound;
        case EACCES:
        case EPERM: return FileFailure::PermissionDenied;
        case EBUSY:
        case ETXTBSY: return FileFailure::InUse;
        case ENOSPC:
        case EDQUOT: return FileFailure::DiskFull;
        case EROFS: return FileFailure::ReadOnly;
        case ENAMETOOLONG: return FileFailure::NameTooLong;
        default: return FileFailure::Other;
    }
}

FileIdentity IdentityFrom(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Whether what a link reaches (`target`, followed) is a device, a FIFO or a socket.
bool IsDeviceFifoOrSocket(const struct stat& target) {
    return S_ISCHR(target.st_mode) || S_ISBLK(target.st_mode) || S_ISFIFO(target.st_mode) ||
           S_ISSOCK(target.st_mode);
}

// A link's kind, from what it reaches: nothing (dangling) or a file or folder is a plain link.
NameHolds LinkKind(int at, const char* name) {
    struct stat target {};
    const bool reaches_device = fstatat(at, name, &target, 0) == 0 && IsDeviceFifoOrSocket(target);
    return reaches_device ? NameHolds::LinkToDevice : NameHolds::Link;
}

}  // namespace

NameHolds WhatStandsAt(const std::string& path) {
    struct stat st {};
    // A name that cannot be looked at is left to the creation, which tells why.
    if (path.empty() || lstat(path.c_str(), &st) != 0) return NameHolds::Nothing;
    const NameHolds holds = HoldsOf(st.st_mode);
    return holds == NameHolds::Link ? LinkKind(AT_FDCWD, path.c_str()) : holds;
}

FileFailure LastFailure() { return FailureOf(errno); }

FileFailure WhyCannotRead(const std::string& path) {
    // Opened without waiting: a FIFO must not hold the caller.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FailureOf(errno);
    close(fd);
    return FileFailure::None;
}

std::optional<FileIdentity> IdentityOf(const std::string& path, bool follow_link) {
    struct stat st {};
    if ((follow_link ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return std::nullopt;
    return IdentityFrom(st);
}

NameFacts LookAt(const std::string& path) {
    NameFacts facts;
    struct stat st {};
    if (path.empty() || lstat(path.c_str(), &st) != 0) return facts;
    facts.holds = HoldsOf(st.st_mode);
    facts.entry = facts.reached = IdentityFrom(st);
    if (facts.holds == NameHolds::Link) {
        facts.holds = LinkKind(AT_FDCWD, path.c_str());
        facts.reached = IdentityOf(path, true);
    }
    return facts;
}

std::optional<FileIdentity> IdentityOf(std::FILE* stream) {
    struct stat st {};
    if (stream == nullptr || fstat(fileno(stream), &st) != 0) return std::nullopt;
    return IdentityFrom(st);
}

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

std::FILE* ReplaceWithNewFile(const std::string& path, bool read_back, FileFailure& why) {
    why = FileFailure::Other;
    for (int attempt = 0; attempt < kReplaceTries; ++attempt) {
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0) {
            // Only a regular file or a link is removed: unlink takes the link itself.
            if (!MayReplace(S_ISLNK(st.st_mode) ? LinkKind(AT_FDCWD, path.c_str()) : HoldsOf(st.st_mode))) {
                why = FileFailure::NotReplaceable;
                return nullptr;
            }
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                why = FailureOf(errno);
                return nullptr;
            }
        }
        bool taken = false;
        if (std::FILE* f = CreateExclusive(path, read_back, taken)) return f;
        why = FailureOf(errno);
        if (!taken) return nullptr;  // re-created meanwhile: looked at again
    }
    return nullptr;
}

bool LockWhileWriting(std::FILE* stream) {
    // A file system without such locks (some network ones) writes unlocked:
    // its leftovers are then never taken for free.
    return flock(fileno(stream), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

bool RemoveIfLeftOver(const std::string& path) {
    // Never a link (O_NOFOLLOW), never waiting on a FIFO (O_NONBLOCK).
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat open_file {};
    struct stat named {};
    bool removed = false;
    // The lock is free only when no run is writing the file; the name must
    // still be the file that was locked.
    if (fstat(fd, &open_file) == 0 && S_ISREG(open_file.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        lstat(path.c_str(), &named) == 0 && IdentityFrom(named) == IdentityFrom(open_file)) {
        removed = unlink(path.c_str()) == 0;
    }
    close(fd);
    return removed;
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
    int fd = -1;
    std::string at;
    const FolderResult reached = detail::WalkFolderLevels(
        base, folder, at,
        [&] {
            // The base is taken as it is, a link as well.
            fd = open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            return fd < 0 ? FolderResult{FolderStatus::CannotCreate, base} : FolderResult{FolderStatus::Ready, {}};
        },
        [&](const std::string& level, const std::string&) -> std::optional<FolderStatus> {
            FolderStatus status = FolderStatus::Ready;
            const int next = OpenLevel(fd, level, make, status);
            close(fd);
            fd = next;
            if (next < 0) return status;
            return std::nullopt;
        });
    if (reached.status != FolderStatus::Ready) return reached;
    fd_ = fd;
    path_ = at;
    return {FolderStatus::Ready, {}};
}

OwnedStream HeldFolder::CreateReplacing(const std::string& name, bool& moved, FileFailure* why) const {
    moved = false;
    FileFailure failure = FileFailure::Other;
    std::FILE* f = nullptr;
    if (fd_ >= 0 && !name.empty() && name.find('/') == std::string::npos) {
        for (int attempt = 0; attempt < kReplaceTries; ++attempt) {
            struct stat st {};
            if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                // Only a regular file or a link is removed: unlinkat takes the link itself.
                if (!MayReplace(S_ISLNK(st.st_mode) ? LinkKind(fd_, name.c_str()) : HoldsOf(st.st_mode))) {
                    failure = FileFailure::NotReplaceable;
                    break;
                }
                if (unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) {
                    failure = FailureOf(errno);
                    break;
                }
            }
            const int fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                f = detail::StreamOn(fd, "wb");
                if (f == nullptr) unlinkat(fd_, name.c_str(), 0);
                break;
            }
            failure = FailureOf(errno);
            if (errno != EEXIST && errno != ELOOP) break;  // else re-created meanwhile: looked at again
        }
    }
    if (why) *why = f ? FileFailure::None : failure;
    return OwnedStream(f);
}

OwnedStream HeldFolder::CreateWhereNothingStands(const std::string& name) const {
    if (fd_ < 0 || name.empty() || name.find('/') != std::string::npos) return nullptr;
    const int fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* f = detail::StreamOn(fd, "wb");
    if (f == nullptr) {
        unlinkat(fd_, name.c_str(), 0);
        return nullptr;
    }
    // The copy goes at the file's own offsets; a buffer would cost a look at
    // the file for its size and an allocation, per file of an extraction.
    std::setvbuf(f, nullptr, _IONBF, 0);
    return OwnedStream(f);
}

bool HeldFolder::Remove(const std::string& name) const {
    if (fd_ < 0) return false;
    struct stat st {};
    if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!MayReplace(S_ISLNK(st.st_mode) ? LinkKind(fd_, name.c_str()) : HoldsOf(st.st_mode))) return false;
    return unlinkat(fd_, name.c_str(), 0) == 0 || errno == ENOENT;
}

bool HeldFolder::HoldsFileOf(const std::string& name, std::FILE* stream) const {
    struct stat open_file {};
    struct stat named {};
    if (fd_ < 0 || stream == nullptr || fstat(fileno(stream), &open_file) != 0) return false;
    if (fstatat(fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return IdentityFrom(open_file) == IdentityFrom(named);
}

}  // namespace platform
