// POSIX side of the platform layer.
#include "platform/platform.h"
#include "platform/safe_output.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace platform {

bool Seek(std::FILE* stream, int64_t offset, int whence) {
    static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");
    return fseeko(stream, static_cast<off_t>(offset), whence) == 0;
}

int64_t Tell(std::FILE* stream) { return static_cast<int64_t>(ftello(stream)); }

// ---- positioned copies ---------------------------------------------------

namespace {
// A kernel copy moves at most this much per call.
constexpr uint64_t MAX_COPY_CHUNK = uint64_t{1} << 30;
// Where the kernel cannot copy by itself, the bytes go through a buffer of at most this size.
constexpr uint64_t MAX_COPY_BUFFER = uint64_t{1} << 20;
}  // namespace

bool detail::ResizeOpenFile(std::FILE* stream, uint64_t length) {
    return ftruncate(fileno(stream), static_cast<off_t>(length)) == 0;
}

uint64_t CopyAtOffsets(std::FILE* source, uint64_t source_offset, std::FILE* destination,
                       uint64_t destination_offset, uint64_t length, bool& write_failed) {
    write_failed = false;
    const int in_fd = fileno(source);
    const int out_fd = fileno(destination);
    uint64_t done = 0;
#if defined(__linux__)
    // The kernel copies between the files at the offsets given (no stream
    // position is moved); where it cannot, the buffered copy below takes over.
    while (done < length) {
        off_t in = static_cast<off_t>(source_offset + done);
        off_t out = static_cast<off_t>(destination_offset + done);
        const ssize_t moved = copy_file_range(in_fd, &in, out_fd, &out,
                                              static_cast<size_t>(std::min(length - done, MAX_COPY_CHUNK)), 0);
        if (moved <= 0) break;  // not offered here, an error, or the source's end
        done += static_cast<uint64_t>(moved);
    }
    if (done == length) return done;
#endif
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(length - done, MAX_COPY_BUFFER)));
    while (done < length) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, buffer.size()));
        const ssize_t got = pread(in_fd, buffer.data(), want, static_cast<off_t>(source_offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return done;  // the source ended or failed
        size_t put = 0;
        while (put < static_cast<size_t>(got)) {
            const ssize_t n = pwrite(out_fd, buffer.data() + put, static_cast<size_t>(got) - put,
                                     static_cast<off_t>(destination_offset + done + put));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                write_failed = true;
                return done + put;
            }
            put += static_cast<size_t>(n);
        }
        done += put;
    }
    return done;
}

size_t ReadAt(std::FILE* stream, void* out, size_t n, uint64_t offset) {
    const int fd = fileno(stream);
    size_t done = 0;
    while (done < n) {
        const ssize_t got = pread(fd, static_cast<uint8_t*>(out) + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the end, or a failure
        done += static_cast<size_t>(got);
    }
    return done;
}

bool WriteAt(std::FILE* stream, const void* data, size_t n, uint64_t offset) {
    const int fd = fileno(stream);
    size_t done = 0;
    while (done < n) {
        const ssize_t put =
            pwrite(fd, static_cast<const uint8_t*>(data) + done, n - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

bool AllocateFile(std::FILE* stream, uint64_t length) {
    if (std::fflush(stream) != 0 || length > static_cast<uint64_t>(INT64_MAX)) return false;
#if defined(__linux__)
    const int fd = fileno(stream);
    if (length > 0) {
        int result = 0;
        do {
            result = fallocate(fd, 0, 0, static_cast<off_t>(length));
        } while (result != 0 && errno == EINTR);
        if (result == 0) return true;
        if (errno == ENOSPC || errno == EFBIG) return false;  // no room: the length alone would only defer it
    }
#endif
    return detail::ResizeOpenFile(stream, length);
}

void StartWriteBack(std::FILE* stream, uint64_t offset, uint64_t length) {
#if defined(__linux__)
    sync_file_range(fileno(stream), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)stream;
    (void)offset;
    (void)length;
#endif
}

unsigned UsableCores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// ---- flushes to the disk -------------------------------------------------

bool FlushToDisk(std::FILE* stream) {
    if (std::fflush(stream) != 0) return false;
#if defined(__linux__)
    return fdatasync(fileno(stream)) == 0;
#else
    return fsync(fileno(stream)) == 0;
#endif
}

bool FlushFolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool flushed = fsync(fd) == 0;
    close(fd);
    return flushed;
}

bool IsWritable(const std::string& path) {
    // The permission bits count for every user: a file nobody may write is
    // read-only also to root, whom access() would let through.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
    return access(path.c_str(), W_OK) == 0;
}

void KillThisProcess() {
    raise(SIGKILL);
    _exit(137);  // not reached
}

OwnedStream OpenHostFile(const std::string& path, uint64_t& size) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    OwnedStream file(fdopen(fd, "rb"));
    if (!file) {
        close(fd);
        return nullptr;
    }
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    size = static_cast<uint64_t>(st.st_size);
    return file;
}

int64_t OpenFileLength(std::FILE* stream) {
    struct stat st {};
    if (fstat(fileno(stream), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool KernelCopiesFiles() {
#if defined(__linux__)
    return true;
#else
    return false;
#endif
}

std::string FoldedCase(std::string name) { return name; }

bool IsFolderSeparator(char c) { return c == '/'; }

bool MakeDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0) return true;
    return errno == EEXIST && DirectoryExists(path);
}

bool DirectoryExists(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    closedir(dir);
    return true;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

namespace {

bool EqualIgnoringCase(const char* a, const std::string& b) {
    size_t i = 0;
    for (; a[i] != '\0' && i < b.size(); ++i) {
        auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return a[i] == '\0' && i == b.size();
}

}  // namespace

// Names are told apart byte by byte.
std::string FileNameKey(const std::string& path) { return path; }

bool NameFitsHost(const std::string& name) { return !name.empty(); }

std::string ResolveCaseInsensitive(const std::string& path) {
    if (path.empty() || FileExists(path)) return path;
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (leaf.empty()) return path;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return path;
    std::string found;
    int matches = 0;
    while (const dirent* entry = readdir(dir)) {
        if (EqualIgnoringCase(entry->d_name, leaf)) {
            ++matches;
            found = entry->d_name;
        }
    }
    closedir(dir);
    if (matches != 1) return path;
    return slash == std::string::npos ? found : path.substr(0, slash + 1) + found;
}

void SelectPortugueseLocale() {
    static const char* const kNames[] = {"pt_PT.UTF-8", "pt_BR.UTF-8", "pt_PT.utf8", "pt_BR.utf8",
                                         "pt_PT", "pt_BR", "Portuguese"};
    for (const char* name : kNames) {
        if (std::setlocale(LC_ALL, name) != nullptr) return;
    }
    std::setlocale(LC_ALL, "C");
}

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void SetBinaryMode(std::FILE*) {}
bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }
bool EnableAnsiColours() { return StdoutIsTerminal(); }

namespace {

// The terminal's mode before a raw key read, and the raw mode of that read.
struct termios g_saved_mode {};
struct termios g_raw_mode {};
// Set while a key read runs in raw mode.
volatile sig_atomic_t g_raw_active = 0;

// Signals that end the process: they remove the unfinished outputs first.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreTerminal() {
    if (g_raw_active) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
        g_raw_active = 0;
    }
}

// Installs `handler` for `sig`, unless the process was started with the signal
// ignored (as under nohup, or in the background of a script).
void Handle(int sig, void (*handler)(int)) {
    struct sigaction now {};
    struct sigaction before {};
    now.sa_handler = handler;
    sigemptyset(&now.sa_mask);
    for (const int ending : kEndingSignals) sigaddset(&now.sa_mask, ending);
    now.sa_flags = SA_RESTART;  // a key read in progress goes on after the handler
    if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) return;
    sigaction(sig, &now, nullptr);
}

// Delivers `sig` with its default action now, from inside its handler.
void RaiseDefault(int sig) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(sig, &standard, nullptr);
    sigset_t just {};
    sigset_t before {};
    sigemptyset(&just);
    sigaddset(&just, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &just, &before);  // the pending signal acts here
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

void OnEndingSignal(int sig) {
    RemoveStagedFiles();
    RestoreTerminal();
    RaiseDefault(sig);
}

void OnContinue(int) {
    // Whoever had the terminal meanwhile (the shell) set its own mode.
    if (g_raw_active) tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_mode);
}

void OnStop(int sig) {
    const int saved_errno = errno;
    // The shell gets the terminal back in the mode it knows.
    if (g_raw_active) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
    RaiseDefault(sig);  // stopped here until continued
    Handle(sig, OnStop);
    OnContinue(SIGCONT);
    errno = saved_errno;
}

// Raw mode for the length of one key read; the terminal's mode comes back even
// when the process is interrupted meanwhile, and raw mode comes back when it
// is continued after a stop.
class RawMode {
public:
    RawMode() {
        if (tcgetattr(STDIN_FILENO, &g_saved_mode) != 0) return;
        g_raw_mode = g_saved_mode;
        g_raw_mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        g_raw_mode.c_cc[VMIN] = 1;
        g_raw_mode.c_cc[VTIME] = 0;
        InstallCleanupHandlers();
        if (tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_mode) == 0) g_raw_active = 1;
    }
    ~RawMode() { RestoreTerminal(); }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
};

}  // namespace

void InstallCleanupHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (const int sig : kEndingSignals) Handle(sig, OnEndingSignal);
    Handle(SIGTSTP, OnStop);
    Handle(SIGCONT, OnContinue);
}

int ReadKey() {
    MakeStdinUnbuffered();
    if (StdinIsTerminal()) {
        RawMode raw;
        const int c = std::getc(stdin);
        return c == EOF ? -1 : c;
    }
    const int c = std::getc(stdin);
    return c == EOF ? -1 : c;
}

void ClearScreen() {
    if (!StdoutIsTerminal()) return;
    std::fputs("\x1b[H\x1b[2J\x1b[3J", stdout);
    std::fflush(stdout);
}

void WriteText(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string FromLatin1(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size() + 8);
    for (const char ch : latin1) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

void SleepSeconds(unsigned seconds) {
    struct timespec left {static_cast<time_t>(seconds), 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool CopiesFromOffsetLeaveTheStreamAlone() { return true; }

}  // namespace platform
