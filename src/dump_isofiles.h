// Extraction mode: the directory walk, the dump folder and the file list.
//
// The walk keeps no tree: it works on image positions and on the visited list
// LIST, and after every extracted file it starts again from the root's first
// record, passing over what LIST already holds and going down into the first
// directory that is not complete. The result is a depth-first extraction in
// on-disc record order. Directory bytes are served from a sector cache, and
// runs of records the walk has already passed over are remembered, so each
// restart costs little; what is extracted, in which order and under which path
// is the same as a plain record-by-record rescan gives.
#pragma once

#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "file_list.h"
#include "copy_pool.h"
#include "misc.h"
#include "outcome.h"
#include "platform/console.h"
#include "platform/safe_output.h"
#include "source_image.h"

// ---- limits ----------------------------------------------------------------
// Directory positions are signed 32-bit byte offsets: directories are read only
// within the image's first 2 GiB.
constexpr int64_t DIRECTORY_AREA_END = int64_t{1} << 31;
// Runs of files handed to the worker threads and not yet done, at most.
constexpr size_t MAX_PENDING_COPIES = 64;
// Files handed to the workers and not yet told, at most (about 300 bytes each
// while they wait).
constexpr size_t MAX_UNTOLD_FILES = 16384;
// Files of one folder go to one worker in a run (creating files in one folder
// from several threads only makes them wait for each other); a run ends at
// the folder's end, or once it holds this much data, so that a folder of a
// few large files still spreads over the workers.
constexpr uint64_t MAX_RUN_BYTES = 64u * 1024 * 1024;
// Copy threads of an extraction unless SECTORSMITH_THREADS says otherwise, on
// any machine: a worker spends its time waiting on the file system (creating
// files, the folder's lock) more than computing, so more workers than cores
// still help (20,000 files, 2 GB: 0.56 x cp with 12 workers on six cores
// against 0.71 with six; 1.05 x cp with two on two cores against 1.87 with the
// walk thread alone, and as fast with 12 there).
constexpr unsigned EXTRACT_COPY_THREADS = 12;
// Sectors of directory data held in memory at once (4 MiB): the walk reads
// directories close to where it was, so a small cache serves it as well as a
// large one, and memory stays the same whatever the image's size.
constexpr size_t MAX_CACHED_SECTORS = 2048;
// DUMMY1.BIN .. DUMMY4.BIN of at most this many bytes are created empty.
constexpr uint64_t MAX_EMPTY_DUMMY_SIZE = 255;
// Restarts and directory entries in a row without a new file or a newly
// completed directory after which the walk is taken to make no progress.
constexpr size_t MAX_CHECKPOINTS_WITHOUT_PROGRESS = 1000000;
// Directory numbers in a path table are 16-bit: no table of 65535 records of at
// most 264 bytes each is longer than this, whatever size a volume descriptor claims.
constexpr int64_t MAX_PATH_TABLE_BYTES = int64_t{65535} * 264;
// A path under construction stops growing here (it is refused long before).
constexpr size_t MAX_PATH_GROWTH = 4 * MAX_PATH_BUFFER;

// ---- image access for the walk ---------------------------------------------
// Reads the image's directory area through a cache of whole sectors, with a
// position of its own. Reads end at the image's end or at the end of its first
// 2 GiB, whichever comes first (EOF there).
class ImageReader {
public:
    ImageReader(std::FILE* image, int64_t image_size, size_t cache_sectors = MAX_CACHED_SECTORS);

    int64_t End() const { return end_; }
    int64_t Tell() const { return pos_; }
    void Seek(int64_t pos) { pos_ = pos; }

    int Getc();                             // the byte at the position, or EOF
    size_t Read(uint8_t* out, size_t n);    // bytes read (fewer at the end)
    int Peek(int64_t at);                   // the byte at `at`, or EOF; the position stays
    uint32_t Uint32At(int64_t at);          // little-endian; bytes past the end read as 0

    uint64_t SectorLoads() const { return loads_; }

private:
    const uint8_t* Sector(int64_t sector);

    BoundedReader bytes_;
    int64_t end_;
    int64_t pos_ = 0;
    size_t capacity_;
    std::unordered_map<int64_t, std::unique_ptr<uint8_t[]>> cache_;
    std::deque<int64_t> order_;  // cached sectors, oldest first
    int64_t last_sector_ = -1;
    const uint8_t* last_data_ = nullptr;
    uint64_t loads_ = 0;
};

// The record scan over the reader: skips bytes up to the first one above 47
// below the limit; '1' leaves the position at that record when its identifier
// holds only accepted characters, '0' otherwise (limit 0: '0' without reading).
char Seek_Next_Record(ImageReader& image, int32_t limit);

// ---- why a walk stops early --------------------------------------------------
enum class WalkStop {
    None,
    NoRoot,         // the path table names no directory whose "." record points at itself
    NoProgress,     // came back to a state it had been in, or too many steps without progress
    PastEnd,        // directory records read at or past the end of the readable area
    OutsideArea,    // a directory extent beyond the first 2 GiB
    NoExtentStart,  // no first sector of a directory found walking backwards
    PathTooLong,    // a file's path longer than the path limit
    CannotCreate,   // a dump file could not be created
    CannotWrite,    // a dump file could not be written
    LinkInTheWay,   // a level of the dump folder is a symbolic link or junction
    IsSource,       // a dump file's name is the source image itself
    NotReplaceable, // a folder, device, FIFO or socket stands at a dump file's name
    CreateDenied,   // a dump file could not be created: permission denied
    InUse,          // a dump file another program holds could not be replaced
    NotCarried,     // a dump path the file list or the host cannot carry (it would read back otherwise)
    NameTwice,      // two files of the image come out as one dump file
};

// The message line for a walk stopped early; `detail` is the path concerned,
// where there is one.
std::string WalkStopMessage(WalkStop stop, const std::string& detail = {});
// A walk stopped early, as the extraction's refusal with that message.
Outcome WalkStopped(WalkStop stop, const std::string& detail = {});

// The LSN of the last record taken while scanning from the position up to the
// limit (0 when the position is not below it). Stops the walk where the scan
// would not move on (at the end of the readable area).
Answer<int32_t> Get_LAST_RECORD(ImageReader& image, int32_t limit);

// The record offsets of the file records the walk has handled.
using FileRecordSet = std::unordered_set<int64_t>;

// A record that can keep its directory open: a file by its record offset, a
// directory by its LSN.
struct OpenKey {
    bool file = false;
    int64_t key = 0;
};

// The records of a directory that can keep it open, as the closing scan meets
// them, and where the scan ends.
struct DirScan {
    std::vector<OpenKey> records;
    int64_t end_position = 0;
    size_t first_open = 0;  // records before it are known to be handled
};

// The closing scans of one walk, by directory LSN: a directory's records are
// read once, and each later closing test starts at its first open record.
using DirScans = std::unordered_map<uint32_t, DirScan>;

// Finds the first sector of the directory around the position, takes its own
// LSN (selector '1') or its parent's (selector '0'), and stores that directory
// at the slot when every record in it is handled: each file record in
// done_files, each directory's LSN in LIST (both only gain entries during a
// walk, which `scans` relies on). Answers the slot; the position is left
// where the scan of the directory's records ended. Stops the walk when no
// first sector is found or the directory's records cannot be read.
Answer<size_t> Close_Prev_DIR(ImageReader& image, LSN_LIST& list, size_t slot, char selector,
                              const FileRecordSet& done_files, DirScans& scans);

// Whether an identifier (with a file's ";1" dropped) could not safely name a
// file or folder inside the dump folder: empty, "." or "..", or holding '/',
// '\', ':', NUL or a control byte. The walk still goes through such records as
// it goes through any other, but a file whose path holds one is not written.
bool IsUnsafeName(const std::string& name);

// Directories other than the root in the type-L path table, counted up to the
// path table size the volume descriptor gives.
int Count_Path_Table_Dirs(ImageReader& image);

// ---- the walk ------------------------------------------------------------------
// The extraction's tables for one run.
struct DumpTables {
    INFOS_RECORD REC_INFOS;          // the record being looked at
    LSN_LIST LIST;                   // LSNs of extracted files and completed directories
    FileRecordSet DONE_FILES;        // the file records handled, by record offset
    std::vector<FILE_RECORD> FILES;  // one per extracted file, in extraction order
    // File records passed over for their names: not extracted, not listed, but
    // counted in the list's count line (each has its UDF File Entry in the header).
    size_t PASSED_OVER = 0;
};

// What became of a file handed to an extractor (when it could not be
// written, the answer's outcome stops the extraction with its message).
struct FileCopy {
    bool truncated = false;  // its extent runs past the end of the image
    bool pending = false;    // the copy was handed over: Finished reports it
};

// Tells the walk of a handed-over file whose copy is done (path, truncated).
using CopyReport = std::function<void(const std::string&, bool)>;

// Writes one extracted file. The walk hands it the path, the file's extent and
// whether the file is to be created empty.
class Extractor {
public:
    virtual ~Extractor() = default;
    virtual Answer<FileCopy> Extract(const std::string& path, uint32_t lsn, uint64_t size, bool create_empty) = 0;
    // Copies handed over (pending) and not yet reported: each one done, in the
    // order they were handed over, goes to `report`, up to the first one not
    // done yet (with `wait`: until all are done) or the first that failed,
    // whose failure is returned (again on every later call).
    virtual Outcome Finished(const CopyReport& report, bool wait) {
        (void)report;
        (void)wait;
        return {};
    }
};

// Extracts into the host's file system below the dump folder, copying from the
// image stream. Every folder level from the dump folder down is opened level
// by level without following a link (a level that is one stops the run), and
// every file is made by its name inside the folder held open, replacing what
// stands there (a link is removed, never written through): a level swapped
// for a link meanwhile sends nothing outside. A name that is the source image
// itself is refused, and so are a path the file list cannot carry and a second
// file that comes out as the dump file of an earlier one (on a system whose
// names ignore case, one that differs from it only in case).
//
// With more than one copy thread (where the system lets copies read the image
// at their own offsets while the walk reads it), the files of one folder are
// handed to one worker as a run, which creates them in the folder held open
// and copies their bytes while the walk goes on; the walk reports the files as
// they are done, in walk order. A file whose copy failed is removed, as are
// the files made after the first failure in walk order, which a one-thread run
// would not have made.
class FileExtractor final : public Extractor {
public:
    FileExtractor(std::FILE* iso, int64_t image_size, const std::string& dump_folder, unsigned copy_threads = 1);
    ~FileExtractor() override;
    Answer<FileCopy> Extract(const std::string& path, uint32_t lsn, uint64_t size, bool create_empty) override;
    Outcome Finished(const CopyReport& report, bool wait) override;

private:
    struct PendingCopy {
        std::string path;
        std::shared_ptr<platform::HeldFolder> folder;  // where it is made, by its name
        std::string name;
        int64_t start = 0;       // where its bytes lie in the image
        uint64_t available = 0;  // what the image holds of them
        uint64_t size = 0;       // its length
        bool truncated = false;
        bool created = false;    // its dump file was made (and kept)
        bool done = false;
        Outcome outcome;         // why its copy failed, naming the file or folder concerned
    };
    using Run = std::vector<std::shared_ptr<PendingCopy>>;
    void Done(PendingCopy& copy, const Answer<FileCopy>& result, bool created);
    // Hands the run in hand to a worker.
    void SubmitRun();
    // Creates and copies the files of a run in order, up to the first that fails.
    void CopyRun(const Run& run);

    std::FILE* iso_;
    int64_t image_size_;
    std::string base_;        // the folder holding the dump folder, taken as it is ("" : the working folder)
    size_t inside_base_ = 0;  // where a dump path's part below base_ begins
    size_t dump_length_ = 0;  // the dump folder's length: the image's levels follow it
    std::shared_ptr<platform::HeldFolder> held_;  // the folder of the last file, held open
    std::string held_folder_;                     // its dump path, '/' at the end
    std::unordered_set<std::string> dump_names_;  // FileNameKey of every file made

    std::mutex done_mutex_;
    std::condition_variable copy_done_;
    std::deque<std::shared_ptr<PendingCopy>> pending_;  // handed over, not reported, in walk order
    bool later_removed_ = false;  // the files handed over after a failed copy are gone
    Run run_;                     // the folder's files not handed to a worker yet
    uint64_t run_bytes_ = 0;
    std::unique_ptr<OrderedPool> pool_;                 // last: its workers end before the rest goes
};

// Makes the dump folder's own level below the folder that holds it (which is
// made as needed and taken as it is). Ready, or why not (see MakeFolderLevels).
platform::FolderResult MakeDumpFolder(const std::string& dump_folder);

// Not an Answer: the steps count whether the walk ran to its end or stopped.
struct WalkResult {
    Outcome outcome;     // done, or why the walk stopped early
    uint64_t steps = 0;  // rounds of the main loop run (what the walk cost)
};

// Walks the directory tree from the root the path table names, extracting
// every file it meets under dump_dir and printing each path.
WalkResult Walk_Directories(ImageReader& image, const std::string& dump_dir, DumpTables& tables,
                            Extractor& extractor, platform::Console& console);

// ---- extraction mode -----------------------------------------------------------
// The host paths an extraction writes.
struct ExtractPaths {
    std::string dump_folder;  // where the files go ("@GAME.ISO")
    std::string list;         // the file list
    std::string source = {};  // the image's own name, for messages
};

// Extracts every file of the image into paths.dump_folder (created as needed)
// and writes the file list at paths.list. The list may be neither the image
// nor anything inside the dump folder, nor a folder, device, FIFO or socket:
// such a run is refused before anything is written. The copies run on `copy_threads`
// threads (0: CopyThreads(); 1: all on the calling thread); what is written and
// said is the same with any number. A refused run says why in the outcome
// (the files extracted before a stop are kept); the completed one has told the
// file count.
Outcome ExtractImage(std::FILE* iso, const ExtractPaths& paths, platform::Console& console,
                     unsigned copy_threads = 0);
// The same on a source image already read (its length and layers, layer 1's
// records; layer 0 is walked as it is extracted).
Outcome ExtractImage(const SourceImage& source, const ExtractPaths& paths, platform::Console& console,
                     unsigned copy_threads = 0);

// Extracts every file of the image into "@" + image name and writes the file
// list at list_path, both with their file-name part upper-cased (the list path
// in place); a folder part stays as typed (see NamesForImage).
Outcome Dump_ISOFiles(std::FILE* iso, std::string& list_path, const std::string& iso_name,
                      platform::Console& console);
