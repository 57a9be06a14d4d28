/*
 * Pairs each list line's old place with its new one as CSV, and delivers the text to a staged file
 * or to standard output. The old places are read from the source image's directory records and the
 * new ones come from the rebuild's plan; both run parallel to the list, so one index means the
 * same line in all of them. The output object is built first, then given the text by Put, then
 * completed by Finish. A failure is kept in it and makes the later calls return false.
 */
#include "lba_map.h"

#include "iso9660.h"
#include "layers.h"
#include "misc.h"
#include "platform/platform.h"

// For example, a"b,c becomes "a""b,c", while a plain path is returned unchanged.
std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::vector<std::optional<RecordPlace>> ListedRecordPlaces(const SourceImage& image, const std::vector<TOC_ENTRY>& toc) {
    const BoundedReader bytes = image.Bytes();
    // A layer-1 record holds an LSN relative to the image's layer-1 base.
    const uint32_t layer1_base = image.Dual() ? image.layers.base : 0;
    std::vector<std::optional<RecordPlace>> places;
    places.reserve(toc.size());
    for (const TOC_ENTRY& entry : toc) {
        if (entry.IsDummy()) {
            // An empty place keeps the indexes in step with the list.
            places.emplace_back();
            continue;
        }
        const RecordExtent extent = ReadRecordExtent(bytes, entry.record_offset);
        // With a base of 984, a layer-1 record holding LSN 300 gives image sector 1284. Widening
        // before the addition keeps the sum from wrapping at 32 bits.
        places.push_back(RecordPlace{uint64_t{extent.lsn} + (entry.layer == 1 ? layer1_base : 0), extent.size});
    }
    return places;
}

namespace {

// A failure to tell, never None.
platform::FileFailure Failed(platform::FileFailure failure) {
    // ok() compares the stored failure with None, so storing None after a failed call would pass
    // for success.
    return failure == platform::FileFailure::None ? platform::FileFailure::Other : failure;
}

std::string PlaceFields(const std::optional<RecordPlace>& place) {
    // A missing place still yields its comma, that is two empty fields, so the later columns do
    // not shift.
    return place ? std::to_string(place->lsn) + "," + std::to_string(place->size) : std::string(",");
}

}  // namespace

std::string LbaMapText(const std::vector<TOC_ENTRY>& toc, const std::vector<std::optional<RecordPlace>>& before,
                       const std::vector<std::optional<RecordPlace>>& after) {
    std::string text(LBA_MAP_HEADER);
    text += '\n';
    for (size_t k = 0; k < toc.size(); ++k) {
        const TOC_ENTRY& entry = toc[k];
        // A place list shorter than the entries gives empty fields instead of a read past its end.
        const std::string new_fields = PlaceFields(k < after.size() ? after[k] : std::nullopt) + "," +
                                       std::to_string(int{entry.layer}) + "\n";
        if (entry.IsDummy()) {
            // The three commas end the path and leave the two old fields empty, so the new LSN
            // lands in the fourth column.
            text += CsvField(entry.path) + ",,," + new_fields;
            continue;
        }
        const std::optional<RecordPlace> old = k < before.size() ? before[k] : std::nullopt;
        text += CsvField(entry.inside()) + "," + PlaceFields(old) + "," + new_fields;
    }
    return text;
}

std::string LbaMapText(const SourceImage& source, const std::vector<TOC_ENTRY>& toc,
                       const std::vector<EntryPlace>& places) {
    // Where the rebuild put every line, a dummy line's zeros included.
    std::vector<std::optional<RecordPlace>> placed;
    placed.reserve(places.size());
    for (const EntryPlace& place : places) placed.push_back(RecordPlace{static_cast<uint32_t>(place.lsn), place.size});
    return LbaMapText(toc, ListedRecordPlaces(source, toc), placed);
}

LbaMapOutput::LbaMapOutput(std::string path, std::FILE* standard_output)
    : path_(std::move(path)), standard_output_(standard_output) {
    // With no staged file, Put and Finish take their other branch, where Finish tells the two
    // cases apart by the path.
    if (path_.empty() || path_ == LBA_MAP_TO_STANDARD_OUTPUT) return;
    staged_ = std::make_unique<platform::StagedFile>(path_);
    if (!staged_->ok()) failure_ = Failed(staged_->failure());
}

bool LbaMapOutput::Put(const std::string& text) {
    if (!ok()) return false;
    if (!staged_) {
        // Held text is replaced by a second call, whereas a staged stream would have it appended.
        held_ = text;
        return true;
    }
    if (std::fwrite(text.data(), 1, text.size(), staged_->stream()) == text.size()) return true;
    // The reason is taken before Discard, whose own file work could change the last error.
    failure_ = Failed(platform::LastFailure());
    staged_->Discard();
    return false;
}

bool LbaMapOutput::Finish() {
    if (!ok()) return false;
    if (staged_) {
        if (staged_->Commit()) return true;
        failure_ = Failed(staged_->failure());
        return false;
    }
    if (path_.empty()) return true;
    platform::SetBinaryMode(standard_output_);  // the map's line ends as in a file
    // The flush is part of the test because buffered output can fail only when it leaves the
    // buffer.
    const bool written = std::fwrite(held_.data(), 1, held_.size(), standard_output_) == held_.size() &&
                         std::fflush(standard_output_) == 0;
    if (!written) failure_ = Failed(platform::LastFailure());
    return written;
}
