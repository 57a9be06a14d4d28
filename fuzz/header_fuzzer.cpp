// The rebuild's header scan and directory record update on a fuzzed header
// and list, in the order the rebuild uses them: the list is read, the in-place
// title is looked for (TheGameIs, and the record walk its insertion relies
// on), the header's end is found among the image's UDF File Entries
// (GetISOHeader), the alignment is measured after SYSTEM.CNF (CheckISOAlignment,
// GetSomeInfos), and, where the rebuild would go on, the records in a copy of
// the header are pointed at new places (Update_ISO_TOC).
//
// Input: a 16-bit little-endian length and the list's bytes, then the image
// bytes from the root directory extent (sector 261) on; the sectors before it
// come from the builder's sample image.
//
// The source image must stay unchanged; the copy may change only in the
// 16 bytes after each listed file's record offset + 2 and may not grow.
#include <cstring>
#include <string>
#include <vector>

#include "build_iso.h"
#include "fuzz_support.h"
#include "platform/platform.h"
#include "the_great_escape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view list_text = fuzz::TakePart(data, size);
    static std::vector<uint8_t> image;
    static std::vector<uint8_t> after;
    const std::vector<uint8_t>& sample = fuzz::SampleImage();
    image.assign(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(fuzz::ROOT_EXTENT_OFFSET));
    image.insert(image.end(), data, data + size);

    std::FILE* list = fuzz::ScratchStream("list", reinterpret_cast<const uint8_t*>(list_text.data()), list_text.size());
    const int32_t files_num = GetFilesNum(list);
    if (files_num < 0) return 0;
    std::vector<TOC_ENTRY> toc;
    if (!ReadFileList(list, files_num, toc).done()) return 0;

    std::FILE* iso = fuzz::ScratchStream("source.iso", image);
    const int64_t image_length = static_cast<int64_t>(image.size());
    const int title = TheGameIs(ReadSourceImage(iso));
    if (title != 0 && title != 1) fuzz::Fail("TheGameIs answered neither 0 nor 1");
    const ImageRecords records = ReadImageRecords(iso, image_length);
    for (const ImageRecord& r : records.records) {
        if (r.record_offset < 0 || r.record_offset >= image_length) fuzz::Fail("record walk found a record outside the image");
    }

    const int64_t header = GetISOHeader(iso, image_length, files_num);
    if (header < -1) fuzz::Fail("header length below -1");
    if (header >= 0 && header - HEADER_END_AFTER_MARKER + static_cast<int64_t>(UDF_FE_MARKER.size()) > image_length) {
        fuzz::Fail("header marker found beyond the bytes given");
    }

    int32_t alignment = ALIGNMENT_UNDECIDED;
    const BoundedReader bytes(iso, image_length);
    CheckISOAlignment(toc, bytes, alignment);
    if (alignment != ALIGNMENT_UNDECIDED && alignment != ALIGNMENT_SECTOR && alignment != ALIGNMENT_LARGE &&
        alignment != ALIGNMENT_NO_SYSTEM_CNF) {
        fuzz::Fail("alignment of " + std::to_string(alignment));
    }
    if (toc.size() >= 2) GetSomeInfos(bytes, toc[0].record_offset, toc[1].record_offset);
    fuzz::StreamContent(iso, after);
    if (after != image) fuzz::Fail("the source image changed");

    // The rebuild copies the first `header` bytes and updates the records only
    // when every listed record lies inside them.
    if (header < 0 || header > image_length) return 0;
    for (const TOC_ENTRY& entry : toc) {
        if (!entry.IsDummy() && int64_t{entry.record_offset} + RECORD_SIZE_OFFSET + 8 > header) return 0;
    }
    const size_t header_size = static_cast<size_t>(header);
    std::vector<EntryPlace> places(toc.size());
    for (size_t k = 0; k < places.size(); ++k) {
        places[k].lsn = static_cast<int32_t>(300 + 17 * k);
        places[k].size = 0x1234567890ull * (k + 1);
    }
    std::FILE* out = fuzz::ScratchStream("new.iso", image.data(), header_size);
    Update_ISO_TOC(out, toc, places);
    fuzz::StreamContent(out, after);
    if (after.size() != header_size) fuzz::Fail("the record update changed the new image's length");
    if (std::memcmp(after.data(), image.data(), header_size) == 0) return 0;
    std::vector<bool> may_change(header_size, false);
    for (const TOC_ENTRY& entry : toc) {
        if (entry.IsDummy()) continue;
        for (int64_t i = 0; i < 16; ++i) may_change[static_cast<size_t>(entry.record_offset + RECORD_LSN_OFFSET + i)] = true;
    }
    for (size_t i = 0; i < header_size; ++i) {
        if (after[i] != image[i] && !may_change[i]) fuzz::Fail("the record update wrote at byte " + std::to_string(i));
    }
    return 0;
}
