// The progress line of a command-line extraction or rebuild: one line on the
// terminal, redrawn in place as files are done, with the files and bytes done
// of their totals, the rate and the time left.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/console.h"

// ---- limits of the progress line -------------------------------------------
// The line is redrawn at most this often (seconds between redraws).
constexpr double PROGRESS_REDRAW_INTERVAL = 0.1;
// The rate is only told once this much time has passed (seconds).
constexpr double PROGRESS_MIN_ELAPSED = 0.001;

struct ProgressCounts {
    uint64_t files = 0;
    uint64_t bytes = 0;
};

// "3/10 files, 1.5/20.0 MiB, 12.0 MiB/s, 0:02 left". Before any byte is done
// the rate and the time left are not known ("--").
std::string ProgressText(const ProgressCounts& done, const ProgressCounts& total, double elapsed_seconds);

// A byte count as the line shows it ("512 B", "1.5 KiB", "20.0 MiB", "4.2 GiB").
std::string ByteCountText(uint64_t bytes);

// Seconds on a steady clock.
double SteadySeconds();

// Passes everything on to `inner` and keeps the progress line on `line_out`.
// Before any message or error the line is erased (and drawn again after a
// whole line); Finish() erases it for good. `messages` (may be null) is flushed
// before the line is drawn, so that both keep their order on one terminal.
class ProgressConsole final : public platform::Console {
public:
    ProgressConsole(platform::Console& inner, std::FILE* line_out, std::FILE* messages, ProgressCounts total,
                    std::function<double()> clock = SteadySeconds);
    ~ProgressConsole() override { Finish(); }
    ProgressConsole(const ProgressConsole&) = delete;
    ProgressConsole& operator=(const ProgressConsole&) = delete;

    int ReadKey() override { return inner_.ReadKey(); }
    bool ReadLine(std::string& line) override { return inner_.ReadLine(line); }
    void Clear() override { inner_.Clear(); }
    void Write(std::string_view text) override;
    bool Colours() override { return inner_.Colours(); }
    void PlayFinishSound() override { inner_.PlayFinishSound(); }
    void Sleep(unsigned seconds) override { inner_.Sleep(seconds); }
    void Error(std::string_view text) override;
    void FileDone(const std::string& path, uint64_t bytes) override;

    // Erases the line; nothing more is drawn.
    void Finish();
    const ProgressCounts& done() const { return done_; }

private:
    void Draw(const std::string& text);
    void Redraw();  // with the counts as they are now
    void Erase();

    platform::Console& inner_;
    std::FILE* line_out_;
    std::FILE* messages_;
    ProgressCounts total_;
    std::function<double()> clock_;
    double start_ = 0;
    double last_draw_ = 0;
    bool finished_ = false;
    bool mid_line_ = false;  // a message's line is not ended yet: nothing is drawn
    ProgressCounts done_;
    std::string shown_;  // the line on the terminal now ("" when none)
};
