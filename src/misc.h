// Image access shared by every mode: where things lie in a PS2 DVD image, the
// decoding of directory records, and small host-file helpers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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

// Exit status of every completed extraction, rebuild or insertion.
constexpr int EXIT_COMPLETED = 1;
// Exit status when standard input ends before the dialogue is done.
constexpr int EXIT_INPUT_ENDED = 2;

// ---- extraction record and rebuild entry -----------------------------------
// One extracted file: where its copy lies and where it was on the disc.
struct FILE_RECORD {
    std::string path;            // extraction path, "@GAME.ISO/DATA/X.BIN"
    int32_t lsn = 0;             // extent LSN in the source image
    int32_t record_offset = 0;   // offset of its directory record (length byte)
};

// One line of the file list, as rebuilding uses it.
struct TOC_ENTRY {
    int32_t lsn = 0;             // LSN in the new image (set while copying)
    uint64_t size = 0;           // length of the host file copied in
    int32_t record_offset = 0;   // from the entry line
    std::string path;            // path from the entry line, or the whole dummy line
};

// Whether a list line (or an entry's path) is a dummy line.
inline bool IsDummyEntry(const std::string& path) { return path.find("dummy:") != std::string::npos; }

// ---- visited list and file-list order ---------------------------------------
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

// Sorts the first count records by lsn, ascending (signed), keeping records of
// equal lsn in the order they came; returns the array.
std::vector<FILE_RECORD>& Sort_Files(std::vector<FILE_RECORD>& files, size_t count);

// ---- the directory tree as the image records it ---------------------------
// One directory record found in the image.
struct ImageRecord {
    int64_t record_offset = 0;  // byte offset of its length byte
    uint32_t lsn = 0;           // extent start
    uint32_t size = 0;          // data length
    bool is_directory = false;
    std::string identifier;     // the identifier bytes as recorded ("X.BIN;1")
    // The path inside the image: the identifiers from the root down joined by
    // '/', each without its ";1" version suffix ("DATA/X.BIN").
    std::string path;
};

struct ImageRecords {
    std::vector<ImageRecord> records;  // every record but "." and "..", in walk order
    std::vector<uint32_t> directory_lsns;  // every directory extent read, the root's first
    bool complete = false;  // false when the walk stopped at one of its limits or found no root
};

// Walks the directory tree from the root (as the type-L path table and the
// primary volume descriptor name it), reading each directory extent once.
// Extents are read only within the image's `image_length` bytes.
ImageRecords ReadImageRecords(std::FILE* iso, int64_t image_length);

// An identifier without its version suffix (";" and the digits after it).
std::string WithoutVersion(const std::string& identifier);

// Reads up to `count` bytes at `offset`; fewer when the stream ends first.
std::vector<uint8_t> ReadAt(std::FILE* iso, int64_t offset, size_t count);
// The little-endian 32-bit value at `offset`; 0 when it lies outside the image's `image_length` bytes.
uint32_t ReadUint32At(std::FILE* iso, int64_t offset, int64_t image_length);

// ---- ordered worker pool ------------------------------------------------------
// Copies whose places are known beforehand (the new image's files, the files an
// extraction hands over) can run on a few threads. The jobs are numbered in the
// order they are submitted, and a failure is reported as the one the serial
// run would have met first: the failed job with the lowest number.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// One copy job: an empty string when it succeeded, otherwise its failure message.
using PoolJob = std::function<std::string()>;

// The number of copy threads for a setting (the SECTORSMITH_THREADS text, or
// null when it is not set) on a machine with `hardware` threads (0: unknown).
unsigned CopyThreadsFor(const char* setting, unsigned hardware);
// The number of copy threads of this process: SECTORSMITH_THREADS when it names
// one (1 runs every copy on the calling thread), otherwise a few.
unsigned CopyThreads();

class OrderedPool {
public:
    // `threads` workers (1: every job runs inside Submit, on the calling thread);
    // at most `max_in_flight` submitted jobs are unfinished at any time.
    OrderedPool(unsigned threads, size_t max_in_flight);
    ~OrderedPool();
    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    // Hands over the next job, waiting while max_in_flight jobs are unfinished.
    // Once a job has failed, later jobs that have not started are not run.
    void Submit(PoolJob job);
    // Whether any job has failed so far (the submitter may stop handing over more).
    bool Failed() const;
    // Waits until every submitted job has finished or been passed over; returns
    // the message of the failed job submitted first, empty when none failed.
    std::string Wait();

    unsigned Threads() const { return threads_.empty() ? 1u : static_cast<unsigned>(threads_.size()); }
    // The most jobs that were unfinished at one time.
    size_t PeakInFlight() const;

private:
    void Work();
    void Finish(size_t number, std::string message);

    static constexpr size_t NO_FAILURE = static_cast<size_t>(-1);
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable slot_free_;
    std::deque<std::pair<size_t, PoolJob>> queue_;
    std::vector<std::thread> threads_;
    size_t max_in_flight_;
    size_t submitted_ = 0;
    size_t in_flight_ = 0;
    size_t peak_in_flight_ = 0;
    size_t idle_workers_ = 0;        // workers waiting for a job
    size_t waiting_submitters_ = 0;  // callers of Submit or Wait waiting for a slot
    size_t failed_number_ = NO_FAILURE;
    std::string failure_;
    bool stopping_ = false;
};
