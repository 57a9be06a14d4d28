// Little- and big-endian fields in a byte buffer, and the descriptor tag
// checksum.
#pragma once

#include <cstddef>
#include <cstdint>

#include "iso9660.h"

inline uint16_t Get16LE(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t Get32LE(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline uint32_t Get32BE(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) |
           static_cast<uint32_t>(p[3]);
}

inline uint64_t Get64LE(const uint8_t* p) { return uint64_t{Get32LE(p)} | (uint64_t{Get32LE(p + 4)} << 32); }

inline void Put16LE(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void Put32LE(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void Put32BE(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[3 - i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void Put64LE(uint8_t* p, uint64_t v) {
    Put32LE(p, static_cast<uint32_t>(v));
    Put32LE(p + 4, static_cast<uint32_t>(v >> 32));
}

// An ISO 9660 both-byte-order field (ECMA-119 7.3.3): little-endian, then big-endian.
inline void PutBoth32(uint8_t* p, uint32_t v) {
    Put32LE(p, v);
    Put32BE(p + 4, v);
}

// Sum of the 16 tag bytes except the checksum byte itself, modulo 256 (ECMA-167 3/7.2.3).
inline uint8_t TagChecksum(const uint8_t* tag) {
    unsigned sum = 0;
    for (size_t i = 0; i < TAG_LENGTH; ++i) {
        if (i != TAG_CHECKSUM_OFFSET) sum += tag[i];
    }
    return static_cast<uint8_t>(sum);
}
