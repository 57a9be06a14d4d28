#include "image_facts.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "layers.h"
#include "misc.h"

// When SYSTEM.CNF is the last entry, the zeros after its data are counted only
// as far as they can still decide the alignment.
constexpr size_t MAX_TRAILING_ZERO_SCAN = ALIGNMENT_LARGE + 1;

// ---- header ------------------------------------------------------------------


namespace {

// Where the count-th File Entry marker from `from` on starts, among the
// image's first `image_length` bytes; -1 when they hold fewer.
int64_t FindFileEntryMarker(std::FILE* iso, int64_t from, int64_t image_length, int64_t count, size_t window_bytes) {
    const size_t keep = UDF_FE_MARKER.size() - 1;  // a marker cut by the window's end is found in the next
    if (count < 1 || window_bytes <= keep || from < 0) return -1;
    const BoundedReader image(iso, image_length);
    const auto* marker = reinterpret_cast<const uint8_t*>(UDF_FE_MARKER.data());
    const std::boyer_moore_horspool_searcher searcher(marker, marker + UDF_FE_MARKER.size());
    std::vector<uint8_t> window(window_bytes);
    int64_t left = count;
    int64_t base = from;  // the image offset of window[0]
    size_t held = 0;      // bytes carried over from the window before
    for (;;) {
        const size_t got = image.ReadAt(base + static_cast<int64_t>(held), window.data() + held, window.size() - held);
        if (got == 0) return -1;
        const size_t filled = held + got;
        const uint8_t* const end = window.data() + filled;
        for (const uint8_t* at = window.data();;) {
            const uint8_t* hit = std::search(at, end, searcher);
            if (hit == end) break;
            if (--left == 0) return base + (hit - window.data());
            at = hit + 1;
        }
        // A marker starting in the last `keep` bytes was not whole yet; the
        // marker cannot overlap itself, so none found above starts there.
        const size_t carry = std::min(keep, filled);
        std::memmove(window.data(), window.data() + filled - carry, carry);
        base += static_cast<int64_t>(filled - carry);
        held = carry;
    }
}

}  // namespace

int64_t GetISOHeader(std::FILE* iso, int64_t image_length, int32_t files_num, size_t window_bytes) {
    if (files_num < 0) return -1;
    const int64_t last = FindFileEntryMarker(iso, 0, image_length, int64_t{files_num} + 1, window_bytes);
    return last < 0 ? -1 : last + HEADER_END_AFTER_MARKER;
}

bool HasFileEntryMarkerAfter(std::FILE* iso, int64_t header_length, int64_t image_length) {
    // The marker the header ends with starts HEADER_END_AFTER_MARKER bytes before
    // its end; the marker does not overlap itself, so a further one starts later.
    return FindFileEntryMarker(iso, header_length - HEADER_END_AFTER_MARKER + 1, image_length, 1,
                               HEADER_SCAN_WINDOW) >= 0;
}

Outcome UdfVolumeEnd(const udf::Side& side, int64_t& end) {
    if (!side.read.done()) return side.read;
    end = (int64_t{side.volume.partition_start} + side.volume.blocks_in_use) * SECTOR_SIZE;
    return {};
}

// ---- alignment ---------------------------------------------------------------

SystemCnfPlace GetSomeInfos(const BoundedReader& image, int32_t record, int32_t next_record) {
    SystemCnfPlace place;
    const RecordExtent cnf = ReadRecordExtent(image, record);
    place.data_start = uint64_t{cnf.lsn} << SECTOR_SHIFT;
    place.data_length = cnf.size;
    if (next_record != 0) place.next_start = uint64_t{ReadRecordExtent(image, next_record).lsn} << SECTOR_SHIFT;
    return place;
}

namespace {

void AlignmentForSpace(uint64_t space, int32_t& alignment) {
    if (space <= static_cast<uint64_t>(ALIGNMENT_SECTOR)) {
        alignment = ALIGNMENT_SECTOR;
    } else if (space <= static_cast<uint64_t>(ALIGNMENT_LARGE)) {
        alignment = ALIGNMENT_LARGE;
    }
}

// The bytes read from `from` up to and including the first that is not zero,
// or up to the end of the image; counted only up to MAX_TRAILING_ZERO_SCAN.
uint64_t CountBytesToData(const BoundedReader& image, uint64_t from) {
    std::vector<uint8_t> bytes(MAX_TRAILING_ZERO_SCAN);
    const size_t got = image.ReadAt(static_cast<int64_t>(from), bytes.data(), bytes.size());
    const auto data = std::find_if(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(got),
                                   [](uint8_t b) { return b != 0; });
    const auto zeros = static_cast<uint64_t>(data - bytes.begin());
    return zeros < got ? zeros + 1 : zeros;
}

}  // namespace

void CheckISOAlignment(const std::vector<TOC_ENTRY>& toc, const BoundedReader& image, int32_t& alignment) {
    const size_t lines = toc.size();
    size_t k = 0;
    while (k < lines && (toc[k].IsDummy() || toc[k].path.find("SYSTEM.CNF") == std::string::npos)) ++k;
    if (k == lines || toc[k].record_offset == 0) {
        alignment = ALIGNMENT_NO_SYSTEM_CNF;
        return;
    }
    const bool next_listed = k + 1 < lines && !toc[k + 1].IsDummy();
    const int32_t next_record = next_listed ? toc[k + 1].record_offset : 0;
    const SystemCnfPlace place = GetSomeInfos(image, toc[k].record_offset, next_record);
    const uint64_t data_end = place.data_start + place.data_length;
    if (next_record != 0) {
        AlignmentForSpace(place.next_start - data_end, alignment);  // a next file before it wraps: undecided
    } else {
        AlignmentForSpace(CountBytesToData(image, data_end), alignment);
    }
}

int32_t Layer1Alignment(const BoundedReader& image, const LayerInfo& info, const std::vector<ImageRecord>& files) {
    std::vector<const ImageRecord*> by_lsn;
    for (const ImageRecord& r : files) {
        if (r.size > 0 && r.lsn > LAYER1_PVD_RELATIVE) by_lsn.push_back(&r);
    }
    std::stable_sort(by_lsn.begin(), by_lsn.end(),
                     [](const ImageRecord* a, const ImageRecord* b) { return a->lsn < b->lsn; });
    int32_t alignment = ALIGNMENT_UNDECIDED;
    if (by_lsn.empty()) return alignment;
    const uint64_t data_end = static_cast<uint64_t>(Layer1Offset(info, by_lsn[0]->lsn)) + by_lsn[0]->size;
    if (by_lsn.size() > 1) {
        const uint64_t next = static_cast<uint64_t>(Layer1Offset(info, by_lsn[1]->lsn));
        if (next >= data_end) AlignmentForSpace(next - data_end, alignment);
    } else {
        AlignmentForSpace(CountBytesToData(image, data_end), alignment);
    }
    return alignment;
}
