#include "the_great_escape.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "platform/platform.h"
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

// The list path without the dump folder: the file's path inside the image.
std::string PathInsideImage(const std::string& list_path) {
    const size_t slash = list_path.find('/');
    return slash == std::string::npos ? list_path : list_path.substr(slash + 1);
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
    const std::vector<uint8_t> record = ReadAt(iso, GREAT_ESCAPE_CNF_RECORD, RECORD_SIZE_FIELD + 4);
    if (record.size() < RECORD_SIZE_FIELD + 4) return 0;
    // Record length and extended-attribute length, read as one 16-bit value.
    const unsigned length_and_ea = record[0] | (record[1] << 8);
    if (length_and_ea != GREAT_ESCAPE_CNF_RECORD_LENGTH) return 0;
    const uint32_t lsn = LoadUint32LE(record.data() + RECORD_LSN_FIELD);
    const uint32_t data_length = LoadUint32LE(record.data() + RECORD_SIZE_FIELD);
    if (data_length != GREAT_ESCAPE_CNF_DATA_LENGTH) return 0;
    const int64_t data_offset = int64_t{lsn} << SECTOR_SHIFT;
    if (data_offset > image_length) return 0;

    const std::vector<uint8_t> data = ReadAt(iso, data_offset, GREAT_ESCAPE_CNF_DATA_LENGTH + 1);
    const size_t text_length = std::find(data.begin(), data.end(), 0) - data.begin();
    const std::string text(reinterpret_cast<const char*>(data.data()), text_length);
    return text.find(GREAT_ESCAPE_EXECUTABLE) != std::string::npos ? 1 : 0;
}

void InsertFiles(std::FILE* iso, std::vector<TOC_ENTRY>& toc, platform::Console& console, unsigned pause_seconds) {
    console.Line("Inserting files at The Great Escape...");
    console.Sleep(pause_seconds);

    int64_t image_length = 0;
    uint32_t volume_sectors = 0;
    ImageRecords walk;
    std::unique_ptr<ImageRoom> room;  // read at the first marked entry
    int inserted = 0;
    std::vector<std::string> refused;
    auto report_refused = [&]() {
        if (!refused.empty()) console.Printf("These files were not inserted: %s\n", JoinNames(refused).c_str());
    };

    const size_t examined = std::min(toc.size(), MAX_EXAMINED_ENTRIES);
    for (size_t i = 0; i < examined; ++i) {
        TOC_ENTRY& entry = toc[i];
        if (entry.path.empty() || entry.path.back() != INSERTION_MARK) continue;
        entry.path.pop_back();
        const char* path = entry.path.c_str();

        UniqueFile host = OpenFile(entry.path, "rb");
        if (!host) {
            console.Printf("The file '%s' has been not found\n", path);
            report_refused();
            console.WaitKey();
            return;
        }

        if (!room) {
            image_length = GetFilesize(iso);
            walk = ReadImageRecords(iso, image_length);
            volume_sectors = ReadUint32At(iso, PVD_VOLUME_SPACE_SIZE_LE, image_length);
            room = std::make_unique<ImageRoom>(walk, image_length);
            if (!walk.complete) {
                console.Line("The directory records of the image could not be read whole, so no file can be "
                             "inserted safely.");
            }
        }
        if (!walk.complete) {
            refused.push_back(entry.path);
            continue;
        }

        const ImageRecord* record = room->FileRecordAt(entry.record_offset);
        if (!record) {
            console.Printf("The image has no file record at offset %d, where the list places '%s', so it was not "
                           "inserted.\n",
                           entry.record_offset, path);
            refused.push_back(entry.path);
            continue;
        }
        const int64_t target = int64_t{record->lsn} << SECTOR_SHIFT;
        if (room->InDirectoryArea(target)) {
            console.Printf("The record of '%s' places its data over the image's directories or volume "
                           "descriptors, so it was not inserted.\n",
                           path);
            refused.push_back(entry.path);
            continue;
        }
        const uint64_t length = static_cast<uint64_t>(GetFilesize(host.get()));
        const uint64_t fits = room->RoomAt(target);
        if (length > UINT32_MAX) {
            console.Printf("'%s' is %" PRIu64 " bytes long, more than a directory record can describe, so it was "
                           "not inserted.\n",
                           path, length);
            refused.push_back(entry.path);
            continue;
        }
        if (length > fits) {
            console.Printf("'%s' is %" PRIu64 " bytes long, more than the %" PRIu64
                           " bytes before the next file's data, so it was not inserted.\n",
                           path, length, fits);
            refused.push_back(entry.path);
            continue;
        }

        std::unique_ptr<uint8_t[]> buffer = alloc_mem(static_cast<size_t>(std::max<uint64_t>(length, 1)));
        if (!buffer) {
            console.Line("Failed to allocating memory!");
            report_refused();
            return;
        }
        if (std::fread(buffer.get(), 1, static_cast<size_t>(length), host.get()) != length) {
            console.Printf("Reading '%s' failed, so it was not inserted.\n", path);
            refused.push_back(entry.path);
            continue;
        }
        host.reset();

        bool written = platform::Seek(iso, target) &&
                       std::fwrite(buffer.get(), 1, static_cast<size_t>(length), iso) == length;
        buffer.reset();
        if (written && platform::Seek(iso, entry.record_offset + RECORD_LSN_FIELD)) {
            WriteUint32LE(iso, record->lsn);
            WriteUint32BE(iso, record->lsn);
            WriteUint32LE(iso, length);
            WriteUint32BE(iso, length);
            written = std::fflush(iso) == 0 && !std::ferror(iso);
        } else {
            written = false;
        }
        if (!written) {
            console.Printf("Writing '%s' into the image failed.\n", path);
            refused.push_back(entry.path);
            continue;
        }
        UpdateUdfSide(iso, {UdfMove{PathInsideImage(entry.path), record->lsn, length}}, volume_sectors, console);

        ++inserted;
        console.Printf("%d inserted file: %s\n", inserted, path);
    }
    report_refused();
}
