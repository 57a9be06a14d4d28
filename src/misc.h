// Image access shared by every mode: where things lie in a PS2 DVD image, the
// decoding of directory records, and small host-file helpers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/console.h"

// ---- sizes and fixed places in the image ---------------------------------
constexpr int64_t SECTOR_SIZE = 2048;
constexpr int SECTOR_SHIFT = 11;
// Path buffers of the program hold 260 characters, terminator included.
constexpr size_t PATH_LIMIT = 260;
constexpr size_t PATH_MAX_CHARS = PATH_LIMIT - 1;

// Primary Volume Descriptor (sector 16): volume space size, both byte orders.
constexpr int64_t PVD_VOLUME_SPACE_SIZE_LE = 16 * SECTOR_SIZE + 80;  // 32848
constexpr int64_t PVD_VOLUME_SPACE_SIZE_BE = 16 * SECTOR_SIZE + 84;  // 32852
constexpr int64_t PVD_PATH_TABLE_SIZE = 16 * SECTOR_SIZE + 132;      // LE path table size

// Type-L path table at sector 257: the root's record first, the root's LSN at
// its bytes 2-5, and the next directory's record right after the 10-byte root record.
constexpr int64_t PATH_TABLE_L = 257 * SECTOR_SIZE;            // 526336
constexpr int64_t ROOT_LSN_OFFSET = PATH_TABLE_L + 2;          // 526338
constexpr int64_t FIRST_PATH_RECORD = PATH_TABLE_L + 10;       // 526346

// Directory extents: "." and ".." are 48 bytes each.
constexpr int64_t FIRST_RECORD_IN_EXTENT = 96;
constexpr int64_t DOT_LSN_FIELD = 2;        // "." record's LSN: the directory itself
constexpr int64_t DOT_SIZE_FIELD = 10;      // "." record's data length
constexpr int64_t DOTDOT_LSN_FIELD = 50;    // ".." record's LSN: the parent
constexpr int64_t FIRST_SECTOR_MARK = 33;   // bytes 33-36 of a directory's first sector are zero

// Directory record fields (offsets from the record's length byte).
constexpr int64_t RECORD_LSN_FIELD = 2;     // LE at 2, BE at 6
constexpr int64_t RECORD_SIZE_FIELD = 10;   // LE at 10, BE at 14
constexpr int64_t RECORD_NAME_LENGTH = 32;
constexpr int64_t RECORD_NAME = 33;
// Every record the program accepts is at least this long.
constexpr int MIN_RECORD_LENGTH = 48;

// ---- decoded directory record ------------------------------------------
struct INFOS_RECORD {
    int64_t lsn = 0;      // extent LSN (32 bits on disc)
    uint64_t size = 0;    // data length
    std::string name;     // identifier, without ";1" for files
    char kind = '2';      // '1' file, '2' directory
};

uint32_t ReadUint32(std::FILE* stream);
void WriteUint32LE(std::FILE* stream, uint64_t value);
void WriteUint32BE(std::FILE* stream, uint64_t value);
uint32_t LoadUint32LE(const uint8_t* bytes);

// Decodes a directory record given without its length byte (the L - 1 bytes
// that follow it). The buffer is consumed.
INFOS_RECORD* Get_INFOS_Record(std::vector<uint8_t> buffer, INFOS_RECORD* record);

// Scans forward to the next plausible directory record before `limit`;
// '1' leaves the stream at that record's length byte, '0' means none.
char Seek_Next_Record(std::FILE* stream, int32_t limit);
// Whether a byte may stand in an identifier the scan accepts.
bool IsAcceptedIdentifierChar(uint8_t c);

void StringToUpper(std::string& text);
void StringToUpper(char* text);

// The stream's length in bytes; leaves the stream at position 0.
int64_t GetFilesize(std::FILE* stream);

// Copies `length` bytes from the source's position to the destination's. A
// short read is made up with zeros so that `length` bytes are always written;
// returns false when the source ran short or a write failed.
bool SaveFile(std::FILE* source, std::FILE* destination, uint64_t length);

// Creates every directory level named before a '/' in path. False when a
// prefix is longer than the path limit or cannot be created.
bool CreateDir(const std::string& path);

// A plain heap block (not zeroed); null when it cannot be had.
std::unique_ptr<uint8_t[]> alloc_mem(size_t bytes);

// Owns a standard stream.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;
UniqueFile OpenFile(const std::string& path, const char* mode);

// How a mode ended: a completed run ends the process (status 1) after a key;
// a failed one has shown its message and waited, and the menu loop asks again.
enum class RunResult { Failed, Completed };

// How every mode fails: shows the message as an error, waits for a key and
// gives RunResult::Failed.
RunResult Fail(platform::Console& console, std::string_view message);

// Exit status of every completed extraction, rebuild or insertion.
constexpr int EXIT_COMPLETED = 1;
// Exit status when standard input ends before the dialogue is done.
constexpr int EXIT_INPUT_ENDED = 2;

// printf-style formatting into a string (the modes' messages).
template <typename... Args>
std::string Format(const char* format, Args... args) {
    const int needed = std::snprintf(nullptr, 0, format, args...);
    if (needed <= 0) return {};
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, args...);
    text.resize(static_cast<size_t>(needed));
    return text;
}

// ---- visited list -----------------------------------------------------------
// The LSNs the extraction walk has handled (files extracted, directories found
// complete), stored at slot indices that only grow. A slot that is passed over
// holds 0, so 0 always counts as present, as in a zero-filled table. The table
// grows as needed; membership is answered from a count per value in constant time.
struct LSN_LIST {
    std::vector<int32_t> slots;
    std::unordered_map<int32_t, uint32_t> counts;  // value -> slots holding it (0 left out)

    // Distinct non-zero values held.
    size_t Distinct() const { return counts.size(); }
};

// Stores lsn at the slot (the table grows to hold it); what the slot held before is replaced.
void ADD_IN_LIST(LSN_LIST& list, size_t slot, int32_t lsn);
// '1' when lsn is in the table, '0' otherwise; 0 is always found.
char CHECK_IN_LIST(const LSN_LIST& list, int32_t lsn);

