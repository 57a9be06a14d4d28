#include "the_great_escape.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "build_iso.h"
#include "platform/platform.h"
#include "platform/safe_output.h"
#include "udf.h"

namespace {

// Only the first entries of the list are looked at for insertion marks.
constexpr size_t MAX_EXAMINED_ENTRIES = 92;
constexpr char INSERTION_MARK = '*';

std::string JoinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined;
}

// What the walk tells about where a file's data may go.
class ImageRoom {
public:
    ImageRoom(const ImageRecords& walk, int64_t image_length) : walk_(walk) {
        for (const ImageRecord& r : walk.records) starts_.insert(int64_t{r.lsn} << SECTOR_SHIFT);
        for (uint32_t lsn : walk.directory_lsns) {
            const int64_t start = int64_t{lsn} << SECTOR_SHIFT;
            starts_.insert(start);
            directory_starts_.insert(start);
        }
        if (!walk.directory_lsns.empty()) root_start_ = int64_t{walk.directory_lsns.front()} << SECTOR_SHIFT;
        final_sector_ = image_length > 0 ? (image_length - 1) / SECTOR_SIZE * SECTOR_SIZE : 0;
    }

    const ImageRecord* FileRecordAt(int64_t record_offset) const {
        for (const ImageRecord& r : walk_.records) {
            if (r.record_offset == record_offset && !r.is_directory) return &r;
        }
        return nullptr;
    }

    // Whether data at `start` would lie over a directory extent, or over the
    // volume descriptors and path tables in front of the root's.
    bool InDirectoryArea(int64_t start) const {
        return directory_starts_.empty() || start < root_start_ || directory_starts_.count(start);
    }

    // Bytes from `start` up to the next start of a file or directory, and never
    // beyond the image's final sector.
    uint64_t RoomAt(int64_t start) const {
        int64_t end = final_sector_;
        const auto next = starts_.upper_bound(start);
        if (next != starts_.end()) end = std::min(end, *next);
        return end > start ? static_cast<uint64_t>(end - start) : 0;
    }

private:
    const ImageRecords& walk_;
    std::set<int64_t> starts_;
    std::set<int64_t> directory_starts_;
    int64_t root_start_ = 0;
    int64_t final_sector_ = 0;
};

}  // namespace

int TheGameIs(std::FILE* iso) {
    const int64_t image_length = GetFilesize(iso);
    const std::vector<uint8_t> record = ReadAt(iso, GREAT_ESCAPE_CNF_RECORD_AT, RECORD_SIZE_OFFSET + 4);
    if (record.size() < RECORD_SIZE_OFFSET + 4) return 0;
    // Record length and extended-attribute length, read as one 16-bit value.
    const unsigned length_and_ea = Get16LE(record.data());
    if (length_and_ea != GREAT_ESCAPE_CNF_RECORD_LENGTH) return 0;
    const uint32_t lsn = Get32LE(record.data() + RECORD_LSN_OFFSET);
    const uint32_t data_length = Get32LE(record.data() + RECORD_SIZE_OFFSET);
    if (data_length != GREAT_ESCAPE_CNF_DATA_LENGTH) return 0;
    const int64_t data_offset = int64_t{lsn} << SECTOR_SHIFT;
    if (data_offset > image_length) return 0;

    const std::vector<uint8_t> data = ReadAt(iso, data_offset, GREAT_ESCAPE_CNF_DATA_LENGTH + 1);
    const size_t text_length = std::find(data.begin(), data.end(), 0) - data.begin();
    const std::string text(reinterpret_cast<const char*>(data.data()), text_length);
    return text.find(GREAT_ESCAPE_EXECUTABLE) != std::string::npos ? 1 : 0;
}

namespace {

// One insertion run: the image, what its walk told, and what was done so far.
class Insertion {
public:
    Insertion(std::FILE* iso, platform::Console& console) : iso_(iso), console_(console) {}

    // Inserts the marked entry (its mark already taken off); false when the
    // run cannot go on.
    bool Insert(TOC_ENTRY& entry, const std::string& inside);
    // Names the files refused so far, if any.
    void ReportRefused() const {
        if (!refused_.empty()) console_.Line(RefusedLine());
    }
    bool AnyRefused() const { return !refused_.empty(); }

private:
    void ReadImageOnce();
    // Why the file cannot go where its record points (empty when it can).
    std::string Refusal(const TOC_ENTRY& entry, const ImageRecord* record, uint64_t length) const;
    bool WriteInPlace(const TOC_ENTRY& entry, const ImageRecord& record, const uint8_t* data, uint64_t length);
    std::string RefusedLine() const { return "These files were not inserted: " + JoinNames(refused_); }
    bool Refuse(const TOC_ENTRY& entry, const std::string& message) {
        if (!message.empty()) console_.Write(message);
        refused_.push_back(entry.path);
        return true;
    }

    std::FILE* iso_;
    platform::Console& console_;
    int64_t image_length_ = 0;
    uint32_t volume_sectors_ = 0;
    ImageRecords walk_;
    std::unique_ptr<ImageRoom> room_;  // read at the first marked entry
    int inserted_ = 0;
    std::vector<std::string> refused_;
};

void Insertion::ReadImageOnce() {
    if (room_) return;
    image_length_ = GetFilesize(iso_);
    walk_ = ReadImageRecords(iso_, image_length_);
    volume_sectors_ = ReadUint32At(iso_, PVD_VOLUME_SPACE_SIZE_AT, image_length_);
    room_ = std::make_unique<ImageRoom>(walk_, image_length_);
    if (!walk_.complete) {
        console_.Line("The directory records of the image could not be read whole, so no file can be "
                      "inserted safely.");
    }
}

std::string Insertion::Refusal(const TOC_ENTRY& entry, const ImageRecord* record, uint64_t length) const {
    const char* path = entry.path.c_str();
    if (!record) {
        return Format("The image has no file record at offset %d, where the list places '%s', so it was not "
                      "inserted.\n",
                      entry.record_offset, path);
    }
    const int64_t target = int64_t{record->lsn} << SECTOR_SHIFT;
    if (room_->InDirectoryArea(target)) {
        return Format("The record of '%s' places its data over the image's directories or volume "
                      "descriptors, so it was not inserted.\n",
                      path);
    }
    const uint64_t fits = room_->RoomAt(target);
    if (length > UINT32_MAX) {
        return Format("'%s' is %" PRIu64 " bytes long, more than a directory record can describe, so it was "
                      "not inserted.\n",
                      path, length);
    }
    if (length > fits) {
        return Format("'%s' is %" PRIu64 " bytes long, more than the %" PRIu64
                      " bytes before the next file's data, so it was not inserted.\n",
                      path, length, fits);
    }
    return {};
}

bool Insertion::WriteInPlace(const TOC_ENTRY& entry, const ImageRecord& record, const uint8_t* data,
                             uint64_t length) {
    const int64_t target = int64_t{record.lsn} << SECTOR_SHIFT;
    if (!platform::Seek(iso_, target) || std::fwrite(data, 1, static_cast<size_t>(length), iso_) != length) return false;
    if (!platform::Seek(iso_, entry.record_offset + RECORD_LSN_OFFSET)) return false;
    WriteUint32LE(iso_, record.lsn);
    WriteUint32BE(iso_, record.lsn);
    WriteUint32LE(iso_, length);
    WriteUint32BE(iso_, length);
    return std::fflush(iso_) == 0 && !std::ferror(iso_);
}

bool Insertion::Insert(TOC_ENTRY& entry, const std::string& inside) {
    const char* path = entry.path.c_str();
    // Opened without waiting, and only as a regular file: a FIFO there would hold the run.
    uint64_t host_size = 0;
    UniqueFile host = OpenHostFile(entry.path, host_size);
    if (!host) {
        std::string message = Format("The file '%s' has been not found", path);
        const platform::FileFailure why = platform::WhyCannotRead(entry.path);
        if (StatHostFile(entry.path, host_size) == HostFileKind::NotRegular) {
            message = Format("The listed path '%s' is not a regular file, so it cannot be inserted.", path);
        } else if (why != platform::FileFailure::NotFound && !platform::FailureText(why).empty()) {
            message = Format("The file '%s' could not be read: %s.", path, platform::FailureText(why).c_str());
        }
        if (!refused_.empty()) message.append("\n").append(RefusedLine());
        Fail(console_, message);
        return false;
    }
    ReadImageOnce();
    if (!walk_.complete) return Refuse(entry, "");

    const ImageRecord* record = room_->FileRecordAt(entry.record_offset);
    const uint64_t length = record ? static_cast<uint64_t>(GetFilesize(host.get())) : 0;
    const std::string refusal = Refusal(entry, record, length);
    if (!refusal.empty()) return Refuse(entry, refusal);

    std::unique_ptr<uint8_t[]> buffer = alloc_mem(static_cast<size_t>(std::max<uint64_t>(length, 1)));
    if (!buffer) {
        console_.Error("Failed to allocating memory!");
        ReportRefused();
        return false;
    }
    if (std::fread(buffer.get(), 1, static_cast<size_t>(length), host.get()) != length)
        return Refuse(entry, Format("Reading '%s' failed, so it was not inserted.\n", path));
    host.reset();
    const bool written = WriteInPlace(entry, *record, buffer.get(), length);
    buffer.reset();
    if (!written) return Refuse(entry, Format("Writing '%s' into the image failed.\n", path));
    UpdateUdfSide(iso_, {UdfMove{inside, record->lsn, length}}, volume_sectors_, console_);

    ++inserted_;
    console_.Printf("%d inserted file: %s\n", inserted_, path);
    return true;
}

}  // namespace

bool InsertFiles(std::FILE* iso, std::vector<TOC_ENTRY>& toc, platform::Console& console, unsigned pause_seconds,
                 std::string_view dump_folder) {
    console.Line("Inserting files at The Great Escape...");
    console.Sleep(pause_seconds);

    Insertion insertion(iso, console);
    const size_t examined = std::min(toc.size(), MAX_EXAMINED_ENTRIES);
    for (size_t i = 0; i < examined; ++i) {
        TOC_ENTRY& entry = toc[i];
        if (entry.path.empty() || entry.path.back() != INSERTION_MARK) continue;
        const std::string inside = ImagePathOf(entry.path, dump_folder);  // the mark goes with the dump folder
        entry.path.pop_back();
        if (!insertion.Insert(entry, inside)) return false;
    }
    insertion.ReportRefused();
    return !insertion.AnyRefused();
}
