#include "dump_isofiles.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "image_names.h"
#include "layers.h"
#include "output_check.h"
#include "platform/platform.h"

// ============================================================ ImageReader

ImageReader::ImageReader(std::FILE* image, int64_t image_size, size_t cache_sectors)
    : bytes_(image, std::clamp<int64_t>(image_size, 0, DIRECTORY_AREA_END)), end_(bytes_.End()),
      capacity_(std::max<size_t>(cache_sectors, 1)) {}

const uint8_t* ImageReader::Sector(int64_t sector) {
    if (sector == last_sector_) return last_data_;
    auto it = cache_.find(sector);
    if (it == cache_.end()) {
        if (cache_.size() >= capacity_) {
            cache_.erase(order_.front());
            order_.pop_front();
        }
        auto data = std::make_unique<uint8_t[]>(static_cast<size_t>(SECTOR_SIZE));  // zero-filled
        // A short read leaves zeros; the image's end is where reads stop.
        bytes_.ReadAt(sector * SECTOR_SIZE, data.get(), static_cast<size_t>(SECTOR_SIZE));
        ++loads_;
        it = cache_.emplace(sector, std::move(data)).first;
        order_.push_back(sector);
    }
    last_sector_ = sector;
    last_data_ = it->second.get();
    return last_data_;
}

int ImageReader::Peek(int64_t at) {
    if (at < 0 || at >= end_) return EOF;
    return Sector(at >> SECTOR_SHIFT)[at & (SECTOR_SIZE - 1)];
}

int ImageReader::Getc() {
    const int c = Peek(pos_);
    if (c != EOF) ++pos_;
    return c;
}

size_t ImageReader::Read(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n && pos_ >= 0 && pos_ < end_) {
        const uint8_t* data = Sector(pos_ >> SECTOR_SHIFT);
        const size_t in_sector = static_cast<size_t>(pos_ & (SECTOR_SIZE - 1));
        const size_t chunk = static_cast<size_t>(
            std::min<int64_t>({static_cast<int64_t>(n - done), SECTOR_SIZE - static_cast<int64_t>(in_sector),
                               end_ - pos_}));
        std::memcpy(out + done, data + in_sector, chunk);
        done += chunk;
        pos_ += static_cast<int64_t>(chunk);
    }
    return done;
}

uint32_t ImageReader::Uint32At(int64_t at) {
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        const int c = Peek(at + i);
        bytes[i] = c == EOF ? 0 : static_cast<uint8_t>(c);
    }
    return Get32LE(bytes);
}

char Seek_Next_Record(ImageReader& image, int32_t limit) { return ScanToNextRecord(image, limit); }

// ============================================================ walk helpers

namespace {

// Where a directory extent lies: its byte offset, and its end (the offset plus
// the data length in its "." record).
struct Extent {
    int64_t base = 0;
    int64_t end = 0;
};

// The extent of the directory at `lsn`, whose first record must lie within
// what can be read and whose end within the directory area.
Answer<Extent> DirectoryExtent(ImageReader& image, uint32_t lsn) {
    const int64_t base = static_cast<int64_t>(lsn) * SECTOR_SIZE;
    if (base + FIRST_RECORD_OFFSET >= image.End())
        return WalkStopped(image.End() == DIRECTORY_AREA_END ? WalkStop::OutsideArea : WalkStop::PastEnd);
    const int64_t end = base + image.Uint32At(base + DOT_SIZE_OFFSET);
    if (end >= DIRECTORY_AREA_END) return WalkStopped(WalkStop::OutsideArea);
    return Extent{base, end};
}

// An extracted file's line, once its copy is done.
void TellExtracted(platform::Console& console, const std::string& path, uint64_t size, bool truncated) {
    console.Line(path);
    console.FileDone(path, size);
    if (truncated) {
        console.Printf("The file '%s' runs past the end of the image; its copy is filled with zeros to its "
                       "recorded size.\n",
                       path.c_str());
    }
}

bool IsDummyName(const std::string& name) {
    return name == "DUMMY1.BIN" || name == "DUMMY2.BIN" || name == "DUMMY3.BIN" || name == "DUMMY4.BIN";
}

// The record at the position, its length byte already read: the L - 1 bytes
// that follow, decoded. Stops the walk when they run past the end.
Outcome ReadRecord(ImageReader& image, int length, INFOS_RECORD& record) {
    const size_t body = length > 0 ? static_cast<size_t>(length) - 1 : 0;
    std::vector<uint8_t> bytes(body);
    if (image.Read(bytes.data(), body) != body) return WalkStopped(WalkStop::PastEnd);
    Get_INFOS_Record(std::move(bytes), &record);
    return {};
}

bool Handled(const OpenKey& record, const LSN_LIST& list, const FileRecordSet& done_files) {
    if (record.file) return done_files.count(record.key) != 0;
    return CHECK_IN_LIST(list, static_cast<int32_t>(record.key)) == '1';
}

Answer<DirScan> ScanDirectory(ImageReader& image, uint32_t lsn) {
    const Answer<Extent> extent = DirectoryExtent(image, lsn);
    if (!extent.done()) return extent.outcome;
    const int64_t end = extent.value.end;
    DirScan scan;
    INFOS_RECORD record;
    image.Seek(extent.value.base + FIRST_RECORD_OFFSET);
    while (image.Tell() < end) {
        const int64_t record_start = image.Tell();
        const int length = image.Getc();
        if (length == EOF) return WalkStopped(WalkStop::PastEnd);
        if (Outcome read = ReadRecord(image, length, record); !read.done()) return read;
        // Files are told apart by their records (two may share an LSN, or have
        // LSN 0); a directory by its LSN, and LSN 0 is always in LIST, so such a
        // directory record never keeps its directory open.
        if (record.kind == '1') {
            scan.records.push_back(OpenKey{true, record_start});
        } else if (record.lsn != 0) {
            scan.records.push_back(OpenKey{false, record.lsn});
        }
        const int c = image.Getc();
        if (c == EOF) return WalkStopped(WalkStop::PastEnd);
        if (c != 0) {
            image.Seek(image.Tell() - 1);
        } else if (Seek_Next_Record(image, static_cast<int32_t>(end)) == '0') {
            break;
        }
    }
    scan.end_position = image.Tell();
    return scan;
}

// Walking backwards from the position: the first sector whose bytes 33-36 are
// zero, which is how the first sector of a directory extent looks.
Answer<int64_t> ExtentStartBefore(ImageReader& image, int64_t position) {
    if (position > 0) {
        for (int64_t at = (position - 1) / SECTOR_SIZE * SECTOR_SIZE; at >= 0; at -= SECTOR_SIZE) {
            if (image.Uint32At(at + FIRST_SECTOR_MARK_OFFSET) == 0) return at;
        }
    }
    return WalkStopped(WalkStop::NoExtentStart);
}

// The LSN of the directory around the position (selector '1') or of its parent.
Answer<uint32_t> ClosingTarget(ImageReader& image, char selector) {
    const Answer<int64_t> start = ExtentStartBefore(image, image.Tell());
    if (!start.done()) return start.outcome;
    return image.Uint32At(start.value + (selector == '1' ? DOT_LSN_OFFSET : DOTDOT_LSN_OFFSET));
}

}  // namespace

Answer<int32_t> Get_LAST_RECORD(ImageReader& image, int32_t limit) {
    int32_t last = 0;
    while (image.Tell() < limit) {
        const int64_t before = image.Tell();
        Seek_Next_Record(image, limit);
        const int64_t p = image.Tell();
        uint8_t bytes[6] = {0, 0, 0, 0, 0, 0};
        image.Read(bytes, sizeof bytes);
        last = static_cast<int32_t>(Get32LE(bytes + 2));
        image.Seek(p + bytes[0]);
        // Only at the end of the readable area can a round leave the position where it was.
        if (image.Tell() == before) return WalkStopped(WalkStop::PastEnd);
    }
    return last;
}

Answer<size_t> Close_Prev_DIR(ImageReader& image, LSN_LIST& list, size_t slot, char selector,
                              const FileRecordSet& done_files, DirScans& scans) {
    const Answer<uint32_t> closing = ClosingTarget(image, selector);
    if (!closing.done()) return closing.outcome;
    const uint32_t target = closing.value;
    auto it = scans.find(target);
    if (it == scans.end()) {
        Answer<DirScan> scanned = ScanDirectory(image, target);
        if (!scanned.done()) return scanned.outcome;
        it = scans.emplace(target, std::move(scanned.value)).first;
    }
    DirScan& scan = it->second;
    // LIST and the handled file records only gain entries: a record found
    // handled stays handled, and the next closing scan starts after it.
    while (scan.first_open < scan.records.size() && Handled(scan.records[scan.first_open], list, done_files))
        ++scan.first_open;
    if (scan.first_open == scan.records.size()) ADD_IN_LIST(list, slot, static_cast<int32_t>(target));
    image.Seek(scan.end_position);
    return slot;
}

bool IsUnsafeName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return true;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return true;
    }
    return false;
}

int Count_Path_Table_Dirs(ImageReader& image) {
    const int64_t size = std::min<int64_t>(image.Uint32At(PVD_PATH_TABLE_SIZE_AT), MAX_PATH_TABLE_BYTES);
    const int64_t end = std::min<int64_t>(PATH_TABLE_L_AT + size, image.End());
    // Record: identifier length, extended-attribute length, LSN (4), parent (2),
    // identifier, and a pad byte after an odd-length identifier.
    constexpr int64_t fixed = 8;
    int count = 0;
    int64_t at = FIRST_PATH_RECORD_AT;
    while (at < end) {
        const int n = image.Peek(at);
        if (n <= 0) {  // fill, or a pad byte
            ++at;
            continue;
        }
        if (at + fixed + n > end) break;  // cut off by the table's end
        ++count;
        at += fixed + n + (n & 1);
    }
    return count;
}

// ============================================================ the walk

namespace {

struct StateKey {
    int64_t position;
    int32_t top_end, deeper_dir, deeper_end;
    bool operator==(const StateKey&) const = default;
};

struct Checkpoint {
    int64_t position;
    int32_t top_dir, top_end, top_last, deeper_dir, deeper_end;
    char new_path;
    bool operator==(const Checkpoint&) const = default;
};

inline size_t Mix(size_t h, uint64_t v) {
    v *= 0x9E3779B97F4A7C15ull;
    return (h ^ static_cast<size_t>(v ^ (v >> 29))) * 0x100000001B3ull;
}

struct StateKeyHash {
    size_t operator()(const StateKey& k) const {
        size_t h = Mix(0, static_cast<uint64_t>(k.position));
        h = Mix(h, static_cast<uint32_t>(k.top_end));
        h = Mix(h, static_cast<uint32_t>(k.deeper_dir));
        return Mix(h, static_cast<uint32_t>(k.deeper_end));
    }
};

struct CheckpointHash {
    size_t operator()(const Checkpoint& c) const {
        size_t h = Mix(0, static_cast<uint64_t>(c.position));
        for (int32_t v : {c.top_dir, c.top_end, c.top_last, c.deeper_dir, c.deeper_end}) h = Mix(h, static_cast<uint32_t>(v));
        return Mix(h, static_cast<unsigned char>(c.new_path));
    }
};

struct PairHash {
    size_t operator()(const std::pair<int64_t, int32_t>& p) const {
        return Mix(Mix(0, static_cast<uint64_t>(p.first)), static_cast<uint32_t>(p.second));
    }
};

class DirectoryWalk {
public:
    DirectoryWalk(ImageReader& image, const std::string& dump_dir, DumpTables& tables, Extractor& extractor,
                  platform::Console& console)
        : image_(image), dump_dir_(dump_dir), t_(tables), extractor_(extractor), console_(console) {}

    // Done at the walk's end, or why it stopped early.
    Outcome Run();
    uint64_t Steps() const { return steps_; }
    // Reports what is done of the handed-over copies (with `wait`: all of
    // them) and gives the first failure among them, which stops the walk.
    Outcome FinishCopies(bool wait);

private:
    int32_t Limit() const { return deeper_dir_ != 0 ? deeper_end_ : top_end_; }
    void Store(int32_t lsn) { ADD_IN_LIST(t_.LIST, slot_, lsn); }
    // LIST's slots only grow: each store or closing scan takes the next one.
    void StoreAndAdvance(int32_t lsn) {
        Store(lsn);
        ++slot_;
    }
    Outcome CloseAndAdvance(char selector) {
        const Answer<size_t> closed = CloseDir(slot_, selector);
        if (!closed.done()) return closed.outcome;
        slot_ = closed.value + 1;
        return {};
    }
    bool InList(int32_t lsn) const { return CHECK_IN_LIST(t_.LIST, lsn) == '1'; }

    // Each of the steps below is done, or says why the walk stops.
    Outcome StartAtRoot();
    // Reads on from a byte too small to be a record length.
    void SkipFill(int64_t record_start);
    // The record whose length byte was just read; true when the walk did
    // something a checkpoint must follow.
    Answer<bool> TakeRecord(int64_t record_start, int length);
    // A directory record already in LIST: closes the directory in hand at its
    // last record, else moves on.
    Answer<bool> PassCompletedDirectory(int64_t record_start, int64_t next_record);
    // After the last record of a directory was extracted: marks what it completes.
    Outcome LeaveUsedUpDirectory(int32_t last_file);
    // Stops a walk that has come back to where it was, or made no progress for too long.
    Outcome CheckProgress();
    void FollowRun();
    void EndRun(int64_t at);
    Outcome EnterDirectory(int64_t record_start, int64_t next_record);
    Outcome ExtractFile(int64_t record_start, int64_t next_record);
    void Append(const std::string& part);
    void ResetPath() {
        path_ = dump_dir_ + "/";
        path_overflow_ = false;
        unsafe_at_ = -1;
    }
    Answer<size_t> CloseDir(size_t slot, char selector);
    Answer<int32_t> LastRecord(int32_t limit);
    Outcome PassOver(int64_t record_start);
    Outcome ReportDirectoryAtZero(int64_t record_start);
    void ReportFile(const std::string& path, bool truncated);


    ImageReader& image_;
    const std::string& dump_dir_;
    DumpTables& t_;
    Extractor& extractor_;
    platform::Console& console_;

    std::string path_;
    bool path_overflow_ = false;
    // Offset of the record whose identifier made the path unusable (-1: none).
    int64_t unsafe_at_ = -1;
    int64_t root_end_ = 0, restart_ = 0;
    int32_t top_dir_ = 0, top_end_ = 0, top_last_ = 0, deeper_dir_ = 0, deeper_end_ = 0;
    size_t slot_ = 0;
    char new_path_ = '1', continue_ = '1';
    uint64_t steps_ = 0;

    // No-progress detection: checkpoints met since LIST last gained a value.
    std::unordered_set<Checkpoint, CheckpointHash> seen_;
    size_t progress_mark_ = 0;
    size_t checkpoints_ = 0;

    // Runs of steps that change nothing but the position (records already in
    // LIST, fill bytes): from a start position in a given state to where the
    // first step that does something began. LIST only gains values, so such a
    // run stays one for good, and a later rescan may jump over it.
    std::unordered_map<StateKey, int64_t, StateKeyHash> runs_;
    bool run_open_ = false;
    StateKey run_start_{};

    DirScans scans_;
    std::unordered_set<int64_t> zero_directories_;  // directory records with LSN 0 reported
    // Extracted files not yet reported, in walk order, with their sizes.
    struct HandedOver {
        FILE_RECORD record;
        uint64_t size = 0;
    };
    std::deque<HandedOver> handed_over_;
    std::unordered_map<std::pair<int64_t, int32_t>, int32_t, PairHash> last_records_;
};

Outcome DirectoryWalk::CheckProgress() {
    if (t_.LIST.Distinct() + t_.DONE_FILES.size() != progress_mark_) {
        progress_mark_ = t_.LIST.Distinct() + t_.DONE_FILES.size();
        seen_.clear();
        checkpoints_ = 0;
    }
    const Checkpoint c{image_.Tell(), top_dir_, top_end_, top_last_, deeper_dir_, deeper_end_, new_path_};
    if (++checkpoints_ > MAX_CHECKPOINTS_WITHOUT_PROGRESS || !seen_.insert(c).second)
        return WalkStopped(WalkStop::NoProgress);
    return {};
}

void DirectoryWalk::FollowRun() {
    StateKey key{image_.Tell(), top_end_, deeper_dir_, deeper_end_};
    if (!run_open_) {
        run_start_ = key;
        run_open_ = true;
    }
    for (auto it = runs_.find(key); it != runs_.end() && it->second != key.position; it = runs_.find(key)) {
        key.position = it->second;
        image_.Seek(key.position);
    }
}

void DirectoryWalk::EndRun(int64_t at) {
    if (run_open_ && run_start_.position != at) runs_[run_start_] = at;
    run_open_ = false;
}

void DirectoryWalk::Append(const std::string& part) {
    if (path_.size() + part.size() > MAX_PATH_GROWTH) {
        path_overflow_ = true;
        return;
    }
    path_ += part;
}

Answer<size_t> DirectoryWalk::CloseDir(size_t slot, char selector) {
    return Close_Prev_DIR(image_, t_.LIST, slot, selector, t_.DONE_FILES, scans_);
}

Answer<int32_t> DirectoryWalk::LastRecord(int32_t limit) {
    const auto key = std::make_pair(image_.Tell(), limit);
    auto it = last_records_.find(key);
    if (it == last_records_.end()) {
        const Answer<int32_t> last = Get_LAST_RECORD(image_, limit);
        if (!last.done()) return last;
        it = last_records_.emplace(key, last.value).first;
    }
    return it->second;
}

void DirectoryWalk::ReportFile(const std::string& path, bool truncated) {
    // Each extracted file's path is printed here, in walk order, once its copy is done.
    TellExtracted(console_, path, handed_over_.front().size, truncated);
    t_.FILES.push_back(std::move(handed_over_.front().record));
    handed_over_.pop_front();
}

Outcome DirectoryWalk::FinishCopies(bool wait) {
    return extractor_.Finished([this](const std::string& path, bool truncated) { ReportFile(path, truncated); },
                               wait);
}

Outcome DirectoryWalk::ReportDirectoryAtZero(int64_t record_start) {
    if (!zero_directories_.insert(record_start).second) return {};  // the walk meets it again on every restart
    // The files before it are told first.
    if (Outcome told = FinishCopies(true); !told.done()) return told;
    console_.Printf("Passed over the directory record at offset %lld: it gives LSN 0, where no directory can lie, "
                    "so nothing below it was extracted.\n",
                    static_cast<long long>(record_start));
    return {};
}

Outcome DirectoryWalk::PassOver(int64_t record_start) {
    // The files before it are told first.
    if (Outcome told = FinishCopies(true); !told.done()) return told;
    ++t_.PASSED_OVER;
    if (unsafe_at_ == record_start) {
        console_.Printf("Passed over the file record at offset %lld: its identifier cannot name a file inside the "
                        "dump folder.\n",
                        static_cast<long long>(record_start));
    } else {
        console_.Printf("Passed over the file record at offset %lld: it lies under the directory record at offset "
                        "%lld, whose identifier cannot name a folder inside the dump folder.\n",
                        static_cast<long long>(record_start), static_cast<long long>(unsafe_at_));
    }
    return {};
}

Outcome DirectoryWalk::EnterDirectory(int64_t record_start, int64_t next_record) {
    const INFOS_RECORD& rec = t_.REC_INFOS;
    const uint32_t lsn = static_cast<uint32_t>(rec.lsn);
    const Answer<Extent> extent = DirectoryExtent(image_, lsn);
    if (!extent.done()) return extent.outcome;
    const auto [base, end] = extent.value;
    if (root_end_ + 1 < next_record) {  // a record outside the root extent
        deeper_dir_ = static_cast<int32_t>(lsn);
        deeper_end_ = static_cast<int32_t>(end);
        top_end_ = 0;
    } else {
        top_dir_ = static_cast<int32_t>(lsn);
        top_end_ = static_cast<int32_t>(end);
        image_.Seek(base + FIRST_RECORD_OFFSET);
        const Answer<int32_t> last = LastRecord(top_end_);
        if (!last.done()) return last.outcome;
        top_last_ = last.value;
    }
    image_.Seek(base + FIRST_RECORD_OFFSET);

    if (new_path_ == '1') {
        ResetPath();
        new_path_ = '0';
    }
    if (unsafe_at_ < 0 && IsUnsafeName(rec.name)) unsafe_at_ = record_start;
    Append(rec.name + "/");
    return {};
}

Outcome DirectoryWalk::ExtractFile(int64_t record_start, int64_t next_record) {
    const INFOS_RECORD& rec = t_.REC_INFOS;
    const auto lsn = static_cast<int32_t>(rec.lsn);
    if (record_start < root_end_) ResetPath();  // a file of the root directory
    if (unsafe_at_ < 0 && IsUnsafeName(rec.name)) unsafe_at_ = record_start;
    Append(rec.name);

    if (unsafe_at_ >= 0) {
        // Written, it would land outside the dump folder or nowhere: the walk goes
        // on as if it had been extracted, but nothing is written or listed.
        if (Outcome passed = PassOver(record_start); !passed.done()) return passed;
    } else {
        if (path_overflow_ || path_.size() > MAX_PATH_CHARS) return WalkStopped(WalkStop::PathTooLong, path_);
        const bool create_empty = IsDummyName(rec.name) && rec.size <= MAX_EMPTY_DUMMY_SIZE;
        const Answer<FileCopy> written =
            extractor_.Extract(path_, static_cast<uint32_t>(rec.lsn), rec.size, create_empty);
        if (!written.done()) return written.outcome;
        handed_over_.push_back({FILE_RECORD{path_, lsn, static_cast<int32_t>(record_start)}, rec.size});
        if (!written.value.pending) {
            ReportFile(path_, written.value.truncated);
        } else if (Outcome told = FinishCopies(false); !told.done()) {
            return told;
        }
    }
    t_.DONE_FILES.insert(record_start);
    StoreAndAdvance(lsn);
    new_path_ = '1';

    image_.Seek(next_record);
    if (next_record == root_end_) continue_ = '0';
    if (image_.Getc() == 0 && Seek_Next_Record(image_, Limit()) == '0') {
        if (Outcome left = LeaveUsedUpDirectory(lsn); !left.done()) return left;
    }
    image_.Seek(restart_);
    return {};
}

Outcome DirectoryWalk::LeaveUsedUpDirectory(int32_t last_file) {
    if (last_file == top_last_) {
        StoreAndAdvance(top_dir_);
    } else if (deeper_dir_ == top_last_) {
        StoreAndAdvance(top_dir_);
        deeper_dir_ = 0;
    } else {
        StoreAndAdvance(deeper_dir_);
        // The parent of the directory used up, then from inside the parent's
        // records the grandparent.
        if (Outcome parent = CloseAndAdvance('0'); !parent.done()) return parent;
        return CloseAndAdvance('0');
    }
    return {};
}

Outcome DirectoryWalk::StartAtRoot() {
    const uint32_t root_lsn = image_.Uint32At(ROOT_LSN_AT);
    // The root's "." record holds its own LSN, and "." and ".." are 48 bytes
    // each (the walk starts 96 bytes in); on a foreign image they are not.
    const int64_t root_at = static_cast<int64_t>(root_lsn) * SECTOR_SIZE;
    if (root_lsn == 0 || image_.Uint32At(root_at + DOT_LSN_OFFSET) != root_lsn ||
        image_.Peek(root_at) != MIN_RECORD_LENGTH || image_.Peek(root_at + MIN_RECORD_LENGTH) != MIN_RECORD_LENGTH)
        return WalkStopped(WalkStop::NoRoot);
    const Answer<Extent> root = DirectoryExtent(image_, root_lsn);
    if (!root.done()) return root.outcome;
    root_end_ = root.value.end;
    restart_ = root.value.base + FIRST_RECORD_OFFSET;
    image_.Seek(restart_);
    // Every path starts inside the dump folder, even one built for a file met
    // outside any directory the walk entered.
    ResetPath();
    return {};
}

void DirectoryWalk::SkipFill(int64_t record_start) {
    // Fill, or a byte too small to be a record length: read on to the next candidate.
    int64_t at = record_start + 1;
    while (at != root_end_ + 1) {
        const int c = image_.Peek(at);
        if (c == EOF || c >= MIN_RECORD_LENGTH) break;
        ++at;
    }
    image_.Seek(at);
    if (at == root_end_ + 1) continue_ = '0';
}

Answer<bool> DirectoryWalk::PassCompletedDirectory(int64_t record_start, int64_t next_record) {
    if (next_record == top_end_) {
        // The last record of the directory in hand: it may be complete now.
        EndRun(record_start);
        new_path_ = '1';
        if (Outcome closed = CloseAndAdvance('1'); !closed.done()) return closed;
        image_.Seek(restart_);
        return true;
    }
    if (image_.Getc() != 0) {
        image_.Seek(next_record);
        return false;
    }
    const char found = Seek_Next_Record(image_, Limit());
    if (deeper_dir_ != 0 && found == '0' && !InList(deeper_dir_)) {
        EndRun(record_start);
        StoreAndAdvance(deeper_dir_);
    }
    return false;
}

Answer<bool> DirectoryWalk::TakeRecord(int64_t record_start, int length) {
    if (Outcome read = ReadRecord(image_, length, t_.REC_INFOS); !read.done()) return read;
    const int64_t next_record = image_.Tell();
    const bool directory = t_.REC_INFOS.kind == '2';
    if (directory && t_.REC_INFOS.lsn == 0) {
        if (Outcome told = ReportDirectoryAtZero(record_start); !told.done()) return told;
    }
    // A file record is handled once, whatever LSN it shares with others; a
    // directory is complete once its LSN is in LIST.
    if (directory ? InList(static_cast<int32_t>(t_.REC_INFOS.lsn)) : t_.DONE_FILES.count(record_start) != 0) {
        if (directory) return PassCompletedDirectory(record_start, next_record);
        Seek_Next_Record(image_, Limit());
        return false;
    }
    EndRun(record_start);
    Outcome taken = directory ? EnterDirectory(record_start, next_record) : ExtractFile(record_start, next_record);
    if (!taken.done()) return taken;
    return true;
}

Outcome DirectoryWalk::Run() {
    if (Outcome started = StartAtRoot(); !started.done()) return started;
    bool checkpoint = true;
    while (continue_ == '1') {
        if (checkpoint) {
            if (Outcome moving = CheckProgress(); !moving.done()) return moving;
            checkpoint = false;
        }
        FollowRun();
        ++steps_;

        const int64_t record_start = image_.Tell();
        const int length = image_.Getc();
        if (length == EOF) {
            if (record_start == root_end_ + 1) break;
            return WalkStopped(WalkStop::PastEnd);
        }
        if (length < MIN_RECORD_LENGTH) {
            SkipFill(record_start);
            continue;
        }
        const Answer<bool> taken = TakeRecord(record_start, length);
        if (!taken.done()) return taken.outcome;
        checkpoint = taken.value;
        if (image_.Tell() == root_end_ + 1) continue_ = '0';
    }
    return {};
}

}  // namespace

WalkResult Walk_Directories(ImageReader& image, const std::string& dump_dir, DumpTables& tables,
                            Extractor& extractor, platform::Console& console) {
    DirectoryWalk walk(image, dump_dir, tables, extractor, console);
    WalkResult result;
    result.outcome = walk.Run();
    // The files handed over before the end or the stop are told; a copy among
    // them that failed came first in walk order.
    if (Outcome earlier = walk.FinishCopies(true); !earlier.done()) result.outcome = std::move(earlier);
    result.steps = walk.Steps();
    return result;
}

Outcome WalkStopped(WalkStop stop, const std::string& detail) {
    return Outcome::Refusal(WalkStopMessage(stop, detail));
}

std::string WalkStopMessage(WalkStop stop, const std::string& detail) {
    switch (stop) {
        case WalkStop::None:
            return {};
        case WalkStop::NoRoot:
            return "The path table at sector 257 does not lead to a root directory laid out as in a PS2 DVD "
                   "image, so nothing was extracted.";
        case WalkStop::NoProgress:
            return "The directory walk made no progress on this image (its directories are not laid out as this "
                   "program expects), so it was stopped.";
        case WalkStop::PastEnd:
            return "The directory walk reached the end of the image before it was done, so it was stopped.";
        case WalkStop::OutsideArea:
            return "A directory extent reaches beyond the first 2 GiB of the image, where this program cannot "
                   "read directories, so the walk was stopped.";
        case WalkStop::NoExtentStart:
            return "The directory walk could not find the first sector of a directory, so it was stopped.";
        case WalkStop::PathTooLong:
            return "The path '" + detail + "' is longer than " + std::to_string(MAX_PATH_CHARS) +
                   " characters, so the extraction was stopped.";
        case WalkStop::CannotCreate:
            return "Could not create the dump file '" + detail + "', so the extraction was stopped.";
        case WalkStop::CannotWrite:
            return "Could not write the dump file '" + detail + "', so the extraction was stopped.";
        case WalkStop::LinkInTheWay:
            return "The folder '" + detail +
                   "' is a symbolic link or junction, so nothing was written below it and the extraction was stopped.";
        case WalkStop::IsSource:
            return "The dump file '" + detail + "' is the source image itself, so the extraction was stopped.";
        case WalkStop::NotReplaceable:
            return "The dump file '" + detail + "' is " +
                   platform::DescribeHolds(platform::WhatStandsAt(detail)) +
                   ", not a regular file or a link, so it was not replaced and the extraction was stopped.";
        case WalkStop::CreateDenied:
            return "Could not create the dump file '" + detail +
                   "': Permission denied, so the extraction was stopped.";
        case WalkStop::InUse:
            return "Could not replace the dump file '" + detail +
                   "': it is in use by another program, so the extraction was stopped.";
        case WalkStop::NotCarried:
            return "The dump file '" + detail +
                   "' has a name that would not come back the same through this system's files and the file list "
                   "(it would be read back as another path, or name a device), so the extraction was stopped.";
        case WalkStop::NameTwice:
            return "Two files of the image would both be written as the dump file '" + detail +
                   "' (names that differ only in their version number, or on a system whose names ignore case "
                   "only in case, name one file), so the extraction was stopped.";
    }
    return {};
}

// ============================================================ extraction to files

namespace {

// The folder that holds a dump folder ("" for one in the working folder) and
// where the dump folder's own name begins.
size_t DumpFolderNameStart(const std::string& dump_folder) { return FileNameStart(dump_folder); }

std::string HoldingFolder(const std::string& dump_folder) {
    const size_t start = DumpFolderNameStart(dump_folder);
    return start == 0 ? std::string() : dump_folder.substr(0, start - 1 == 0 ? 1 : start - 1);
}

}  // namespace

platform::FolderResult MakeDumpFolder(const std::string& dump_folder) {
    const std::string holder = HoldingFolder(dump_folder);
    if (!holder.empty()) CreateDir(holder + "/");
    return platform::MakeFolderLevels(holder, dump_folder.substr(DumpFolderNameStart(dump_folder)));
}

FileExtractor::FileExtractor(std::FILE* iso, int64_t image_size, const std::string& dump_folder,
                             unsigned copy_threads)
    : iso_(iso), image_size_(image_size), base_(HoldingFolder(dump_folder)),
      inside_base_(DumpFolderNameStart(dump_folder)), dump_length_(dump_folder.size()) {
    if (copy_threads > 1 && platform::CopiesFromOffsetLeaveTheStreamAlone())
        pool_ = std::make_unique<OrderedPool>(copy_threads, MAX_PENDING_COPIES);
}

FileExtractor::~FileExtractor() {
    pool_.reset();  // every copy handed over ends before its state goes
}

namespace {

// Copies a file's bytes from the image into its new dump file: `available`
// bytes from `start` (through the image stream on one thread, at their own
// offset on a worker), and zeros up to `size`, the part past the image's end
// as a hole. Closes the file. A failure names the file by its dump path.
Answer<FileCopy> CopyIntoDumpFile(std::FILE* iso, const std::string& path, int64_t start, uint64_t available,
                                  uint64_t size, platform::OwnedStream out, bool at_own_offset) {
    FileCopy result;
    result.truncated = available < size;
    uint64_t copied = available;
    if (available > 0 && at_own_offset) {
        bool write_failed = false;
        copied = platform::CopyFromOffset(iso, static_cast<uint64_t>(start), out.get(), available, write_failed);
        if (write_failed) return WalkStopped(WalkStop::CannotWrite, path);
    } else if (available > 0 && !SaveFile(iso, out.get(), available)) {
        if (std::ferror(out.get())) return WalkStopped(WalkStop::CannotWrite, path);
        copied = 0;  // SaveFile made up the bytes the image did not give with zeros
    }
    if (copied < available) result.truncated = true;  // the image gave fewer bytes than it holds
    if (copied < size && (at_own_offset || available < size)) {
        // What the image does not give reads as zeros: write the last byte, leaving a hole before it.
        if (!platform::Seek(out.get(), static_cast<int64_t>(size - 1)) || std::fputc(0, out.get()) == EOF)
            return WalkStopped(WalkStop::CannotWrite, path);
    }
    if (std::ferror(out.get())) return WalkStopped(WalkStop::CannotWrite, path);
    if (std::fclose(out.release()) != 0) return WalkStopped(WalkStop::CannotWrite, path);
    return result;
}

}  // namespace

namespace {

// Whether every level of the path after its first `from` characters (the dump
// folder) names a file or folder of its own on this system.
bool FitsHost(const std::string& path, size_t from) {
    size_t start = std::min(from + 1, path.size());
    while (start < path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        if (!platform::NameFitsHost(path.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

namespace {

// Writes one dump file inside its held folder: refused when it is the source
// image, otherwise made in place of what stands there and filled from the
// image. A file whose copy failed is removed: no half file stays under its name.
// A failure names the file by its dump path `path`, or the folder concerned.
Answer<FileCopy> WriteDumpFile(std::FILE* iso, const std::string& path, const platform::HeldFolder& folder,
                               const std::string& name, int64_t start, uint64_t available, uint64_t size,
                               bool at_own_offset, bool& created) {
    created = false;
    bool moved = false;
    platform::FileFailure why = platform::FileFailure::None;
    // Where nothing stands yet (a new dump), the file is made at once: no file
    // there can be the source image. Otherwise what stands there is looked at.
    platform::OwnedStream out = folder.CreateWhereNothingStands(name);
    if (!out) {
        if (folder.HoldsFileOf(name, iso)) return WalkStopped(WalkStop::IsSource, path);
        out = folder.CreateReplacing(name, moved, &why);
    }
    if (moved) return WalkStopped(WalkStop::LinkInTheWay, folder.path());
    if (!out) {
        switch (why) {
            case platform::FileFailure::NotReplaceable: return WalkStopped(WalkStop::NotReplaceable, path);
            case platform::FileFailure::PermissionDenied: return WalkStopped(WalkStop::CreateDenied, path);
            case platform::FileFailure::InUse: return WalkStopped(WalkStop::InUse, path);
            default: return WalkStopped(WalkStop::CannotCreate, path);
        }
    }
    if (!at_own_offset) platform::Seek(iso, start);
    const Answer<FileCopy> result =
        CopyIntoDumpFile(iso, path, start, available, size, std::move(out), at_own_offset);
    created = result.done();
    if (!created) folder.Remove(name);
    return result;
}

}  // namespace

Answer<FileCopy> FileExtractor::Extract(const std::string& path, uint32_t lsn, uint64_t size, bool create_empty) {
    const int64_t start = static_cast<int64_t>(lsn) * SECTOR_SIZE;
    // The rebuild finds the file again only through its list line, and its
    // name must name a file of its own here.
    if (!ListCarriesPath(path) || !FitsHost(path, dump_length_)) return WalkStopped(WalkStop::NotCarried, path);
    // A second file under the name of an earlier one would replace its copy.
    if (!dump_names_.insert(platform::FileNameKey(path)).second) return WalkStopped(WalkStop::NameTwice, path);

    // Files of one folder come one after another: the folder is opened (its
    // levels made as needed) once for them, and held.
    const size_t cut = path.rfind('/') + 1;  // 0 when there is no '/': the working folder
    const std::string folder = path.substr(0, cut);
    const std::string name = path.substr(cut);
    if (!held_ || held_folder_ != folder) {
        if (pool_) SubmitRun();  // a run holds the files of one folder
        held_.reset();
        auto held = std::make_shared<platform::HeldFolder>();
        const platform::FolderResult made = held->Open(base_, folder.substr(std::min(inside_base_, folder.size())));
        if (made.status == platform::FolderStatus::LinkInTheWay) return WalkStopped(WalkStop::LinkInTheWay, made.level);
        if (!made.ready()) return WalkStopped(WalkStop::CannotCreate, path);
        held_ = std::move(held);
        held_folder_ = folder;
    }
    const uint64_t wanted = create_empty ? 0 : size;
    const uint64_t available =
        start >= image_size_ ? 0 : std::min<uint64_t>(wanted, static_cast<uint64_t>(image_size_ - start));
    if (!pool_) {
        bool created = false;
        return WriteDumpFile(iso_, path, *held_, name, start, available, wanted, false, created);
    }

    if (run_bytes_ >= MAX_RUN_BYTES) SubmitRun();
    auto copy = std::make_shared<PendingCopy>();
    copy->path = path;
    copy->folder = held_;
    copy->name = name;
    copy->start = start;
    copy->available = available;
    copy->size = wanted;
    {
        std::lock_guard<std::mutex> lock(done_mutex_);
        pending_.push_back(copy);
    }
    run_bytes_ += available;
    run_.push_back(std::move(copy));
    return FileCopy{false, true};  // pending
}

void FileExtractor::SubmitRun() {
    if (run_.empty()) return;
    pool_->Submit([this, run = std::move(run_)] {
        CopyRun(run);
        return std::string();  // a failure is the walk's to report, in walk order
    });
    run_.clear();
    run_bytes_ = 0;
}

void FileExtractor::CopyRun(const Run& run) {
    bool failed = false;
    for (const std::shared_ptr<PendingCopy>& copy : run) {
        Answer<FileCopy> result;
        bool created = false;
        if (!failed) {
            result = WriteDumpFile(iso_, copy->path, *copy->folder, copy->name, copy->start, copy->available,
                                   copy->size, true, created);
            failed = !result.done();
        } else {
            // Never told: the one-thread run would have stopped at the earlier file.
            result = WalkStopped(WalkStop::CannotCreate, copy->path);
        }
        Done(*copy, result, created);
    }
}

void FileExtractor::Done(PendingCopy& copy, const Answer<FileCopy>& result, bool created) {
    {
        std::lock_guard<std::mutex> lock(done_mutex_);
        copy.truncated = result.value.truncated;
        copy.outcome = result.outcome;
        copy.created = created;
        copy.done = true;
    }
    copy_done_.notify_all();
}

Outcome FileExtractor::Finished(const CopyReport& report, bool wait) {
    // Waiting for the folder in hand needs it handed over (after a failure its
    // files are never made).
    if (wait && pool_ && !later_removed_) SubmitRun();
    // The walk runs ahead of the copies by MAX_UNTOLD_FILES at most: then it
    // waits until half of them are told (memory stays the same whatever the
    // number of files).
    // (Only this thread changes the queue, so its length may be read unlocked.)
    const bool crowded = !wait && pool_ && !later_removed_ && pending_.size() >= MAX_UNTOLD_FILES;
    if (crowded) SubmitRun();
    std::unique_lock<std::mutex> lock(done_mutex_);
    while (!pending_.empty()) {
        const std::shared_ptr<PendingCopy> front = pending_.front();
        if (!front->done) {
            if (!wait && !(crowded && pending_.size() > MAX_UNTOLD_FILES / 2)) break;
            copy_done_.wait(lock, [&front] { return front->done; });
        }
        // A failed copy stays in front: later copies are never reported.
        if (!front->outcome.done()) {
            if (!later_removed_) {
                // The one-thread run would have stopped before it made the files
                // after this one: once the copies under way are over, the ones
                // made go again, by name inside the folder each was made in.
                later_removed_ = true;
                run_.clear();
                lock.unlock();
                pool_->Wait();
                lock.lock();
                for (size_t i = 1; i < pending_.size(); ++i) {
                    if (pending_[i]->created) pending_[i]->folder->Remove(pending_[i]->name);
                }
            }
            return front->outcome;
        }
        pending_.pop_front();
        lock.unlock();
        report(front->path, front->truncated);
        lock.lock();
    }
    return {};
}

// ============================================================ extraction mode

namespace {

// Where the list may go: not over the image, not into the dump folder (whose
// files the walk writes), and only where a file or a link stands.
std::string CheckListName(std::FILE* iso, const ExtractPaths& paths) {
    if (LiesInside(paths.list, paths.dump_folder)) {
        return Format("The file list '%s' lies inside the dump folder '%s', where the extracted files go, so nothing "
                      "was extracted.",
                      paths.list.c_str(), paths.dump_folder.c_str());
    }
    return CheckRunOutputs({{"file list", paths.list}}, {{"source ISO", paths.source, iso}}, "nothing was extracted");
}

}  // namespace

namespace {

// The dump path of a layer-1 file, its path in layer 1's own volume given:
// in the dump folder's layer-1 folder, as the list's rule names it
// ("@GAME.ISO" and "DATA/X.BIN" give "@GAME.ISO/@LAYER1/DATA/X.BIN"; an empty
// path gives the folder itself, '/' at its end).
std::string Layer1DumpPath(const std::string& dump_folder, const std::string& layer_path) {
    return dump_folder + "/" + Layer1FolderPath(layer_path);
}

// Extracts layer 1's records one by one through the extractor, telling each
// file once its copy is done, in the order the records are read.
class Layer1Extraction {
public:
    Layer1Extraction(const LayerInfo& layers, const std::string& dump_folder, FileExtractor& extractor,
                     DumpTables& tables, platform::Console& console)
        : layers_(layers), dump_folder_(dump_folder), extractor_(extractor), tables_(tables), console_(console) {}

    // A directory is counted (and noted when its files cannot be made); a
    // file extracted, or passed over when its path cannot name a file inside
    // the dump folder. Done, or why the extraction stops.
    Outcome Take(const ImageRecord& r, int& directories) {
        const std::string name = WithoutVersion(r.identifier);
        if (r.is_directory) {
            ++directories;
            if (IsUnsafeName(name) || UnderUnsafe(r.path)) unsafe_folders_.insert(r.path);
            return {};
        }
        if (IsUnsafeName(name) || UnderUnsafe(r.path)) {
            if (Outcome told = Reported(true); !told.done()) return told;
            console_.Printf("Passed over the layer-1 file record at offset %lld: its path cannot name a file inside "
                            "the dump folder.\n",
                            static_cast<long long>(r.record_offset));
            return {};
        }
        const uint64_t absolute = uint64_t{layers_.base} + r.lsn;
        if (r.size > 0 && absolute > INT32_MAX) return {};  // names no sector of this image
        const std::string path = Layer1DumpPath(dump_folder_, r.path);
        if (path.size() > MAX_PATH_CHARS) return WalkStopped(WalkStop::PathTooLong, path);
        const bool create_empty = IsDummyName(name) && r.size <= MAX_EMPTY_DUMMY_SIZE;
        const uint32_t lsn = static_cast<uint32_t>(absolute);
        const Answer<FileCopy> written = extractor_.Extract(path, lsn, r.size, create_empty);
        if (!written.done()) return written.outcome;
        FILE_RECORD record{path, static_cast<int32_t>(lsn), r.record_offset, 1};
        handed_.push_back({std::move(record), r.size});
        if (written.value.pending) return Reported(false);
        Report(path, written.value.truncated);
        return {};
    }

    // Tells the files whose copies are done (with `wait`: all of them); the
    // first failed copy stops the run.
    Outcome Reported(bool wait) {
        return extractor_.Finished([this](const std::string& path, bool truncated) { Report(path, truncated); },
                                   wait);
    }

private:
    void Report(const std::string& path, bool truncated) {
        TellExtracted(console_, path, handed_.front().size, truncated);
        tables_.FILES.push_back(std::move(handed_.front().record));
        handed_.pop_front();
    }
    bool UnderUnsafe(const std::string& path) const {
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            if (unsafe_folders_.count(path.substr(0, slash))) return true;
        }
        return false;
    }

    const LayerInfo& layers_;
    const std::string& dump_folder_;
    FileExtractor& extractor_;
    DumpTables& tables_;
    platform::Console& console_;
    std::unordered_set<std::string> unsafe_folders_;  // layer-1 paths of directories that cannot be made
    struct Done {
        FILE_RECORD record;
        uint64_t size;
    };
    std::deque<Done> handed_;
};

// The files of layer 1 of a dual-layer image, below LAYER1_FOLDER inside the
// dump folder. Its tree is read from its own volume descriptor (its LSNs
// relative to the layer's base); every file record is extracted once, in the
// order the records are read, and listed with its image LSN and record offset.
// A file whose path holds a name that cannot stand inside the dump folder is
// passed over and told, as on layer 0.
Outcome ExtractLayer1(const SourceImage& source, const std::string& dump_folder, FileExtractor& extractor,
                      DumpTables& tables, int& directories, platform::Console& console) {
    const ImageRecords& walk = source.layer1_records;
    if (!walk.complete) return WalkStopped(WalkStop::NoRoot);
    Layer1Extraction extraction(source.layers, dump_folder, extractor, tables, console);
    for (const ImageRecord& r : walk.records) {
        if (Outcome taken = extraction.Take(r, directories); !taken.done()) return taken;
    }
    return extraction.Reported(true);
}

// The dump folder cannot hold layer 1's folder beside a layer-0 entry of the
// same name: a file of that name, or a file in a folder of that name.
bool Layer1FolderTaken(const std::vector<FILE_RECORD>& files, const std::string& dump_folder) {
    const std::string layer1_folder = Layer1DumpPath(dump_folder, "");
    return std::any_of(files.begin(), files.end(),
                       [&](const FILE_RECORD& f) { return (f.path + '/').starts_with(layer1_folder); });
}

}  // namespace

Outcome ExtractImage(std::FILE* iso, const ExtractPaths& paths, platform::Console& console, unsigned copy_threads) {
    return ExtractImage(ReadSourceImage(iso, SourceTrees::Layer1Only, SourceUdf::Skip), paths, console, copy_threads);
}

namespace {

// A stop of the extraction, with what it leaves behind.
Outcome StoppedWith(const Outcome& stop, const DumpTables& tables, const ExtractPaths& paths) {
    return Outcome::Refusal(stop.message + Format("\nFiles extracted before the stop: %d (kept in '%s'); no file "
                                                  "list was written.",
                                                  static_cast<int>(tables.FILES.size()), paths.dump_folder.c_str()));
}

// Walks layer 0's tree and, on a dual-layer image, layer 1's, extracting every
// file into the dump folder; `directories` counts the directories for the
// list's count line. Done, or why the extraction stopped.
Outcome ExtractTrees(const SourceImage& source, const ExtractPaths& paths, DumpTables& tables, int& directories,
                     platform::Console& console, unsigned copy_threads) {
    ImageReader image(source.stream, source.length);
    directories = Count_Path_Table_Dirs(image);
    FileExtractor extractor(source.stream, source.length, paths.dump_folder,
                            copy_threads == 0 ? CopyThreads(EXTRACT_COPY_THREADS, EXTRACT_COPY_THREADS)
                                              : copy_threads);
    const WalkResult walked = Walk_Directories(image, paths.dump_folder, tables, extractor, console);
    if (!walked.outcome.done()) return StoppedWith(walked.outcome, tables, paths);
    if (!source.layers.dual) return {};
    if (Layer1FolderTaken(tables.FILES, paths.dump_folder)) {
        return Outcome::Refusal(Format("Layer 0 already holds '%s/%s', where the files of layer 1 go, so layer 1 was "
                                       "not extracted and no file list was written.",
                                       paths.dump_folder.c_str(), LAYER1_FOLDER));
    }
    const Outcome second = ExtractLayer1(source, paths.dump_folder, extractor, tables, directories, console);
    return second.done() ? second : StoppedWith(second, tables, paths);
}

// Sorts the extracted files by LSN and writes their list. The count line
// counts the records passed over as well: one UDF File Entry each stands in
// the header a rebuild copies.
Outcome WriteExtractedList(std::FILE* iso, const ExtractPaths& paths, DumpTables& tables, int directories) {
    Sort_Files(tables.FILES);
    // Looked at again: the walk took its time.
    if (platform::IsSameFile(iso, paths.list)) return Outcome::Refusal(CheckListName(iso, paths));
    return Write_File_List(paths.list, tables.FILES, directories + static_cast<int>(tables.PASSED_OVER));
}

}  // namespace

Outcome ExtractImage(const SourceImage& source, const ExtractPaths& paths, platform::Console& console,
                     unsigned copy_threads) {
    std::FILE* iso = source.stream;
    try {
        if (const std::string problem = CheckListName(iso, paths); !problem.empty()) return Outcome::Refusal(problem);
        const platform::FolderResult made = MakeDumpFolder(paths.dump_folder);
        DumpTables tables;
        if (made.status == platform::FolderStatus::LinkInTheWay)
            return StoppedWith(WalkStopped(WalkStop::LinkInTheWay, made.level), tables, paths);
        if (!made.ready())
            return Outcome::Refusal(Format("Could not create the dump folder '%s'.", paths.dump_folder.c_str()));
        // A second layer that does not hold up is told before anything is written.
        if (source.layer_check == LayerCheck::Damaged) {
            return Outcome::Refusal(source.layer_problem + " No file was extracted.");
        }
        int directories = 0;
        if (Outcome extracted = ExtractTrees(source, paths, tables, directories, console, copy_threads);
            !extracted.done())
            return extracted;
        const int files = static_cast<int>(tables.FILES.size());
        if (Outcome listed = WriteExtractedList(iso, paths, tables, directories); !listed.done()) return listed;
        console.Printf("\n%d files has been dumped\n", files);
        return {};
    } catch (const std::bad_alloc&) {
        return Outcome::Refusal("Failed when allocating memory to read the ISO image");
    }
}

Outcome Dump_ISOFiles(std::FILE* iso, std::string& list_path, const std::string& iso_name,
                      platform::Console& console) {
    const RunNames names = NamesForImage(iso_name, list_path, iso_name);
    list_path = names.list;
    return ExtractImage(iso, ExtractPaths{names.dump_folder, names.list, iso_name}, console);
}
