/*
 * Collects from an ISO image's stream the facts that later phases work from: volume descriptor
 * fields, layers, directory records and UDF volumes. ReadSourceImage keeps a set order, because
 * layer detection settles Dual() and layers.base, and the reads for layer 1 depend on both. One
 * descriptor reader serves either layer, given the sector its volume starts at. BothLayersRecords
 * joins the two record lists in a copy and leaves the source as it was.
 */
#include "source_image.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "file_list.h"
#include "iso9660.h"

namespace {

constexpr const char* ISO_STANDARD_ID = "CD001";
constexpr size_t ISO_STANDARD_ID_LENGTH = 5;
// The root's record in the volume descriptor (ECMA-119 8.4.18): 34 bytes.
constexpr size_t ROOT_RECORD_LENGTH = 34;

// The 32-bit value at `at` in either byte order; 0 unless its 4 bytes lie inside the image.
uint32_t LittleEndianAt(const BoundedReader& image, int64_t at) {
    uint8_t field[4];
    return image.ReadExactly(at, field, sizeof field) ? Get32LE(field) : 0;
}
uint32_t BigEndianAt(const BoundedReader& image, int64_t at) {
    uint8_t field[4];
    return image.ReadExactly(at, field, sizeof field) ? Get32BE(field) : 0;
}

}  // namespace

namespace {

// The descriptors a volume's descriptor area may hold: ISO 9660's, and the
// UDF volume recognition sequence's (ECMA-167 2/9.1).
constexpr const char* DESCRIPTOR_IDENTIFIERS[] = {"CD001", "BEA01", "NSR02", "NSR03", "TEA01", "BOOT2", "CDW02"};

// Reports no failure of its own: a zero field may be a stored zero or one beyond the image's end,
// so `whole` and `has_volume` are what tell them apart.
VolumeDescriptorFacts ReadDescriptorFacts(const BoundedReader& bytes, uint32_t base) {
    VolumeDescriptorFacts facts;
    // Widened before the multiplication: sector 2,097,152 times 2048 bytes is 4 GiB, which a
    // 32-bit product cannot hold.
    const int64_t at = int64_t{base} * SECTOR_SIZE;
    uint8_t sector[SECTOR_SIZE];
    // Only the success of this read is kept. The fields below are read one by one, so a sector cut
    // short still gives those ahead of the cut.
    facts.whole = bytes.ReadExactly(at + PVD_AT, sector, sizeof sector);
    uint8_t id[ISO_STANDARD_ID_LENGTH];
    facts.has_volume = bytes.ReadExactly(at + PVD_STANDARD_ID_AT, id, sizeof id) &&
                       std::memcmp(id, ISO_STANDARD_ID, sizeof id) == 0;
    facts.volume_space_size = LittleEndianAt(bytes, at + PVD_VOLUME_SPACE_SIZE_AT);
    facts.volume_space_size_be = BigEndianAt(bytes, at + PVD_VOLUME_SPACE_SIZE_BE_AT);
    // The root's record without its length byte, as far as the image holds it.
    uint8_t root[ROOT_RECORD_LENGTH - 1];
    const size_t got = bytes.ReadAt(at + PVD_ROOT_RECORD_AT + 1, root, sizeof root);
    Get_INFOS_Record(root, got, &facts.root);
    facts.path_table_size = LittleEndianAt(bytes, at + PVD_PATH_TABLE_SIZE_AT);
    facts.path_tables[0] = LittleEndianAt(bytes, at + PVD_PATH_TABLE_L_AT);
    facts.path_tables[1] = LittleEndianAt(bytes, at + PVD_PATH_TABLE_L_OPTIONAL_AT);
    facts.path_tables[2] = BigEndianAt(bytes, at + PVD_PATH_TABLE_M_AT);
    facts.path_tables[3] = BigEndianAt(bytes, at + PVD_PATH_TABLE_M_OPTIONAL_AT);
    for (uint32_t i = 0; i < MAX_VOLUME_DESCRIPTORS; ++i) {
        uint8_t head[1 + ISO_STANDARD_ID_LENGTH];
        if (!bytes.ReadExactly(at + int64_t{FIRST_DESCRIPTOR_SECTOR + i} * SECTOR_SIZE, head, sizeof head)) break;
        const bool known = std::any_of(std::begin(DESCRIPTOR_IDENTIFIERS), std::end(DESCRIPTOR_IDENTIFIERS),
                                       [&](const char* known_id) { return std::memcmp(head + 1, known_id, 5) == 0; });
        // Stopping instead of skipping keeps entry i of the list at sector FIRST_DESCRIPTOR_SECTOR
        // + i of the volume.
        if (!known) break;
        VolumeDescriptorFacts::Head h;
        h.type = head[0];
        // Five bytes go into six zeroed ones, so the id stays a terminated string.
        std::memcpy(h.id, head + 1, ISO_STANDARD_ID_LENGTH);
        facts.descriptors.push_back(h);
    }
    return facts;
}

}  // namespace

bool VolumeDescriptorFacts::Head::IsIso() const { return std::memcmp(id, ISO_STANDARD_ID, ISO_STANDARD_ID_LENGTH) == 0; }

SourceImage ReadSourceImage(std::FILE* iso, SourceTrees trees, SourceUdf udf) {
    SourceImage source;
    source.stream = iso;
    source.length = GetFilesize(iso);
    const BoundedReader bytes = source.Bytes();
    source.descriptor = ReadDescriptorFacts(bytes, 0);
    const Outcome layers = DetectLayers(bytes, source.layers);
    // A failed detection outranks whatever it left in source.layers, so Dual() holds only after
    // one that succeeded.
    source.layer_check = !layers.done()        ? LayerCheck::Damaged
                         : source.layers.dual ? LayerCheck::Dual
                                              : LayerCheck::Single;
    source.layer_problem = layers.message;
    if (trees == SourceTrees::Both) source.records = ReadImageRecords(iso, source.length);
    if (source.Dual()) {
        source.layer1_descriptor = ReadDescriptorFacts(bytes, source.layers.base);
        source.layer1_records = ReadImageRecords(iso, source.length, source.layers.base);
    }
    // With Layer0OnDualLayer a single-layer image skips this, and udf_anchor then stays false
    // without sector 256 having been looked at.
    if (udf == SourceUdf::Read || (udf == SourceUdf::Layer0OnDualLayer && source.Dual())) {
        source.udf = udf::ReadSide(bytes);
        source.udf_anchor = udf::HasAnchorAt256(bytes);
    }
    if (udf == SourceUdf::Read && source.Dual() && source.layers.layer1_udf)
        source.layer1_udf = udf::ReadSide(bytes, source.layers.base);
    return source;
}

ImageRecords BothLayersRecords(const SourceImage& source, bool absolute_lsns) {
    ImageRecords both = source.records;
    if (!source.Dual()) return both;
    both.complete = both.complete && source.layer1_records.complete;
    const uint32_t base = source.layers.base;
    for (ImageRecord r : source.layer1_records.records) {
        if (absolute_lsns) r.lsn = static_cast<uint32_t>(r.lsn + base);  // a 32-bit field, as on disc
        r.path = Layer1FolderPath(r.path);
        both.records.push_back(std::move(r));
    }
    // Layer 1's relative directory LSNs are left out: its sector 261 would pass for layer 0's
    // sector 261 in the joined list.
    if (absolute_lsns) {
        for (uint32_t lsn : source.layer1_records.directory_lsns) both.directory_lsns.push_back(lsn + base);
    }
    return both;
}
