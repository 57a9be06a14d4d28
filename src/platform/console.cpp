/*
 * Printf, Line and Latin1Line all end in the virtual Write, so a console decides in one place
 * where message text goes. The system console forwards to the platform functions, flushing
 * standard output before it waits. The command-line console writes to its own two streams.
 */
#include "platform/console.h"

#include <cstdio>
#include <vector>

#include "platform/platform.h"

namespace platform {

void Console::Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Measuring uses up a va_list, so it runs on a copy and `args` stays fresh for the second
    // pass.
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed > 0) {
        // One byte more for the terminating null, which is not written: "abc" needs 3, takes a
        // buffer of 4 and writes 3.
        std::vector<char> text(static_cast<size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        Write(std::string_view(text.data(), static_cast<size_t>(needed)));
    }
    va_end(args);
}

void Console::Line(std::string_view text) {
    std::string line(text);
    line += '\n';
    Write(line);
}

void Console::Error(std::string_view text) { Line(text); }

void Console::Latin1Line(std::string_view text) { Line(FromLatin1(text)); }

void Console::WaitKey() {
    if (ReadKey() < 0) throw InputEnded{};
}

namespace {

class StandardConsole final : public Console {
public:
    int ReadKey() override {
        // A prompt without a line end could otherwise still sit in the buffer while the key is
        // awaited.
        std::fflush(stdout);
        return platform::ReadKey();
    }
    bool ReadLine(std::string& line) override {
        std::fflush(stdout);
        return platform::ReadLine(line);
    }
    void Clear() override { platform::ClearScreen(); }
    void Write(std::string_view text) override { platform::WriteText(text); }
    bool Colours() override { return platform::EnableAnsiColours(); }
    void PlayFinishSound() override {
        std::fflush(stdout);
        platform::PlayFinishSound();
    }
    void Sleep(unsigned seconds) override {
        std::fflush(stdout);
        platform::SleepSeconds(seconds);
    }
};

}  // namespace

// Each stream is flushed before the other is written, so that both keep
// their order where they end up in one place.
void CommandLineConsole::Write(std::string_view text) {
    // Quiet also silences Printf and Line, which come through here; Error bypasses Write.
    if (quiet_) return;
    std::fflush(err_);
    std::fwrite(text.data(), 1, text.size(), out_);
}

void CommandLineConsole::Error(std::string_view text) {
    std::fflush(out_);
    std::fwrite(text.data(), 1, text.size(), err_);
    std::fputc('\n', err_);
    std::fflush(err_);
}

Console& SystemConsole() {
    static StandardConsole console;
    return console;
}

}  // namespace platform
