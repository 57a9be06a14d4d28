#include "source_image.h"

#include <cstring>

#include "iso9660.h"

namespace {

constexpr const char* ISO_STANDARD_ID = "CD001";
constexpr size_t ISO_STANDARD_ID_LENGTH = 5;

}  // namespace

SourceImage ReadSourceImage(std::FILE* iso) {
    SourceImage source;
    source.stream = iso;
    source.length = GetFilesize(iso);
    const BoundedReader bytes = source.Bytes();
    uint8_t id[ISO_STANDARD_ID_LENGTH];
    source.has_volume = bytes.ReadExactly(PVD_STANDARD_ID_AT, id, sizeof id) &&
                        std::memcmp(id, ISO_STANDARD_ID, sizeof id) == 0;
    source.volume_space_size = ReadUint32At(iso, PVD_VOLUME_SPACE_SIZE_AT, source.length);
    source.layer_check = DetectLayers(iso, source.length, source.layers, source.layer_problem);
    source.records = ReadImageRecords(iso, source.length);
    if (source.Dual()) source.layer1_records = ReadImageRecords(iso, source.length, source.layers.base);
    return source;
}

ImageRecords BothLayersRecords(const SourceImage& source, bool absolute_lsns) {
    ImageRecords both = source.records;
    if (!source.Dual()) return both;
    both.complete = both.complete && source.layer1_records.complete;
    const std::string top = std::string(LAYER1_FOLDER) + "/";
    const uint32_t base = source.layers.base;
    for (ImageRecord r : source.layer1_records.records) {
        if (absolute_lsns) r.lsn = static_cast<uint32_t>(r.lsn + base);  // a 32-bit field, as on disc
        r.path.insert(0, top);
        both.records.push_back(std::move(r));
    }
    if (absolute_lsns) {
        for (uint32_t lsn : source.layer1_records.directory_lsns) both.directory_lsns.push_back(lsn + base);
    }
    return both;
}
