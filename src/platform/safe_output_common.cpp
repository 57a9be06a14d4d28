// The parts of safe output that are alike on every system: the registry of
// unfinished staged files, temporary names, and the folder-level checks.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/platform.h"
#include "platform/safe_output.h"
#include "platform/safe_output_internal.h"

namespace platform {

// Staged files open at one time; one more cannot be created.
constexpr int kMaxStagedFiles = 16;
// Longest temporary path the registry holds, terminator included.
constexpr size_t kStagedPathLimit = 4096;
// The longest number a temporary name carries (a process id or a counter).
constexpr size_t kMaxNumberDigits = 20;

namespace {

// A slot is free, being filled or emptied by the program, or armed: then its
// path names a temporary file the handlers remove.
enum SlotState : int { kFree = 0, kBusy = 1, kArmed = 2 };

struct StagedSlot {
    std::atomic<int> state{kFree};
    char path[kStagedPathLimit] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the registry is read from signal handlers");

StagedSlot g_staged[kMaxStagedFiles];
std::atomic<unsigned> g_next_temporary{0};

int RegisterStaged(const std::string& path) {
    if (path.size() >= kStagedPathLimit) return -1;
    for (int i = 0; i < kMaxStagedFiles; ++i) {
        int expected = kFree;
        if (!g_staged[i].state.compare_exchange_strong(expected, kBusy)) continue;
        std::memcpy(g_staged[i].path, path.c_str(), path.size() + 1);
        g_staged[i].state.store(kArmed);
        return i;
    }
    return -1;
}

void ForgetStaged(int slot) {
    if (slot >= 0 && slot < kMaxStagedFiles) g_staged[slot].state.store(kFree);
}

// The folder part of `path` with its separator ("" for a bare name) and the name.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
    size_t cut = path.size();
    while (cut > 0 && !detail::IsPathSeparator(path[cut - 1])) --cut;
    folder = path.substr(0, cut);
    name = path.substr(cut);
}

}  // namespace

unsigned detail::NextTemporaryNumber() { return g_next_temporary.fetch_add(1); }

void RemoveStagedFiles() {
    for (StagedSlot& slot : g_staged) {
        int expected = kArmed;
        // A slot taken here is left busy: its file is gone, and the program
        // frees the slot itself if it goes on.
        if (slot.state.compare_exchange_strong(expected, kBusy)) detail::RemoveNameNow(slot.path);
    }
}

// ---- replacing a file ----------------------------------------------------

bool MayReplace(NameHolds holds) {
    return holds == NameHolds::Nothing || holds == NameHolds::RegularFile || holds == NameHolds::Link;
}

const char* DescribeHolds(NameHolds holds) {
    switch (holds) {
        case NameHolds::Nothing: return "nothing";
        case NameHolds::RegularFile: return "a regular file";
        case NameHolds::Link: return "a link";
        case NameHolds::LinkToDevice: return "a link to a device, FIFO or socket";
        case NameHolds::Directory: return "a folder";
        case NameHolds::Device: return "a device";
        case NameHolds::Fifo: return "a FIFO";
        case NameHolds::Socket: return "a socket";
        case NameHolds::Other: break;
    }
    return "neither a file nor a folder";
}

std::string FailureText(FileFailure failure) {
    switch (failure) {
        case FileFailure::NotFound: return "no such file or folder";
        case FileFailure::PermissionDenied: return "Permission denied";
        case FileFailure::InUse: return "it is in use by another program";
        case FileFailure::DiskFull: return "the disk is full";
        case FileFailure::ReadOnly: return "the file system is read-only";
        case FileFailure::NameTooLong: return "the name is too long";
        case FileFailure::NotReplaceable: return "something other than a regular file or a link stands at its name";
        case FileFailure::None:
        case FileFailure::Other: break;
    }
    return {};
}

std::string FailureSuffix(FileFailure failure) {
    const std::string text = FailureText(failure);
    return text.empty() ? text : ": " + text;
}

OwnedStream CreateReplacing(const std::string& path, bool read_back, FileFailure* why) {
    FileFailure failure = FileFailure::Other;
    std::FILE* f = nullptr;
    if (!path.empty()) {
        if (!MayReplace(WhatStandsAt(path))) {
            failure = FileFailure::NotReplaceable;
        } else {
            f = detail::ReplaceWithNewFile(path, read_back, failure);
        }
    }
    if (why) *why = f ? FileFailure::None : failure;
    return OwnedStream(f);
}

// ---- staged output -------------------------------------------------------

std::string TemporaryNameFor(const std::string& final_path, unsigned long process, unsigned number) {
    std::string folder, name;
    SplitPath(final_path, folder, name);
    const std::string tail = ".partial-" + std::to_string(process) + "-" + std::to_string(number);
    // The name part is shortened, at a character's first byte, so that the whole fits.
    const size_t room = MAX_NAME_BYTES - 1 - tail.size();
    if (name.size() > room) {
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return folder + "." + name + tail;
}

bool IsTemporaryName(const std::string& name) {
    // "." + name + ".partial-" + digits + "-" + digits
    const size_t mark = name.rfind(".partial-");
    if (name.empty() || name[0] != '.' || mark == std::string::npos || mark == 0) return false;
    const std::string numbers = name.substr(mark + std::strlen(".partial-"));
    const size_t dash = numbers.find('-');
    const auto digits = [](const std::string& t) {
        return !t.empty() && t.size() <= kMaxNumberDigits &&
               std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return dash != std::string::npos && digits(numbers.substr(0, dash)) && digits(numbers.substr(dash + 1));
}

int RemoveLeftoverTemporaries(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), ec);
    int removed = 0;
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!IsTemporaryName(name)) continue;
        if (detail::RemoveIfLeftOver(folder + name)) ++removed;
    }
    return removed;
}

namespace {

// Each folder's leftovers are looked for once per run, by its first staged file.
void RemoveLeftoversOnce(const std::string& folder) {
    static std::mutex mutex;
    static std::set<std::string> looked_at;
    std::lock_guard<std::mutex> lock(mutex);
    const std::string key = ComparableName(folder.empty() ? std::string(".") : folder);
    if (!looked_at.insert(key).second) return;
    RemoveLeftoverTemporaries(folder);
}

}  // namespace

StagedFile::StagedFile(std::string final_path) : final_path_(std::move(final_path)) {
    std::string folder, name;
    SplitPath(final_path_, folder, name);
    failure_ = FileFailure::Other;
    if (name.empty()) return;
    final_holds_ = WhatStandsAt(final_path_);
    if (!MayReplace(final_holds_)) {
        failure_ = FileFailure::NotReplaceable;
        return;
    }
    InstallCleanupHandlers();
    RemoveLeftoversOnce(folder);
    for (int attempt = 0; attempt < detail::kTemporaryNameTries; ++attempt) {
        const std::string candidate =
            TemporaryNameFor(final_path_, detail::ProcessId(), detail::NextTemporaryNumber());
        // Registered before it exists, so that no moment leaves it behind.
        const int slot = RegisterStaged(candidate);
        if (slot < 0) return;
        bool taken = false;
        std::FILE* f = detail::CreateExclusive(candidate, true, taken);
        if (f == nullptr) {
            failure_ = LastFailure();
            ForgetStaged(slot);
            if (!taken) return;
            continue;
        }
        // Locked, and still under its name: a run that looked for leftovers
        // in between may have taken it for one (it then removes it).
        if (!detail::LockWhileWriting(f) || IdentityOf(f) != IdentityOf(candidate, false)) {
            std::fclose(f);
            ForgetStaged(slot);
            continue;
        }
        temporary_path_ = candidate;
        stream_ = f;
        slot_ = slot;
        failure_ = FileFailure::None;
        return;
    }
}

StagedFile::~StagedFile() { Discard(); }

void StagedFile::Close() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
}

bool StagedFile::Reopen() {
    if (stream_ == nullptr) return false;
    // The new stream is opened on the same open file, not on its name again.
    const bool flushed = std::fflush(stream_) == 0 && !std::ferror(stream_);
    const int fd = detail::DuplicateOf(stream_);
    std::fclose(stream_);
    stream_ = fd < 0 ? nullptr : detail::StreamOn(fd, "r+b");
    if (!flushed || stream_ == nullptr || !Seek(stream_, 0)) {
        Discard();
        return false;
    }
    return true;
}

bool StagedFile::Commit() {
    if (stream_ == nullptr) return false;
    bool written = std::fflush(stream_) == 0 && !std::ferror(stream_);
    if (!written) failure_ = LastFailure();
    if (std::fclose(stream_) != 0 && written) {
        failure_ = LastFailure();
        written = false;
    }
    stream_ = nullptr;
    if (written) {
        // What stands at the final name may have changed since the start.
        final_holds_ = WhatStandsAt(final_path_);
        if (!MayReplace(final_holds_)) {
            failure_ = FileFailure::NotReplaceable;
            written = false;
        } else if (!detail::RenameReplacing(temporary_path_, final_path_)) {
            failure_ = LastFailure();
            written = false;
        }
    }
    if (!written) {
        Discard();
        return false;
    }
    ForgetStaged(slot_);
    slot_ = -1;
    temporary_path_.clear();
    return true;
}

void StagedFile::Discard() {
    Close();
    if (slot_ >= 0) {
        detail::RemoveNameNow(temporary_path_.c_str());
        ForgetStaged(slot_);
        slot_ = -1;
    }
}

// ---- identity and folder levels ------------------------------------------

bool IsSameFile(std::FILE* stream, const std::string& path) {
    const std::optional<FileIdentity> open_file = IdentityOf(stream);
    return open_file && open_file == IdentityOf(path, false);
}

bool IsSameFile(const std::string& a, const std::string& b) {
    const std::optional<FileIdentity> first = IdentityOf(a, false);
    return first && first == IdentityOf(b, false);
}

std::string ComparableName(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path full = fs::absolute(fs::path(path), ec);
    if (ec) full = fs::path(path);
    full = full.lexically_normal();
    std::string name = full.filename().string();
    fs::path folder = full.parent_path();
    if (name.empty() || name == "." || name == "..") {
        // A name ending in a separator, or in a level of its own: all of it is folders.
        folder = full;
        name.clear();
    }
    const fs::path resolved = fs::weakly_canonical(folder, ec);
    if (!ec) folder = resolved;
    std::string text = (name.empty() ? folder : folder / name).generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
#ifdef _WIN32
    // The file system compares names without regard to case.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
#endif
    return text;
}

bool IsLink(const std::string& path) { return detail::KindOf(path) == detail::EntryKind::Link; }

namespace detail {

std::string JoinLevel(const std::string& at, const std::string& level) {
    std::string joined = at;
    if (!joined.empty() && !IsPathSeparator(joined.back())) joined.push_back('/');
    return joined + level;
}

bool SplitFolderLevels(const std::string& base, const std::string& folder, std::vector<std::string>& levels,
                       FolderResult& refused) {
    levels.clear();
    // An absolute folder is no level below the base.
    bool absolute = !folder.empty() && IsPathSeparator(folder[0]);
#ifdef _WIN32
    absolute = absolute || (folder.size() >= 2 && folder[1] == ':');
#endif
    if (absolute) {
        refused = {FolderStatus::LeavesBase, folder};
        return false;
    }
    std::string at = base;
    size_t start = 0;
    while (start <= folder.size()) {
        size_t end = start;
        while (end < folder.size() && !IsPathSeparator(folder[end])) ++end;
        std::string level = folder.substr(start, end - start);
        start = end + 1;
        if (level.empty() || level == ".") continue;
        at = JoinLevel(at, level);
        if (level == "..") {
            refused = {FolderStatus::LeavesBase, at};
            return false;
        }
        levels.push_back(std::move(level));
    }
    return true;
}

}  // namespace detail

namespace {

// Looks at the levels of `folder` below `base` without creating any.
FolderResult LookAtFolderLevels(const std::string& base, const std::string& folder) {
    std::string at;
    return detail::WalkFolderLevels(
        base, folder, at, [] { return FolderResult{FolderStatus::Ready, {}}; },
        [](const std::string&, const std::string& path) -> std::optional<FolderStatus> {
            switch (detail::KindOf(path)) {
                case detail::EntryKind::Missing:
                    return FolderStatus::Ready;  // nothing further down to look at
                case detail::EntryKind::Link:
                    return FolderStatus::LinkInTheWay;
                case detail::EntryKind::Directory:
                    return std::nullopt;
                default:
                    return FolderStatus::NotAFolder;
            }
        });
}

}  // namespace

FolderResult CheckFolderLevels(const std::string& base, const std::string& folder) {
    return LookAtFolderLevels(base, folder);
}

FolderResult MakeFolderLevels(const std::string& base, const std::string& folder) {
    HeldFolder held;
    return held.Open(base, folder, true);
}

HeldFolder::HeldFolder() = default;
HeldFolder::~HeldFolder() { Release(); }

}  // namespace platform
