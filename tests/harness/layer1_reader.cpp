/*
 * Reads layer 1 of an image straight from its bytes: the break sector from layer 0's descriptor,
 * the descriptor at that sector, then the directory tree below its root. ReadLayer1 fills the
 * result step by step and returns early with a problem text when a descriptor does not read as
 * expected. Sector numbers in the records become image sectors by adding the base, and
 * ReadLayer1File relies on that stored sum, so its entry must come from the same image.
 */
#include "layer1_reader.h"

#include <cstring>
#include <fstream>
#include <functional>

namespace {

constexpr uint64_t kSector = 2048;

// Least significant byte first: 10 01 00 00 gives 0x110, which is 272.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Gives back fewer bytes than asked for, or none, where the image ends early or cannot be read, so
// callers compare the size. The clear() is needed because a short read leaves the stream failed,
// and later seeks would fail too.
std::vector<uint8_t> ReadBytesAt(std::ifstream& in, uint64_t offset, size_t count) {
    std::vector<uint8_t> bytes(count);
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

}  // namespace

Layer1Volume ReadLayer1(const std::filesystem::path& image) {
    Layer1Volume v;
    std::ifstream in(image, std::ios::binary);
    const std::vector<uint8_t> pvd0 = ReadBytesAt(in, 16 * kSector, kSector);
    if (pvd0.size() != kSector) {
        v.problem = "no layer-0 volume descriptor";
        return v;
    }
    v.break_sector = Le32(&pvd0[80]);
    const std::vector<uint8_t> pvd1 = ReadBytesAt(in, v.break_sector * kSector, kSector);
    if (pvd1.size() != kSector || pvd1[0] != 1 || std::memcmp(&pvd1[1], "CD001", 5) != 0 || pvd1[6] != 1) {
        v.problem = "no volume descriptor at X";
        return v;
    }
    v.found = true;
    // A volume's descriptor stands in its sector 16. With the break at 1000 the base is 984, and a
    // root at 260 lies in image sector 1244.
    v.base = v.break_sector - 16;
    v.volume_space_size = Le32(&pvd1[80]);
    // The root's directory record is embedded at byte 156, with its extent at +2 and its length at
    // +10.
    v.root_lsn = Le32(&pvd1[156 + 2]);
    const uint32_t root_length = Le32(&pvd1[156 + 10]);
    // The first path table entry is the root's, with its extent at byte 2. A short read leaves
    // path_table_root at 0.
    const std::vector<uint8_t> table = ReadBytesAt(in, (uint64_t(v.base) + 257) * kSector, 6);
    if (table.size() == 6) v.path_table_root = Le32(&table[2]);

    int directories = 0;
    std::function<void(uint32_t, uint32_t, const std::string&)> walk = [&](uint32_t lsn, uint32_t length,
                                                                          const std::string& prefix) {
        // Counts directories over the whole walk, so records that point back up the tree cannot
        // make it recurse without end.
        if (++directories > 10000) return;
        const uint64_t at = (uint64_t(v.base) + lsn) * kSector;
        const std::vector<uint8_t> extent = ReadBytesAt(in, at, length);
        for (size_t sector = 0; sector < extent.size(); sector += kSector) {
            size_t pos = sector;
            const size_t end = std::min(extent.size(), sector + size_t(kSector));
            // Records do not cross sectors: a zero length byte means the rest of the sector is
            // padding, and the walk goes on in the next one.
            while (pos < end && extent[pos] != 0) {
                const size_t record_length = extent[pos];
                // A record has 33 fixed bytes and at least one of name, so 34 is the least; a bad
                // length gives up the rest of this sector only.
                if (pos + record_length > end || record_length < 34) break;
                const uint8_t* r = &extent[pos];
                const size_t name_length = r[32];
                std::string name(reinterpret_cast<const char*>(r + 33), name_length);
                // The one-byte names 0 and 1 stand for the directory itself and its parent;
                // following them would walk in circles.
                const bool self_or_parent = name_length == 1 && (name[0] == 0 || name[0] == 1);
                if (!self_or_parent) {
                    if (const size_t semi = name.rfind(';'); semi != std::string::npos) name.erase(semi);
                    if (r[25] & 2) {
                        walk(Le32(r + 2), Le32(r + 10), prefix + name + "/");
                    } else {
                        Layer1File f;
                        f.path = prefix + name;
                        f.relative_lsn = Le32(r + 2);
                        f.image_lsn = uint64_t(v.base) + f.relative_lsn;
                        f.size = Le32(r + 10);
                        f.record_offset = at + pos;
                        v.files.push_back(f);
                    }
                }
                pos += record_length;
            }
        }
    };
    walk(v.root_lsn, root_length, "");
    return v;
}

std::vector<uint8_t> ReadLayer1File(const std::filesystem::path& image, const Layer1File& file) {
    std::ifstream in(image, std::ios::binary);
    return ReadBytesAt(in, file.image_lsn * kSector, file.size);
}
