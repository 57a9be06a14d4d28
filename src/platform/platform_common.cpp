// The parts of the platform layer that standard C serves alike on every system.
#include "platform/platform.h"

namespace platform {

OwnedStream OpenStream(const std::string& path, const char* mode) { return OwnedStream(std::fopen(path.c_str(), mode)); }

// A line longer than this is consumed to its end but only this much is kept.
constexpr size_t kMaxLineKept = 4096;

bool SetFileLength(std::FILE* stream, uint64_t length) {
    if (std::fflush(stream) != 0 || length > static_cast<uint64_t>(INT64_MAX)) return false;
    return detail::ResizeOpenFile(stream, length);
}

uint64_t CopyFromOffset(std::FILE* source, uint64_t offset, std::FILE* destination, uint64_t length,
                        bool& write_failed) {
    write_failed = false;
    if (length == 0) return 0;
    const int64_t at = std::fflush(destination) == 0 ? Tell(destination) : -1;
    if (at < 0) {
        write_failed = true;
        return 0;
    }
    const uint64_t done = CopyAtOffsets(source, offset, destination, static_cast<uint64_t>(at), length, write_failed);
    if (!Seek(destination, at + static_cast<int64_t>(done))) write_failed = true;
    return done;
}

void MakeStdinUnbuffered() {
    static bool done = false;
    if (!done) {
        done = true;
        std::setvbuf(stdin, nullptr, _IONBF, 0);
    }
}

bool ReadLine(std::string& line) {
    MakeStdinUnbuffered();
    line.clear();
    bool any = false;
    for (;;) {
        const int c = std::getc(stdin);
        if (c == EOF) return any;
        any = true;
        if (c == '\n') break;
        if (line.size() < kMaxLineKept) line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

}  // namespace platform
