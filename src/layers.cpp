/*
 * Decides whether an image is dual-layer and gathers the numbers that place its second volume. The
 * test for a volume descriptor at sector X comes first: without one the image counts as
 * single-layer, and the call succeeds. Once a descriptor stands there, a mismatch in the later
 * checks becomes a refusal that carries its reason. The base must be set before those checks,
 * because they turn layer 1's relative LSNs into image offsets with it.
 */
#include "layers.h"

#include <cstring>

#include "iso9660.h"
#include "misc.h"

namespace {

// The volume descriptor's first bytes: type 1, "CD001", version 1.
bool IsPrimaryDescriptor(const uint8_t* d) {
    return d[0] == 1 && std::memcmp(d + 1, "CD001", 5) == 0 && d[6] == 1;
}

// Why the layer 1 that the descriptor at the break sector claims cannot be
// read (its size, its root directory, its path table), or empty when it can.
std::string Layer1Fault(const BoundedReader& image, const LayerInfo& info, int64_t sectors) {
    // With a break at sector 1000 the base is 984, so an image of 1800 sectors needs a layer-1
    // size of exactly 816. The sum is taken in 64 bits so that it cannot wrap.
    if (int64_t{info.base} + info.layer1_size != sectors) {
        return Format("the layer-1 volume descriptor gives %u sectors from sector %u where the image holds %lld",
                      info.layer1_size, info.base, static_cast<long long>(sectors - info.base));
    }
    const int64_t root_at = Layer1Offset(info, info.layer1_root);
    // A root at relative sector 16 or lower would lie on layer 1's own descriptor or ahead of it.
    if (info.layer1_root <= LAYER1_PVD_RELATIVE || root_at + FIRST_RECORD_OFFSET > image.End() ||
        info.layer1_root_length < FIRST_RECORD_OFFSET) {
        return "its root directory record names no extent inside the image";
    }
    if (image.Uint32At(root_at + DOT_LSN_OFFSET) != info.layer1_root) {
        return "the \".\" record of its root directory does not point at itself";
    }
    // Both constants are offsets in layer 0, so their difference carries the path table's distance
    // from the descriptor over to layer 1.
    const int64_t path_table_at = int64_t{info.break_sector} * SECTOR_SIZE + (PATH_TABLE_L_AT - PVD_AT);
    if (image.Uint32At(path_table_at + PATH_RECORD_LSN_OFFSET) != info.layer1_root) {
        return "its type-L path table names another root directory than its volume descriptor";
    }
    return {};
}

// Whether layer 1 carries a UDF anchor of its own at its relative sector 256.
bool HasLayer1Anchor(const BoundedReader& image, const LayerInfo& info) {
    uint8_t anchor[TAG_LENGTH];
    return image.ReadExactly(Layer1Offset(info, UDF_ANCHOR_LSN), anchor, sizeof anchor) &&
           Get16LE(anchor + TAG_ID_OFFSET) == TAG_ANCHOR && Get32LE(anchor + TAG_LOCATION_OFFSET) == UDF_ANCHOR_LSN &&
           anchor[TAG_CHECKSUM_OFFSET] == TagChecksum(anchor);
}

}  // namespace

Outcome DetectLayers(const BoundedReader& image, LayerInfo& info) {
    info = LayerInfo{};
    const int64_t sectors = image.End() / SECTOR_SIZE;
    info.image_sectors = sectors > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sectors);
    const uint32_t x = image.Uint32At(PVD_VOLUME_SPACE_SIZE_AT);
    // An X of 16 or less would make the base zero or wrap it; an X at or past the image's end
    // leaves no sector to hold a second descriptor.
    if (x <= LAYER1_PVD_RELATIVE || int64_t{x} >= sectors) return {};
    uint8_t pvd[SECTOR_SIZE];
    if (!image.ReadExactly(int64_t{x} * SECTOR_SIZE, pvd, sizeof pvd) || !IsPrimaryDescriptor(pvd)) return {};
    info.break_sector = x;
    info.base = x - LAYER1_PVD_RELATIVE;
    info.layer1_size = Get32LE(pvd + (PVD_VOLUME_SPACE_SIZE_AT - PVD_AT));
    info.layer1_root = Get32LE(pvd + (PVD_ROOT_RECORD_AT - PVD_AT) + RECORD_LSN_OFFSET);
    info.layer1_root_length = Get32LE(pvd + (PVD_ROOT_RECORD_AT - PVD_AT) + RECORD_SIZE_OFFSET);
    if (const std::string why = Layer1Fault(image, info, sectors); !why.empty()) {
        return Outcome::Refusal(Format(
            "The image claims a second layer at sector %u, but %s, so its layer 1 cannot be read.", x, why.c_str()));
    }
    // Set only now, so a refusal leaves dual false with the other fields already filled: the
    // outcome, not dual, tells a damaged image from a single-layer one.
    info.dual = true;
    info.layer1_udf = HasLayer1Anchor(image, info);
    return {};
}
