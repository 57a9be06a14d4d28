// The console dialogue as the modes see it: keys, lines and messages. The
// program runs on the system console (SystemConsole); tests hand the modes a
// scripted one.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace platform {

// Thrown by WaitKey/ReadLineOrEnd when standard input has ended: the program
// then ends at once instead of waiting for a key that can never come.
struct InputEnded {};

class Console {
public:
    virtual ~Console() = default;

    virtual int ReadKey() = 0;                       // -1 at end of input
    virtual bool ReadLine(std::string& line) = 0;    // false at end of input
    virtual void Clear() = 0;
    virtual void Write(std::string_view text) = 0;
    virtual bool Colours() = 0;                      // ANSI colour allowed on output
    virtual void PlayFinishSound() = 0;
    virtual void Sleep(unsigned seconds) = 0;

#if defined(__MINGW32__)
    __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)))  // MinGW's own printf, with %zu and %lld
#elif defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    void Printf(const char* format, ...);
    void Line(std::string_view text);
    // One error message line. The system console shows it like any other line;
    // the command line's console sends it to standard error.
    virtual void Error(std::string_view text);
    // Called right after the path of a file extracted or copied in was shown,
    // with its byte count (what a progress line counts).
    virtual void FileDone(const std::string& path, uint64_t bytes) {
        (void)path;
        (void)bytes;
    }
    // A Latin-1 message line, converted for the console's character set.
    void Latin1Line(std::string_view text);

    // Waits for one key; throws InputEnded when input has ended.
    void WaitKey();
};

// The process's own console (standard input and output).
Console& SystemConsole();

// The console of a command-line run: no key waits, no screen clearing, no
// pauses, no sound and no colours. Messages go to `out`, errors to `err`; a
// quiet console writes only the errors. A key read answers at once without
// touching standard input, and a line read finds input ended.
class CommandLineConsole final : public Console {
public:
    explicit CommandLineConsole(std::FILE* out = stdout, std::FILE* err = stderr, bool quiet = false)
        : out_(out), err_(err), quiet_(quiet) {}

    int ReadKey() override { return '\n'; }
    bool ReadLine(std::string&) override { return false; }
    void Clear() override {}
    void Write(std::string_view text) override;
    bool Colours() override { return false; }
    void PlayFinishSound() override {}
    void Sleep(unsigned) override {}
    void Error(std::string_view text) override;

private:
    std::FILE* out_;
    std::FILE* err_;
    bool quiet_;
};

}  // namespace platform
