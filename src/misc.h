// Image access shared by every mode: where things lie in a PS2 DVD image, the
// decoding of directory records, and small host-file helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bytes.h"
#include "iso9660.h"
#include "platform/console.h"
#include "platform/platform.h"

// Path buffers of the program hold 260 characters, terminator included.
constexpr size_t MAX_PATH_BUFFER = 260;
constexpr size_t MAX_PATH_CHARS = MAX_PATH_BUFFER - 1;

// ---- decoded directory record ------------------------------------------
// The one decoded form of a directory record (ECMA-119 9.1), whichever reader
// met it: the extraction walk, the tree walk, the checks.
struct INFOS_RECORD {
    int64_t lsn = 0;      // extent LSN (32 bits on disc)
    uint64_t size = 0;    // data length
    std::string name;     // identifier, without ";1" for files
    char kind = '2';      // '1' file, '2' directory, told by the identifier alone (a ';' in it)
    // The extent LSN and data length as their big-endian halves record them.
    uint32_t lsn_be = 0;
    uint32_t size_be = 0;
    uint8_t flags = 0;       // the file flags byte
    std::string identifier;  // the identifier bytes as recorded ("X.BIN;1")
    // A directory by its flags or by its identifier (no ';' version suffix):
    // what the tree walk follows.
    bool is_directory = false;
};

void WriteUint32LE(std::FILE* stream, uint64_t value);
void WriteUint32BE(std::FILE* stream, uint64_t value);

// Decodes a directory record given without its length byte (the L - 1 bytes
// that follow it). The buffer is consumed.
INFOS_RECORD* Get_INFOS_Record(std::vector<uint8_t> buffer, INFOS_RECORD* record);
// The same decoding of the `body_size` bytes that follow a record's length
// byte, read in place.
INFOS_RECORD* Get_INFOS_Record(const uint8_t* body, size_t body_size, INFOS_RECORD* record);

// ---- bounded reading of the image ---------------------------------------------
// Reads an image stream only within its first `end` bytes: nothing at or past
// `end` is ever read. Every reader of image bytes goes through one of these.
class BoundedReader {
public:
    BoundedReader(std::FILE* image, int64_t end) : image_(image), end_(end < 0 ? 0 : end) {}

    int64_t End() const { return end_; }
    // Reads up to n bytes at `at`, stopping at the end; returns the bytes read.
    size_t ReadAt(int64_t at, uint8_t* out, size_t n) const;
    // Reads n bytes at `at`; false when they do not all lie before the end or
    // cannot be read.
    bool ReadExactly(int64_t at, uint8_t* out, size_t n) const;
    // The little-endian value at `at`; bytes that cannot be read count as zero.
    uint32_t Uint32At(int64_t at) const;

private:
    std::FILE* image_;
    int64_t end_;
};

// ---- a record's extent fields, where the record lies -----------------------
// The bytes from a record's extent LSN to the end of its data length: both
// fields in both byte orders (ECMA-119 9.1.3, 9.1.4, 7.3.3).
constexpr size_t RECORD_EXTENT_BYTES = RECORD_FIELDS_END_OFFSET - RECORD_LSN_OFFSET;
// The data length alone, in both byte orders.
constexpr size_t RECORD_SIZE_BYTES = RECORD_FIELDS_END_OFFSET - RECORD_SIZE_OFFSET;

// The little-endian halves of the extent fields of the record whose length
// byte is at `record_offset`; bytes past the reader's end count as zero.
struct RecordExtent {
    uint32_t lsn = 0;
    uint32_t size = 0;
};
RecordExtent ReadRecordExtent(const BoundedReader& image, int64_t record_offset);
// Writes the extent LSN and the data length, each in both byte orders, into
// the RECORD_EXTENT_BYTES at `fields` (a record's bytes from RECORD_LSN_OFFSET).
void PutRecordExtent(uint8_t* fields, uint32_t lsn, uint32_t size);
// Writes the data length in both byte orders into the RECORD_SIZE_BYTES at
// `field` (a record's bytes from RECORD_SIZE_OFFSET).
void PutRecordSize(uint8_t* field, uint32_t size);

// Scans forward to the next plausible directory record before `limit`;
// '1' leaves the stream at that record's length byte, '0' means none.
char Seek_Next_Record(std::FILE* stream, int32_t limit);
// Whether a byte may stand in an identifier the scan accepts.
bool IsAcceptedIdentifierChar(uint8_t c);

// The record scan over a byte source with Tell(), Seek(at), Getc() (EOF at its
// end) and Read(out, n) (the bytes read): skips bytes up to the first one
// above 47 below the limit; '1' leaves the position at that record when its
// identifier lies within the record and holds only accepted characters, '0'
// otherwise (limit 0: '0' without reading).
template <typename ByteSource>
char ScanToNextRecord(ByteSource& source, int32_t limit) {
    if (limit == 0) return '0';
    int last = -1;
    while (source.Tell() < limit) {
        const int c = source.Getc();
        if (c == EOF) return '0';  // a length byte at the end is no record
        last = c;
        if (c > MIN_RECORD_LENGTH - 1) break;
    }
    // The scan can also stop at the limit on a byte too small to be a length.
    if (last < MIN_RECORD_LENGTH) return '0';

    const int64_t start = source.Tell() - 1;
    const size_t body = static_cast<size_t>(last) - 1;
    uint8_t bytes[255];
    if (source.Read(bytes, body) != body) return '0';
    // The identifier must lie within the record's own bytes.
    if (body < RECORD_NAME_LENGTH_OFFSET) return '0';
    const size_t n = bytes[RECORD_NAME_LENGTH_OFFSET - 1];
    if (RECORD_NAME_OFFSET - 1 + n > body) return '0';
    for (size_t i = 0; i < n; ++i) {
        if (!IsAcceptedIdentifierChar(bytes[RECORD_NAME_OFFSET - 1 + i])) return '0';
    }
    source.Seek(start);
    return '1';
}

void StringToUpper(std::string& text);

// The shortest copy SaveFile hands to the kernel by default.
constexpr uint64_t MIN_KERNEL_COPY = 64u * 1024;

// The stream's length in bytes; leaves the stream at position 0.
int64_t GetFilesize(std::FILE* stream);

// Copies `length` bytes from the source's position to the destination's. A
// short read is made up with zeros so that `length` bytes are always written;
// returns false when the source ran short or a write failed.
// Where the kernel can copy itself, copies of at least `kernel_copy_from` bytes
// go through it (below it the streams' own buffers cost fewer calls).
bool SaveFile(std::FILE* source, std::FILE* destination, uint64_t length,
              uint64_t kernel_copy_from = MIN_KERNEL_COPY);

// On Linux, copies up to `length` bytes from the source's position to the
// destination's by positioned copies (the kernel's own where it offers one,
// no pass through user space), and moves both streams past what it copied;
// copies shorter than `min_length` are left to the caller. Returns the bytes
// copied: 0 on other systems (the caller's buffered copy then does it all),
// fewer than `length` when the source ends or a write fails part way.
uint64_t KernelCopy(std::FILE* source, std::FILE* destination, uint64_t length, uint64_t min_length);

// Creates every directory level named before a '/' in path. False when a
// prefix is longer than the path limit or cannot be created.
bool CreateDir(const std::string& path);

// What stands at a host path, and its length when it is a regular file.
enum class HostFileKind { Regular, Missing, NotRegular };
HostFileKind StatHostFile(const std::string& path, uint64_t& size);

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

// Text from the image or the host as it may stand inside one message line:
// control bytes become '?'.
std::string Printable(std::string text);

// The names joined by ", "; past the first `most` of them, only how many more.
std::string JoinNames(const std::vector<std::string>& names, size_t most = SIZE_MAX);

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

// ---- the directory tree as the image records it ---------------------------
// One directory record found in the image: the record's fields, where it lies
// and the path it gives. A tree holds one per file and directory, so only what
// the walks and checks read is kept (not the decoder's name, which the path
// and the identifier carry).
struct ImageRecord {
    int64_t lsn = 0;            // extent LSN (32 bits on disc)
    uint64_t size = 0;          // data length
    int64_t record_offset = 0;  // byte offset of its length byte
    // The path inside the image: the identifiers from the root down joined by
    // '/', each without its ";1" version suffix ("DATA/X.BIN").
    std::string path;
    std::string identifier;  // the identifier bytes as recorded ("X.BIN;1")
    // The extent LSN and data length as their big-endian halves record them.
    uint32_t lsn_be = 0;
    uint32_t size_be = 0;
    uint8_t flags = 0;  // the file flags byte
    char kind = '2';    // '1' file, '2' directory, told by the identifier alone (a ';' in it)
    // A directory by its flags or by its identifier (no ';' version suffix):
    // what the tree walk follows.
    bool is_directory = false;
};

struct ImageRecords {
    std::vector<ImageRecord> records;  // every record but "." and "..", in walk order
    std::vector<uint32_t> directory_lsns;  // every directory extent read, the root's first
    bool complete = false;  // false when the walk stopped at one of its limits or found no root
};

// Walks the directory tree from the root (as the type-L path table and the
// primary volume descriptor name it), reading each directory extent once.
// Extents are read only within the image's `image_length` bytes. A volume
// whose sectors are numbered from `base_sector` (layer 1 of a dual-layer
// image) is read there: its records keep their own, relative LSNs, while the
// record offsets are image offsets.
ImageRecords ReadImageRecords(std::FILE* iso, int64_t image_length, uint32_t base_sector = 0);

// An identifier without its version suffix (";" and the digits after it).
std::string WithoutVersion(const std::string& identifier);

// Stream helpers over BoundedReader for the few readers that take a FILE*.
// Reads up to `count` bytes at `offset`; fewer when the stream ends first.
std::vector<uint8_t> ReadAt(std::FILE* iso, int64_t offset, size_t count);
// The little-endian 32-bit value at `offset`; 0 when it lies outside the image's `image_length` bytes.
uint32_t ReadUint32At(std::FILE* iso, int64_t offset, int64_t image_length);
