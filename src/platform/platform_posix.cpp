// POSIX side of the platform layer.
#include "platform/platform.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace platform {

bool Seek(std::FILE* stream, int64_t offset, int whence) {
    static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");
    return fseeko(stream, static_cast<off_t>(offset), whence) == 0;
}

int64_t Tell(std::FILE* stream) { return static_cast<int64_t>(ftello(stream)); }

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
bool EnableAnsiColours() { return StdoutIsTerminal(); }

namespace {

struct termios g_saved_mode {};
volatile sig_atomic_t g_raw_active = 0;

void RestoreTerminal() {
    if (g_raw_active) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
        g_raw_active = 0;
    }
}

void RestoreAndReraise(int sig) {
    RestoreTerminal();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Raw mode for the length of one key read; the terminal's mode comes back even
// when the process is interrupted meanwhile.
class RawMode {
public:
    RawMode() {
        if (tcgetattr(STDIN_FILENO, &g_saved_mode) != 0) return;
        struct termios raw = g_saved_mode;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        static bool handlers = false;
        if (!handlers) {
            handlers = true;
            std::signal(SIGINT, RestoreAndReraise);
            std::signal(SIGTERM, RestoreAndReraise);
            std::signal(SIGHUP, RestoreAndReraise);
            std::signal(SIGQUIT, RestoreAndReraise);
        }
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) g_raw_active = 1;
    }
    ~RawMode() { RestoreTerminal(); }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
};

}  // namespace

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

}  // namespace platform
