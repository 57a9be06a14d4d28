// The parts of safe output that are alike on every system: the registry of
// unfinished staged files, temporary names, and the folder-level checks.
#include <atomic>
#include <cstring>

#include "platform/platform.h"
#include "platform/safe_output.h"
#include "platform/safe_output_internal.h"

namespace platform {

// Staged files open at one time; one more cannot be created.
constexpr int kMaxStagedFiles = 16;
// Longest temporary path the registry holds, terminator included.
constexpr size_t kStagedPathLimit = 4096;
// Temporary names tried before a staged file gives up.
constexpr int kTemporaryNameTries = 32;
// Times a name re-created by someone else is removed again before giving up.
constexpr int kReplaceTries = 4;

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

void RemoveStagedFiles() {
    for (StagedSlot& slot : g_staged) {
        int expected = kArmed;
        // A slot taken here is left busy: its file is gone, and the program
        // frees the slot itself if it goes on.
        if (slot.state.compare_exchange_strong(expected, kBusy)) detail::RemoveNameNow(slot.path);
    }
}

// ---- replacing a file ----------------------------------------------------

OwnedStream CreateReplacing(const std::string& path, bool read_back) {
    if (path.empty()) return nullptr;
    for (int attempt = 0; attempt < kReplaceTries; ++attempt) {
        if (!detail::RemoveNonDirectory(path)) return nullptr;
        bool taken = false;
        if (std::FILE* f = detail::CreateExclusive(path, read_back, taken)) return OwnedStream(f);
        if (!taken) return nullptr;  // re-created meanwhile: remove it again
    }
    return nullptr;
}

// ---- staged output -------------------------------------------------------

StagedFile::StagedFile(std::string final_path) : final_path_(std::move(final_path)) {
    std::string folder, name;
    SplitPath(final_path_, folder, name);
    if (name.empty()) return;
    InstallCleanupHandlers();
    const std::string stem = folder + "." + name + ".partial-" + std::to_string(detail::ProcessId()) + "-";
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        const std::string candidate = stem + std::to_string(g_next_temporary.fetch_add(1));
        // Registered before it exists, so that no moment leaves it behind.
        const int slot = RegisterStaged(candidate);
        if (slot < 0) return;
        bool taken = false;
        std::FILE* f = detail::CreateExclusive(candidate, true, taken);
        if (f != nullptr) {
            temporary_path_ = candidate;
            stream_ = f;
            slot_ = slot;
            return;
        }
        ForgetStaged(slot);
        if (!taken) return;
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
    written = std::fclose(stream_) == 0 && written;
    stream_ = nullptr;
    if (!written || !detail::RenameReplacing(temporary_path_, final_path_)) {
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
    std::vector<std::string> levels;
    FolderResult refused;
    if (!detail::SplitFolderLevels(base, folder, levels, refused)) return refused;
    std::string at = base;
    for (const std::string& level : levels) {
        at = detail::JoinLevel(at, level);
        const detail::EntryKind kind = detail::KindOf(at);
        if (kind == detail::EntryKind::Missing) return {FolderStatus::Ready, {}};
        if (kind == detail::EntryKind::Link) return {FolderStatus::LinkInTheWay, at};
        if (kind != detail::EntryKind::Directory) return {FolderStatus::NotAFolder, at};
    }
    return {FolderStatus::Ready, {}};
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
