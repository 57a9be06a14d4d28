// Windows side of the platform layer.
#include "platform/platform.h"
#include "platform/safe_output.h"

#include "platform/windows_api.h"

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <mmsystem.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace platform {

// The messages are Latin-1 bytes; this console code page shows them as they are.
constexpr UINT kMessageCodePage = 1252;
// Sleep takes milliseconds in a DWORD; longer pauses go in steps of this many seconds.
constexpr unsigned kLongestSleepStep = 3600;

bool Seek(std::FILE* stream, int64_t offset, int whence) { return _fseeki64(stream, offset, whence) == 0; }

int64_t Tell(std::FILE* stream) { return _ftelli64(stream); }

// ---- positioned copies ---------------------------------------------------

namespace {
// Positioned copies go through a buffer of this size.
constexpr DWORD MAX_COPY_BUFFER = 1u << 20;

HANDLE HandleOf(std::FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }

OVERLAPPED At(uint64_t offset) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}
}  // namespace

bool detail::ResizeOpenFile(std::FILE* stream, uint64_t length) {
    return _chsize_s(_fileno(stream), static_cast<__int64>(length)) == 0;
}

uint64_t CopyAtOffsets(std::FILE* source, uint64_t source_offset, std::FILE* destination,
                       uint64_t destination_offset, uint64_t length, bool& write_failed) {
    write_failed = false;
    const HANDLE in = HandleOf(source);
    const HANDLE out = HandleOf(destination);
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
        write_failed = out == INVALID_HANDLE_VALUE;
        return 0;
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(length, MAX_COPY_BUFFER)));
    uint64_t done = 0;
    while (done < length) {
        const DWORD want = static_cast<DWORD>(std::min<uint64_t>(length - done, buffer.size()));
        OVERLAPPED read_at = At(source_offset + done);
        DWORD got = 0;
        if (!ReadFile(in, buffer.data(), want, &got, &read_at) || got == 0) return done;  // the end, or a failure
        DWORD put = 0;
        while (put < got) {
            OVERLAPPED write_at = At(destination_offset + done + put);
            DWORD n = 0;
            if (!WriteFile(out, buffer.data() + put, got - put, &n, &write_at) || n == 0) {
                write_failed = true;
                return done + put;
            }
            put += n;
        }
        done += got;
    }
    return done;
}

size_t ReadAt(std::FILE* stream, void* out, size_t n, uint64_t offset) {
    const HANDLE in = HandleOf(stream);
    if (in == INVALID_HANDLE_VALUE) return 0;
    size_t done = 0;
    while (done < n) {
        const DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, MAX_COPY_BUFFER));
        OVERLAPPED at = At(offset + done);
        DWORD got = 0;
        if (!ReadFile(in, static_cast<uint8_t*>(out) + done, want, &got, &at) || got == 0) break;
        done += got;
    }
    return done;
}

bool WriteAt(std::FILE* stream, const void* data, size_t n, uint64_t offset) {
    const HANDLE out = HandleOf(stream);
    if (out == INVALID_HANDLE_VALUE) return false;
    size_t done = 0;
    while (done < n) {
        const DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, MAX_COPY_BUFFER));
        OVERLAPPED at = At(offset + done);
        DWORD put = 0;
        if (!WriteFile(out, static_cast<const uint8_t*>(data) + done, want, &put, &at) || put == 0) return false;
        done += put;
    }
    return true;
}

// NTFS gives a file its clusters when its length is set.
bool AllocateFile(std::FILE* stream, uint64_t length) { return SetFileLength(stream, length); }

void StartWriteBack(std::FILE*, uint64_t, uint64_t) {}

// ---- flushes to the disk -------------------------------------------------

bool FlushToDisk(std::FILE* stream) {
    if (std::fflush(stream) != 0) return false;
    const HANDLE handle = HandleOf(stream);
    return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle) != 0;
}

unsigned UsableCores() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

bool FlushFolderOf(const std::string&) { return true; }

bool IsWritable(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

void KillThisProcess() {
    TerminateProcess(GetCurrentProcess(), 137);
    std::_Exit(137);  // not reached
}

OwnedStream OpenHostFile(const std::string& path, uint64_t& size) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
    OwnedStream file = OpenStream(path, "rb");
    if (!file) return nullptr;
    Seek(file.get(), 0, SEEK_END);
    const int64_t length = Tell(file.get());
    Seek(file.get(), 0, SEEK_SET);
    size = length < 0 ? 0 : static_cast<uint64_t>(length);
    return file;
}

int64_t OpenFileLength(std::FILE* stream) {
    const int64_t at = Tell(stream);
    if (at < 0 || !Seek(stream, 0, SEEK_END)) return -1;
    const int64_t length = Tell(stream);
    return Seek(stream, at, SEEK_SET) ? length : -1;
}

bool KernelCopiesFiles() { return false; }

std::string FoldedCase(std::string name) {
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

bool IsFolderSeparator(char c) { return c == '/' || c == '\\'; }

bool MakeDirectory(const std::string& path) {
    if (CreateDirectoryA(path.c_str(), nullptr)) return true;
    return GetLastError() == ERROR_ALREADY_EXISTS && DirectoryExists(path);
}

bool DirectoryExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// File names on Windows ignore case already.
std::string ResolveCaseInsensitive(const std::string& path) { return path; }

namespace {

// Upper-cased as the system maps the names' characters, in the code page its
// ANSI functions take them in.
std::string UpperCased(const std::string& text) {
    if (text.empty()) return text;
    std::string upper(text.size(), '\0');
    const int n = LCMapStringA(LOCALE_INVARIANT, LCMAP_UPPERCASE, text.data(), static_cast<int>(text.size()),
                               upper.data(), static_cast<int>(upper.size()));
    if (n == static_cast<int>(upper.size())) return upper;
    upper = text;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

}  // namespace

std::string FileNameKey(const std::string& path) {
    std::string key;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
        std::string level = path.substr(start, end - start);
        // "README." and "README" name one file, as do "A " and "A".
        while (!level.empty() && level != "." && level != ".." && (level.back() == '.' || level.back() == ' '))
            level.pop_back();
        key += level;
        if (end < path.size()) key += '/';
        start = end + 1;
    }
    return UpperCased(key);
}

bool NameFitsHost(const std::string& name) {
    if (name.empty() || name.find_first_of("<>\"|?*") != std::string::npos) return false;
    std::string stem = UpperCased(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
    const bool numbered = stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9';
    return !(numbered && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0));
}

namespace {

bool IsConsole(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

// The console's output code page as it was before the program changed it.
UINT g_saved_output_cp = 0;

void RestoreConsoleCodePage() {
    if (g_saved_output_cp != 0) SetConsoleOutputCP(g_saved_output_cp);
}

BOOL WINAPI RestoreOnBreak(DWORD) {
    RestoreConsoleCodePage();
    return FALSE;  // the default handler ends the process
}

// Ctrl-C, Ctrl-Break and the closing of the console end the process: the
// unfinished outputs go first.
BOOL WINAPI RemoveStagedOnEnd(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            RemoveStagedFiles();
            RestoreConsoleCodePage();
            break;
        default:
            break;
    }
    return FALSE;  // the default handler ends the process
}

}  // namespace

void InstallCleanupHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    SetConsoleCtrlHandler(RemoveStagedOnEnd, TRUE);
}

void SelectPortugueseLocale() {
    static const char* const kNames[] = {"Portuguese", "Portuguese_Portugal.1252", "pt-PT", "pt-BR"};
    bool selected = false;
    for (const char* name : kNames) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            selected = true;
            break;
        }
    }
    if (!selected) std::setlocale(LC_ALL, "C");

    // Show the Portuguese messages right on the console; the previous code page
    // comes back when the program ends.
    if (IsConsole(STD_OUTPUT_HANDLE) && g_saved_output_cp == 0) {
        const UINT previous = GetConsoleOutputCP();
        if (previous != kMessageCodePage && SetConsoleOutputCP(kMessageCodePage)) {
            g_saved_output_cp = previous;
            std::atexit(RestoreConsoleCodePage);
            SetConsoleCtrlHandler(RestoreOnBreak, TRUE);
        }
    }
}

bool StdinIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }
bool StdoutIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }

void SetBinaryMode(std::FILE* stream) {
    std::fflush(stream);
    _setmode(_fileno(stream), _O_BINARY);
}
bool StderrIsTerminal() { return IsConsole(STD_ERROR_HANDLE); }

bool EnableAnsiColours() {
    static const bool enabled = [] {
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode = 0;
        if (!GetConsoleMode(out, &mode)) return false;
        if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
        return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    }();
    return enabled;
}

namespace {

// Keys that send two codes (arrows, function keys) give this one value, so
// that their second code is not taken for the next key press.
constexpr int kExtendedKey = 0xE0;

}  // namespace

int ReadKey() {
    MakeStdinUnbuffered();
    if (StdinIsTerminal()) {
        // _getch reads the console itself, without echo and without waiting for Enter.
        const int c = _getch();
        if (c == 0 || c == 0xE0) {
            _getch();
            return kExtendedKey;
        }
        return c < 0 ? -1 : c;
    }
    // A pipe or a file: one byte of the same stream that ReadLine reads.
    const int c = std::getc(stdin);
    return c == EOF ? -1 : c;
}

void ClearScreen() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out, &info)) return;  // not a console
    std::fflush(stdout);
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    const COORD origin = {0, 0};
    DWORD written = 0;
    FillConsoleOutputCharacterA(out, ' ', cells, origin, &written);
    FillConsoleOutputAttribute(out, info.wAttributes, cells, origin, &written);
    SetConsoleCursorPosition(out, origin);
}

void WriteText(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The console runs in code page 1252, whose printable characters match Latin-1.
std::string FromLatin1(std::string_view latin1) { return std::string(latin1); }

void SleepSeconds(unsigned seconds) {
    while (seconds > 0) {
        const unsigned step = seconds < kLongestSleepStep ? seconds : kLongestSleepStep;
        Sleep(static_cast<DWORD>(step) * 1000);
        seconds -= step;
    }
}

void PlayFinishSound() {
    // The WAVE resource "FINISH" of the program's own module; with no sound
    // device PlaySoundA fails at once, and the run goes on. The system's default
    // sound stands in when the resource cannot be played.
    PlaySoundA("FINISH", GetModuleHandleA(nullptr), SND_RESOURCE | SND_SYNC);
}

// A read at an OVERLAPPED offset on a handle opened for synchronous use moves
// the handle's position, which the stream's own reads rely on.
bool CopiesFromOffsetLeaveTheStreamAlone() { return false; }

}  // namespace platform
