// Windows side of safe output: reparse points (symbolic links, junctions)
// count as links, creation with CREATE_NEW, MoveFileEx over the final name,
// and identity by volume serial number and file index.
#include "platform/windows_api.h"

#include <fcntl.h>
#include <io.h>

#include "platform/safe_output.h"
#include "platform/safe_output_internal.h"

namespace platform {

namespace detail {

std::FILE* CreateExclusive(const std::string& path, bool read_back, bool& name_taken) {
    name_taken = false;
    const DWORD access = GENERIC_WRITE | (read_back ? GENERIC_READ : 0);
    // Others may read it, and the cleanup handler may delete it while it is open.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE handle = CreateFileA(path.c_str(), access, share, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        name_taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | (read_back ? _O_RDWR : _O_WRONLY));
    if (fd < 0) {
        CloseHandle(handle);
        DeleteFileA(path.c_str());
        return nullptr;
    }
    std::FILE* f = StreamOn(fd, read_back ? "w+b" : "wb");
    if (f == nullptr) DeleteFileA(path.c_str());
    return f;
}

bool RemoveNonDirectory(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // The link itself goes; a directory link or junction is removed as a directory entry.
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryA(path.c_str()) != 0;
        return DeleteFileA(path.c_str()) != 0;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    return DeleteFileA(path.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
    // Replaces the entry at `to` itself, a link as well; a directory there makes it fail.
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

void RemoveNameNow(const char* path) { DeleteFileA(path); }

int DuplicateOf(std::FILE* stream) { return _dup(_fileno(stream)); }

std::FILE* StreamOn(int fd, const char* mode) {
    std::FILE* f = _fdopen(fd, mode);
    if (f == nullptr) _close(fd);
    return f;
}

unsigned long ProcessId() { return static_cast<unsigned long>(GetCurrentProcessId()); }

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

EntryKind KindOf(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::Missing;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Directory : EntryKind::Other;
}

}  // namespace detail

namespace {

struct FileIdentity {
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
};

bool IdentityOf(HANDLE handle, FileIdentity& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) return false;
    id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

// The identity of the entry at `path` itself: a reparse point is opened as it is.
bool IdentityOfPath(const std::string& path, FileIdentity& id) {
    const HANDLE handle = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool known = IdentityOf(handle, id);
    CloseHandle(handle);
    return known;
}

bool SameIdentity(const FileIdentity& a, const FileIdentity& b) {
    return a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low;
}

}  // namespace

bool IsSameFile(std::FILE* stream, const std::string& path) {
    FileIdentity open_file, named;
    if (stream == nullptr) return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return IdentityOf(handle, open_file) && IdentityOfPath(path, named) && SameIdentity(open_file, named);
}

bool IsSameFile(const std::string& a, const std::string& b) {
    FileIdentity first, second;
    return IdentityOfPath(a, first) && IdentityOfPath(b, second) && SameIdentity(first, second);
}

// ---- a folder held open ----------------------------------------------------

namespace {

// A folder level opened as it is (a reparse point is not followed) and held
// so that it cannot be renamed or removed: no delete sharing, and a data
// access (listing), which is what the sharing check of a rename looks at.
HANDLE OpenLevelHandle(const std::string& path) {
    return CreateFileA(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

FolderStatus KindOfHeld(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return FolderStatus::CannotCreate;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return FolderStatus::LinkInTheWay;
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return FolderStatus::NotAFolder;
    return FolderStatus::Ready;
}

}  // namespace

bool HeldFolder::ok() const { return !levels_.empty(); }

void HeldFolder::Release() {
    for (void* handle : levels_) CloseHandle(static_cast<HANDLE>(handle));
    levels_.clear();
    path_.clear();
}

FolderResult HeldFolder::Open(const std::string& base, const std::string& folder, bool make) {
    Release();
    std::vector<std::string> levels;
    FolderResult refused;
    if (!detail::SplitFolderLevels(base, folder, levels, refused)) return refused;
    std::string at = base;
    for (const std::string& level : levels) {
        at = detail::JoinLevel(at, level);
        HANDLE handle = OpenLevelHandle(at);
        if (handle == INVALID_HANDLE_VALUE && make) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                CreateDirectoryA(at.c_str(), nullptr);
                handle = OpenLevelHandle(at);  // looked at again: a link may stand there by now
            }
        }
        FolderStatus status = FolderStatus::CannotCreate;
        if (handle == INVALID_HANDLE_VALUE) {
            const detail::EntryKind kind = detail::KindOf(at);
            if (kind == detail::EntryKind::Link) status = FolderStatus::LinkInTheWay;
            if (kind == detail::EntryKind::Other) status = FolderStatus::NotAFolder;
        } else {
            status = KindOfHeld(handle);
            if (status == FolderStatus::Ready) {
                levels_.push_back(handle);
                continue;
            }
            CloseHandle(handle);
        }
        Release();
        return {status, at};
    }
    if (levels.empty()) {
        // No level below the base: the base itself is the folder, taken as it is.
        const HANDLE handle = CreateFileA(base.empty() ? "." : base.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return {FolderStatus::CannotCreate, base};
        levels_.push_back(handle);
    }
    path_ = at;
    return {FolderStatus::Ready, {}};
}

OwnedStream HeldFolder::CreateReplacing(const std::string& name, bool& moved) const {
    moved = false;
    if (levels_.empty() || name.empty() || name.find_first_of("/\\") != std::string::npos) return nullptr;
    // The held levels cannot be renamed; the folder's path is checked once more
    // to lead to the held folder, itself and not through a reparse point.
    FileIdentity held, named;
    const HANDLE last = static_cast<HANDLE>(levels_.back());
    if (!IdentityOf(last, held) || !IdentityOfPath(path_.empty() ? "." : path_, named) ||
        !SameIdentity(held, named) || (!path_.empty() && detail::KindOf(path_) == detail::EntryKind::Link)) {
        moved = true;
        return nullptr;
    }
    return platform::CreateReplacing(detail::JoinLevel(path_, name));
}

bool HeldFolder::HoldsFileOf(const std::string& name, std::FILE* stream) const {
    return !levels_.empty() && IsSameFile(stream, detail::JoinLevel(path_, name));
}

bool HeldFolder::Remove(const std::string& name) const {
    return !levels_.empty() && detail::RemoveNonDirectory(detail::JoinLevel(path_, name));
}

}  // namespace platform
