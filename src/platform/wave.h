// The RIFF WAVE container of the completion sound: format and sample data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

struct WaveSound {
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    uint16_t bits_per_sample = 0;
    const uint8_t* samples = nullptr;  // inside the bytes given to ParseWave
    size_t sample_bytes = 0;           // whole frames only

    size_t FrameBytes() const { return size_t{channels} * (bits_per_sample / 8u); }
    size_t Frames() const { return FrameBytes() == 0 ? 0 : sample_bytes / FrameBytes(); }
    // Playing time in milliseconds.
    uint64_t DurationMs() const { return sample_rate == 0 ? 0 : uint64_t{Frames()} * 1000 / sample_rate; }
};

// Reads a PCM RIFF WAVE (8 or 16 bits per sample) held in `bytes`. False for
// anything else, or when a chunk runs past the end of the bytes.
bool ParseWave(const uint8_t* bytes, size_t size, WaveSound& sound);

}  // namespace platform
