/*
 * Finds the format and samples of a sound held in memory by walking its chunks in order. Nothing
 * is copied: the result points into the caller's bytes, which must outlive it.
 */
#include "platform/wave.h"

#include <cstring>

namespace platform {

namespace {

constexpr size_t RIFF_HEADER = 12;  // "RIFF", length, "WAVE"
constexpr size_t CHUNK_HEADER = 8;  // identifier, length
constexpr size_t FMT_PCM_LENGTH = 16;
constexpr uint16_t FORMAT_PCM = 1;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool ParseWave(const uint8_t* bytes, size_t size, WaveSound& sound) {
    // After a false return the format fields may already be filled, but `samples` is still null.
    sound = WaveSound{};
    if (bytes == nullptr || size < RIFF_HEADER || std::memcmp(bytes, "RIFF", 4) != 0 ||
        std::memcmp(bytes + 8, "WAVE", 4) != 0) {
        return false;
    }
    bool have_format = false;
    // `at` never exceeds `size` here, so the unsigned subtraction cannot wrap.
    for (size_t at = RIFF_HEADER; size - at >= CHUNK_HEADER;) {
        const uint8_t* chunk = bytes + at;
        const uint32_t length = Le32(chunk + 4);
        const size_t body = at + CHUNK_HEADER;
        // Compared with the bytes left, since adding a huge length to `body` could overflow a
        // 32-bit size_t.
        if (length > size - body) return false;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (length < FMT_PCM_LENGTH || Le16(chunk + 8) != FORMAT_PCM) return false;
            sound.channels = Le16(chunk + 10);
            sound.sample_rate = Le32(chunk + 12);
            sound.bits_per_sample = Le16(chunk + 22);
            if (sound.channels == 0 || sound.sample_rate == 0 ||
                (sound.bits_per_sample != 8 && sound.bits_per_sample != 16)) {
                return false;
            }
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // Without a format FrameBytes() is 0, and the remainder below would divide by zero.
            if (!have_format) return false;
            sound.samples = bytes + body;
            // Cuts a partial last frame: 1003 bytes of 16-bit stereo (4-byte frames) become 1000.
            sound.sample_bytes = length - length % sound.FrameBytes();
            return true;
        }
        at = body + length + (length & 1u);  // chunks are padded to an even length
        if (at > size) return false;
    }
    return false;
}

}  // namespace platform
