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
#include "journal.h"
#include "platform/safe_output.h"
#include "replace.h"

namespace {

// Only the first entries of the list are looked at for insertion marks.
constexpr size_t MAX_EXAMINED_ENTRIES = 92;

}  // namespace

int TheGameIs(const SourceImage& image) {
    const BoundedReader bytes = image.Bytes();
    uint8_t head[RECORD_FIELDS_END_OFFSET - 4];  // up to the data length's little-endian half
    if (!bytes.ReadExactly(GREAT_ESCAPE_CNF_RECORD_AT, head, sizeof head)) return 0;
    // Record length and extended-attribute length, read as one 16-bit value.
    const unsigned length_and_ea = Get16LE(head);
    if (length_and_ea != GREAT_ESCAPE_CNF_RECORD_LENGTH) return 0;
    const RecordExtent extent = ReadRecordExtent(bytes, GREAT_ESCAPE_CNF_RECORD_AT);
    if (extent.size != GREAT_ESCAPE_CNF_DATA_LENGTH) return 0;
    const int64_t data_offset = int64_t{extent.lsn} << SECTOR_SHIFT;
    if (data_offset > image.length) return 0;

    std::vector<uint8_t> data(GREAT_ESCAPE_CNF_DATA_LENGTH + 1);
    data.resize(bytes.ReadAt(data_offset, data.data(), data.size()));
    const size_t text_length = std::find(data.begin(), data.end(), 0) - data.begin();
    const std::string text(reinterpret_cast<const char*>(data.data()), text_length);
    return text.find(GREAT_ESCAPE_EXECUTABLE) != std::string::npos ? 1 : 0;
}

namespace {

// One insertion run: the image, what it uses, and the files planned so far.
// The planned files are written together, through the image's journal, when
// the run ends or stops.
class Insertion {
public:
    Insertion(std::FILE* iso, const std::string& image_path, InsertionReport& report)
        : iso_(iso), image_path_(image_path), report_(report) {}

    // Plans the marked entry (its mark already taken off). A host file that
    // cannot be opened stops the run: the files planned before it are written,
    // and the outcome says why the run stopped.
    Outcome Insert(TOC_ENTRY& entry, const std::string& inside);
    // Writes the planned files into the image and names each; false when
    // writing failed (the image is then as it was).
    bool Commit();
    // Names the files refused so far, if any.
    void ReportRefused() const {
        if (!refused_.empty()) report_.Told(RefusedLine() + "\n");
    }
    bool AnyRefused() const { return !refused_.empty(); }

private:
    void ReadImageOnce();
    // Why the file cannot go where its record points (empty when it can).
    std::string Refusal(const TOC_ENTRY& entry, const ImageRecord* record, uint64_t length) const;
    const ImageRecord* FileRecordAt(int64_t record_offset) const {
        for (const ImageRecord& r : use_.Walk().records) {
            if (r.record_offset == record_offset && !r.is_directory) return &r;
        }
        return nullptr;
    }
    std::string RefusedLine() const { return "These files were not inserted: " + JoinNames(refused_); }
    Outcome Refuse(const TOC_ENTRY& entry, const std::string& message) {
        if (!message.empty()) report_.Told(message);
        refused_.push_back(entry.path);
        return {};
    }

    std::FILE* iso_;
    const std::string& image_path_;
    InsertionReport& report_;
    bool read_ = false;
    bool readable_ = false;
    ImageUse use_;
    std::vector<FileChange> planned_;  // with their host files open
    std::vector<std::string> planned_paths_;
    std::vector<ImagePatch> patches_;
    int inserted_ = 0;
    std::vector<std::string> refused_;
};

void Insertion::ReadImageOnce() {
    if (read_) return;
    read_ = true;
    readable_ = use_.Read(ReadSourceImage(iso_)).done();
    if (!readable_) {
        report_.Told("The directory records of the image could not be read whole, so no file can be inserted "
                     "safely.\n");
    }
}

std::string Insertion::Refusal(const TOC_ENTRY& entry, const ImageRecord* record, uint64_t length) const {
    const char* path = entry.path.c_str();
    if (!record) {
        return Format("The image has no file record at offset %lld, where the list places '%s', so it was not "
                      "inserted.\n",
                      static_cast<long long>(entry.record_offset), path);
    }
    if (use_.InStructures(record->lsn)) {
        return Format("The record of '%s' places its data over the image's directories or volume "
                      "descriptors, so it was not inserted.\n",
                      path);
    }
    const uint64_t fits = use_.RoomAt(record->lsn).bytes;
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

Outcome Insertion::Insert(TOC_ENTRY& entry, const std::string& inside) {
    const char* path = entry.path.c_str();
    // Opened without waiting, and only as a regular file: a FIFO there would hold the run.
    uint64_t host_size = 0;
    platform::OwnedStream host = platform::OpenHostFile(entry.path, host_size);
    if (!host) {
        Commit();  // what was planned goes in first; a failed write names its files among the refused, below
        std::string message = Format("The file '%s' has been not found", path);
        const platform::FileFailure why = platform::WhyCannotRead(entry.path);
        if (StatHostFile(entry.path, host_size) == HostFileKind::NotRegular) {
            message = Format("The listed path '%s' is not a regular file, so it cannot be inserted.", path);
        } else if (why != platform::FileFailure::NotFound && !platform::FailureText(why).empty()) {
            message = Format("The file '%s' could not be read: %s.", path, platform::FailureText(why).c_str());
        }
        if (!refused_.empty()) message.append("\n").append(RefusedLine());
        return Outcome::Missing(message);
    }
    ReadImageOnce();
    if (!readable_) return Refuse(entry, "");

    FileChange change;
    change.record = FileRecordAt(entry.record_offset);
    change.inside = inside;
    change.host_path = entry.path;
    change.size = change.record ? host_size : 0;
    change.host = std::move(host);
    const std::string refusal = Refusal(entry, change.record, change.size);
    if (!refusal.empty()) return Refuse(entry, refusal);

    // The old bytes after a shorter file's new end stay as they are.
    if (Outcome planned = PlanFileChange(iso_, use_, change, false, patches_); !planned.done())
        return Refuse(entry, planned.message + "\n");
    planned_.push_back(std::move(change));
    planned_paths_.push_back(entry.path);
    return {};
}

bool Insertion::Commit() {
    if (planned_.empty()) return true;
    const Outcome written = WriteInPlace(image_path_, iso_, use_.ImageLength(), patches_);
    patches_.clear();
    planned_.clear();  // closes the host files
    if (!written.done()) {
        report_.WriteFailed(written.message);
        for (const std::string& path : planned_paths_) refused_.push_back(path);
        planned_paths_.clear();
        return false;
    }
    for (const std::string& path : planned_paths_)
        report_.Told(Format("%d inserted file: %s\n", ++inserted_, path.c_str()));
    planned_paths_.clear();
    return true;
}

}  // namespace

Outcome InsertFiles(std::FILE* iso, const std::string& image_path, std::vector<TOC_ENTRY>& toc,
                    InsertionReport& report) {
    report.Starting("Inserting files at The Great Escape...");

    Insertion insertion(iso, image_path, report);
    const size_t examined = std::min(toc.size(), MAX_EXAMINED_ENTRIES);
    for (size_t i = 0; i < examined; ++i) {
        TOC_ENTRY& entry = toc[i];
        if (!HasInsertionMark(entry.path)) continue;
        entry.path.pop_back();
        if (Outcome planned = insertion.Insert(entry, std::string(entry.inside())); !planned.done()) return planned;
    }
    const bool written = insertion.Commit();
    insertion.ReportRefused();
    // Each file not inserted has been named.
    if (!written || insertion.AnyRefused()) return Outcome::Refusal("");
    return {};
}
