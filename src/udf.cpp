#include "udf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "bytes.h"
#include "iso9660.h"
#include "misc.h"
#include "platform/platform.h"

// ---- limits on what an image may make the reader do ------------------------
// Sectors read from one volume descriptor sequence, continuations included.
constexpr uint32_t MAX_SEQUENCE_SECTORS = 256;
// Volume descriptor pointers followed from one sequence.
constexpr int MAX_SEQUENCE_HOPS = 8;
// Integrity descriptor extents followed.
constexpr int MAX_INTEGRITY_HOPS = 16;
// Sectors read from the integrity sequence in all.
constexpr uint32_t MAX_INTEGRITY_SECTORS = 256;
// Partition maps and partitions in a logical volume.
constexpr uint32_t MAX_PARTITIONS = 64;
// Bytes of one directory's File Identifier Descriptors.
constexpr uint64_t MAX_DIRECTORY_BYTES = 32u * 1024 * 1024;
// Allocation descriptors of one directory.
constexpr size_t MAX_DIRECTORY_EXTENTS = 4096;
// Directory levels below the root.
constexpr int MAX_DIRECTORY_DEPTH = 128;
// File Identifier Descriptors over the whole tree.
constexpr size_t MAX_TREE_ENTRIES = 1u << 20;
// Sectors of the volume recognition sequence looked at.
constexpr uint32_t MAX_RECOGNITION_SECTORS = 64;
// Files named in the message about entries left as they were.
constexpr size_t MAX_NAMED_FILES = 40;

namespace udf {
namespace {

// UDF logical blocks on these discs are one sector long.
constexpr uint32_t BLOCK = static_cast<uint32_t>(SECTOR_SIZE);
using Sector = std::array<uint8_t, BLOCK>;

// ---- fixed places ----------------------------------------------------------
// The volume recognition sequence from sector 16 (ECMA-167 2/8.3), the anchor
// at sector 256 (ECMA-167 3/8.4.2.1; iso9660.h names it for both sides of the bridge).
constexpr uint32_t FIRST_RECOGNITION_SECTOR = 16;
constexpr uint32_t ANCHOR_SECTOR = UDF_ANCHOR_LSN;

// ---- anchor and volume descriptors -----------------------------------------
// Anchor Volume Descriptor Pointer (ECMA-167 3/10.2); extent_ad (3/7.1).
constexpr size_t ANCHOR_MAIN = 16;     // extent_ad: length, location
constexpr size_t ANCHOR_RESERVE = 24;
constexpr size_t DESCRIPTOR_SEQUENCE_NUMBER = 16;  // every volume descriptor (3/10.1.2 and alike)
constexpr size_t POINTER_NEXT = 20;  // Volume Descriptor Pointer (3/10.3.3): next extent_ad

// Partition Descriptor (ECMA-167 3/10.5).
constexpr size_t PD_NUMBER = 22;
constexpr size_t PD_START = 188;
constexpr size_t PD_LENGTH = 192;

// Logical Volume Descriptor (ECMA-167 3/10.6); type 1 partition map (3/10.7.2).
constexpr size_t LVD_BLOCK_SIZE = 212;
constexpr size_t LVD_FILE_SET = 248;  // long_ad
constexpr size_t LVD_MAP_TABLE_LENGTH = 264;
constexpr size_t LVD_MAP_COUNT = 268;
constexpr size_t LVD_INTEGRITY = 432;  // extent_ad
constexpr size_t LVD_MAPS = 440;
constexpr uint8_t MAP_TYPE_1 = 1;
constexpr uint8_t MAP_TYPE_1_LENGTH = 6;

// Logical Volume Integrity Descriptor (ECMA-167 3/10.10).
constexpr size_t LVID_NEXT = 32;  // extent_ad
constexpr size_t LVID_PARTITIONS = 72;
constexpr size_t LVID_USE_LENGTH = 76;
constexpr size_t LVID_TABLES = 80;  // free space table, then size table
constexpr uint32_t TABLE_UNKNOWN = 0xFFFFFFFF;

// ---- file set, entries, identifiers ----------------------------------------
constexpr size_t FSD_ROOT = 400;  // File Set Descriptor (ECMA-167 4/14.1): root ICB, long_ad

// ICB tag (ECMA-167 4/14.6), after the 16-byte descriptor tag.
constexpr size_t ICB_STRATEGY = 16 + 4;
constexpr size_t ICB_FILE_TYPE = 16 + 11;
constexpr size_t ICB_FLAGS = 16 + 18;
constexpr uint16_t STRATEGY_4 = 4;
constexpr uint8_t FILE_TYPE_DIRECTORY = 4;
constexpr uint8_t FILE_TYPE_REGULAR = 5;
constexpr uint16_t AD_FORM_MASK = 7;
constexpr uint16_t AD_SHORT = 0;
constexpr uint16_t AD_LONG = 1;
constexpr uint16_t AD_EXTENDED = 2;
constexpr uint16_t AD_EMBEDDED = 3;

// File Entry (ECMA-167 4/14.9) and Extended File Entry (4/14.17).
constexpr size_t FE_INFO_LENGTH = 56;
constexpr size_t FE_BLOCKS_RECORDED = 64;
constexpr size_t FE_EA_LENGTH = 168;
constexpr size_t FE_AD_LENGTH = 172;
constexpr size_t FE_FIXED = 176;
constexpr size_t EFE_OBJECT_SIZE = 64;
constexpr size_t EFE_BLOCKS_RECORDED = 72;
constexpr size_t EFE_EA_LENGTH = 208;
constexpr size_t EFE_AD_LENGTH = 212;
constexpr size_t EFE_FIXED = 216;

// short_ad (ECMA-167 4/14.14.1) and long_ad (4/14.14.2); extent types (4/14.14.1.1).
constexpr size_t SHORT_AD = 8;
constexpr size_t LONG_AD = 16;
constexpr uint32_t EXTENT_LENGTH_MASK = 0x3FFFFFFF;
constexpr uint32_t EXTENT_TYPE_SHIFT = 30;
constexpr uint32_t EXTENT_RECORDED = 0;
constexpr uint32_t EXTENT_CONTINUATION = 3;
// The largest block multiple an extent length field holds.
constexpr uint32_t MAX_EXTENT_BYTES = EXTENT_LENGTH_MASK & ~(BLOCK - 1);

// File Identifier Descriptor (ECMA-167 4/14.4).
constexpr size_t FID_CHARACTERISTICS = 18;
constexpr size_t FID_NAME_LENGTH = 19;
constexpr size_t FID_ICB = 20;  // long_ad
constexpr size_t FID_USE_LENGTH = 36;
constexpr size_t FID_FIXED = 38;
constexpr uint8_t FID_DIRECTORY = 0x02;
constexpr uint8_t FID_DELETED = 0x04;
constexpr uint8_t FID_PARENT = 0x08;

constexpr uint8_t CS0_8BIT = 8;
constexpr uint8_t CS0_16BIT = 16;

struct Extent {  // extent_ad
    uint32_t length = 0;
    uint32_t location = 0;
};
Extent GetExtent(const uint8_t* p) { return {Get32LE(p), Get32LE(p + 4)}; }

struct LongAd {
    uint32_t length = 0;  // low 30 bits
    uint32_t type = 0;    // high 2 bits
    uint32_t block = 0;
    uint16_t ref = 0;
};
LongAd GetLongAd(const uint8_t* p) {
    const uint32_t raw = Get32LE(p);
    return {raw & EXTENT_LENGTH_MASK, raw >> EXTENT_TYPE_SHIFT, Get32LE(p + 4), Get16LE(p + 8)};
}

uint64_t BlocksFor(uint64_t bytes) { return (bytes + BLOCK - 1) / BLOCK; }

// ---- the image -------------------------------------------------------------
// The image's whole sectors, within the length its reader was given (the
// caller knows it: the source image's model, or the new image just written).
class Image {
public:
    // Sectors are counted from `base` (layer 1 of a dual-layer image numbers its own from there).
    explicit Image(const BoundedReader& reader, uint32_t base = 0)
        : base_(base), sectors_(SectorsFrom(reader.End(), base)), reader_(reader) {}
    // The same, for an image open for writing as well.
    Image(std::FILE* file, int64_t length, uint32_t base)
        : file_(file), base_(base), sectors_(SectorsFrom(length, base)), reader_(file, length) {}
    uint64_t sectors() const { return sectors_; }
    // The sectors (from `base`) the reads asked for, whether they were there or not.
    uint64_t AskedFirst() const { return asked_first_; }
    uint64_t AskedEnd() const { return asked_end_; }

    bool Read(uint64_t sector, uint8_t* out, size_t count = 1) {
        asked_first_ = std::min(asked_first_, sector);
        asked_end_ = std::max(asked_end_, sector + count);
        if (sector >= sectors_ || count > sectors_ - sector) return false;
        return reader_.ReadExactly(int64_t((base_ + sector) * BLOCK), out, count * BLOCK);
    }
    bool Write(uint64_t sector, const uint8_t* data) {
        if (!file_ || sector >= sectors_) return false;
        if (!platform::Seek(file_, int64_t((base_ + sector) * BLOCK))) return false;
        return std::fwrite(data, 1, BLOCK, file_) == BLOCK;
    }
    bool Flush() { return file_ && std::fflush(file_) == 0; }

private:
    static uint64_t SectorsFrom(int64_t length, uint32_t base) {
        const uint64_t whole = length > 0 ? uint64_t(length) / BLOCK : 0;
        return whole > base ? whole - base : 0;
    }

    std::FILE* file_ = nullptr;  // null: read only
    uint64_t base_;
    uint64_t sectors_;
    uint64_t asked_first_ = UINT64_MAX;
    uint64_t asked_end_ = 0;
    BoundedReader reader_;  // reads whole sectors only
};

}  // namespace

// What is wrong with a tag, given the identifier and location the place it
// was found at asks for. `available` is the number of bytes at `d` that belong
// to the descriptor's place.
TagFault CheckTag(const uint8_t* d, size_t available, uint16_t id, uint32_t location) {
    if (available < TAG_LENGTH) return TagFault::CrcLength;
    if (Get16LE(d + TAG_ID_OFFSET) != id) return TagFault::Identifier;
    if (d[TAG_CHECKSUM_OFFSET] != TagChecksum(d)) return TagFault::Checksum;
    const size_t crc_length = Get16LE(d + TAG_CRC_LENGTH_OFFSET);
    if (crc_length > available - TAG_LENGTH) return TagFault::CrcLength;
    if (crc_length > 0 && Crc(d + TAG_LENGTH, crc_length) != Get16LE(d + TAG_CRC_OFFSET)) return TagFault::Crc;
    if (Get32LE(d + TAG_LOCATION_OFFSET) != location) return TagFault::Location;
    return TagFault::None;
}

const char* TagFaultText(TagFault fault) {
    switch (fault) {
        case TagFault::None: return "has a valid tag";
        case TagFault::Identifier: return "has another tag identifier than its place asks for";
        case TagFault::Checksum: return "has a wrong tag checksum";
        case TagFault::CrcLength: return "has a CRC length that runs past its place";
        case TagFault::Crc: return "has a wrong descriptor CRC";
        case TagFault::Location: return "has a tag location other than its own sector";
    }
    return "has a tag that is not valid";
}

namespace {

// A tag is valid when its identifier, checksum, body CRC (when it has one) and
// location are what the place it was found at asks for.
bool ValidTag(const uint8_t* d, size_t available, uint16_t id, uint32_t location) {
    return CheckTag(d, available, id, location) == TagFault::None;
}

bool IsZero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Recomputes the body CRC (over `length` bytes after the tag, when the tag
// carries a CRC at all) and then the checksum.
void SealTag(uint8_t* d, size_t length) {
    if (Get16LE(d + TAG_CRC_LENGTH_OFFSET) != 0) {
        Put16LE(d + TAG_CRC_LENGTH_OFFSET, uint32_t(length - TAG_LENGTH));
        Put16LE(d + TAG_CRC_OFFSET, Crc(d + TAG_LENGTH, length - TAG_LENGTH));
    }
    d[TAG_CHECKSUM_OFFSET] = TagChecksum(d);
}
// The same for a descriptor whose CRC length stays what it is.
void ResealTag(uint8_t* d) {
    const size_t crc_length = Get16LE(d + TAG_CRC_LENGTH_OFFSET);
    if (crc_length > 0) Put16LE(d + TAG_CRC_OFFSET, Crc(d + TAG_LENGTH, crc_length));
    d[TAG_CHECKSUM_OFFSET] = TagChecksum(d);
}

// ---- volume descriptor sequences ---------------------------------------------
struct PartitionDescriptor {
    uint32_t sector = 0;
    uint32_t sequence_number = 0;
    uint16_t number = 0;
    uint32_t start = 0;
    uint32_t length = 0;
};

struct LogicalVolume {
    uint32_t sector = 0;
    uint32_t sequence_number = 0;
    uint32_t block_size = 0;
    LongAd file_set;
    Extent integrity;
    // Partition number of each partition reference; -1 for maps other than type 1.
    std::vector<int32_t> maps;
};

struct Sequence {
    std::vector<PartitionDescriptor> partitions;  // prevailing one per partition number
    bool has_volume = false;
    LogicalVolume volume;
};

bool ParseLogicalVolume(const uint8_t* d, uint32_t sector, LogicalVolume& lv) {
    lv.sector = sector;
    lv.sequence_number = Get32LE(d + DESCRIPTOR_SEQUENCE_NUMBER);
    lv.block_size = Get32LE(d + LVD_BLOCK_SIZE);
    lv.file_set = GetLongAd(d + LVD_FILE_SET);
    lv.integrity = GetExtent(d + LVD_INTEGRITY);
    const uint32_t table_length = Get32LE(d + LVD_MAP_TABLE_LENGTH);
    const uint32_t count = Get32LE(d + LVD_MAP_COUNT);
    if (table_length > BLOCK - LVD_MAPS || count > MAX_PARTITIONS) return false;
    lv.maps.clear();
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + 2 > table_length) return false;
        const uint8_t* m = d + LVD_MAPS + at;
        const uint8_t length = m[1];
        if (length < 2 || at + length > table_length) return false;
        if (m[0] == MAP_TYPE_1 && length == MAP_TYPE_1_LENGTH)
            lv.maps.push_back(Get16LE(m + 4));
        else
            lv.maps.push_back(-1);
        at += length;
    }
    return true;
}

// What a sequence's reader makes of one of its descriptors.
struct DescriptorStep {
    enum Action { Next, End, Fail, Follow } action = Next;
    Extent follow{};  // with Follow: where the sequence goes on
    std::string why;  // with Fail: what is wrong with the descriptor

    static DescriptorStep Following(Extent next) { return {Follow, next, {}}; }
    static DescriptorStep Failed(std::string why) { return {Fail, {}, std::move(why)}; }
};

// How one kind of descriptor sequence is read.
struct SequenceRules {
    uint32_t max_sectors;   // sectors read at the most, over every extent
    int max_hops;           // extents followed at the most
    const char* too_many_hops;
    bool short_read_fails;  // a sector past the image's end is a fault (else: the sequence ends)
};

// Reads the descriptors of a sequence sector by sector from `extent`, handing
// each one whose tag is sound to `take`, until an unrecorded sector, a
// Terminating Descriptor or the extent's end; `take` may end the sequence,
// fail it (saying why) or send it on to another extent. Refused, with why,
// when a descriptor in it is damaged; `at` is then the sector it stopped at.
Outcome ReadDescriptors(Image& image, Extent extent, const SequenceRules& rules, uint32_t& at,
                        const std::function<DescriptorStep(const uint8_t*, uint16_t, uint32_t)>& take) {
    uint32_t read = 0;
    int hops = 0;
    Sector s;
    for (;;) {
        const uint32_t count = extent.length / BLOCK;
        bool next = false;
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t sector = uint64_t(extent.location) + i;
            at = sector > UINT32_MAX ? 0 : uint32_t(sector);
            if (++read > rules.max_sectors)
                return Outcome::Refusal("it runs on for more than " + std::to_string(rules.max_sectors) + " sectors");
            if (sector > UINT32_MAX || !image.Read(sector, s.data())) {
                if (!rules.short_read_fails) return {};
                return Outcome::Refusal("it runs past the end of the image");
            }
            if (IsZero(s.data(), TAG_LENGTH)) return {};  // unrecorded: the sequence ends
            const uint16_t id = Get16LE(s.data());
            if (const TagFault tag = CheckTag(s.data(), BLOCK, id, uint32_t(sector)); tag != TagFault::None)
                return Outcome::Refusal("its descriptor in sector " + std::to_string(sector) + " " + TagFaultText(tag));
            if (id == TAG_TERMINATOR) return {};
            DescriptorStep step = take(s.data(), id, uint32_t(sector));
            if (step.action == DescriptorStep::End) return {};
            if (step.action == DescriptorStep::Fail) return Outcome::Refusal(std::move(step.why));
            if (step.action == DescriptorStep::Follow) {
                if (++hops > rules.max_hops) return Outcome::Refusal(rules.too_many_hops);
                extent = step.follow;
                next = true;
                break;
            }
        }
        if (!next) return {};
    }
}

// Reads one sequence from its extent, following volume descriptor pointers.
// Refused, with why, when a descriptor in it is damaged (`at` its sector).
Outcome ReadSequence(Image& image, Extent extent, Sequence& seq, uint32_t& at) {
    seq = Sequence{};
    constexpr SequenceRules rules{MAX_SEQUENCE_SECTORS, MAX_SEQUENCE_HOPS,
                                  "its volume descriptor pointers lead on too many times", true};
    return ReadDescriptors(image, extent, rules, at, [&](const uint8_t* d, uint16_t id, uint32_t sector) {
        if (id == TAG_POINTER) return DescriptorStep::Following(GetExtent(d + POINTER_NEXT));
        if (id == TAG_PARTITION) {
            PartitionDescriptor pd;
            pd.sector = sector;
            pd.sequence_number = Get32LE(d + DESCRIPTOR_SEQUENCE_NUMBER);
            pd.number = Get16LE(d + PD_NUMBER);
            pd.start = Get32LE(d + PD_START);
            pd.length = Get32LE(d + PD_LENGTH);
            auto same = std::find_if(seq.partitions.begin(), seq.partitions.end(),
                                     [&](const PartitionDescriptor& p) { return p.number == pd.number; });
            if (same == seq.partitions.end()) {
                if (seq.partitions.size() >= MAX_PARTITIONS)
                    return DescriptorStep::Failed("it describes too many partitions");
                seq.partitions.push_back(pd);
            } else if (pd.sequence_number >= same->sequence_number) {
                *same = pd;
            }
        } else if (id == TAG_LOGICAL_VOLUME) {
            LogicalVolume lv;
            if (!ParseLogicalVolume(d, sector, lv))
                return DescriptorStep::Failed("its Logical Volume Descriptor's partition maps do not fit it");
            if (!seq.has_volume || lv.sequence_number >= seq.volume.sequence_number) seq.volume = lv;
            seq.has_volume = true;
        }
        return DescriptorStep{};
    });
}

// The prevailing integrity descriptor: the last one of the integrity sequence,
// in `found` (0 when the sequence holds none or is damaged). Refused, with why,
// when it is damaged (`at` its sector).
Outcome FindIntegrityDescriptor(Image& image, Extent extent, uint32_t& found, uint32_t& at) {
    constexpr SequenceRules rules{MAX_INTEGRITY_SECTORS, MAX_INTEGRITY_HOPS, "its extents lead on too many times",
                                  false};
    found = 0;
    Outcome read = ReadDescriptors(image, extent, rules, at, [&](const uint8_t* d, uint16_t id, uint32_t sector) {
        if (id != TAG_INTEGRITY)
            return DescriptorStep::Failed("it holds a descriptor other than an integrity descriptor");
        const uint32_t partitions = Get32LE(d + LVID_PARTITIONS);
        const uint64_t end = LVID_TABLES + 8ull * partitions + Get32LE(d + LVID_USE_LENGTH);
        if (partitions > MAX_PARTITIONS || end > BLOCK)
            return DescriptorStep::Failed("its tables do not fit its sector");
        found = sector;
        const Extent following = GetExtent(d + LVID_NEXT);
        if (following.length != 0) return DescriptorStep::Following(following);
        return DescriptorStep{};
    });
    if (!read.done()) found = 0;
    return read;
}

// ---- File Entries ----------------------------------------------------------
struct FileEntry {
    bool extended = false;  // Extended File Entry (266)
    uint8_t file_type = 0;
    uint16_t ad_form = 0;
    size_t ads_at = 0;      // offset of the allocation descriptors
    uint32_t ads_length = 0;
    uint64_t info_length = 0;
};

// Parses the File Entry in `d` (one block, found at partition block `block`);
// refused, with a message that completes "its File Entry ...", when it cannot be used.
Outcome ParseFileEntry(const uint8_t* d, uint32_t block, FileEntry& fe) {
    const uint16_t id = Get16LE(d + TAG_ID_OFFSET);
    if (id != TAG_FILE_ENTRY && id != TAG_EXTENDED_FILE_ENTRY) {
        return Outcome::Refusal("is missing");
    }
    if (const TagFault tag = CheckTag(d, BLOCK, id, block); tag != TagFault::None) {
        return Outcome::Refusal(TagFaultText(tag));
    }
    fe.extended = id == TAG_EXTENDED_FILE_ENTRY;
    if (Get16LE(d + ICB_STRATEGY) != STRATEGY_4) {
        return Outcome::Refusal("uses an ICB strategy other than 4");
    }
    fe.file_type = d[ICB_FILE_TYPE];
    fe.ad_form = Get16LE(d + ICB_FLAGS) & AD_FORM_MASK;
    const size_t fixed = fe.extended ? EFE_FIXED : FE_FIXED;
    const uint64_t ea = Get32LE(d + (fe.extended ? EFE_EA_LENGTH : FE_EA_LENGTH));
    const uint64_t ads = Get32LE(d + (fe.extended ? EFE_AD_LENGTH : FE_AD_LENGTH));
    if (fixed + ea + ads > BLOCK) {
        return Outcome::Refusal("runs past its block");
    }
    fe.ads_at = size_t(fixed + ea);
    fe.ads_length = uint32_t(ads);
    fe.info_length = Get64LE(d + FE_INFO_LENGTH);
    return {};
}

// ---- the directory tree ------------------------------------------------------
class TreeReader {
public:
    TreeReader(Image& image, Volume& volume) : image_(image), volume_(volume) {}

    // Reads every directory from the root down into volume.entries.
    void ReadTree(uint32_t root_block) {
        struct Pending {
            std::string path;
            uint32_t block;
            int depth;
        };
        std::vector<Pending> stack{{"", root_block, 0}};
        std::set<uint32_t> visited;
        while (!stack.empty()) {
            Pending dir = std::move(stack.back());
            stack.pop_back();
            if (!visited.insert(dir.block).second) {
                Unreadable(dir.path, "its UDF directory is reached twice");
                continue;
            }
            if (dir.depth > MAX_DIRECTORY_DEPTH) {
                Unreadable(dir.path, "its UDF directory lies too deep");
                continue;
            }
            std::vector<uint8_t> data;
            std::vector<std::pair<uint64_t, uint32_t>> blocks;  // stream offset -> block
            if (const Outcome read = ReadDirectory(dir.block, data, blocks); !read.done()) {
                Unreadable(dir.path, read.message);
                continue;
            }
            std::vector<std::pair<std::string, Volume::Entry>> children;
            if (const Outcome parsed = ParseIdentifiers(data, blocks, dir.path, children); !parsed.done()) {
                Unreadable(dir.path, parsed.message);
                continue;
            }
            // The names that stand twice, found in a sorted table of views
            // into the children (a large directory holds thousands).
            std::vector<std::string_view> names;
            names.reserve(children.size());
            for (const auto& c : children) names.push_back(c.first);
            std::sort(names.begin(), names.end());
            for (auto& c : children) {
                const auto same = std::equal_range(names.begin(), names.end(), std::string_view(c.first));
                if (same.second - same.first > 1) {
                    Unreadable(c.first, "its name stands twice in its UDF directory");
                    continue;
                }
                volume_.entries.Add(c.first, c.second);
                if (c.second.is_dir) stack.push_back({c.first, c.second.block, dir.depth + 1});
            }
        }
        volume_.entries.Finish();
    }

private:
    void Unreadable(const std::string& path, const std::string& why) {
        volume_.entries.Remove(path);
        volume_.unreadable.emplace(path, why);
    }

    bool ReadBlock(uint32_t block, uint8_t* out) {
        if (block >= volume_.partition_length) return false;
        if (!image_.Read(uint64_t(volume_.partition_start) + block, out)) return false;
        volume_.blocks_in_use = std::max(volume_.blocks_in_use, block + 1);
        volume_.directory_blocks.push_back(block);
        return true;
    }

    // The directory's data: its File Identifier Descriptors, with the block that
    // holds each recorded piece (embedded data lies in the entry's own block).
    Outcome ReadDirectory(uint32_t block, std::vector<uint8_t>& data,
                          std::vector<std::pair<uint64_t, uint32_t>>& blocks) {
        Sector entry;
        FileEntry fe;
        if (Outcome read = ReadDirectoryEntry(block, entry, fe); !read.done()) return read;
        const size_t length = size_t(fe.info_length);
        data.clear();
        if (fe.ad_form == AD_EMBEDDED) {
            if (length > fe.ads_length) {
                return Outcome::Refusal("its UDF directory's embedded data is cut short");
            }
            data.assign(entry.begin() + long(fe.ads_at), entry.begin() + long(fe.ads_at + length));
            blocks.push_back({0, block});
            return {};
        }
        if (fe.ad_form != AD_SHORT && fe.ad_form != AD_LONG) {
            return Outcome::Refusal("its UDF directory uses an allocation form this program does not read");
        }
        return ReadDirectoryExtents(entry, fe, data, blocks);
    }

    // A directory's File Entry, read from its block and checked to be one of a
    // directory of a size this program reads.
    Outcome ReadDirectoryEntry(uint32_t block, Sector& entry, FileEntry& fe) {
        if (!ReadBlock(block, entry.data())) {
            return Outcome::Refusal("its UDF directory's File Entry lies outside the partition");
        }
        if (const Outcome parsed = ParseFileEntry(entry.data(), block, fe); !parsed.done()) {
            return Outcome::Refusal("its UDF directory's File Entry " + parsed.message);
        }
        if (fe.file_type != FILE_TYPE_DIRECTORY) {
            return Outcome::Refusal("its UDF directory's File Entry is not a directory");
        }
        if (fe.info_length > MAX_DIRECTORY_BYTES) {
            return Outcome::Refusal("its UDF directory is too large");
        }
        return {};
    }

    // A directory's data from the extents its short or long allocation
    // descriptors give, up to its information length.
    Outcome ReadDirectoryExtents(const Sector& entry, const FileEntry& fe, std::vector<uint8_t>& data,
                                 std::vector<std::pair<uint64_t, uint32_t>>& blocks) {
        const size_t length = size_t(fe.info_length);
        const size_t ad_size = fe.ad_form == AD_SHORT ? SHORT_AD : LONG_AD;
        data.reserve(length);
        Sector piece_buffer;
        for (size_t at = 0; data.size() < length; at += ad_size) {
            if (at + ad_size > fe.ads_length || blocks.size() >= MAX_DIRECTORY_EXTENTS) {
                return Outcome::Refusal("its UDF directory's extents are shorter than its length");
            }
            const uint8_t* ad = entry.data() + fe.ads_at + at;
            const uint32_t raw = Get32LE(ad);
            const uint32_t extent_length = raw & EXTENT_LENGTH_MASK;
            const uint32_t type = raw >> EXTENT_TYPE_SHIFT;
            const uint32_t position = Get32LE(ad + 4);
            if (extent_length == 0) {
                return Outcome::Refusal("its UDF directory's extents are shorter than its length");
            }
            if (type == EXTENT_CONTINUATION) {
                return Outcome::Refusal("its UDF directory's extents continue in another block");
            }
            if (fe.ad_form == AD_LONG && Get16LE(ad + 8) != volume_.partition_ref) {
                return Outcome::Refusal("its UDF directory lies in another partition");
            }
            const size_t take = std::min<size_t>(extent_length, length - data.size());
            if (type != EXTENT_RECORDED) {  // allocated or not, an unrecorded extent reads as zeros
                data.resize(data.size() + take, 0);
                continue;
            }
            if (uint64_t(position) + BlocksFor(take) > volume_.partition_length) {
                return Outcome::Refusal("its UDF directory's data lies outside the partition");
            }
            blocks.push_back({data.size(), position});
            for (uint64_t b = 0; b < BlocksFor(take); ++b) {
                if (!ReadBlock(uint32_t(position + b), piece_buffer.data())) {
                    return Outcome::Refusal("its UDF directory's data cannot be read");
                }
                const size_t piece = std::min<size_t>(BLOCK, take - size_t(b * BLOCK));
                data.insert(data.end(), piece_buffer.begin(), piece_buffer.begin() + long(piece));
            }
        }
        return {};
    }

    // The block that holds stream offset `at`.
    static uint32_t BlockOf(const std::vector<std::pair<uint64_t, uint32_t>>& blocks, uint64_t at, bool& ok) {
        ok = false;
        uint32_t result = 0;
        for (const auto& [offset, block] : blocks)
            if (offset <= at) {
                result = uint32_t(block + (at - offset) / BLOCK);
                ok = true;
            }
        return result;
    }

    Outcome ParseIdentifiers(const std::vector<uint8_t>& data, const std::vector<std::pair<uint64_t, uint32_t>>& blocks,
                             const std::string& dir_path, std::vector<std::pair<std::string, Volume::Entry>>& out) {
        size_t at = 0;
        while (at < data.size()) {
            const size_t left = data.size() - at;
            const uint8_t* f = data.data() + at;
            if (left < FID_FIXED) {
                if (IsZero(f, left)) break;
                return Outcome::Refusal("its UDF directory ends in a damaged identifier");
            }
            const size_t length = (FID_FIXED + Get16LE(f + FID_USE_LENGTH) + f[FID_NAME_LENGTH] + 3) & ~size_t(3);
            bool located = false;
            const uint32_t location = BlockOf(blocks, at, located);
            if (length > left || !located || !ValidTag(f, length, TAG_FILE_ID, location)) {
                return Outcome::Refusal("its UDF directory holds a damaged File Identifier Descriptor");
            }
            if (++entries_ > MAX_TREE_ENTRIES) {
                return Outcome::Refusal("the UDF tree has too many entries");
            }
            at += length;
            const uint8_t characteristics = f[FID_CHARACTERISTICS];
            if (characteristics & (FID_DELETED | FID_PARENT)) continue;
            std::string name;
            const size_t name_at = FID_FIXED + Get16LE(f + FID_USE_LENGTH);
            if (!DecodeIdentifier(f + name_at, f[FID_NAME_LENGTH], name)) continue;  // no ISO name matches it
            if (name == "." || name == "..") continue;
            const LongAd icb = GetLongAd(f + FID_ICB);
            std::string path = dir_path.empty() ? name : dir_path + "/" + name;
            if (icb.ref != volume_.partition_ref || icb.length == 0) {
                volume_.unreadable.emplace(path, "its UDF File Entry lies in another partition");
                continue;
            }
            out.push_back({std::move(path), Volume::Entry{icb.block, (characteristics & FID_DIRECTORY) != 0}});
        }
        return {};
    }

    Image& image_;
    Volume& volume_;
    size_t entries_ = 0;
};

}  // namespace

uint16_t Crc(const uint8_t* data, size_t length) {
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 8;
            for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
            t[i] = uint16_t(c);
        }
        return t;
    }();
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) crc = uint16_t((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

bool DecodeIdentifier(const uint8_t* bytes, size_t length, std::string& name) {
    name.clear();
    if (length < 2) return false;
    const uint8_t compression = bytes[0];
    if (compression == CS0_8BIT) {
        name.assign(reinterpret_cast<const char*>(bytes + 1), length - 1);
    } else if (compression == CS0_16BIT) {
        if ((length - 1) % 2 != 0) return false;
        for (size_t i = 1; i + 1 < length; i += 2) {
            const uint16_t c = uint16_t((bytes[i] << 8) | bytes[i + 1]);
            if (c > 0xFF) return false;
            name.push_back(char(c));
        }
    } else {
        return false;
    }
    return name.find('\0') == std::string::npos && name.find('/') == std::string::npos;
}

namespace {

bool Recognised(Image& image) {
    Sector s;
    for (uint32_t i = 0; i < MAX_RECOGNITION_SECTORS; ++i) {
        if (!image.Read(FIRST_RECOGNITION_SECTOR + i, s.data())) return false;
        const std::string id(reinterpret_cast<const char*>(s.data() + 1), 5);
        if (id == "NSR02" || id == "NSR03") return true;
        if (id != "CD001" && id != "BEA01" && id != "TEA01" && id != "BOOT2" && id != "CDW02") return false;
    }
    return false;
}

}  // namespace

bool HasUdfRecognition(const BoundedReader& file, uint32_t base_sector) {
    Image image(file, base_sector);
    return Recognised(image);
}

bool HasAnchorAt256(const BoundedReader& file) {
    Image image(file);
    Sector s;
    return image.Read(ANCHOR_SECTOR, s.data()) && Get16LE(s.data() + TAG_ID_OFFSET) == TAG_ANCHOR &&
           s[TAG_CHECKSUM_OFFSET] == TagChecksum(s.data());
}

namespace {

// The main and the reserve volume descriptor sequence, each read with its
// damage noted in volume.faults. The one that prevails (the main one when it
// can be read), or null when neither can.
const Sequence* ReadSequences(Image& image, const Extent (&extents)[2], Sequence (&sequences)[2], bool (&ok)[2],
                              Volume& volume) {
    const char* const sequence_names[2] = {"main", "reserve"};
    for (int i = 0; i < 2; ++i) {
        uint32_t at = extents[i].location;
        Outcome read = ReadSequence(image, extents[i], sequences[i], at);
        if (read.done() && !sequences[i].has_volume) read = Outcome::Refusal("it holds no Logical Volume Descriptor");
        ok[i] = read.done();
        if (!ok[i]) {
            volume.faults.push_back({at, std::string("the ") + sequence_names[i] +
                                             " volume descriptor sequence cannot be read: " + read.message});
        }
    }
    if (ok[0]) return &sequences[0];
    return ok[1] ? &sequences[1] : nullptr;
}

// The partition the file set lies in, from the prevailing sequence: its place
// and length, and the sectors of its Partition Descriptors in every sequence
// that can be read. Refused with the reason when it cannot be had.
Outcome TakePartition(const Sequence& seq, const Sequence (&sequences)[2], const bool (&ok)[2], Volume& volume) {
    const LogicalVolume& lv = seq.volume;
    if (lv.block_size != BLOCK) {
        return Outcome::Refusal("its logical blocks are not 2048 bytes");
    }
    volume.partition_ref = lv.file_set.ref;
    if (volume.partition_ref >= lv.maps.size() || lv.maps[volume.partition_ref] < 0) {
        return Outcome::Refusal("its file set lies in a partition this program does not read");
    }
    const uint16_t number = uint16_t(lv.maps[volume.partition_ref]);
    auto pd = std::find_if(seq.partitions.begin(), seq.partitions.end(),
                           [&](const PartitionDescriptor& p) { return p.number == number; });
    if (pd == seq.partitions.end()) {
        return Outcome::Refusal("its partition has no Partition Descriptor");
    }
    volume.partition_start = pd->start;
    volume.partition_length = pd->length;
    // The same partition as both sequences describe it.
    for (int i = 0; i < 2; ++i) {
        if (!ok[i]) continue;
        for (const PartitionDescriptor& p : sequences[i].partitions)
            if (p.number == number && p.start == pd->start) volume.partition_descriptors.push_back(p.sector);
    }
    return {};
}

// The File Set Descriptor at partition block `fsd` and the directory tree
// from its root down. Refused with the reason when the root cannot be read.
Outcome ReadFileSet(Image& image, uint32_t fsd, Volume& volume) {
    Sector s;
    if (fsd >= volume.partition_length || !image.Read(uint64_t(volume.partition_start) + fsd, s.data()) ||
        !ValidTag(s.data(), BLOCK, TAG_FILE_SET, fsd)) {
        return Outcome::Refusal("no valid File Set Descriptor");
    }
    const LongAd root = GetLongAd(s.data() + FSD_ROOT);
    if (root.ref != volume.partition_ref || root.length == 0) {
        return Outcome::Refusal("its root directory lies in another partition");
    }
    volume.blocks_in_use = fsd + 1;
    volume.directory_blocks.push_back(fsd);
    TreeReader tree(image, volume);
    tree.ReadTree(root.block);
    for (const auto& [path, entry] : volume.entries)
        if (entry.block < volume.partition_length) volume.blocks_in_use = std::max(volume.blocks_in_use, entry.block + 1);
    if (auto it = volume.unreadable.find(""); it != volume.unreadable.end()) {
        return Outcome::Refusal("the root directory cannot be read (" + it->second + ")");
    }
    return {};
}

}  // namespace

namespace {

Outcome ReadVolumeFrom(Image& image, Volume& volume, uint32_t base_sector) {
    volume = Volume{};
    volume.base = base_sector;
    Sector s;
    if (!image.Read(ANCHOR_SECTOR, s.data()) || !ValidTag(s.data(), BLOCK, TAG_ANCHOR, ANCHOR_SECTOR)) {
        return Outcome::Refusal("no valid anchor at sector 256");
    }
    const Extent main = GetExtent(s.data() + ANCHOR_MAIN), reserve = GetExtent(s.data() + ANCHOR_RESERVE);
    volume.anchor[0] = main.length;
    volume.anchor[1] = main.location;
    volume.anchor[2] = reserve.length;
    volume.anchor[3] = reserve.location;

    Sequence sequences[2];
    const Extent extents[2] = {main, reserve};
    bool sequence_ok[2] = {};
    const Sequence* seq = ReadSequences(image, extents, sequences, sequence_ok, volume);
    if (!seq) {
        return Outcome::Refusal("neither volume descriptor sequence can be read");
    }
    if (Outcome taken = TakePartition(*seq, sequences, sequence_ok, volume); !taken.done()) return taken;
    uint32_t integrity_at = 0;
    if (const Outcome integrity =
            FindIntegrityDescriptor(image, seq->volume.integrity, volume.integrity_descriptor, integrity_at);
        !integrity.done()) {
        volume.faults.push_back({integrity_at, "the integrity sequence cannot be read: " + integrity.message});
    }
    return ReadFileSet(image, seq->volume.file_set.block, volume);
}

}  // namespace

Outcome ReadVolume(const BoundedReader& file, Volume& volume, uint32_t base_sector) {
    Image image(file, base_sector);
    return ReadVolumeFrom(image, volume, base_sector);
}

Side ReadSide(const BoundedReader& file, uint32_t base_sector) {
    Side side;
    Image image(file, base_sector);
    side.was_read = true;
    side.recognised = Recognised(image);
    side.read = ReadVolumeFrom(image, side.volume, base_sector);
    side.asked_first = image.AskedFirst();
    side.asked_end = image.AskedEnd();
    // Read apart: it lies past any header a rebuild copies.
    Image end(file, base_sector);
    if (end.sectors() > 2 * uint64_t{ANCHOR_SECTOR}) {
        const uint64_t n = end.sectors() - 1 - ANCHOR_SECTOR;
        Sector s;
        if (end.Read(n, s.data()) && Get16LE(s.data() + TAG_ID_OFFSET) == TAG_ANCHOR &&
            Get32LE(s.data() + TAG_LOCATION_OFFSET) == n && s[TAG_CHECKSUM_OFFSET] == TagChecksum(s.data()))
            side.anchor_before_last = n;
    }
    return side;
}

Volume::EntryTable::const_iterator Volume::EntryTable::find(std::string_view path) const {
    const auto found = std::lower_bound(slots_.begin(), slots_.end(), path,
                                        [this](const Slot& s, std::string_view p) { return Path(s) < p; });
    if (found == slots_.end() || Path(*found) != path) return end();
    return {this, static_cast<size_t>(found - slots_.begin())};
}

void Volume::EntryTable::Add(std::string_view path, Entry entry) {
    slots_.push_back(Slot{text_.size(), entry});
    text_.append(path);
    text_.push_back('\0');
}

void Volume::EntryTable::Remove(std::string_view path) { removed_.emplace_back(path); }

void Volume::EntryTable::Finish() {
    // By path, those of one path in the order they came: the last one counts.
    std::stable_sort(slots_.begin(), slots_.end(), [this](const Slot& a, const Slot& b) { return Path(a) < Path(b); });
    std::sort(removed_.begin(), removed_.end());
    size_t kept = 0;
    for (size_t k = 0; k < slots_.size(); ++k) {
        const std::string_view path = Path(slots_[k]);
        if (k + 1 < slots_.size() && Path(slots_[k + 1]) == path) continue;
        if (std::binary_search(removed_.begin(), removed_.end(), path)) continue;
        slots_[kept++] = slots_[k];
    }
    slots_.resize(kept);
    slots_.shrink_to_fit();
    removed_ = {};
    text_.shrink_to_fit();
}

const Volume::Entry* FindEntry(const Volume& volume, const std::string& path, std::string_view& found_as) {
    std::vector<std::string> forms{path};
    std::string p = path;
    const size_t slash = p.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const size_t semi = p.rfind(';');
    if (semi != std::string::npos && semi >= base && semi + 1 < p.size() &&
        std::all_of(p.begin() + long(semi) + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        p.erase(semi);
        forms.push_back(p);
    }
    if (p.size() > base + 1 && p.back() == '.') {
        p.pop_back();
        forms.push_back(p);
    }
    for (const std::string& f : forms)
        if (auto it = volume.entries.find(f); it != volume.entries.end()) {
            found_as = it->first;
            return &it->second;
        }
    return nullptr;
}

std::string UnreadableReason(const Volume& volume, std::string path) {
    for (;;) {
        if (auto it = volume.unreadable.find(path); it != volume.unreadable.end()) return it->second;
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) return {};
        path.erase(slash);
    }
}

}  // namespace udf

// ---- bringing File Entries up to date -----------------------------------------
namespace {

using namespace udf;

std::string Normalised(std::string path) {
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    return path;
}

// Why a path that is not among the entries is missing.
std::string MissingReason(const Volume& volume, const std::string& path) {
    std::string why = UnreadableReason(volume, path);
    return why.empty() ? "not on the UDF side" : why;
}

// The allocation form a File Entry takes for its new extent (embedded data
// now lies outside the entry: short), in `form`; refused with the reason when
// the entry or the new place does not let it be rewritten.
// `base`: the sector of the image the move's LSN counts in where the volume's sector 0 lies.
Outcome RewriteForm(const FileEntry& fe, const Volume& volume, uint32_t base, uint32_t partition_length,
                    const UdfMove& move, uint16_t& form) {
    if (fe.file_type != FILE_TYPE_REGULAR) return Outcome::Refusal("not a regular file on the UDF side");
    form = fe.ad_form;
    if (form == AD_EMBEDDED) form = AD_SHORT;  // the data now lies outside the entry
    if (form != AD_SHORT && form != AD_LONG) {
        return Outcome::Refusal(form == AD_EXTENDED ? "its File Entry uses extended allocation descriptors"
                                                    : "its File Entry uses an unknown allocation form");
    }
    if (move.size > 0) {
        if (move.lsn < base || move.lsn - base < volume.partition_start)
            return Outcome::Refusal("its new place lies before the UDF partition");
        const uint64_t first = move.lsn - base - volume.partition_start;
        if (first + BlocksFor(move.size) > partition_length)
            return Outcome::Refusal("its new place lies past the end of the UDF partition");
    }
    return {};
}

// Writes the allocation descriptors of the new extent, `pieces` of them in
// `form`, over the entry's old ones (what is left of those is zeroed).
void WriteAllocationDescriptors(uint8_t* d, const FileEntry& fe, const Volume& volume, uint32_t base,
                                const UdfMove& move, uint16_t form, uint64_t pieces) {
    const size_t ad_size = form == AD_SHORT ? SHORT_AD : LONG_AD;
    // A long_ad keeps the implementation use of the entry's first descriptor.
    uint8_t use[6] = {};
    if (fe.ad_form == AD_LONG && fe.ads_length >= LONG_AD) std::memcpy(use, d + fe.ads_at + 10, sizeof use);

    const size_t old_end = fe.ads_at + fe.ads_length;
    uint8_t* ad = d + fe.ads_at;
    uint64_t left = move.size;
    uint32_t block = move.size > 0 ? move.lsn - base - volume.partition_start : 0;
    for (uint64_t i = 0; i < pieces; ++i, ad += ad_size) {
        const uint32_t piece = uint32_t(std::min<uint64_t>(left, MAX_EXTENT_BYTES));
        std::memset(ad, 0, ad_size);
        Put32LE(ad, piece | (EXTENT_RECORDED << EXTENT_TYPE_SHIFT));
        Put32LE(ad + 4, block);
        if (form == AD_LONG) {
            Put16LE(ad + 8, volume.partition_ref);
            std::memcpy(ad + 10, use, sizeof use);
        }
        left -= piece;
        block += piece / BLOCK;
    }
    const size_t new_end = size_t(fe.ads_at + pieces * ad_size);
    if (old_end > new_end) std::memset(d + new_end, 0, old_end - new_end);
}

// Writes the new length and extent into a File Entry; refused with the
// reason when its form does not let it be done. `base` as for RewriteForm.
Outcome Rewrite(uint8_t* d, const FileEntry& fe, const Volume& volume, uint32_t base, uint32_t partition_length,
                const UdfMove& move) {
    uint16_t form = 0;
    if (Outcome allowed = RewriteForm(fe, volume, base, partition_length, move, form); !allowed.done()) return allowed;
    const size_t ad_size = form == AD_SHORT ? SHORT_AD : LONG_AD;
    const uint64_t pieces = std::max<uint64_t>(1, (move.size + MAX_EXTENT_BYTES - 1) / MAX_EXTENT_BYTES);
    const uint64_t ads_length = pieces * ad_size;
    if (fe.ads_at + ads_length > BLOCK)
        return Outcome::Refusal("its File Entry has no room for the allocation descriptors");
    WriteAllocationDescriptors(d, fe, volume, base, move, form, pieces);

    Put64LE(d + FE_INFO_LENGTH, move.size);
    if (fe.extended) {
        const uint64_t object = Get64LE(d + EFE_OBJECT_SIZE);
        Put64LE(d + EFE_OBJECT_SIZE, object >= fe.info_length ? object - fe.info_length + move.size : move.size);
        Put64LE(d + EFE_BLOCKS_RECORDED, BlocksFor(move.size));
        Put32LE(d + EFE_AD_LENGTH, uint32_t(ads_length));
    } else {
        Put64LE(d + FE_BLOCKS_RECORDED, BlocksFor(move.size));
        Put32LE(d + FE_AD_LENGTH, uint32_t(ads_length));
    }
    const uint16_t flags = Get16LE(d + ICB_FLAGS);
    Put16LE(d + ICB_FLAGS, uint32_t((flags & ~AD_FORM_MASK) | form));
    SealTag(d, size_t(fe.ads_at + ads_length));
    return {};
}

std::string FilesMessage(const std::vector<std::pair<std::string, std::string>>& left) {
    std::string text = "UDF File Entries left as they were for " + std::to_string(left.size()) +
                       (left.size() == 1 ? " file: " : " files: ");
    for (size_t i = 0; i < left.size() && i < MAX_NAMED_FILES; ++i) {
        if (i) text += ", ";
        text += left[i].first + " (" + left[i].second + ")";
    }
    if (left.size() > MAX_NAMED_FILES) text += ", and " + std::to_string(left.size() - MAX_NAMED_FILES) + " more";
    return text + ".";
}

// Sectors to write back, read on first use and written only once every
// change has been decided.
class Patches {
public:
    explicit Patches(Image& image) : image_(image) {}
    uint8_t* Load(uint32_t sector) {
        auto it = sectors_.find(sector);
        if (it != sectors_.end()) return it->second.data();
        Sector s;
        if (!image_.Read(sector, s.data())) return nullptr;
        return sectors_.emplace(sector, s).first->second.data();
    }
    void Drop(uint32_t sector) { sectors_.erase(sector); }
    // Writes one loaded sector now and lets it go, so that the File Entries
    // of many files are never held together (a later Load reads it back).
    void WriteNow(uint32_t sector) {
        auto it = sectors_.find(sector);
        if (it == sectors_.end()) return;
        written_ = image_.Write(sector, it->second.data()) && written_;
        sectors_.erase(it);
    }
    bool WriteAll() {
        for (const auto& [sector, bytes] : sectors_) written_ = image_.Write(sector, bytes.data()) && written_;
        return image_.Flush() && written_;
    }

private:
    Image& image_;
    std::map<uint32_t, Sector> sectors_;
    bool written_ = true;
};

// The partition runs up to the final anchor in the image's last sector: it
// grows with the image, and is cut back where it would take in that sector or
// run past the image's end.
uint32_t NewPartitionLength(const Volume& volume, uint32_t volume_sectors) {
    if (volume_sectors <= volume.partition_start + 1u) return volume.partition_length;
    const uint64_t target = uint64_t(volume_sectors) - 1 - volume.partition_start;
    const uint64_t end = uint64_t(volume.partition_start) + volume.partition_length;
    if (target != volume.partition_length && (target > volume.partition_length || end > volume_sectors - 1u)) {
        // Cut back below the blocks the file system takes, the volume would no longer read.
        if (target < volume.blocks_in_use) return volume.partition_length;
        return uint32_t(target);
    }
    return volume.partition_length;
}

// The partition's length in its Partition Descriptors, and its size in the
// integrity descriptor's size table (the free space table keeps its count: the
// space the image gained is taken by the files written into it).
void SetPartitionLength(Patches& patches, const Volume& volume, uint32_t length) {
    for (uint32_t sector : volume.partition_descriptors)
        if (uint8_t* d = patches.Load(sector)) {
            Put32LE(d + PD_LENGTH, length);
            ResealTag(d);
        }
    if (volume.integrity_descriptor == 0) return;
    uint8_t* d = patches.Load(volume.integrity_descriptor);
    if (!d) return;
    const uint32_t partitions = Get32LE(d + LVID_PARTITIONS);
    if (volume.partition_ref >= partitions) return;
    uint8_t* free_space = d + LVID_TABLES + 4 * size_t(volume.partition_ref);
    uint8_t* size = d + LVID_TABLES + 4 * size_t(partitions) + 4 * size_t(volume.partition_ref);
    if (Get32LE(size) == TABLE_UNKNOWN) return;
    const int64_t change = int64_t(length) - int64_t(volume.partition_length);
    const auto new_size = uint32_t(std::clamp<int64_t>(int64_t(Get32LE(size)) + change, 0, int64_t(TABLE_UNKNOWN) - 1));
    Put32LE(size, new_size);
    const uint32_t free_blocks = Get32LE(free_space);
    if (free_blocks != TABLE_UNKNOWN && free_blocks > new_size) Put32LE(free_space, new_size);
    ResealTag(d);
}

// The image's last sector, when it is an anchor that points to the same
// sequences as the one at sector 256, gets its own location and a checksum
// that holds.
void SealFinalAnchor(Image& image, Patches& patches, const Volume& volume, uint32_t volume_sectors) {
    if (volume_sectors == 0 || volume_sectors - 1 <= ANCHOR_SECTOR) return;
    const uint32_t last = volume_sectors - 1;
    Sector s;
    if (!image.Read(last, s.data()) || Get16LE(s.data() + TAG_ID_OFFSET) != TAG_ANCHOR) return;
    const size_t crc_length = Get16LE(s.data() + TAG_CRC_LENGTH_OFFSET);
    const bool body_ok = crc_length <= BLOCK - TAG_LENGTH &&
                         (crc_length == 0 || Crc(s.data() + TAG_LENGTH, crc_length) == Get16LE(s.data() + TAG_CRC_OFFSET));
    const bool same = Get32LE(s.data() + ANCHOR_MAIN) == volume.anchor[0] &&
                      Get32LE(s.data() + ANCHOR_MAIN + 4) == volume.anchor[1] &&
                      Get32LE(s.data() + ANCHOR_RESERVE) == volume.anchor[2] &&
                      Get32LE(s.data() + ANCHOR_RESERVE + 4) == volume.anchor[3];
    if (!body_ok || !same || ValidTag(s.data(), BLOCK, TAG_ANCHOR, last)) return;
    if (uint8_t* d = patches.Load(last)) {
        Put32LE(d + TAG_LOCATION_OFFSET, last);
        d[TAG_CHECKSUM_OFFSET] = TagChecksum(d);
    }
}

// A move and the File Entry block its path leads to. The table holds a few
// words per move: the paths stay the volume's own.
struct Target {
    uint32_t block;
    std::string_view path;  // the entry's own path in the volume's table
    const UdfMove* move;
};
using LeftAlone = std::vector<std::pair<std::string, std::string>>;  // path, why

// The moves whose paths lead to a file's File Entry, by block (in the order
// they came within a block); the others go to `left` with the reason.
std::vector<Target> TargetsByBlock(const Volume& volume, const std::vector<UdfMove>& moves, LeftAlone& left) {
    std::vector<Target> by_block;
    by_block.reserve(moves.size());
    for (const UdfMove& m : moves) {
        const std::string path = Normalised(std::string(m.path));
        std::string_view found_as;
        const Volume::Entry* entry = FindEntry(volume, path, found_as);
        if (!entry) {
            left.push_back({path, MissingReason(volume, path)});
            continue;
        }
        if (entry->is_dir) {
            left.push_back({path, "a directory on the UDF side"});
            continue;
        }
        by_block.push_back({entry->block, found_as, &m});
    }
    // By block, in the order they came within a block (the moves' own order),
    // sorted in place.
    std::sort(by_block.begin(), by_block.end(), [](const Target& a, const Target& b) {
        return a.block != b.block ? a.block < b.block : a.move < b.move;
    });
    return by_block;
}

// Rewrites one block's File Entry for the paths that lead to it (each with its
// last move): only when they all ask for the same extent. Else, or when the
// entry cannot be rewritten, the paths go to `left`.
void UpdateEntry(Patches& patches, const Volume& volume, uint32_t base, uint32_t partition_length, uint32_t block,
                 const std::vector<Target>& targets, LeftAlone& left) {
    const UdfMove& move = *targets.back().move;
    const bool agree = std::all_of(targets.begin(), targets.end(), [&](const Target& t) {
        return t.move->lsn == move.lsn && t.move->size == move.size;
    });
    if (!agree) {
        for (const Target& t : targets) left.push_back({std::string(t.path), "it shares its UDF File Entry with another file"});
        return;
    }
    std::string reason;
    uint8_t* p = block < volume.partition_length ? patches.Load(volume.partition_start + block) : nullptr;
    FileEntry fe;
    if (!p) {
        reason = "its File Entry cannot be read";
    } else if (const Outcome parsed = ParseFileEntry(p, block, fe); !parsed.done()) {
        reason = "its File Entry " + parsed.message;
    } else if (const Outcome rewritten = Rewrite(p, fe, volume, base, partition_length, move); !rewritten.done()) {
        reason = rewritten.message;
    } else {
        patches.WriteNow(volume.partition_start + block);
        return;
    }
    if (p) patches.Drop(volume.partition_start + block);
    for (const Target& t : targets) left.push_back({std::string(t.path), reason});
}

}  // namespace

std::vector<std::string> UpdateUdfSide(std::FILE* file, int64_t image_length, const udf::Side& source,
                                       const udf::CopiedVolume& copied, const std::vector<UdfMove>& moves,
                                       uint32_t volume_sectors) {
    // The new image holds every sector the source's reading asked for as the
    // source held it, so its UDF side reads as the source's did; one the model
    // did not read, or whose reading reached past what was copied, is read in
    // the new image instead.
    const udf::Side* side = &source;
    udf::Side again;
    if (!source.was_read || source.asked_first < copied.first || source.asked_end > copied.end) {
        again = ReadSide(BoundedReader(file, image_length), copied.base);
        side = &again;
    }
    if (!side->recognised) return {};  // no UDF side to keep up to date
    if (!side->read.done()) {
        return {"The UDF side of this image cannot be read (" + side->read.message +
                "); its File Entries were left as they were."};
    }
    const Volume& volume = side->volume;
    const uint32_t base_sector = copied.base;
    Image image(file, image_length, base_sector);
    Patches patches(image);
    const uint32_t partition_length = NewPartitionLength(volume, volume_sectors);

    // One move per File Entry block: the last move of a path counts; two paths
    // that share one entry but ask for different extents are left alone.
    LeftAlone left;
    const std::vector<Target> by_block = TargetsByBlock(volume, moves, left);
    std::vector<Target> targets;  // one block's paths, in the order they came, each with its last move
    for (size_t i = 0; i < by_block.size();) {
        const uint32_t block = by_block[i].block;
        targets.clear();
        for (; i < by_block.size() && by_block[i].block == block; ++i) {
            auto same = std::find_if(targets.begin(), targets.end(),
                                     [&](const Target& t) { return t.path == by_block[i].path; });
            if (same != targets.end())
                same->move = by_block[i].move;
            else
                targets.push_back(by_block[i]);
        }
        UpdateEntry(patches, volume, base_sector, partition_length, block, targets, left);
    }

    if (partition_length != volume.partition_length) SetPartitionLength(patches, volume, partition_length);
    SealFinalAnchor(image, patches, volume, volume_sectors);

    std::vector<std::string> said;
    const bool written = patches.WriteAll();
    if (!written) said.push_back("The updated UDF File Entries could not all be written to the image.");
    if (!left.empty()) said.push_back(FilesMessage(left));
    return said;
}

// ---- reading one file's place --------------------------------------------------
namespace udf {

namespace {

// Where the short or long allocation descriptors of an entry place its data:
// the first extent's sector, the blocks from there to the end of the last,
// the length they describe and whether they follow one another.
void FollowAllocationDescriptors(const uint8_t* d, const FileEntry& fe, const Volume& volume, FileExtent& extent) {
    const size_t ad_size = fe.ad_form == AD_SHORT ? SHORT_AD : LONG_AD;
    uint64_t next_block = 0;
    bool first = true;
    for (size_t at = fe.ads_at; at + ad_size <= fe.ads_at + fe.ads_length; at += ad_size) {
        const uint32_t raw = Get32LE(d + at);
        const uint32_t length = raw & EXTENT_LENGTH_MASK;
        if (length == 0) break;  // the descriptors end here
        if ((raw >> EXTENT_TYPE_SHIFT) == EXTENT_CONTINUATION) {
            extent.contiguous = false;  // more descriptors elsewhere: not followed here
            extent.described_known = false;
            break;
        }
        extent.described_length += length;
        const uint32_t start = Get32LE(d + at + 4);
        if (first) {
            extent.lsn = uint32_t(uint64_t(volume.base) + volume.partition_start + start);
            first = false;
        } else if (start != next_block) {
            extent.contiguous = false;
        }
        next_block = uint64_t(start) + BlocksFor(length);
        extent.blocks = next_block - (extent.lsn - volume.partition_start);
    }
}

}  // namespace

Outcome ReadFileExtent(const BoundedReader& file, const Volume& volume, uint32_t block, FileExtent& extent) {
    extent = FileExtent{};
    Image image(file, volume.base);
    Sector s;
    if (block >= volume.partition_length) return Outcome::Refusal("its File Entry lies outside the UDF partition");
    if (!image.Read(uint64_t(volume.partition_start) + block, s.data()))
        return Outcome::Refusal("its File Entry lies outside the image");
    FileEntry fe;
    if (const Outcome parsed = ParseFileEntry(s.data(), block, fe); !parsed.done())
        return Outcome::Refusal("its File Entry " + parsed.message);
    extent.length = fe.info_length;
    if (fe.ad_form == AD_EMBEDDED) {
        extent.embedded = true;
        extent.described_length = fe.ads_length;
        return {};
    }
    if (fe.ad_form != AD_SHORT && fe.ad_form != AD_LONG)
        return Outcome::Refusal("its File Entry uses an allocation form this program does not read");
    FollowAllocationDescriptors(s.data(), fe, volume, extent);
    return {};
}

Outcome RewriteFileEntry(const BoundedReader& file, const Volume& volume, const UdfMove& move, uint32_t& sector,
                         std::vector<uint8_t>& bytes) {
    const std::string path = Normalised(std::string(move.path));
    std::string_view found_as;
    const Volume::Entry* entry = FindEntry(volume, path, found_as);
    if (!entry) return Outcome::Refusal(MissingReason(volume, path));
    if (entry->is_dir) return Outcome::Refusal("a directory on the UDF side");
    Image image(file, volume.base);
    Sector s;
    if (entry->block >= volume.partition_length ||
        !image.Read(uint64_t(volume.partition_start) + entry->block, s.data())) {
        return Outcome::Refusal("its File Entry cannot be read");
    }
    FileEntry fe;
    if (const Outcome parsed = ParseFileEntry(s.data(), entry->block, fe); !parsed.done())
        return Outcome::Refusal("its File Entry " + parsed.message);
    if (Outcome rewritten = Rewrite(s.data(), fe, volume, volume.base, volume.partition_length, move);
        !rewritten.done())
        return rewritten;
    sector = volume.base + volume.partition_start + entry->block;
    bytes.assign(s.begin(), s.end());
    return {};
}

bool IntegrityPartitionSize(const BoundedReader& file, const Volume& volume, uint32_t& size) {
    if (volume.integrity_descriptor == 0) return false;
    Image image(file);
    Sector s;
    if (!image.Read(volume.integrity_descriptor, s.data())) return false;
    const uint32_t partitions = Get32LE(s.data() + LVID_PARTITIONS);
    if (volume.partition_ref >= partitions || partitions > MAX_PARTITIONS) return false;
    size = Get32LE(s.data() + LVID_TABLES + 4 * size_t(partitions) + 4 * size_t(volume.partition_ref));
    return size != TABLE_UNKNOWN;
}

std::string FinalAnchorProblem(const BoundedReader& file, const Volume& volume, uint32_t last) {
    Image image(file, volume.base);
    Sector s;
    const std::string place = "the image's last sector (" + std::to_string(last) + ")";
    if (last <= ANCHOR_SECTOR || !image.Read(last, s.data())) return "The final UDF anchor cannot be read from " + place;
    if (IsZero(s.data(), BLOCK)) return "The final UDF anchor is missing: " + place + " holds only zeros";
    const TagFault tag = CheckTag(s.data(), BLOCK, TAG_ANCHOR, last);
    if (tag == TagFault::Identifier) {
        // Where it may have gone: a sector or two before.
        for (uint32_t back = 1; back <= 2 && last - back > ANCHOR_SECTOR; ++back) {
            Sector before;
            if (image.Read(last - back, before.data()) && Get16LE(before.data() + TAG_ID_OFFSET) == TAG_ANCHOR)
                return "The final UDF anchor is not in " + place + " but in sector " + std::to_string(last - back);
        }
        return "The final UDF anchor is missing: " + place + " holds no anchor";
    }
    if (tag == TagFault::Location)
        return "The final UDF anchor in " + place + " gives " + std::to_string(Get32LE(s.data() + TAG_LOCATION_OFFSET)) +
               " as its tag location";
    if (tag != TagFault::None) return "The final UDF anchor in " + place + " " + TagFaultText(tag);
    const bool same = Get32LE(s.data() + ANCHOR_MAIN) == volume.anchor[0] &&
                      Get32LE(s.data() + ANCHOR_MAIN + 4) == volume.anchor[1] &&
                      Get32LE(s.data() + ANCHOR_RESERVE) == volume.anchor[2] &&
                      Get32LE(s.data() + ANCHOR_RESERVE + 4) == volume.anchor[3];
    if (!same) return "The final UDF anchor in " + place + " points at other sequences than the anchor at sector 256";
    return {};
}

}  // namespace udf
