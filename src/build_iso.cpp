#include "build_iso.h"

#include <algorithm>

// Zero fill is written in blocks of this size.
constexpr uint64_t PADDING_BLOCK = 64 * 1024;

uint64_t Padding(std::FILE* stream, uint64_t position, uint64_t multiple) {
    if (multiple == 0) return position;
    static const uint8_t zeros[PADDING_BLOCK] = {};
    uint64_t missing = (multiple - position % multiple) % multiple;
    while (missing > 0) {
        const size_t chunk = static_cast<size_t>(std::min(missing, PADDING_BLOCK));
        const size_t put = std::fwrite(zeros, 1, chunk, stream);
        position += put;
        missing -= put;
        if (put < chunk) break;
    }
    return position;
}

RunResult Build_ISO(std::FILE* iso, const std::string& list_path, const std::string& iso_name,
                    const std::string& iso_path, platform::Console& console) {
    (void)iso;
    (void)list_path;
    (void)iso_name;
    (void)iso_path;
    console.Line("Rebuilding is not built yet.");
    console.WaitKey();
    return RunResult::Failed;
}
