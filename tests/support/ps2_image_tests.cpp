// Tests of the test image builder: the fixed places of the layout read straight
// from the bytes, and the images read back by independent ISO 9660 / UDF readers.
#include <stdlib.h>  // mkdtemp

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ps2_image.h"
#include "run_program.h"

namespace {

using namespace ps2test;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The constant is 32-bit unsigned, so multiplying it by an arbitrary LSN would wrap at 4 GiB.
// Offsets computed from an LSN are therefore widened to uint64_t before the multiplication, while
// small fixed sectors such as 34 * kSector need no cast.
constexpr uint32_t kSector = 2048;
// Declared as an array, not a pointer, so that sizeof gives its length: 19 bytes with the
// terminating zero, 18 without. ReadFids does not use it; CountMarkers and the File Entry checks
// do.
constexpr char kMarker[] = "*UDF DVD CGMS Info";

// The integer readers go through at(), so an offset past the end throws std::out_of_range and
// fails the test instead of reading foreign memory. The result is 32-bit so that Le32 can shift
// the upper half without a cast: bytes 34 12 give 0x1234.
uint32_t Le16(const Bytes& b, uint64_t o) { return b.at(o) | uint32_t(b.at(o + 1)) << 8; }
uint32_t Be16(const Bytes& b, uint64_t o) { return uint32_t(b.at(o)) << 8 | b.at(o + 1); }
uint32_t Le32(const Bytes& b, uint64_t o) { return Le16(b, o) | Le16(b, o + 2) << 16; }
uint32_t Be32(const Bytes& b, uint64_t o) { return Be16(b, o) << 16 | Be16(b, o + 2); }
// The upper half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t Le64(const Bytes& b, uint64_t o) { return Le32(b, o) | uint64_t(Le32(b, o + 4)) << 32; }
// Copies by iterator range, so zero bytes stay in the result and identifiers such as "\0" can be
// compared. Unlike the integer readers it does no bounds check: o + n must lie within b.
std::string Str(const Bytes& b, uint64_t o, size_t n) { return std::string(b.begin() + long(o), b.begin() + long(o + n)); }
// Works for any non-zero a, not just powers of two. A value already on a multiple stays put: with
// a = 2048, 2048 gives 2048 and 2049 gives 4096. Callers that must move on from a boundary pass v
// + 1.
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
// "" for the root and its children ("" is the root's own parent too).
std::string ParentPath(const std::string& p) {
    const size_t slash = p.rfind('/');
    // Paths have no leading slash, so "DATA/SUB" gives "DATA" and "DATA" gives "". Looking the
    // result up with FindDir yields the root itself for the root, which suits the checks of ".."
    // and of the parent FID.
    return slash == std::string::npos ? "" : p.substr(0, slash);
}

// Bit by bit, independent of the builder's table: CRC-ITU-T, polynomial 0x1021, start 0.
uint16_t CrcBitwise(const uint8_t* p, size_t n) {
    // Kept in 32 bits: bits shifted above bit 15 never come back down and do not affect the 0x8000
    // test, so they can be left in place until the return cuts them off.
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint32_t(p[i]) << 8;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    }
    return uint16_t(crc);
}

// Checks the descriptor tag at `offset`: identifier, version 2, checksum, CRC, location.
void ExpectTag(const Bytes& img, uint64_t offset, uint16_t id, uint32_t location, const std::string& what) {
    // Callers pass the location the tag must carry, which is the absolute sector for volume
    // descriptors and anchors, but the block counted from the partition start for descriptors
    // inside the partition (File Set Descriptor, FIDs, File Entries).
    SCOPED_TRACE(what + " at offset " + std::to_string(offset));
    // A failed ASSERT leaves this helper only, and the calling test goes on. It is needed here
    // because the checksum loop and the CRC call below index the image without a bounds check.
    ASSERT_LE(offset + 16, img.size());
    EXPECT_EQ(Le16(img, offset), id);
    EXPECT_EQ(Le16(img, offset + 2), 2u);
    // The checksum is the sum modulo 256 of the 16 tag bytes except byte 4, which holds the
    // checksum itself. Adding it in would make the comparison wrong for nearly every tag.
    uint8_t sum = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum = uint8_t(sum + img[offset + i]);
    EXPECT_EQ(img[offset + 4], sum) << "tag checksum";
    const uint32_t crc_len = Le16(img, offset + 10);
    // The CRC length comes from the image, so it has to be checked against the image size before
    // CrcBitwise walks that many bytes.
    ASSERT_LE(offset + 16 + crc_len, img.size());
    // A length of 0 with a stored CRC of 0 would pass the CRC comparison without covering
    // anything, as CrcBitwise returns 0 for no input.
    EXPECT_GT(crc_len, 0u);
    EXPECT_EQ(Le16(img, offset + 8), CrcBitwise(&img[offset + 16], crc_len)) << "descriptor CRC";
    EXPECT_EQ(Le32(img, offset + 12), location) << "tag location";
}

// ---- an independent reading of ISO directory records

struct Rec {
    uint64_t offset;  // of the length byte, in the image
    uint32_t length, lsn, size;
    uint8_t flags;
    std::string id;
};

// Records of the extent at lsn covering `length` bytes, "." and ".." included.
std::vector<Rec> ReadRecords(const Bytes& img, uint32_t lsn, uint32_t length) {
    std::vector<Rec> out;
    // The end follows from the length the caller passes. With the directory's data length the walk
    // stops after the last record; with the whole extent it also crosses the zero fill of the
    // final sector.
    const uint64_t start = uint64_t(lsn) * kSector, end = start + length;
    uint64_t o = start;
    while (o < end) {
        const uint8_t len = img.at(o);
        if (len == 0) {
            // A zero length byte means that no further record starts in this sector, so reading
            // goes on at the next one. The + 1 matters when o is already on a boundary: AlignUp(o,
            // kSector) would return o itself and the loop would never end.
            o = AlignUp(o + 1, kSector);
            continue;
        }
        // Field places in an ISO directory record: length at byte 0, little-endian LSN at 2 and
        // size at 10, flags at 25, identifier length at 32 and the identifier from 33. Braces fill
        // Rec in declaration order, so reordering its fields breaks this line.
        Rec r{o, len, Le32(img, o + 2), Le32(img, o + 10), img[o + 25], Str(img, o + 33, img[o + 32])};
        // ISO 9660 stores these numbers twice, little-endian first and big-endian four bytes
        // later. Comparing both here means that every test that reads records also checks the
        // second copy.
        EXPECT_EQ(Be32(img, o + 6), r.lsn) << "both-endian LSN of " << r.id;
        EXPECT_EQ(Be32(img, o + 14), r.size) << "both-endian length of " << r.id;
        out.push_back(r);
        o += len;
    }
    return out;
}

// ---- an independent reading of UDF File Identifier Descriptors

struct Fid {
    // Bit flags from the descriptor. The parent entry carries 0x0A, which is 0x02 for a directory
    // plus 0x08 for the parent.
    uint8_t characteristics;
    std::string name;  // without the compression id
    // Counted from the partition start, not an absolute sector: add udf_partition_start before
    // comparing it with a udf_fe_lsn.
    uint32_t fe_block;
};

// The FID stream of the directory whose File Entry is at absolute sector fe; each
// FID's tag is checked on the way.
std::vector<Fid> ReadFids(const Bytes& img, uint32_t partition_start, uint32_t fe) {
    std::vector<Fid> out;
    const uint64_t fe_at = uint64_t(fe) * kSector;
    // The File Entry has 176 fixed bytes, then 132 bytes of extended attributes, then one short
    // allocation descriptor at 308 (length, then block). Only that first extent is followed, and
    // the 132 is assumed here; EveryDescriptorTagIsValidAndPlaced checks it.
    const uint32_t length = Le32(img, fe_at + 176 + 132), block = Le32(img, fe_at + 176 + 132 + 4);
    const uint64_t base = uint64_t(partition_start) * kSector;
    uint64_t o = base + uint64_t(block) * kSector;
    const uint64_t end = o + length;
    while (o < end) {
        const uint32_t l_fi = img.at(o + 19);
        // A FID is 38 fixed bytes plus the identifier, padded to a multiple of 4. A parent FID
        // without a name takes 40 bytes; "SYSTEM.CNF" has 11 identifier bytes with its compression
        // id, so 49 is padded to 52.
        const uint32_t len = uint32_t(AlignUp(38 + l_fi, 4));
        // FIDs are packed back to back and may cross a sector boundary. The tag location is the
        // block in which the descriptor starts, hence the division that rounds down.
        ExpectTag(img, o, 257, uint32_t((o - base) / kSector), "FID");
        // The CRC must cover the whole descriptor after its 16-byte tag, padding included.
        // ExpectTag alone would accept a shorter range.
        EXPECT_EQ(Le16(img, o + 10), len - 16);
        Fid f{img[o + 18], "", Le32(img, o + 24)};
        // The parent FID has no identifier and so no compression byte either. Without this test,
        // l_fi - 1 would wrap round to a huge length.
        if (l_fi > 0) {
            EXPECT_EQ(img[o + 38], 8) << "8-bit compressed unicode";
            f.name = Str(img, o + 39, l_fi - 1);
        }
        out.push_back(f);
        o += len;
    }
    // The loop also ends when the last FID runs past the stated length, so only equality shows
    // that the descriptors fill the stream exactly.
    EXPECT_EQ(o, end) << "FID stream length";
    return out;
}

// ---- expected contents, from the layout tree itself

void CollectExpected(const Node& dir, const std::string& prefix, std::map<std::string, Bytes>& files,
                     std::set<std::string>& dirs) {
    // Paths are built from Node::name and the bytes from NodeContent. Layouts with raw
    // identifiers, LSN 0 or shared extents would therefore not match what a reader gets from the
    // image, and should not be checked through this map.
    for (const Node& c : dir.children) {
        const std::string path = prefix.empty() ? c.name : prefix + "/" + c.name;
        if (c.is_dir) {
            // Directories are recorded even when empty, as no file path would otherwise reveal
            // that EMPTYDIR is missing from an extraction.
            dirs.insert(path);
            CollectExpected(c, path, files, dirs);
        } else {
            files[path] = NodeContent(c);
        }
    }
}

// Opens at the end so that tellg gives the size, then rewinds to read. A file that cannot be
// opened gives the same empty result as an empty file, so a caller that must tell them apart
// checks for existence first, as ExpectTree does.
Bytes ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in) return {};
    Bytes b(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
    return b;
}

// Counts the matches that lie wholly below limit, which must not exceed the image size, and stores
// their offsets in rising order if `at` is given. MarkerCountGivesTheHeaderLength relies on that
// order when it takes the last one as the end of the header.
size_t CountMarkers(const Bytes& img, uint64_t limit, std::vector<uint64_t>* at = nullptr) {
    const size_t n = sizeof kMarker - 1;
    size_t count = 0;
    // Moves one byte at a time, not by sector, so that a marker at an unexpected place is counted
    // as well. Testing for '*' first avoids a memcmp at nearly every byte.
    for (uint64_t o = 0; o + n <= limit; ++o)
        if (img[o] == '*' && std::memcmp(&img[o], kMarker, n) == 0) {
            ++count;
            if (at) at->push_back(o);
        }
    return count;
}

// ---- temp dirs and external programs

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs this writable string and not
        // a temporary; afterwards tmpl holds the real path. If it fails, the constructor throws
        // and the destructor does not run, so nothing is removed.
        std::string tmpl = (fs::temp_directory_path() / "ps2image-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // The error_code form of remove_all does not report failures by throwing. An exception
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // The object owns its folder. A copy would delete the same folder when destroyed, while the
    // other object is still using it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& s) const { return path_ / s; }

private:
    fs::path path_;
};

// ---- layouts used by several tests

// Nested directories, a directory of several sectors, empty files, an empty
// directory and a chain of directories each holding only the next.
Layout VariedLayout(uint32_t alignment) {
    std::vector<Node> many;
    for (int i = 0; i < 120; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, i % 3 ? "F%03d.BIN" : "F%03dLONG.DAT", i);
        // Seven files (i = 5, 22, ... 107) are empty by the first branch. F000LONG.DAT is empty as
        // well, since its pattern size works out as 0. The other sizes run from 98 bytes up to
        // 11543, and each pattern file has its own seed, so swapped data shows up.
        many.push_back(i % 17 == 5 ? File(name, "") : PatternFile(name, uint64_t(97 * i + i % 7), uint32_t(1000 + i)));
    }
    Layout l;
    l.alignment = alignment;
    // The children are deliberately not in record order, so the builder has to sort them. Sizes
    // sit at the edges: X.BIN is one byte over a sector, NEXT.BIN exactly one 32768-byte step,
    // Z.BIN a single byte, and ZZZ_LAST.BIN is an empty file with no data after it.
    l.root = Dir("", {
        File("SYSTEM.CNF", SystemCnfText("SLPM_669.15")),
        PatternFile("SLPM_669.15", 70000, 7),
        Dir("MANY", std::move(many)),
        Dir("EMPTYDIR", {}),
        Dir("CHAIN", {Dir("A", {Dir("B", {Dir("C", {PatternFile("X.BIN", 2049, 8)})})})}),
        Dir("DATA", {
            File("EMPTY.BIN", ""),
            PatternFile("NEXT.BIN", 32768, 9),
            Dir("SUB", {Dir("DEEP", {PatternFile("Z.BIN", 1, 10)})}),
        }),
        File("ZZZ_LAST.BIN", ""),
    });
    return l;
}

// ================================================================= fixed places

TEST(Ps2ImageVolume, FixedPlacesOfTheVolumeDescriptors) {
    ImageInfo info;
    const Bytes img = BuildImageBytes(SampleLayout(), &info);
    ASSERT_EQ(img.size() % kSector, 0u);
    const uint32_t sectors = uint32_t(img.size() / kSector);
    EXPECT_EQ(info.total_sectors, sectors);

    EXPECT_TRUE(std::all_of(img.begin(), img.begin() + 16 * kSector, [](uint8_t b) { return b == 0; }));
    // 16 * 2048 = 32768, so the volume space size at descriptor byte 80 is the 32848 used below,
    // with its big-endian copy at 32852.
    const uint64_t pvd = 16 * kSector;
    EXPECT_EQ(img[pvd], 1);
    EXPECT_EQ(Str(img, pvd + 1, 5), "CD001");
    EXPECT_EQ(img[pvd + 6], 1);
    EXPECT_EQ(Str(img, pvd + 8, 32), "PLAYSTATION" + std::string(21, ' '));
    EXPECT_EQ(Str(img, pvd + 40, 32), "SECTORSMITH" + std::string(21, ' '));
    EXPECT_EQ(Le32(img, 32848), sectors);
    EXPECT_EQ(Be32(img, 32852), sectors);
    EXPECT_EQ(Le16(img, pvd + 128), 2048u);
    EXPECT_EQ(Be16(img, pvd + 130), 2048u);
    EXPECT_EQ(Le32(img, pvd + 132), info.path_table_size);
    EXPECT_EQ(Be32(img, pvd + 136), info.path_table_size);
    // The two L tables are located by little-endian fields and the two M tables by big-endian
    // ones, so the reader has to change between 258 and 259.
    EXPECT_EQ(Le32(img, pvd + 140), 257u);
    EXPECT_EQ(Le32(img, pvd + 144), 258u);
    EXPECT_EQ(Be32(img, pvd + 148), 259u);
    EXPECT_EQ(Be32(img, pvd + 152), 260u);
    const uint64_t root = pvd + 156;
    // The copy of the root record inside the volume descriptor is the bare 34 bytes: 33 fixed ones
    // and a one-byte identifier. The "." record in the root's extent describes the same directory
    // but is 48 bytes long, as it carries the system-use area.
    EXPECT_EQ(img[root], 34);
    EXPECT_EQ(Le32(img, root + 2), 261u);
    EXPECT_EQ(Be32(img, root + 6), 261u);
    EXPECT_EQ(Le32(img, root + 10), info.dirs[0].data_length);
    EXPECT_EQ(img[root + 25], 2);
    EXPECT_EQ(img[root + 32], 1);
    EXPECT_EQ(img[root + 33], 0);
    EXPECT_EQ(img[pvd + 881], 1);

    EXPECT_EQ(img[17 * kSector], 255);
    EXPECT_EQ(Str(img, 17 * kSector + 1, 5), "CD001");
    const char* vrs[] = {"BEA01", "NSR02", "TEA01"};
    for (int i = 0; i < 3; ++i) {
        const uint64_t o = uint64_t(18 + i) * kSector;
        EXPECT_EQ(img[o], 0);
        EXPECT_EQ(Str(img, o + 1, 5), vrs[i]);
        EXPECT_EQ(img[o + 6], 1);
    }
}

TEST(Ps2ImagePathTable, RecordsInLevelParentIdentifierOrder) {
    // Given out of order and nested, so that breadth-first with sorted identifiers
    // differs from both the input order and depth-first order.
    Layout l;
    l.root = Dir("", {Dir("ZED", {Dir("Q", {})}), Dir("ALPHA", {Dir("BETA", {}), Dir("A", {Dir("DEEP", {})})}),
                      Dir("M", {})});
    ImageInfo info;
    const Bytes img = BuildImageBytes(l, &info);

    // The second value is the parent's number in this same table, counted from 1. ZED is the
    // fourth record, so Q has 4; A is the fifth, so DEEP has 5; the root names itself. The root's
    // identifier is one zero byte, which the literal "\0" would turn into an empty string.
    const std::vector<std::pair<std::string, uint16_t>> expected = {
        {std::string(1, '\0'), 1}, {"ALPHA", 1}, {"M", 1}, {"ZED", 1}, {"A", 2}, {"BETA", 2}, {"Q", 4}, {"DEEP", 5}};
    const std::vector<std::string> paths = {"", "ALPHA", "M", "ZED", "ALPHA/A", "ALPHA/BETA", "ZED/Q", "ALPHA/A/DEEP"};
    ASSERT_EQ(info.dirs.size(), expected.size());
    Bytes l_table, m_table;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(info.dirs[i].path, paths[i]);
        const std::string& id = expected[i].first;
        const uint32_t lsn = info.dirs[i].lsn, parent = expected[i].second;
        const uint8_t head[2] = {uint8_t(id.size()), 0};
        const uint8_t le[6] = {uint8_t(lsn), uint8_t(lsn >> 8), uint8_t(lsn >> 16), uint8_t(lsn >> 24),
                               uint8_t(parent), uint8_t(parent >> 8)};
        const uint8_t be[6] = {uint8_t(lsn >> 24), uint8_t(lsn >> 16), uint8_t(lsn >> 8), uint8_t(lsn),
                               uint8_t(parent >> 8), uint8_t(parent)};
        // Builds both tables in one pass: they differ just in the byte order of LSN and parent
        // number. Each record is 8 bytes plus the identifier, padded to an even length, which
        // makes 10+14+10+12+10+12+10+12 = 90 bytes here.
        for (Bytes* t : {&l_table, &m_table}) {
            t->insert(t->end(), head, head + 2);
            t->insert(t->end(), t == &l_table ? le : be, (t == &l_table ? le : be) + 6);
            t->insert(t->end(), id.begin(), id.end());
            if (id.size() % 2) t->push_back(0);
        }
    }
    EXPECT_EQ(info.path_table_size, l_table.size());
    EXPECT_EQ(info.dirs[0].lsn, 261u);
    // 526338 is 257 * 2048 + 2, the LSN field of the first record, after its identifier length and
    // extended-attribute length.
    EXPECT_EQ(Le32(img, 526338), 261u);
    EXPECT_EQ(img[526346], 5) << "the second record starts right after the root's 10 bytes";
    EXPECT_EQ(Str(img, 526346 + 8, 5), "ALPHA");
    // Done after the size comparison above, which needs the unpadded length. Filled up to a
    // sector, the comparisons below also prove that the rest of each table sector is zero.
    l_table.resize(kSector, 0);
    m_table.resize(kSector, 0);
    EXPECT_EQ(Bytes(img.begin() + 257 * kSector, img.begin() + 258 * kSector), l_table);
    EXPECT_EQ(Bytes(img.begin() + 258 * kSector, img.begin() + 259 * kSector), l_table);
    EXPECT_EQ(Bytes(img.begin() + 259 * kSector, img.begin() + 260 * kSector), m_table);
    EXPECT_EQ(Bytes(img.begin() + 260 * kSector, img.begin() + 261 * kSector), m_table);
}

// ================================================================= directory records

TEST(Ps2ImageDirectories, DotRecordsFirstRecordAndSystemUseArea) {
    ImageInfo info;
    const Bytes img = BuildImageBytes(SampleLayout(), &info);
    for (const DirInfo& d : info.dirs) {
        SCOPED_TRACE("directory '" + d.path + "'");
        const uint64_t o = uint64_t(d.lsn) * kSector;
        const DirInfo* parent = info.FindDir(ParentPath(d.path));
        ASSERT_NE(parent, nullptr);
        const std::vector<Rec> recs = ReadRecords(img, d.lsn, d.data_length);
        // Records 0 and 1 are the dot entries, and recs[2] is read below, so this has to be an
        // ASSERT. It holds because no directory of the sample tree is empty.
        ASSERT_GE(recs.size(), 3u);
        EXPECT_EQ(recs[0].offset, o);
        // 33 fixed bytes, a one-byte identifier and the 14-byte system-use area make 48, which is
        // already even and needs no pad byte. The first real record therefore starts at byte 96.
        EXPECT_EQ(recs[0].length, 48u);
        EXPECT_EQ(recs[0].id, std::string(1, '\0'));
        EXPECT_EQ(recs[0].lsn, d.lsn);
        EXPECT_EQ(recs[0].size, d.data_length);
        EXPECT_EQ(recs[1].offset, o + 48);
        EXPECT_EQ(recs[1].length, 48u);
        EXPECT_EQ(recs[1].id, std::string(1, '\1'));
        EXPECT_EQ(recs[1].lsn, parent->lsn);
        EXPECT_EQ(recs[1].size, parent->data_length);
        EXPECT_EQ(recs[2].offset, o + 96);
        for (int b = 33; b <= 36; ++b) EXPECT_EQ(img[o + b], 0) << "byte " << b;
        for (const Rec& r : recs) {
            SCOPED_TRACE("record " + r.id);
            EXPECT_EQ(r.length % 2, 0u);
            // The system-use area is found from the end of the record, so the identifier's length
            // and its pad byte do not matter. In it come four owner-id bytes, two attribute bytes,
            // "XA" and six zeros.
            const uint64_t su = r.offset + r.length - 14;
            EXPECT_EQ(Le32(img, su), 0u) << "owner ids";
            const bool is_dir = r.flags == 2;
            EXPECT_EQ(is_dir, r.id.find(';') == std::string::npos) << "flags 2 for directories, 0 for files";
            EXPECT_EQ(img[su + 4], is_dir ? 0x8D : 0x0D);
            EXPECT_EQ(img[su + 5], 0x55);
            EXPECT_EQ(Str(img, su + 6, 2), "XA");
            EXPECT_TRUE(std::all_of(img.begin() + long(su + 8), img.begin() + long(su + 14), [](uint8_t b) { return b == 0; }));
        }
    }
    const FileInfo* cnf = info.FindFile("SYSTEM.CNF");
    ASSERT_NE(cnf, nullptr);
    const uint64_t r = uint64_t(cnf->record_offset);
    // 33 fixed bytes + 12 for "SYSTEM.CNF;1" + 1 pad byte + 14 system-use bytes = 60. The pad puts
    // the system-use area at byte 46 and its "XA" at 52.
    EXPECT_EQ(img[r], 60);
    EXPECT_EQ(img[r + 1], 0);
    EXPECT_EQ(img[r + 32], 12);
    EXPECT_EQ(Str(img, r + 33, 12), "SYSTEM.CNF;1");
    EXPECT_EQ(img[r + 45], 0) << "pad byte after the even-length identifier";
    EXPECT_EQ(Str(img, r + 52, 2), "XA") << "system-use area from byte 46";
    EXPECT_EQ(img[r + 25], 0);
}

TEST(Ps2ImageDirectories, RecordedFieldsMatchTheReportedInfo) {
    ImageInfo info;
    const Bytes img = BuildImageBytes(VariedLayout(2048), &info);
    std::set<uint64_t> seen;
    for (const FileInfo& f : info.files) {
        SCOPED_TRACE(f.path);
        const uint64_t r = uint64_t(f.record_offset);
        EXPECT_EQ(Le32(img, r + 2), f.lsn);
        EXPECT_EQ(Be32(img, r + 6), f.lsn);
        EXPECT_EQ(Le32(img, r + 10), f.size);
        EXPECT_EQ(Be32(img, r + 14), f.size);
        EXPECT_EQ(Str(img, r + 33, img[r + 32]), f.identifier);
        // For a file in the root, rfind returns npos, and npos + 1 wraps to 0, so substr gives the
        // whole path.
        EXPECT_EQ(f.identifier, f.path.substr(f.path.rfind('/') + 1) + ";1");
        // Two files reported at the same record would each pass the field checks if their values
        // agreed; the set catches that.
        EXPECT_TRUE(seen.insert(r).second);
    }
    for (const DirInfo& d : info.dirs) {
        if (d.path.empty()) {
            EXPECT_EQ(d.record_offset, -1);
            continue;
        }
        SCOPED_TRACE(d.path);
        const uint64_t r = uint64_t(d.record_offset);
        EXPECT_EQ(Le32(img, r + 2), d.lsn);
        EXPECT_EQ(Le32(img, r + 10), d.data_length);
        EXPECT_EQ(Str(img, r + 33, img[r + 32]), d.identifier);
        EXPECT_EQ(img[r + 25], 2);
    }
    // Depth-first in record order.
    std::vector<std::string> order;
    for (const FileInfo& f : info.files) order.push_back(f.path);
    // Files and directories are sorted together, so the walk enters CHAIN and DATA before it
    // reaches the files of the root. EMPTYDIR lies between DATA and MANY but adds no file to the
    // list.
    const std::vector<std::string> head = {"CHAIN/A/B/C/X.BIN", "DATA/EMPTY.BIN", "DATA/NEXT.BIN", "DATA/SUB/DEEP/Z.BIN",
                                           "MANY/F000LONG.DAT", "MANY/F001.BIN"};
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6), head);
    EXPECT_EQ(order.back(), "ZZZ_LAST.BIN");
}

TEST(Ps2ImageDirectories, DataLengthEndsAtTheLastRecordOrAtTheSectorEnd) {
    for (bool rounded : {false, true}) {
        SCOPED_TRACE(rounded ? "sector-rounded" : "to the last record");
        Layout l = VariedLayout(2048);
        l.sector_rounded_dir_lengths = rounded;
        ImageInfo info;
        const Bytes img = BuildImageBytes(l, &info);
        for (const DirInfo& d : info.dirs) {
            SCOPED_TRACE("directory '" + d.path + "'");
            // Reads the whole extent instead of data_length, so that the end of the last record is
            // found independently of the length under test. The zero fill after it is skipped by
            // ReadRecords.
            const std::vector<Rec> recs = ReadRecords(img, d.lsn, d.sectors * kSector);
            const uint64_t end = recs.back().offset + recs.back().length - uint64_t(d.lsn) * kSector;
            EXPECT_EQ(d.sectors, AlignUp(end, kSector) / kSector);
            // EMPTYDIR shows the difference: its two dot records end at byte 96, so its length is
            // 96, or 2048 when lengths are rounded to whole sectors.
            EXPECT_EQ(d.data_length, rounded ? d.sectors * kSector : end);
            EXPECT_EQ(Le32(img, uint64_t(d.lsn) * kSector + 10), d.data_length) << "in '.'";
            if (d.record_offset >= 0) {
                EXPECT_EQ(Le32(img, uint64_t(d.record_offset) + 10), d.data_length) << "in the parent";
            }
        }
        const DirInfo* many = info.FindDir("MANY");
        ASSERT_NE(many, nullptr);
        // A child's ".." carries the parent's length.
        const DirInfo* sub = info.FindDir("DATA/SUB");
        ASSERT_NE(sub, nullptr);
        // The ".." record follows the 48-byte ".", and its length field is at byte 10. The builder
        // must therefore know the parent's final length before it writes a child's extent.
        EXPECT_EQ(Le32(img, uint64_t(sub->lsn) * kSector + 48 + 10), info.FindDir("DATA")->data_length);
        if (!rounded) {
            // Guards the test itself: if the records of MANY happened to end on a sector boundary,
            // the rounded and unrounded forms would not differ.
            EXPECT_NE(many->data_length % kSector, 0u);
            EXPECT_EQ(info.FindDir("EMPTYDIR")->data_length, 96u) << "an empty directory holds only . and ..";
        }
    }
}

TEST(Ps2ImageDirectories, ManyRecordsFillSectorsWithoutCrossingThem) {
    ImageInfo info;
    const Layout l = VariedLayout(2048);
    const Bytes img = BuildImageBytes(l, &info);
    const DirInfo* many = info.FindDir("MANY");
    ASSERT_NE(many, nullptr);
    // 40 records with a LONG.DAT name take 62 bytes and 80 take 58; with 96 for the dot records
    // that makes 7216 bytes, more than three sectors hold.
    EXPECT_GE(many->sectors, 3u);
    const std::vector<Rec> recs = ReadRecords(img, many->lsn, many->data_length);
    ASSERT_EQ(recs.size(), 122u);
    std::vector<std::string> ids;
    std::set<uint64_t> sectors_used;
    std::map<uint64_t, uint64_t> sector_end;  // end of the last record in each sector
    for (size_t i = 0; i < recs.size(); ++i) {
        const Rec& r = recs[i];
        // Records come in rising offset order, so a later one overwrites the entry of its sector
        // and the last end remains. The dot records are counted too, which is why this line stands
        // before the skip.
        sector_end[r.offset / kSector] = r.offset + r.length;
        if (i < 2) continue;
        EXPECT_GE(r.length, 48u);
        EXPECT_LE(r.offset % kSector + r.length, kSector) << r.id << " crosses a sector boundary";
        sectors_used.insert(r.offset / kSector);
        ids.push_back(r.id);
        // Cuts off ";1" to get back to the path under which the builder reports the file.
        const FileInfo* f = info.FindFile("MANY/" + r.id.substr(0, r.id.size() - 2));
        ASSERT_NE(f, nullptr) << r.id;
        EXPECT_EQ(uint64_t(f->record_offset), r.offset);
    }
    // Each sector of the extent must hold at least one record. A builder that left a sector blank
    // would still pass the boundary check above.
    EXPECT_EQ(sectors_used.size(), many->sectors);
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());  // bytewise order equals ISO order for these names
    EXPECT_EQ(ids, sorted);
    // Zero fill after the last record of each sector.
    for (const auto& [s, end] : sector_end)
        EXPECT_TRUE(std::all_of(img.begin() + long(end), img.begin() + long((s + 1) * kSector),
                                [](uint8_t b) { return b == 0; }))
            << "sector " << s;
}

TEST(Ps2ImageDirectories, ExtentOrderFollowsTheLayout) {
    Layout l = VariedLayout(2048);
    // Names all nine directories other than the root, as the builder demands, and puts some
    // children before their parents, which the default path-table order never does.
    l.dir_extent_order = {"DATA/SUB/DEEP", "MANY", "CHAIN/A/B/C", "CHAIN", "EMPTYDIR", "DATA", "CHAIN/A/B",
                          "CHAIN/A", "DATA/SUB"};
    ImageInfo info;
    const Bytes img = BuildImageBytes(l, &info);
    // The root's extent stays first whatever the list says, so counting starts behind it. With no
    // gap sectors, the UDF partition must begin where the last listed extent ends.
    uint32_t next = info.FindDir("")->lsn + info.FindDir("")->sectors;
    for (const std::string& p : l.dir_extent_order) {
        const DirInfo* d = info.FindDir(p);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->lsn, next) << p;
        next += d->sectors;
        EXPECT_EQ(Le32(img, uint64_t(d->lsn) * kSector + 2), d->lsn);
    }
    EXPECT_EQ(info.udf_partition_start, next);
}

TEST(Ps2ImageDirectories, GapSectorsBeforeThePartition) {
    for (bool foreign : {false, true}) {
        SCOPED_TRACE(foreign ? "foreign data" : "zeros");
        Layout l = SampleLayout();
        l.gap_sectors_after_dirs = 3;
        l.foreign_data_in_gap = foreign;
        ImageInfo info, plain;
        const Bytes img = BuildImageBytes(l, &info);
        BuildImageBytes(SampleLayout(), &plain);
        const DirInfo& last = info.dirs.back();  // default extent order: the last dir is last
        const uint32_t gap = last.lsn + last.sectors;
        EXPECT_EQ(info.udf_partition_start, gap + 3);
        EXPECT_EQ(plain.udf_partition_start, gap);
        const auto first = img.begin() + long(uint64_t(gap) * kSector), end = first + 3 * kSector;
        if (foreign)
            EXPECT_TRUE(std::none_of(first, end, [](uint8_t b) { return b == 0; }));
        else
            EXPECT_TRUE(std::all_of(first, end, [](uint8_t b) { return b == 0; }));
        // Location 0 is relative to the partition, so it stays the same although the gap has moved
        // the descriptor three sectors on.
        ExpectTag(img, uint64_t(gap + 3) * kSector, 256, 0, "FSD after the gap");
        // The gap moves the partition and leaves its contents the same size, so the end of the
        // header shifts by exactly 3 * 2048 = 6144 bytes.
        EXPECT_EQ(info.header_length, plain.header_length + 3 * kSector);
    }
}

TEST(Ps2ImageDirectories, RawIdentifiersAreWrittenAsGiven) {
    // The node keeps its ordinary name next to the raw identifier. The builder reports paths by
    // name, so the lookups below use "SLASH" and not "A/B;1".
    auto raw = [](Node n, std::string id) {
        n.raw_identifier = std::move(id);
        return n;
    };
    Layout l;
    l.root = Dir("", {
        File("SYSTEM.CNF", SystemCnfText("SLES_550.17")),
        raw(File("UP", "x"), ".."),
        raw(File("SLASH", "y"), "A/B;1"),
        raw(File("LOWER", "z"), "lower.txt;1"),
        raw(File("SPACE", "s"), "HAS SPACE.BIN;1"),
        raw(File("BANG", "b"), "BANG!.BIN;1"),
        raw(File("CTL", "c"), std::string("\x01X;1")),
        raw(Dir("RAWDIR", {File("IN.BIN", "in")}), "a/b"),
    });
    ImageInfo info;
    const Bytes img = BuildImageBytes(l, &info);
    const std::map<std::string, std::string> ids = {{"UP", ".."},
                                                    {"SLASH", "A/B;1"},
                                                    {"LOWER", "lower.txt;1"},
                                                    {"SPACE", "HAS SPACE.BIN;1"},
                                                    {"BANG", "BANG!.BIN;1"},
                                                    {"CTL", std::string("\x01X;1")}};
    for (const auto& [path, id] : ids) {
        const FileInfo* f = info.FindFile(path);
        ASSERT_NE(f, nullptr) << path;
        EXPECT_EQ(f->identifier, id);
        EXPECT_EQ(Str(img, uint64_t(f->record_offset) + 33, img[uint64_t(f->record_offset) + 32]), id);
    }
    const DirInfo* d = info.FindDir("RAWDIR");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Str(img, uint64_t(d->record_offset) + 33, 3), "a/b");
    ASSERT_NE(info.FindFile("RAWDIR/IN.BIN"), nullptr);
    // Path table carries the raw directory identifier too.
    EXPECT_EQ(Str(img, 526346 + 8, 3), "a/b");
    // Every node still has its File Entry (info.dirs holds the root as well), under a
    // sanitised UDF name.
    EXPECT_EQ(CountMarkers(img, info.header_length), info.files.size() + info.dirs.size());
    std::set<std::string> udf_names;
    for (const Fid& f : ReadFids(img, info.udf_partition_start, info.dirs[0].udf_fe_lsn)) udf_names.insert(f.name);
    // The empty name is the parent FID. ".." becomes "_", "A/B;1" loses its version and becomes
    // "A_B", and the control byte turns into "_X". IN.BIN is absent because it belongs to the FID
    // stream of RAWDIR.
    const std::set<std::string> want = {"", "_", "A_B", "lower.txt", "HAS SPACE.BIN", "BANG!.BIN", "_X", "a_b", "SYSTEM.CNF"};
    EXPECT_EQ(udf_names, want);
}

// ================================================================= UDF part

TEST(Ps2ImageUdf, EveryDescriptorTagIsValidAndPlaced) {
    // The CRC used for checking, on the example of the disc format's documentation.
    const uint8_t example[] = {0x70, 0x6A, 0x77};
    // Checks the checker first: if CrcBitwise were wrong, the CRC comparisons below would say
    // nothing about the builder.
    ASSERT_EQ(CrcBitwise(example, 3), 0x3299);

    for (const Layout& l : {SampleLayout(), VariedLayout(32768), GreatEscapeLayout()}) {
        ImageInfo info;
        const Bytes img = BuildImageBytes(l, &info);
        const uint32_t last = uint32_t(img.size() / kSector) - 1;
        const uint32_t p = info.udf_partition_start;
        SCOPED_TRACE("image of " + std::to_string(last + 1) + " sectors");
        // Tag identifiers in sector order: primary volume, implementation use, partition, logical
        // volume, unallocated space, terminator. The reserve sequence at 48 repeats the order with
        // its own sector numbers, so the two are not byte-identical copies.
        const uint16_t vds_ids[] = {1, 4, 5, 6, 7, 8};
        for (uint32_t base : {32u, 48u})
            for (uint32_t i = 0; i < 6; ++i) ExpectTag(img, uint64_t(base + i) * kSector, vds_ids[i], base + i, "VDS");
        ExpectTag(img, 64 * kSector, 9, 64, "LVID");
        ExpectTag(img, 65 * kSector, 8, 65, "LVID terminator");
        for (uint32_t a : {256u, last}) {
            ExpectTag(img, uint64_t(a) * kSector, 2, a, "AVDP");
            // Each anchor holds two extents, every one a length in bytes followed by a sector:
            // 32768 bytes at 32 for the main sequence and the same at 48 for the reserve.
            EXPECT_EQ(Le32(img, uint64_t(a) * kSector + 16), 16 * kSector);
            EXPECT_EQ(Le32(img, uint64_t(a) * kSector + 20), 32u);
            EXPECT_EQ(Le32(img, uint64_t(a) * kSector + 24), 16 * kSector);
            EXPECT_EQ(Le32(img, uint64_t(a) * kSector + 28), 48u);
        }
        // Partition descriptor: where the partition is; it ends before the last sector.
        const uint64_t pd = 34 * kSector;
        EXPECT_EQ(Str(img, pd + 25, 6), "+NSR02");
        EXPECT_EQ(Le32(img, pd + 188), p);
        // The partition stops just short of the final anchor, so its start plus its length is the
        // number of the image's last sector.
        EXPECT_EQ(p + Le32(img, pd + 192), last);
        // Logical volume: block size, domain, File Set Descriptor, integrity extent.
        const uint64_t lvd = 35 * kSector;
        EXPECT_EQ(Le32(img, lvd + 212), 2048u);
        EXPECT_EQ(Str(img, lvd + 217, 19), "*OSTA UDF Compliant");
        // The UDF revision is written as binary-coded decimal, so 0x0102 stands for 1.02.
        EXPECT_EQ(Le16(img, lvd + 240), 0x0102u);
        EXPECT_EQ(Le32(img, lvd + 252), 0u) << "File Set Descriptor at block 0";
        EXPECT_EQ(Le32(img, lvd + 436), 64u);
        EXPECT_EQ(Str(img, 33 * kSector + 21, 12), "*UDF LV Info");
        EXPECT_EQ(Le32(img, 64 * kSector + 84), last - p) << "size table";
        // The integrity descriptor's file count, followed by its directory count. The latter
        // includes the root, which info.dirs holds too.
        EXPECT_EQ(Le32(img, 64 * kSector + 120), info.files.size());
        EXPECT_EQ(Le32(img, 64 * kSector + 124), info.dirs.size());

        ExpectTag(img, uint64_t(p) * kSector, 256, 0, "FSD");
        ExpectTag(img, uint64_t(p + 1) * kSector, 8, 1, "FSD terminator");
        EXPECT_EQ(Le32(img, uint64_t(p) * kSector + 404), info.dirs[0].udf_fe_lsn - p) << "root ICB";

        // Checks one File Entry and returns the block of its first extent, counted from the
        // partition start. It uses EXPECT throughout, since an ASSERT may not be used in a
        // function that returns a value.
        auto check_fe = [&](uint32_t fe, bool is_dir, uint64_t length, const std::string& what) {
            const uint64_t o = uint64_t(fe) * kSector;
            ExpectTag(img, o, 261, fe - p, what + " File Entry");
            ExpectTag(img, o + 176, 262, fe - p, what + " EA header");
            // In the ICB tag, file type 4 is a directory and 5 a regular file.
            EXPECT_EQ(img[o + 27], is_dir ? 4 : 5) << what;
            EXPECT_EQ(Le16(img, o + 20), 4u) << what;
            EXPECT_EQ(Le16(img, o + 34) & 7, 0u) << what << ": short_ad";
            EXPECT_EQ(Le32(img, o + 168), 132u) << what;
            EXPECT_EQ(Le32(img, o + 172), 8u) << what;
            EXPECT_EQ(Le64(img, o + 56), length) << what;
            EXPECT_EQ(Str(img, o + 217, 16), "*UDF FreeEASpace") << what;
            EXPECT_EQ(Str(img, o + 269, 18), kMarker) << what;
            EXPECT_EQ(Le32(img, o + 308), length) << what << ": extent length";
            return Le32(img, o + 312);
        };
        for (const FileInfo& f : info.files) {
            const uint32_t pos = check_fe(f.udf_fe_lsn, false, f.size, f.path);
            // An empty file has nothing recorded in UDF, so its block says nothing about the LSN
            // that its ISO record shares with the next file.
            if (f.size > 0) {
                EXPECT_EQ(p + pos, f.lsn) << f.path;
            }
        }
        for (const DirInfo& d : info.dirs) {
            SCOPED_TRACE("directory '" + d.path + "'");
            // The reported info has no FID stream length, so it is taken from the extent
            // descriptor. Passing it on as the expected length makes check_fe compare it with the
            // File Entry's information length; ReadFids then checks that the FIDs fill it.
            const uint32_t stream_length = Le32(img, uint64_t(d.udf_fe_lsn) * kSector + 308);
            check_fe(d.udf_fe_lsn, true, stream_length, "dir '" + d.path + "'");
            // Its FID stream: parent first, then one per entry.
            const std::vector<Fid> fids = ReadFids(img, p, d.udf_fe_lsn);
            ASSERT_FALSE(fids.empty());
            EXPECT_EQ(fids[0].characteristics, 0x0A) << "parent FID first";
            EXPECT_EQ(fids[0].name, "");
            const DirInfo* parent = info.FindDir(ParentPath(d.path));
            ASSERT_NE(parent, nullptr);
            // For the root, ParentPath gives the root again, so its parent FID must point at its
            // own File Entry.
            EXPECT_EQ(p + fids[0].fe_block, parent->udf_fe_lsn);
            std::vector<std::string> names;
            for (size_t i = 1; i < fids.size(); ++i) names.push_back(fids[i].name);
            const std::vector<Rec> recs = ReadRecords(img, d.lsn, d.data_length);
            std::vector<std::string> iso_names;
            for (size_t i = 2; i < recs.size(); ++i) {
                std::string n = recs[i].id;
                // Takes the version off file identifiers only; directories have none and go in
                // unchanged. The comparison below then also requires both sides to list their
                // entries in the same order.
                if (n.size() > 2 && n.compare(n.size() - 2, 2, ";1") == 0) n.resize(n.size() - 2);
                iso_names.push_back(n);
            }
            EXPECT_EQ(names, iso_names) << "FIDs of '" << d.path << "' name the ISO entries without ;1";
        }
    }
}

TEST(Ps2ImageUdf, MarkerCountGivesTheHeaderLength) {
    for (const Layout& l : {SampleLayout(), VariedLayout(2048), GreatEscapeLayout()}) {
        ImageInfo info;
        const Bytes img = BuildImageBytes(l, &info);
        std::vector<uint64_t> at;
        const size_t non_root_dirs = info.dirs.size() - 1;
        const size_t n = info.files.size() + non_root_dirs + 1;
        // Searches the whole image and not just the header, so a marker that turned up in the
        // patterned file data would spoil the count and be noticed.
        ASSERT_EQ(CountMarkers(img, img.size(), &at), n) << "files + directories + 1 markers, none in the data";
        for (uint64_t o : at) EXPECT_EQ(o % kSector, 269u);
        // The marker sits at byte 269 of its sector and 269 + 1779 = 2048, so adding 1779 to the
        // last marker's offset gives the end of the last File Entry sector. This is how the header
        // length can be found from the markers alone.
        EXPECT_EQ(info.header_length, at.back() + 1779);
        EXPECT_EQ(info.header_length % kSector, 0u);
        for (const FileInfo& f : info.files) EXPECT_GE(uint64_t(f.lsn) * kSector, info.header_length) << f.path;
    }
}

// ================================================================= file data and the end

TEST(Ps2ImageData, FilesStartAtTheAlignmentInDepthFirstOrder) {
    for (uint32_t align : {2048u, 32768u}) {
        SCOPED_TRACE("alignment " + std::to_string(align));
        const Layout l = VariedLayout(align);
        std::map<std::string, Bytes> expected;
        std::set<std::string> dirs;
        CollectExpected(l.root, "", expected, dirs);
        ImageInfo info;
        const Bytes img = BuildImageBytes(l, &info);
        uint64_t cursor = info.header_length;
        for (const FileInfo& f : info.files) {
            SCOPED_TRACE(f.path);
            const uint64_t start = uint64_t(f.lsn) * kSector;
            // With 32768 a cursor at 70000 would move to 98304, and with 2048 to 71680. An empty
            // file sets the cursor to its aligned start, so the next file lands on the same LSN.
            EXPECT_EQ(start, AlignUp(cursor, align)) << "next multiple of the alignment; empty files take no space";
            EXPECT_TRUE(std::all_of(img.begin() + long(cursor), img.begin() + long(start), [](uint8_t b) { return b == 0; }));
            const Bytes& want = expected.at(f.path);
            // An ASSERT, because the comparison below is bounded by the expected size alone.
            ASSERT_EQ(f.size, want.size());
            EXPECT_TRUE(std::equal(want.begin(), want.end(), img.begin() + long(start)));
            cursor = start + f.size;
        }
        // Zero fill to a multiple of 32768, then the final anchor.
        EXPECT_EQ((img.size() - kSector) % 32768, 0u);
        EXPECT_TRUE(std::all_of(img.begin() + long(cursor), img.end() - kSector, [](uint8_t b) { return b == 0; }));
        const FileInfo* empty = info.FindFile("DATA/EMPTY.BIN");
        EXPECT_EQ(empty->lsn, info.FindFile("DATA/NEXT.BIN")->lsn) << "an empty file shares the following LSN";
    }
}

TEST(Ps2ImageData, SampleDataStartsWithSystemCnfThenTheExecutable) {
    for (uint32_t align : {2048u, 32768u}) {
        SCOPED_TRACE("alignment " + std::to_string(align));
        Layout l = SampleLayout(align, "SLES_550.17");
        // Put into the tree without touching file_data_order. This works because the sample fills
        // file_data_first, which needs to name just the files that come first.
        l.root.children.push_back(PatternFile("ADDED.BIN", 10, 11));  // needs no order of its own
        ImageInfo info;
        BuildImageBytes(l, &info);
        const FileInfo* cnf = info.FindFile("SYSTEM.CNF");
        const FileInfo* exe = info.FindFile("SLES_550.17");
        ASSERT_TRUE(cnf && exe);
        EXPECT_EQ(uint64_t(cnf->lsn) * kSector, AlignUp(info.header_length, align));
        EXPECT_EQ(uint64_t(exe->lsn) * kSector, AlignUp(uint64_t(cnf->lsn) * kSector + cnf->size, align));
        uint32_t prev = exe->lsn;
        for (const FileInfo& f : info.files) {  // the rest in depth-first order
            if (&f == cnf || &f == exe) continue;
            // Strictly rising LSNs hold because these files have data. An empty one could share
            // the LSN of its neighbour.
            EXPECT_GT(f.lsn, prev) << f.path;
            prev = f.lsn;
        }
    }
}

TEST(Ps2ImageData, DataOrderLsnZeroAndSharedExtents) {
    Layout l = SampleLayout(32768);
    Node zero = File("NOWHERE.BIN", "never written");
    zero.lsn_zero = true;
    Node shared = File("ALIAS.BIN", "");
    shared.share_lsn_with = "DATA/LEVEL1.BIN";
    // Sets the data, and with it the size, to 100 bytes. These bytes are not written: the ISO
    // record and the File Entry take the length from here and the place from LEVEL1.BIN.
    shared.data = Bytes(100, 0);  // its own length, the other file's extent
    Node empty = File("NODATA.BIN", "");
    l.root.children.push_back(zero);
    l.root.children.push_back(shared);
    l.root.children.push_back(empty);
    // The three nodes added above are left out on purpose, as none of them has data to place. The
    // list must name the files that do.
    l.file_data_order = {"SYSTEM.CNF", "SLUS_123.45", "MOVIE.PSS", "DATA/SUB/TEX.BIN", "DATA/LEVEL1.BIN",
                         "DATA/README.TXT", "DATA/BLOCK.BIN"};
    ImageInfo info;
    const Bytes img = BuildImageBytes(l, &info);
    uint32_t prev = 0;
    for (const std::string& p : l.file_data_order) {
        const FileInfo* f = info.FindFile(p);
        ASSERT_NE(f, nullptr);
        EXPECT_GT(f->lsn, prev) << p;
        EXPECT_EQ(uint64_t(f->lsn) * kSector % 32768, 0u);
        prev = f->lsn;
    }
    EXPECT_EQ(uint64_t(info.FindFile("SYSTEM.CNF")->lsn) * kSector, AlignUp(info.header_length, 32768));
    const FileInfo* z = info.FindFile("NOWHERE.BIN");
    EXPECT_EQ(z->lsn, 0u);
    EXPECT_EQ(z->size, 13u);
    EXPECT_EQ(Le32(img, uint64_t(z->record_offset) + 2), 0u);
    EXPECT_EQ(Le32(img, uint64_t(z->record_offset) + 10), 13u);
    // The two sides differ by design: the ISO record states 13 bytes at LSN 0, while the File
    // Entry has length 0.
    EXPECT_EQ(Le64(img, uint64_t(z->udf_fe_lsn) * kSector + 56), 0u) << "no UDF extent for LSN 0";
    const std::string text = "never written";
    // Searching the whole image shows that the content was left out and not just written somewhere
    // else.
    EXPECT_EQ(std::search(img.begin(), img.end(), text.begin(), text.end()), img.end());
    const FileInfo* a = info.FindFile("ALIAS.BIN");
    EXPECT_EQ(a->lsn, info.FindFile("DATA/LEVEL1.BIN")->lsn);
    EXPECT_EQ(a->size, 100u);
    EXPECT_EQ(Le32(img, uint64_t(a->udf_fe_lsn) * kSector + 308), 100u);
    EXPECT_EQ(info.FindFile("NODATA.BIN")->lsn, info.FindFile("SYSTEM.CNF")->lsn)
        << "an empty file left out of the order gets the first data LSN";
}

TEST(Ps2ImageData, FinalSectorIsAnAnchorAtItsOwnLsn) {
    for (uint32_t align : {2048u, 32768u}) {
        ImageInfo info;
        const Bytes img = BuildImageBytes(SampleLayout(align), &info);
        const uint32_t last = uint32_t(img.size() / kSector) - 1;
        EXPECT_EQ(info.total_sectors, last + 1);
        EXPECT_EQ(Le32(img, 32848), last + 1);
        EXPECT_EQ(Be32(img, 32852), last + 1);
        EXPECT_EQ(Le32(img, uint64_t(last) * kSector + 12), last);
        ExpectTag(img, uint64_t(last) * kSector, 2, last, "final anchor");
    }
}

TEST(Ps2ImageData, StreamedFileEqualsTheBytesInMemory) {
    TempDir tmp;
    const Layout l = VariedLayout(32768);
    const ImageInfo info = BuildImage(l, tmp / "v.iso");
    ImageInfo mem_info;
    EXPECT_EQ(ReadFile(tmp / "v.iso"), BuildImageBytes(l, &mem_info));
    EXPECT_EQ(fs::file_size(tmp / "v.iso"), uint64_t(info.total_sectors) * kSector);
    EXPECT_EQ(info.header_length, mem_info.header_length);
    // A host folder, streamed from its files.
    fs::create_directories(tmp / "src/sub");
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before TreeFromFolder takes its size.
    std::ofstream(tmp / "src/a.txt", std::ios::binary) << "alpha";
    std::ofstream(tmp / "src/sub/b.bin", std::ios::binary) << std::string(5000, 'b');
    Layout h;
    h.root = TreeFromFolder(tmp / "src");
    const ImageInfo hi = BuildImage(h, tmp / "h.iso");
    const Bytes himg = ReadFile(tmp / "h.iso");
    const FileInfo* b = hi.FindFile("SUB/B.BIN");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->identifier, "B.BIN;1");
    EXPECT_EQ(Str(himg, uint64_t(b->lsn) * kSector, 5000), std::string(5000, 'b'));
    // A host file that changed size since the tree was read fails the build.
    std::ofstream(tmp / "src/a.txt", std::ios::binary) << "al";
    EXPECT_THROW(BuildImage(h, tmp / "h2.iso"), std::runtime_error);
    EXPECT_FALSE(fs::exists(tmp / "h2.iso")) << "no partial image left behind";
}

// ================================================================= The Great Escape root

TEST(Ps2ImageGreatEscape, SystemCnfRecordAt536042) {
    // Names of 11, 11, 8 and 18 characters. The executable's own record comes before SYSTEM.CNF
    // and grows with its name, so the layout has to make up the difference in the records before
    // it.
    for (const std::string exe : {"SLUS_206.70", "SLES_550.17", "GAME.ELF", "SCUS_971.13_LONGER"}) {
        SCOPED_TRACE(exe);
        ImageInfo info;
        const Bytes img = BuildImageBytes(GreatEscapeLayout(exe), &info);
        const FileInfo* cnf = info.FindFile("SYSTEM.CNF");
        ASSERT_NE(cnf, nullptr);
        EXPECT_EQ(cnf->record_offset, 536042);
        EXPECT_EQ(536042u, 261 * kSector + 1514);
        // Reads two one-byte fields at once: a little-endian value of 60 means length byte 60
        // followed by a zero extended-attribute length.
        EXPECT_EQ(Le16(img, 536042), 60u) << "record length 60, extended-attribute length 0";
        EXPECT_EQ(Str(img, 536042 + 33, 12), "SYSTEM.CNF;1");
        const uint32_t lsn = Le32(img, 536042 + 2);
        const uint32_t len = Le32(img, 536042 + 10);
        const std::string data = Str(img, uint64_t(lsn) * kSector, len);
        EXPECT_NE(data.find("cdrom0:\\" + exe + ";1"), std::string::npos);
        EXPECT_EQ(img[uint64_t(lsn) * kSector + len], 0);
        if (exe.size() == 11) {
            // The boot line is 29 characters, "VER = 1.00" 10 and "VMODE = NTSC" 12; with two line
            // breaks of 2 bytes each that makes 55.
            EXPECT_EQ(len, 55u);
        }
        ASSERT_NE(info.FindFile(exe), nullptr);
        EXPECT_NE(info.FindDir("GAMEDATA"), nullptr);
    }
}

// ================================================================= invalid layouts

// 170 directories whose path-table records fill 2048 bytes exactly:
// root 10 + 169 four-character names (12 each) + one two-character name (10).
Node PathTableOfExactlyOneSector() {
    Node root = Dir("", {File("SYSTEM.CNF", SystemCnfText("SLUS_123.45"))});
    for (int i = 0; i < 169; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "D%03d", i);
        root.children.push_back(Dir(name, {}));
    }
    // The root and the 169 names fill 10 + 169 * 12 = 2038 bytes. The 8 fixed bytes and the two
    // characters of this name take the remaining 10.
    root.children.push_back(Dir("E1", {}));
    return root;
}

TEST(Ps2ImageValidation, BadLayoutsAreRefusedWithAMessage) {
    struct Case {
        const char* what;
        std::function<void(Layout&)> change;
        // A piece of text that the error message must contain, so the test checks that the fault
        // is named and not just that something was thrown.
        const char* message;
    };
    auto with_share = [](std::string target) {
        // Captures target by value, as the returned function runs long after with_share has
        // returned.
        return [target](Layout& l) {
            Node n = File("S.BIN", "s");
            n.share_lsn_with = target;
            l.root.children.push_back(n);
        };
    };
    const std::vector<Case> cases = {
        {"root not a directory", [](Layout& l) { l.root.is_dir = false; }, "root"},
        {"alignment 4096", [](Layout& l) { l.alignment = 4096; }, "alignment"},
        {"alignment 0", [](Layout& l) { l.alignment = 0; }, "alignment"},
        {"unknown extent dir", [](Layout& l) { l.dir_extent_order = {"DATA", "DATA/SUB", "NOPE"}; }, "NOPE"},
        {"extent order misses a dir", [](Layout& l) { l.dir_extent_order = {"DATA"}; }, "DATA/SUB"},
        {"extent order repeats", [](Layout& l) { l.dir_extent_order = {"DATA", "DATA", "DATA/SUB"}; }, "twice"},
        {"extent order names a file", [](Layout& l) { l.dir_extent_order = {"DATA", "SYSTEM.CNF", "DATA/SUB"}; }, "SYSTEM.CNF"},
        {"unknown data file", [](Layout& l) { l.file_data_order = {"NOPE.BIN"}; }, "NOPE.BIN"},
        {"data order misses a file", [](Layout& l) { l.file_data_order = {"SYSTEM.CNF"}; }, "does not name"},
        {"unknown first file", [](Layout& l) { l.file_data_first = {"SYSTEM.CNF", "NOPE.EXE"}; }, "NOPE.EXE"},
        {"share with unknown", with_share("GONE.BIN"), "GONE.BIN"},
        {"share with itself", with_share("S.BIN"), "S.BIN"},
        {"duplicate name", [](Layout& l) { l.root.children.push_back(File("SYSTEM.CNF", "again")); }, "duplicate"},
        {"empty name", [](Layout& l) { l.root.children.push_back(File("", "x")); }, "empty name"},
        {"slash in name", [](Layout& l) { l.root.children.push_back(File("A/B", "x")); }, "A/B"},
        {"raw identifier too long",
         [](Layout& l) {
             Node n = File("LONG", "x");
             // One byte over the limit: 33 + 208 + 1 pad + 14 = 256 does not fit the record's
             // length byte, while 207 characters give 254.
             n.raw_identifier = std::string(208, 'L');
             l.root.children.push_back(n);
         },
         "identifier"},
        {"volume id too long", [](Layout& l) { l.volume_id = std::string(33, 'V'); }, "volume_id"},
        {"path table over one sector",
         [](Layout& l) {
             for (int i = 0; i < 200; ++i) l.root.children.push_back(Dir("DIRECTORY" + std::to_string(i), {}));
         },
         "path table"},
        {"path table one record past the sector",
         [](Layout& l) {
             l.root = PathTableOfExactlyOneSector();
             l.root.children.push_back(Dir("Z", {}));
         },
         "path table"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh sample, so one fault cannot hide behind another.
        Layout l = SampleLayout();
        c.change(l);
        try {
            BuildImageBytes(l);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // The other side of the limit: a table of exactly 2048 bytes must be accepted, whereas one
    // more record in the case above is refused.
    Layout full;
    full.root = PathTableOfExactlyOneSector();
    ImageInfo info;
    const Bytes img = BuildImageBytes(full, &info);
    EXPECT_EQ(info.path_table_size, kSector);
    EXPECT_EQ(Le32(img, 16 * kSector + 132), kSector);
}

// ================================================================= independent readers

struct ReaderCase {
    const char* name;
    Layout layout;
};

std::vector<ReaderCase> ReaderCases() {
    return {{"sample_2048", SampleLayout(2048)}, {"sample_32768", SampleLayout(32768)},
            {"varied_2048", VariedLayout(2048)}, {"varied_32768", VariedLayout(32768)},
            {"great_escape", GreatEscapeLayout()}};
}

// Every expected file, byte for byte, and nothing else.
void ExpectTree(const fs::path& root, const std::map<std::string, Bytes>& files, const std::set<std::string>& dirs,
                const std::string& reader) {
    SCOPED_TRACE(reader);
    // The count catches files that should not be there; the loop after it catches missing or
    // different ones.
    size_t found = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) ++found;
    EXPECT_EQ(found, files.size());
    for (const auto& [path, bytes] : files) {
        const fs::path p = root / path;
        ASSERT_TRUE(fs::is_regular_file(p)) << path;
        // Compares inside EXPECT_TRUE so that a failure prints the path and not two whole files.
        EXPECT_TRUE(ReadFile(p) == bytes) << path << " differs";
    }
    for (const std::string& d : dirs) EXPECT_TRUE(fs::is_directory(root / d)) << d;
}

// Builds every reader case, extracts it with an outside reader and checks the
// tree it gives against the description.
void ExpectReaderExtractsEveryCase(
    const char* reader, const std::function<std::vector<std::string>(const fs::path&, const fs::path&)>& command) {
    for (ReaderCase& c : ReaderCases()) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that files left from the previous extraction cannot stand
        // in for missing ones.
        TempDir tmp;
        std::map<std::string, Bytes> files;
        std::set<std::string> dirs;
        CollectExpected(c.layout.root, "", files, dirs);
        const fs::path img = tmp / "img.iso", out = tmp / "x";
        BuildImage(c.layout, img);
        const ProgramRun r = RunProgram(command(img, out));
        // Stops here if the reader failed, since walking an output folder that was never created
        // would throw.
        ASSERT_EQ(r.status, 0) << r.output;
        ExpectTree(out, files, dirs, reader);
    }
}

TEST(Ps2ImageReaders, XorrisoReadsEveryFileOfTheIsoSide) {
    REQUIRE_READERS(Reader::Xorriso);
    ExpectReaderExtractsEveryCase("xorriso", [](const fs::path& img, const fs::path& out) {
        // -osirrox on permits copying from the image to the disk, and -indev opens the image as
        // input only.
        return std::vector<std::string>{"xorriso", "-osirrox", "on", "-indev", img.string(), "-extract", "/", out.string()};
    });
}

TEST(Ps2ImageReaders, SevenZipReadsEveryFileOfTheUdfSide) {
    REQUIRE_READERS(Reader::SevenZip);
    ExpectReaderExtractsEveryCase("7z (UDF)", [](const fs::path& img, const fs::path& out) {
        // -tudf makes 7z read the UDF structures. The image holds an ISO 9660 volume as well, and
        // reading that one would leave the UDF side untested. -y answers prompts, and -o takes its
        // folder without a space.
        return std::vector<std::string>{"7z", "x", "-tudf", "-y", "-o" + out.string(), img.string()};
    });
}

TEST(Ps2ImageReaders, IsoinfoListsEveryRecord) {
    REQUIRE_READERS(Reader::Isoinfo);
    for (ReaderCase& c : ReaderCases()) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::map<std::string, Bytes> files;
        std::set<std::string> dirs;
        CollectExpected(c.layout.root, "", files, dirs);
        const fs::path img = tmp / "img.iso";
        BuildImage(c.layout, img);
        const ProgramRun r = RunProgram({"isoinfo", "-f", "-i", img.string()});
        ASSERT_EQ(r.status, 0) << r.output;
        std::set<std::string> listed, want;
        std::stringstream ss(r.output);
        for (std::string line; std::getline(ss, line);)
            if (!line.empty()) listed.insert(line);
        // Listed paths start with a slash, and files carry their version while directories do not.
        // The root is in neither set. Sets are compared, so the order of the listing does not
        // matter.
        for (const auto& f : files) want.insert("/" + f.first + ";1");
        for (const std::string& d : dirs) want.insert("/" + d);
        EXPECT_EQ(listed, want);
    }
}

TEST(Ps2ImageReaders, UdfinfoFindsAValidVolume) {
    REQUIRE_READERS(Reader::Udfinfo);
    for (ReaderCase& c : ReaderCases()) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path img = tmp / "img.iso";
        const ImageInfo info = BuildImage(c.layout, img);
        const ProgramRun r = RunProgram({"udfinfo", img.string()});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find("Warning"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;
        // The line breaks on both sides tie the match to a whole line: without them, blocks=12
        // would also be found in blocks=123.
        EXPECT_NE(r.output.find("\nblocks=" + std::to_string(info.total_sectors) + "\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("\nnumfiles=" + std::to_string(info.files.size()) + "\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("\nnumdirs=" + std::to_string(info.dirs.size()) + "\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("\nudfrev=1.02\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("start=" + std::to_string(info.total_sectors - 1) + ", blocks=1, type=ANCHOR"),
                  std::string::npos)
            << r.output;
    }
}

// ================================================================= mkps2image

TEST(Ps2ImageTool, WritesTheSampleOrAFolderAndRefusesBadArguments) {
    TempDir tmp;
    const std::string exe = MKPS2IMAGE_EXE;
    const std::string out = (tmp / "OUT.ISO").string();
    // In turn: no output path, an option without its value, an unsupported alignment, an unknown
    // option, a second output path and a source folder that does not exist.
    const std::vector<std::vector<std::string>> bad = {
        {exe},
        {exe, out, "--align"},
        {exe, out, "--align", "4096"},
        {exe, out, "--bogus"},
        {exe, out, (tmp / "second.iso").string()},
        {exe, out, "--from", (tmp / "missing").string()},
    };
    for (const auto& args : bad) {
        const ProgramRun r = RunProgram(args);
        EXPECT_NE(r.status, 0) << args.size() << " args: " << r.output;
        EXPECT_NE(r.output.find("mkps2image: "), std::string::npos) << r.output;
    }

    ProgramRun r = RunProgram({exe, out, "--align", "32768"});
    ASSERT_EQ(r.status, 0) << r.output;
    ImageInfo info;
    // The tool must give the very bytes the library builds for the same layout; this call also
    // fills info for the sector count expected in the output.
    EXPECT_EQ(ReadFile(out), BuildImageBytes(SampleLayout(32768), &info));
    EXPECT_NE(r.output.find(std::to_string(info.total_sectors) + " sectors"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("SYSTEM.CNF"), std::string::npos) << r.output;

    fs::create_directories(tmp / "tree/sub");
    std::ofstream(tmp / "tree/system.cnf", std::ios::binary) << SystemCnfText("SLUS_123.45");
    std::ofstream(tmp / "tree/sub/data.bin", std::ios::binary) << std::string(3000, 'd');
    const std::string from_img = (tmp / "FROM.ISO").string();
    r = RunProgram({exe, from_img, "--from", (tmp / "tree").string()});
    ASSERT_EQ(r.status, 0) << r.output;
    const Bytes img = ReadFile(from_img);
    const std::string want = "DATA.BIN;1";
    // UDF names carry no version, so a match with ";1" can come only from the ISO side, and the
    // host file's name is lower case.
    EXPECT_NE(std::search(img.begin(), img.end(), want.begin(), want.end()), img.end()) << "upper-cased names with ;1";
    EXPECT_NE(r.output.find("SUB/DATA.BIN"), std::string::npos) << r.output;
}

}  // namespace
