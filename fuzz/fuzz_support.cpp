/*
 * Gives the fuzz targets scratch files that live from run to run, and a guard over the file system
 * calls that write. A WriteGuard fills one process-wide state and switches it on; from then on the
 * __wrap_ functions ask Allowed, and for opens also FollowsLink, before they hand a call to its
 * __real_ counterpart. A refused call fails with EACCES and is remembered, and CheckNoEscape later
 * turns the remembered refusals into an abort. With no guard active the wrappers pass calls
 * straight on. The state has no lock and holds one set of places, so guards cannot be nested: a
 * second one replaces the places of the first.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>

#include "ps2_image.h"

namespace fuzz {

ScriptedConsole KeyedConsole() { return ScriptedConsole(std::string(4096, '\n')); }

// Ends in abort, which libFuzzer reports as a crash of the current input. Destructors of static
// objects do not run then, so the scratch folder stays on disk after a failure.
void Fail(const std::string& what) {
    std::fprintf(stderr, "\n==fuzz== broken promise: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

namespace {

fs::path MakeScratchFolder() {
    std::string base;
    // A TMPDIR that is set but empty counts as unset. /dev/shm comes next because it is
    // memory-backed on Linux, which suits files rewritten on every run.
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) {
        base = tmp;
    } else if (access("/dev/shm", W_OK) == 0) {
        base = "/dev/shm";
    } else {
        base = "/tmp";
    }
    std::string pattern = base + "/sectorsmith-fuzz-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and pattern holds the
    // real folder name afterwards.
    if (!mkdtemp(pattern.data())) Fail("cannot create a scratch folder under " + base);
    return fs::path(pattern);
}

// Owns the folder and every stream in it; callers of ScratchStream only borrow a stream and must
// not close it, or the destructor would close it twice.
struct Scratch {
    fs::path folder = MakeScratchFolder();
    std::map<std::string, std::FILE*> streams;
    ~Scratch() {
        for (auto& [name, stream] : streams) std::fclose(stream);
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

// Built on first use and destroyed at normal exit, so one process works in one folder throughout.
Scratch& TheScratch() {
    static Scratch scratch;
    return scratch;
}

}  // namespace

const fs::path& ScratchFolder() { return TheScratch().folder; }

std::FILE* ScratchStream(const std::string& name, const uint8_t* bytes, size_t size) {
    Scratch& scratch = TheScratch();
    // A reference into the map: a new name starts as a null entry, and the fopen below stores its
    // stream there for later runs.
    std::FILE*& stream = scratch.streams[name];
    if (!stream) {
        stream = std::fopen((scratch.folder / name).c_str(), "w+b");
        if (!stream) Fail("cannot create scratch stream " + name);
    }
    // Written over in place and then cut to length, so that the file keeps its
    // pages from one run to the next.
    std::fflush(stream);
    // The previous run may have left the end-of-file or error flag set on this shared stream.
    std::clearerr(stream);
    std::rewind(stream);
    if (size > 0 && std::fwrite(bytes, 1, size, stream) != size) Fail("cannot fill scratch stream " + name);
    std::fflush(stream);
    // Must follow the flush, which moves the buffered bytes into the file. After a run of 300
    // bytes, a run of 100 overwrites the first 100 and this cuts off the 200 old ones.
    if (ftruncate(fileno(stream), static_cast<off_t>(size)) != 0) Fail("cannot cut scratch stream " + name);
    std::rewind(stream);
    return stream;
}

std::FILE* ScratchStream(const std::string& name, const std::vector<uint8_t>& bytes) {
    return ScratchStream(name, bytes.data(), bytes.size());
}

// Replaces out with the whole file and leaves the stream positioned after the last byte read.
// Passing the same vector again reuses its memory.
void StreamContent(std::FILE* stream, std::vector<uint8_t>& out) {
    std::fflush(stream);
    std::clearerr(stream);
    std::fseek(stream, 0, SEEK_END);
    const long size = std::ftell(stream);
    std::rewind(stream);
    // ftell gives -1 on failure, which ends up as empty content.
    out.resize(size > 0 ? static_cast<size_t>(size) : 0);
    // Shrinks to what was really read, so a short read leaves no zero bytes at the end.
    out.resize(std::fread(out.data(), 1, out.size(), stream));
}

std::vector<uint8_t> StreamContent(std::FILE* stream) {
    std::vector<uint8_t> out;
    StreamContent(stream, out);
    return out;
}

const std::vector<uint8_t>& SampleImage() {
    static const std::vector<uint8_t> image = ps2test::BuildImageBytes(ps2test::SampleLayout());
    return image;
}

// Cuts one length-prefixed part off the front of the input and moves data and size past it. The
// view points into the input itself, so it is valid only as long as those bytes are.
std::string_view TakePart(const uint8_t*& data, size_t& size) {
    if (size < 2) {
        // Too short for a length: the leftover byte is used up, so repeated calls always reach
        // size 0.
        data += size;
        size = 0;
        return {};
    }
    // The length is little-endian: bytes 2C 01 give 0x2C + 256 = 300. With only 40 bytes left it
    // is cut to 40, so every input is valid.
    size_t n = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
    data += 2;
    size -= 2;
    n = std::min(n, size);
    std::string_view part(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return part;
}

// ---- write guard -----------------------------------------------------------
namespace {

// folders and files hold paths as Normal returns them, since Allowed compares them as plain text;
// refused holds one line of text per refused call.
struct GuardState {
    bool active = false;
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::vector<std::string> refused;
};

GuardState& Guard() {
    static GuardState state;
    return state;
}

// Makes a path absolute and removes "." and ".." by text alone, so "/w/a/../b/" becomes "/w/b".
// Links are not resolved, which is why FollowsLink looks for them separately. A relative path is
// taken from the folder current at the time of the call.
std::string Normal(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = path.is_absolute() ? path : fs::current_path(ec) / path;
    std::string s = absolute.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Whether the guard lets `path` be created or written (refusal remembered).
bool Allowed(const char* what, const char* path) {
    GuardState& g = Guard();
    if (!g.active || path == nullptr) return true;
    const std::string p = Normal(path);
    for (const std::string& f : g.files) {
        if (p == f) return true;
        // The same file staged under its temporary name, ".<name>.partial-...", beside it.
        const size_t slash = f.rfind('/');
        // For "/w/LIST.TXT" this gives the prefix "/w/.LIST.TXT.partial-"; whatever follows it is
        // accepted.
        const std::string staged = f.substr(0, slash + 1) + "." + f.substr(slash + 1) + ".partial-";
        if (p.compare(0, staged.size(), staged) == 0) return true;
    }
    for (const std::string& d : g.folders) {
        // The test for '/' keeps siblings out: folder "/w/dump" covers "/w/dump/a" but not
        // "/w/dump2".
        if (p == d || (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/')) return true;
    }
    g.refused.push_back(std::string(what) + " \"" + path + "\" (" + p + ")");
    // The caller sees an ordinary permission error and carries on with its own error handling; the
    // run is failed only later, in CheckNoEscape.
    errno = EACCES;
    return false;
}

bool WritesMode(const char* mode) {
    return mode && (std::strchr(mode, 'w') || std::strchr(mode, 'a') || std::strchr(mode, '+'));
}

// O_RDONLY is 0 and has no bit to test, so the flags that write, create or cut are looked for
// instead.
bool WritesFlags(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0; }

// Whether a write-open of `path` with these flags would write through a link:
// a folder level on the way that is a symbolic link, or at the name itself a
// symbolic link (unless O_NOFOLLOW or O_CREAT|O_EXCL refuse it) or a file with
// more than one name (unless O_CREAT|O_EXCL refuses it). Remembered as refused.
bool FollowsLink(const char* what, const char* path, int flags) {
    GuardState& g = Guard();
    if (!g.active || path == nullptr) return false;
    const std::string p = path;
    // With both flags open fails on any existing name, a link included, so nothing can be written
    // through it.
    const bool exclusive = (flags & O_CREAT) && (flags & O_EXCL);
    std::string problem;
    struct stat st {};
    // Levels of a relative name only: those of the work folder's own path are the system's.
    const size_t first = p.empty() || p[0] == '/' ? std::string::npos : p.find('/');
    // For "dump/DATA/X.BIN" this looks at "dump" and then "dump/DATA"; the full name is left to
    // the check after the loop.
    for (size_t slash = first; slash != std::string::npos && problem.empty(); slash = p.find('/', slash + 1)) {
        const std::string level = p.substr(0, slash);
        // lstat describes the link itself, where stat would describe its target. A level that does
        // not exist is no problem here.
        if (lstat(level.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) problem = "the folder level " + level + " is a link";
    }
    if (problem.empty() && lstat(p.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode) && !exclusive && !(flags & O_NOFOLLOW)) problem = "the name is a symbolic link";
        // O_NOFOLLOW does not excuse this case, as it refuses symbolic links only.
        if (S_ISREG(st.st_mode) && st.st_nlink > 1 && !exclusive) problem = "the name is a hard link";
    }
    if (problem.empty()) return false;
    g.refused.push_back(std::string(what) + " \"" + p + "\" follows a link: " + problem);
    errno = EACCES;
    return true;
}

// The open flags a standard stream mode stands for, as far as FollowsLink asks.
int FlagsOfMode(const char* mode) {
    int flags = std::strchr(mode, '+') ? O_RDWR : O_WRONLY;
    if (std::strchr(mode, 'w') || std::strchr(mode, 'a')) flags |= O_CREAT;
    if (std::strchr(mode, 'x')) flags |= O_EXCL;
    return flags;
}

}  // namespace

WriteGuard::WriteGuard(std::vector<fs::path> folders, std::vector<fs::path> files) {
    GuardState& g = Guard();
    g.folders.clear();
    g.files.clear();
    // Refusals of an earlier run must not be charged to this one.
    g.refused.clear();
    for (const auto& f : folders) g.folders.push_back(Normal(f));
    for (const auto& f : files) g.files.push_back(Normal(f));
    g.active = true;
}

WriteGuard::~WriteGuard() { Guard().active = false; }

// Has to be called while the guard is still wanted, after the guarded work: the destructor only
// switches the guard off and reports nothing.
void WriteGuard::CheckNoEscape() const {
    GuardState& g = Guard();
    if (g.refused.empty()) return;
    std::string all = "write outside the allowed places:";
    for (const std::string& r : g.refused) all += "\n  " + r;
    g.active = false;
    Fail(all);
}

}  // namespace fuzz

// The project's objects are linked with --wrap for these calls, so every file
// they create or open for writing passes the guard first.
using fuzz::Allowed;
using fuzz::FlagsOfMode;
using fuzz::FollowsLink;
using fuzz::WritesFlags;
using fuzz::WritesMode;

extern "C" {
// With --wrap the linker sends calls of fopen to __wrap_fopen and resolves __real_fopen to the
// library's own function. No header declares these names, so the signatures here must match the
// library's.
FILE* __real_fopen(const char*, const char*);
FILE* __real_fopen64(const char*, const char*);
FILE* __real_freopen(const char*, const char*, FILE*);
FILE* __real_freopen64(const char*, const char*, FILE*);
int __real_open(const char*, int, ...);
int __real_open64(const char*, int, ...);
int __real_creat(const char*, mode_t);
int __real_creat64(const char*, mode_t);
int __real_mkdir(const char*, mode_t);
int __real_rename(const char*, const char*);
int __real_remove(const char*);
int __real_unlink(const char*);
int __real_rmdir(const char*);
int __real_truncate(const char*, off_t);
int __real_truncate64(const char*, off_t);
int __real_openat(int, const char*, int, ...);
int __real_openat64(int, const char*, int, ...);
int __real_mkdirat(int, const char*, mode_t);
int __real_unlinkat(int, const char*, int);
int __real_renameat(int, const char*, int, const char*);

FILE* __wrap_fopen(const char* path, const char* mode) {
    // The order matters: FlagsOfMode needs a mode WritesMode has accepted, and FollowsLink runs
    // only after Allowed agrees, so one call is recorded at most once.
    if (WritesMode(mode) && (!Allowed("fopen", path) || FollowsLink("fopen", path, FlagsOfMode(mode)))) return nullptr;
    return __real_fopen(path, mode);
}
FILE* __wrap_fopen64(const char* path, const char* mode) {
    if (WritesMode(mode) && (!Allowed("fopen", path) || FollowsLink("fopen", path, FlagsOfMode(mode)))) return nullptr;
    return __real_fopen64(path, mode);
}
FILE* __wrap_freopen(const char* path, const char* mode, FILE* stream) {
    if (WritesMode(mode) && (!Allowed("freopen", path) || FollowsLink("freopen", path, FlagsOfMode(mode))))
        return nullptr;
    return __real_freopen(path, mode, stream);
}
FILE* __wrap_freopen64(const char* path, const char* mode, FILE* stream) {
    if (WritesMode(mode) && (!Allowed("freopen", path) || FollowsLink("freopen", path, FlagsOfMode(mode))))
        return nullptr;
    return __real_freopen64(path, mode, stream);
}
int __wrap_open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    // The third argument exists only when a file may be created; reading it otherwise would be
    // undefined.
    const mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    if (WritesFlags(flags) && (!Allowed("open", path) || FollowsLink("open", path, flags))) return -1;
    return __real_open(path, flags, mode);
}
int __wrap_open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    if (WritesFlags(flags) && (!Allowed("open", path) || FollowsLink("open", path, flags))) return -1;
    return __real_open64(path, flags, mode);
}
int __wrap_creat(const char* path, mode_t mode) { return Allowed("creat", path) ? __real_creat(path, mode) : -1; }
int __wrap_creat64(const char* path, mode_t mode) {
    return Allowed("creat", path) ? __real_creat64(path, mode) : -1;
}
int __wrap_mkdir(const char* path, mode_t mode) { return Allowed("mkdir", path) ? __real_mkdir(path, mode) : -1; }
int __wrap_rename(const char* from, const char* to) {
    // Both names are checked because a rename removes one and creates or replaces the other.
    return Allowed("rename", from) && Allowed("rename", to) ? __real_rename(from, to) : -1;
}
int __wrap_remove(const char* path) { return Allowed("remove", path) ? __real_remove(path) : -1; }
int __wrap_unlink(const char* path) { return Allowed("unlink", path) ? __real_unlink(path) : -1; }
int __wrap_rmdir(const char* path) { return Allowed("rmdir", path) ? __real_rmdir(path) : -1; }
}

namespace {

// The path a name relative to an open folder stands for: the folder's own
// path (as the system tells it) and the name.
std::string AtPath(int folder, const char* name) {
    if (name == nullptr || name[0] == '/' || folder == AT_FDCWD) return name ? name : "";
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(folder);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return name;
    // readlink adds no terminating zero, so the length it returned marks the end.
    return std::string(target, static_cast<size_t>(n)) + "/" + name;
}

// Whether a write-open relative to an open folder may go on.
bool OpenAtAllowed(int folder, const char* path, int flags) {
    const std::string at = AtPath(folder, path);
    return !WritesFlags(flags) || (Allowed("openat", at.c_str()) && !FollowsLink("openat", at.c_str(), flags));
}

}  // namespace

extern "C" {
int __wrap_openat(int folder, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    // The rebuilt path serves the decision only; the real call gets the caller's own folder and
    // name.
    return OpenAtAllowed(folder, path, flags) ? __real_openat(folder, path, flags, mode) : -1;
}
int __wrap_openat64(int folder, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    return OpenAtAllowed(folder, path, flags) ? __real_openat64(folder, path, flags, mode) : -1;
}
int __wrap_mkdirat(int folder, const char* path, mode_t mode) {
    return Allowed("mkdirat", AtPath(folder, path).c_str()) ? __real_mkdirat(folder, path, mode) : -1;
}
int __wrap_unlinkat(int folder, const char* path, int flags) {
    return Allowed("unlinkat", AtPath(folder, path).c_str()) ? __real_unlinkat(folder, path, flags) : -1;
}
int __wrap_renameat(int from_folder, const char* from, int to_folder, const char* to) {
    return Allowed("renameat", AtPath(from_folder, from).c_str()) && Allowed("renameat", AtPath(to_folder, to).c_str())
               ? __real_renameat(from_folder, from, to_folder, to)
               : -1;
}
// Changes a file by name without opening it, so the open wrappers would not see it.
int __wrap_truncate(const char* path, off_t length) {
    return Allowed("truncate", path) ? __real_truncate(path, length) : -1;
}
int __wrap_truncate64(const char* path, off_t length) {
    return Allowed("truncate", path) ? __real_truncate64(path, length) : -1;
}
}
