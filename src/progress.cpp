/*
 * Builds the progress text and keeps it on one terminal line that is overwritten in place.
 * Finished files add to the counts and redraw the line at a limited rate, while messages erase it,
 * go to the inner console and then bring it back. The drawing steps share `shown_`, the text now
 * on the terminal: it sets how much to blank and whether there is a line to restore.
 */
#include "progress.h"

#include <chrono>
#include <cinttypes>

#include "misc.h"

namespace {

constexpr double KIB = 1024.0;
constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
constexpr uint64_t SECONDS_PER_MINUTE = 60;
constexpr uint64_t SECONDS_PER_HOUR = 3600;

std::string DurationText(double seconds) {
    // Rounded to the nearest second before splitting, so 59.6 gives "1:00" and not "0:60".
    const auto whole = static_cast<uint64_t>(seconds + 0.5);
    if (whole >= SECONDS_PER_HOUR) {
        return Format("%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, whole / SECONDS_PER_HOUR,
                      whole % SECONDS_PER_HOUR / SECONDS_PER_MINUTE, whole % SECONDS_PER_MINUTE);
    }
    return Format("%" PRIu64 ":%02" PRIu64, whole / SECONDS_PER_MINUTE, whole % SECONDS_PER_MINUTE);
}

}  // namespace

std::string ByteCountText(uint64_t bytes) {
    if (bytes < 1024) return Format("%" PRIu64 " B", bytes);
    double value = static_cast<double>(bytes) / KIB;
    size_t unit = 0;
    // Stops at the last unit, so larger counts stay in TiB.
    while (value >= KIB && unit + 1 < std::size(UNITS)) {
        value /= KIB;
        ++unit;
    }
    return Format("%.1f %s", value, UNITS[unit]);
}

std::string ProgressText(const ProgressCounts& done, const ProgressCounts& total, double elapsed_seconds) {
    std::string text = Format("%" PRIu64 "/%" PRIu64 " files, ", done.files, total.files) + ByteCountText(done.bytes) +
                       "/" + ByteCountText(total.bytes) + ", ";
    // Keeps both divisions below from having a zero divisor; the first draw comes with no time
    // elapsed.
    if (done.bytes == 0 || elapsed_seconds < PROGRESS_MIN_ELAPSED) return text + "-- /s, -- left";
    const double rate = static_cast<double>(done.bytes) / elapsed_seconds;
    // Held at 0 when more bytes are done than the total foresaw, as the unsigned difference would
    // wrap.
    const uint64_t left = total.bytes > done.bytes ? total.bytes - done.bytes : 0;
    // With 10 of 20 MiB done in 5 seconds, this tells 2.0 MiB/s and 0:05 left.
    return text + ByteCountText(static_cast<uint64_t>(rate)) + "/s, " +
           DurationText(static_cast<double>(left) / rate) + " left";
}

double SteadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

ProgressConsole::ProgressConsole(platform::Console& inner, std::FILE* line_out, std::FILE* messages,
                                 ProgressCounts total, std::function<double()> clock)
    : inner_(inner), line_out_(line_out), messages_(messages), total_(total), clock_(std::move(clock)) {
    start_ = clock_();
    Draw(ProgressText(done_, total_, 0));
}

void ProgressConsole::Draw(const std::string& text) {
    // On an unfinished message line, the '\r' would make the progress text overwrite the message.
    if (finished_ || mid_line_ || !line_out_) return;
    if (messages_) std::fflush(messages_);
    // Spaces cover what a longer line before left standing.
    std::string line(1, '\r');
    line += text;
    if (shown_.size() > text.size()) line.append(shown_.size() - text.size(), ' ');
    std::fwrite(line.data(), 1, line.size(), line_out_);
    std::fflush(line_out_);
    shown_ = text;
    last_draw_ = clock_();
}

void ProgressConsole::Erase() {
    if (shown_.empty() || !line_out_) return;
    // One '\r' goes to the line's start, spaces cover the text, and the second returns the cursor
    // for the message.
    std::string blank(shown_.size() + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    std::fwrite(blank.data(), 1, blank.size(), line_out_);
    std::fflush(line_out_);
    shown_.clear();
}

void ProgressConsole::Write(std::string_view text) {
    const bool was_shown = !shown_.empty();
    Erase();
    inner_.Write(text);
    // Only a message that ends its line leaves the line below it free again.
    if (!text.empty()) mid_line_ = text.back() != '\n';
    // After an unfinished message this draws nothing and `shown_` stays empty, so the line returns
    // with the first file done after that message's line has ended.
    if (was_shown) Redraw();
}

void ProgressConsole::Error(std::string_view text) {
    const bool was_shown = !shown_.empty();
    Erase();
    inner_.Error(text);
    mid_line_ = false;  // the error's own line end closes an open line
    if (was_shown) Redraw();
}

void ProgressConsole::FileDone(const std::string& path, uint64_t bytes) {
    ++done_.files;
    done_.bytes += bytes;
    inner_.FileDone(path, bytes);
    // An erased line is redrawn without waiting for the interval; a skipped redraw loses no
    // counts.
    if (shown_.empty() || clock_() - last_draw_ >= PROGRESS_REDRAW_INTERVAL) Redraw();
}

void ProgressConsole::Redraw() { Draw(ProgressText(done_, total_, clock_() - start_)); }

// Can be called again, as the destructor does: with `shown_` empty, Erase() writes nothing.
void ProgressConsole::Finish() {
    Erase();
    finished_ = true;
}
