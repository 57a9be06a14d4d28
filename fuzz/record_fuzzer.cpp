// Directory record helpers on a record buffer: Get_INFOS_Record on the raw
// bytes, then the walk's own loop over them as a directory extent, with
// Seek_Next_Record finding each record and Get_INFOS_Record decoding it.
//
// Input: 4 bytes of scan limit (little-endian, signed), then the extent bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "misc.h"
#include "platform/platform.h"

namespace {

void CheckDecoded(const INFOS_RECORD& record, size_t body_size) {
    if (record.kind != '1' && record.kind != '2') fuzz::Fail("record kind is neither '1' nor '2'");
    if (record.name.size() > 255 || record.name.size() > body_size) fuzz::Fail("decoded name longer than its record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        INFOS_RECORD record;
        std::vector<uint8_t> body(data, data + size);
        if (Get_INFOS_Record(std::move(body), &record) != &record) fuzz::Fail("Get_INFOS_Record returned another record");
        CheckDecoded(record, size);
    }
    if (size < 4) return 0;
    int32_t limit;
    std::memcpy(&limit, data, 4);
    const uint8_t* extent = data + 4;
    const size_t extent_size = size - 4;
    std::FILE* stream = fuzz::ScratchStream("extent", extent, extent_size);

    // As the walk does: scan, read the length byte and the body, decode, go on.
    int records = 0;
    while (Seek_Next_Record(stream, limit) == '1') {
        const int64_t at = platform::Tell(stream);
        if (at < 0 || static_cast<uint64_t>(at) >= extent_size) fuzz::Fail("record found outside the stream");
        if (at >= limit) fuzz::Fail("record found at or beyond the scan limit");
        const int length = std::fgetc(stream);
        if (length < MIN_RECORD_LENGTH) fuzz::Fail("record found with a length below the minimum");
        if (static_cast<uint64_t>(at) + static_cast<uint64_t>(length) > extent_size) {
            fuzz::Fail("record found that runs past the end of the stream");
        }
        std::vector<uint8_t> body(static_cast<size_t>(length) - 1);
        if (std::fread(body.data(), 1, body.size(), stream) != body.size()) fuzz::Fail("record body unreadable");
        INFOS_RECORD record;
        Get_INFOS_Record(body, &record);
        CheckDecoded(record, body.size());
        for (char c : record.name) {
            if (!IsAcceptedIdentifierChar(static_cast<uint8_t>(c))) fuzz::Fail("record accepted with a refused identifier byte");
        }
        if (platform::Tell(stream) <= at) fuzz::Fail("scan did not move forward");
        if (++records > 1 << 20) fuzz::Fail("scan does not end");
    }
    return 0;
}
