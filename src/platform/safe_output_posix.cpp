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

bool IsSameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (lstat(a.c_str(), &first) != 0 || lstat(b.c_str(), &second) != 0) return false;
    return SameIdentity(first, second);
}

}  // namespace platform
