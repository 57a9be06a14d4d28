// The completion sound: the embedded WAVE and the parser that plays it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/wave.h"

// Checks the WAVE parser in two ways: against the real embedded sound, whose format and length are
// pinned, and against small images put together in memory by Wave. The built ones cover an
// accepted stereo 16-bit case, then refused formats, damaged headers and truncated input.
extern const unsigned char FINISH_WAV[];
extern const std::size_t FINISH_WAV_SIZE;

TEST(FinishSound, EmbeddedWaveIsMonoEightBitAt19886) {
    platform::WaveSound sound;
    ASSERT_TRUE(platform::ParseWave(FINISH_WAV, FINISH_WAV_SIZE, sound));
    EXPECT_EQ(sound.channels, 1);
    EXPECT_EQ(sound.bits_per_sample, 8);
    EXPECT_EQ(sound.sample_rate, 19886u);
    EXPECT_GE(sound.DurationMs(), 3300u);
    EXPECT_LE(sound.DurationMs(), 3500u);
    // The samples run to the array's last byte, so nothing may follow the data chunk.
    EXPECT_EQ(sound.samples + sound.sample_bytes, FINISH_WAV + FINISH_WAV_SIZE);
}

namespace {

// data_length is what the chunk header claims and data_present is what is really appended; setting
// them apart gives a truncated file.
std::vector<uint8_t> Wave(uint16_t format, uint16_t channels, uint16_t bits, uint32_t data_length, size_t data_present,
                          bool extra_chunk = false) {
    std::vector<uint8_t> w;
    auto put = [&w](const void* p, size_t n) {
        const size_t at = w.size();
        w.resize(at + n);
        std::memcpy(w.data() + at, p, n);
    };
    auto u32 = [&put](uint32_t v) { put(&v, 4); };  // little-endian hosts only
    auto u16 = [&put](uint16_t v) { put(&v, 2); };
    put("RIFF", 4);
    // The RIFF size stays 0 even in the case that must parse.
    u32(0);
    put("WAVE", 4);
    if (extra_chunk) {
        put("LIST", 4);
        u32(3);
        put("abc\0", 4);  // odd length, padded
    }
    put("fmt ", 4);
    u32(16);
    u16(format);
    u16(channels);
    u32(8000);
    u32(8000u * channels * bits / 8);
    u16(static_cast<uint16_t>(channels * bits / 8));
    u16(bits);
    put("data", 4);
    u32(data_length);
    w.resize(w.size() + data_present, 0x80);
    return w;
}

}  // namespace

TEST(ParseWave, ReadsPcmAndRefusesTheRest) {
    platform::WaveSound sound;
    // Frames are 2 channels of 2 bytes, so 101 bytes hold 25 whole frames and one stray byte.
    auto ok = Wave(1, 2, 16, 101, 101, true);
    ASSERT_TRUE(platform::ParseWave(ok.data(), ok.size(), sound));
    EXPECT_EQ(sound.channels, 2);
    EXPECT_EQ(sound.sample_bytes, 100u) << "whole frames only";
    EXPECT_EQ(sound.Frames(), 25u);

    const std::vector<std::vector<uint8_t>> refused = {
        Wave(3, 1, 8, 10, 10),    // not PCM
        Wave(1, 1, 24, 10, 10),   // sample size not played
        Wave(1, 0, 8, 10, 10),    // no channels
        Wave(1, 1, 8, 100, 10),   // data chunk runs past the end
        Wave(1, 1, 8, 10, 10),    // (made invalid below)
        {},
    };
    for (size_t i = 0; i < refused.size(); ++i) {
        std::vector<uint8_t> bytes = refused[i];
        if (i == 4) std::memcpy(bytes.data() + 8, "AVI ", 4);
        EXPECT_FALSE(platform::ParseWave(bytes.data(), bytes.size(), sound)) << i;
    }
    // With the 12-byte LIST chunk, the fmt body ends at byte 48, so these cuts all fall before it
    // is complete.
    for (size_t cut = 0; cut < 44; ++cut) EXPECT_FALSE(platform::ParseWave(ok.data(), cut, sound)) << cut;
}
