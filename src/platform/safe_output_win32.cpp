// Windows side of safe output: reparse points (symbolic links, junctions)
// count as links, creation with CREATE_NEW, replacement by MoveFileEx over the
// name, removal of a link through a handle opened on the link itself, and
// identity by volume serial number and file index.
#include "platform/windows_api.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>

#include "platform/safe_output.h"
#include "platform/safe_output_internal.h"

namespace platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileFailure FailureOf(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS: return FileFailure::None;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return FileFailure::NotFound;
        case ERROR_ACCESS_DENIED: return FileFailure::PermissionDenied;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE: return FileFailure::InUse;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return FileFailure::DiskFull;
        case ERROR_WRITE_PROTECT: return FileFailure::ReadOnly;
        case ERROR_FILENAME_EXCED_RANGE: return FileFailure::NameTooLong;
        default: return FileFailure::Other;
    }
}

// The entry at `path` itself, opened without following a reparse point; a
// folder opens as well. Access 0 only looks at it.
HANDLE OpenEntry(const std::string& path, DWORD access, DWORD share) {
    return CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A rename or removal at `path` that failed with `error`: access denied is
// also what a name another program holds open without sharing gives, which
// is told as such.
FileFailure FailureAtName(const std::string& path, DWORD error) {
    if (error == ERROR_ACCESS_DENIED) {
        const HANDLE probe = OpenEntry(path, DELETE, kShareAll);
        if (probe != INVALID_HANDLE_VALUE) {
            CloseHandle(probe);
        } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
            return FileFailure::InUse;
        }
    }
    return FailureOf(error);
}

// Removes the entry the handle was opened on (with DELETE access).
bool DeleteThroughHandle(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

std::optional<FileIdentity> IdentityOfHandle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber, uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

NameHolds HoldsOfAttributes(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return NameHolds::Link;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? NameHolds::Directory : NameHolds::RegularFile;
}

}  // namespace

NameFacts LookAt(const std::string& path) {
    NameFacts facts;
    if (path.empty()) return facts;
    const HANDLE handle = OpenEntry(path, 0, kShareAll);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD attributes = GetFileAttributesA(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) facts.holds = HoldsOfAttributes(attributes);
        return facts;
    }
    // Devices (NUL, CON, and under Wine the host's own) and pipes are told by
    // the handle's type; opening with no access neither reads nor waits.
    facts.holds = NameHolds::Other;
    switch (GetFileType(handle)) {
        case FILE_TYPE_CHAR: facts.holds = NameHolds::Device; break;
        case FILE_TYPE_PIPE: facts.holds = NameHolds::Fifo; break;
        case FILE_TYPE_DISK: {
            BY_HANDLE_FILE_INFORMATION info;
            if (GetFileInformationByHandle(handle, &info)) {
                facts.holds = HoldsOfAttributes(info.dwFileAttributes);
                facts.entry = facts.reached =
                    FileIdentity{info.dwVolumeSerialNumber, uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
            }
            break;
        }
        default: break;
    }
    CloseHandle(handle);
    if (facts.holds == NameHolds::Link) facts.reached = IdentityOf(path, true);
    return facts;
}

NameHolds WhatStandsAt(const std::string& path) { return LookAt(path).holds; }

FileFailure LastFailure() {
    const FileFailure system = FailureOf(GetLastError());
    if (system != FileFailure::Other && system != FileFailure::None) return system;
    // The runtime's stream functions say it through errno.
    switch (errno) {
        case ENOSPC: return FileFailure::DiskFull;
        case EACCES: return FileFailure::PermissionDenied;
        case ENOENT: return FileFailure::NotFound;
        default: return system;
    }
}

FileFailure WhyCannotRead(const std::string& path) {
    // Shared as the runtime's fopen shares it.
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return FailureOf(GetLastError());
    CloseHandle(handle);
    return FileFailure::None;
}

std::optional<FileIdentity> IdentityOf(const std::string& path, bool follow_link) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE handle = CreateFileA(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    const std::optional<FileIdentity> id = IdentityOfHandle(handle);
    CloseHandle(handle);
    return id;
}

std::optional<FileIdentity> IdentityOf(std::FILE* stream) {
    if (stream == nullptr) return std::nullopt;
    return IdentityOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
}

namespace detail {

std::FILE* CreateExclusive(const std::string& path, bool read_back, bool& name_taken) {
    name_taken = false;
    const DWORD access = GENERIC_WRITE | (read_back ? GENERIC_READ : 0);
    // Others may read it, and the cleanup handler may delete it (or a
    // replacement rename it) while it is open.
    const HANDLE handle = CreateFileA(path.c_str(), access, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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

std::FILE* ReplaceWithNewFile(const std::string& path, bool read_back, FileFailure& why) {
    why = FileFailure::Other;
    const NameHolds holds = WhatStandsAt(path);
    if (holds == NameHolds::Link) {
        // A link that shows as one goes through a handle opened on the link
        // itself: its target stays.
        const HANDLE link = OpenEntry(path, DELETE, kShareAll);
        if (link == INVALID_HANDLE_VALUE) {
            why = FailureOf(GetLastError());
            return nullptr;
        }
        const bool removed = DeleteThroughHandle(link);
        const DWORD error = GetLastError();
        CloseHandle(link);
        if (!removed) {
            why = FailureOf(error);
            return nullptr;
        }
    }
    bool taken = false;
    if (holds == NameHolds::Nothing || holds == NameHolds::Link) {
        if (std::FILE* f = CreateExclusive(path, read_back, taken)) return f;
        if (!taken) {
            why = FailureOf(GetLastError());
            return nullptr;
        }
    }
    // A file stands there (or a link the system shows as a file, as Wine shows
    // a POSIX symbolic link, and which deleting would delete the target of): a
    // new file is renamed over the name, which replaces the entry itself.
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        const std::string temporary = TemporaryNameFor(path, ProcessId(), NextTemporaryNumber());
        std::FILE* f = CreateExclusive(temporary, read_back, taken);
        if (f == nullptr) {
            if (taken) continue;
            why = FailureOf(GetLastError());
            return nullptr;
        }
        if (MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return f;
        why = FailureAtName(path, GetLastError());
        std::fclose(f);
        DeleteFileA(temporary.c_str());
        return nullptr;
    }
    return nullptr;
}

bool LockWhileWriting(std::FILE*) {
    // The file stays open while it is written, and an open file cannot be had alone.
    return true;
}

bool RemoveIfLeftOver(const std::string& path) {
    // Opened alone (no sharing): a run still writing the file holds it open, and this fails.
    const HANDLE handle = OpenEntry(path, DELETE | FILE_READ_ATTRIBUTES, 0);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool removed = false;
    if (GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
        removed = DeleteThroughHandle(handle);
    }
    CloseHandle(handle);
    return removed;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
    // Replaces the entry at `to` itself, a link as well; a directory there makes it fail.
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    // What LastFailure() then tells.
    const DWORD error = GetLastError();
    SetLastError(FailureAtName(to, error) == FileFailure::InUse ? ERROR_SHARING_VIOLATION : error);
    return false;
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
    std::string at;
    const FolderResult reached = detail::WalkFolderLevels(
        base, folder, at, [] { return FolderResult{FolderStatus::Ready, {}}; },
        [&](const std::string&, const std::string& path) -> std::optional<FolderStatus> {
            HANDLE handle = OpenLevelHandle(path);
            if (handle == INVALID_HANDLE_VALUE && make) {
                const DWORD error = GetLastError();
                if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                    CreateDirectoryA(path.c_str(), nullptr);
                    handle = OpenLevelHandle(path);  // looked at again: a link may stand there by now
                }
            }
            FolderStatus status = FolderStatus::CannotCreate;
            if (handle == INVALID_HANDLE_VALUE) {
                const detail::EntryKind kind = detail::KindOf(path);
                if (kind == detail::EntryKind::Link) status = FolderStatus::LinkInTheWay;
                if (kind == detail::EntryKind::Other) status = FolderStatus::NotAFolder;
            } else {
                status = KindOfHeld(handle);
                if (status == FolderStatus::Ready) {
                    levels_.push_back(handle);
                    return std::nullopt;
                }
                CloseHandle(handle);
            }
            Release();
            return status;
        });
    if (reached.status != FolderStatus::Ready) return reached;
    if (levels_.empty()) {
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

OwnedStream HeldFolder::CreateReplacing(const std::string& name, bool& moved, FileFailure* why) const {
    moved = false;
    if (why) *why = FileFailure::Other;
    if (levels_.empty() || name.empty() || name.find_first_of("/\\") != std::string::npos) return nullptr;
    // The held levels cannot be renamed; the folder's path is checked once more
    // to lead to the held folder, itself and not through a reparse point.
    const std::optional<FileIdentity> held = IdentityOfHandle(static_cast<HANDLE>(levels_.back()));
    if (!held || held != IdentityOf(path_.empty() ? "." : path_, false) ||
        (!path_.empty() && detail::KindOf(path_) == detail::EntryKind::Link)) {
        moved = true;
        return nullptr;
    }
    return platform::CreateReplacing(detail::JoinLevel(path_, name), false, why);
}

OwnedStream HeldFolder::CreateWhereNothingStands(const std::string&) const { return nullptr; }

bool HeldFolder::HoldsFileOf(const std::string& name, std::FILE* stream) const {
    return !levels_.empty() && IsSameFile(stream, detail::JoinLevel(path_, name));
}

bool HeldFolder::Remove(const std::string& name) const {
    if (levels_.empty()) return false;
    const std::string path = detail::JoinLevel(path_, name);
    const NameHolds holds = WhatStandsAt(path);
    if (holds == NameHolds::Nothing) return true;
    if (!MayReplace(holds)) return false;
    // Replaced by a new empty file of its own first (what stands there may be
    // a link this system shows as a file), which is then removed.
    FileFailure why = FileFailure::None;
    std::FILE* replaced = detail::ReplaceWithNewFile(path, false, why);
    if (replaced == nullptr) return false;
    std::fclose(replaced);
    return DeleteFileA(path.c_str()) != 0;
}

}  // namespace platform
