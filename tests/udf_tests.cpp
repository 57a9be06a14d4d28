// The UDF side of rebuilt and patched images: builder images are rebuilt (files
// moved, grown, shrunk, emptied, dummy blocks between them), their UDF File
// Entries brought up to date, and the result read back through its UDF side by
// independent readers (7-Zip's UDF handler, pycdlib, udfinfo).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "misc.h"
#include "ps2_image.h"
#include "run_tool.h"
#include "scripted_console.h"
#include "udf_readers.h"
#include "temp_dir.h"
#include "bytes.h"
#include "udf.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSector = 2048;
constexpr uint32_t kMainPd = 32 + 2;     // the builder's sequences: PVD, IUVD, PD, LVD, USD, TD
constexpr uint32_t kReservePd = 48 + 2;
constexpr uint32_t kLvid = 64;
constexpr uint32_t kAnchor = 256;

using namespace udfread;

// ---- little-endian fields and tags, written here independently of the module ----
uint32_t Le16(const Bytes& b, size_t at) { return uint32_t(b[at] | (b[at + 1] << 8)); }
uint32_t Le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
uint64_t Le64(const Bytes& b, size_t at) { return uint64_t(Le32(b, at)) | (uint64_t(Le32(b, at + 4)) << 32); }
void Set16(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void Set32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void Set64(Bytes& b, size_t at, uint64_t v) {
    Set32(b, at, uint32_t(v));
    Set32(b, at + 4, uint32_t(v >> 32));
}
void SetBoth32(Bytes& b, size_t at, uint32_t v) {
    Set32(b, at, v);
    for (int i = 0; i < 4; ++i) b[at + 4 + size_t(i)] = uint8_t(v >> (8 * (3 - i)));
}

// Bit by bit: x^16 + x^12 + x^5 + 1, initial value 0.
uint16_t BitwiseCrc(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = uint16_t(crc ^ (p[i] << 8));
        for (int k = 0; k < 8; ++k) crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

uint8_t Checksum(const Bytes& b, size_t tag) {
    uint8_t sum = 0;
    for (size_t i = 0; i < 16; ++i)
        if (i != 4) sum = uint8_t(sum + b[tag + i]);
    return sum;
}

// A tag whose checksum and CRC hold; `location` is what its place asks for.
::testing::AssertionResult TagHolds(const Bytes& b, size_t tag, uint32_t id, uint32_t location) {
    if (Le16(b, tag) != id) return ::testing::AssertionFailure() << "tag id " << Le16(b, tag) << ", not " << id;
    if (b[tag + 4] != Checksum(b, tag)) return ::testing::AssertionFailure() << "tag checksum";
    const uint32_t crc_length = Le16(b, tag + 10);
    if (tag + 16 + crc_length > b.size()) return ::testing::AssertionFailure() << "CRC length";
    if (BitwiseCrc(&b[tag + 16], crc_length) != Le16(b, tag + 8)) return ::testing::AssertionFailure() << "tag CRC";
    if (Le32(b, tag + 12) != location)
        return ::testing::AssertionFailure() << "tag location " << Le32(b, tag + 12) << ", not " << location;
    return ::testing::AssertionSuccess();
}

// Seals a descriptor that a test has changed: CRC over crc_length bytes, then checksum.
void Reseal(Bytes& b, size_t tag, uint32_t crc_length) {
    Set16(b, tag + 10, crc_length);
    Set16(b, tag + 8, BitwiseCrc(&b[tag + 16], crc_length));
    b[tag + 4] = Checksum(b, tag);
}

// Rewrites the File Entry in `sector` as an Extended File Entry with the same
// fields, `ea` as its extended attributes and `ads` as its allocation
// descriptors (or embedded data) in allocation form `form`.
void MakeExtendedEntry(Bytes& image, uint32_t sector, const Bytes& ea, const Bytes& ads, uint32_t form) {
    const size_t d = size_t(sector) * kSector;
    const Bytes old(image.begin() + long(d), image.begin() + long(d + kSector));
    Bytes e(kSector, 0);
    auto copy = [&](size_t to, size_t from, size_t n) { std::copy(old.begin() + long(from), old.begin() + long(from + n), e.begin() + long(to)); };
    copy(0, 0, 56);       // tag, ICB tag, ids, permissions, link count, record fields
    copy(56, 56, 8);      // information length
    copy(64, 56, 8);      // object size
    copy(72, 64, 8);      // blocks recorded
    copy(80, 72, 24);     // access and modification time
    copy(104, 84, 12);    // creation time
    copy(116, 96, 12);    // attribute time
    copy(128, 108, 4);    // checkpoint
    copy(136, 112, 16);   // extended attribute ICB
    copy(168, 128, 40);   // implementation id, unique id
    Set32(e, 208, uint32_t(ea.size()));
    Set32(e, 212, uint32_t(ads.size()));
    std::copy(ea.begin(), ea.end(), e.begin() + 216);
    std::copy(ads.begin(), ads.end(), e.begin() + 216 + long(ea.size()));
    Set16(e, 0, 266);
    Set16(e, 2, 3);
    Set16(e, 34, (Le16(e, 34) & ~7u) | form);
    Reseal(e, 0, uint32_t(216 + ea.size() + ads.size() - 16));
    std::copy(e.begin(), e.end(), image.begin() + long(d));
}

// What a (short_ad or long_ad) File Entry says about its file.
struct EntryView {
    uint32_t tag = 0;
    uint64_t info_length = 0, blocks_recorded = 0;
    uint32_t form = 0;
    std::vector<std::pair<uint32_t, uint32_t>> extents;  // (raw length field, block)
};

EntryView ViewEntry(const Bytes& img, uint32_t sector) {
    const size_t d = size_t(sector) * kSector;
    EntryView v;
    v.tag = Le16(img, d);
    const bool efe = v.tag == 266;
    v.info_length = Le64(img, d + 56);
    v.blocks_recorded = Le64(img, d + (efe ? 72 : 64));
    v.form = Le16(img, d + 34) & 7;
    const uint32_t l_ea = Le32(img, d + (efe ? 208 : 168)), l_ad = Le32(img, d + (efe ? 212 : 172));
    const size_t at = d + (efe ? 216 : 176) + l_ea, step = v.form == 1 ? 16 : 8;
    for (size_t i = 0; i + step <= l_ad; i += step) v.extents.push_back({Le32(img, at + i), Le32(img, at + i + 4)});
    return v;
}

// ---- images ------------------------------------------------------------------
// The sample tree plus what the UDF side must cope with: an empty file, a
// directory whose identifiers fill more than one block, a deep chain and a
// large file.
ps2test::Layout UdfLayout(uint32_t alignment) {
    ps2test::Layout l = ps2test::SampleLayout(alignment);
    std::vector<ps2test::Node> many;
    for (int i = 0; i < 40; ++i)
        many.push_back(ps2test::PatternFile("ENTRY_NUMBER_" + std::to_string(100 + i) + ".DAT", uint64_t(i + 1),
                                            uint32_t(200 + i)));
    l.root.children.push_back(ps2test::Dir("MANY", std::move(many)));
    l.root.children.push_back(ps2test::File("EMPTY.BIN", std::vector<uint8_t>{}));
    l.root.children.push_back(ps2test::Dir(
        "D1", {ps2test::Dir("D2", {ps2test::Dir("D3", {ps2test::PatternFile("DEEP.BIN", 777, 9)})})}));
    l.root.children.push_back(ps2test::PatternFile("BIG.BIN", 300000, 10));
    return l;
}

struct Source {
    Bytes image;
    ps2test::ImageInfo info;

    Bytes Content(const std::string& path) const {
        const ps2test::FileInfo* f = info.FindFile(path);
        const size_t at = size_t(f->lsn) * kSector;
        return Bytes(image.begin() + long(at), image.begin() + long(at + f->size));
    }
    Files AllFiles() const {
        Files files;
        for (const ps2test::FileInfo& f : info.files) files[f.path] = Content(f.path);
        return files;
    }
};

Source Build(const ps2test::Layout& layout) {
    Source s;
    s.image = ps2test::BuildImageBytes(layout, &s.info);
    return s;
}

// One line of a rebuild: a file with the content it gets, or a dummy block.
struct Item {
    std::string path;
    Bytes data;
    uint32_t dummy_sectors = 0;
};

struct Rebuilt {
    Bytes image;
    std::deque<std::string> paths;  // what the moves' paths view
    std::vector<UdfMove> moves;
    Files files;  // what every file holds in the new image
    uint32_t sectors = 0;
};

// Does what the rebuild does to an image: the source's header, then the items in
// order (each file padded to the alignment, each dummy block to a sector), the
// ISO records pointed at the new places, zeros to a multiple of 32768 and the
// source's last sector at the end with its byte 4 cleared and its own LSN at 12.
Rebuilt SimulateRebuild(const Source& src, const std::vector<Item>& items, uint32_t alignment) {
    Rebuilt r;
    r.image.assign(src.image.begin(), src.image.begin() + long(src.info.header_length));
    for (const Item& item : items) {
        if (item.dummy_sectors) {
            r.image.resize(r.image.size() + size_t(item.dummy_sectors) * kSector, 0);
            continue;
        }
        const uint32_t lsn = uint32_t(r.image.size() / kSector);
        r.image.insert(r.image.end(), item.data.begin(), item.data.end());
        r.image.resize((r.image.size() + alignment - 1) / alignment * alignment, 0);
        const ps2test::FileInfo* f = src.info.FindFile(item.path);
        SetBoth32(r.image, size_t(f->record_offset) + 2, lsn);
        SetBoth32(r.image, size_t(f->record_offset) + 10, uint32_t(item.data.size()));
        r.moves.push_back({r.paths.emplace_back(item.path), lsn, item.data.size()});
        r.files[item.path] = item.data;
    }
    const size_t data_end = r.image.size();
    size_t total = (data_end + 32767) / 32768 * 32768;
    if (total - data_end < kSector) total += 32768;
    r.image.resize(total, 0);
    std::copy(src.image.end() - kSector, src.image.end(), r.image.end() - kSector);
    r.sectors = uint32_t(total / kSector);
    r.image[total - kSector + 4] = 0;
    Set32(r.image, total - kSector + 12, r.sectors - 1);
    SetBoth32(r.image, 16 * kSector + 80, r.sectors);
    return r;
}

// What the update said, one line each, as the rebuild prints it.
std::string Said(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The update of an image whose UDF side is read in the image itself (as a
// source image's is, the whole of it standing where it was read).
std::vector<std::string> UpdateOwnSide(std::FILE* f, int64_t length, const std::vector<UdfMove>& moves,
                                       uint32_t sectors) {
    return UpdateUdfSide(f, length, udf::ReadSide(BoundedReader(f, length)), udf::CopiedVolume{0, 0, UINT64_MAX},
                         moves, sectors);
}

// Runs the update on an image file and returns what it said.
std::string Update(const fs::path& image, const std::vector<UdfMove>& moves, uint32_t sectors) {
    platform::OwnedStream f = platform::OpenStream(image.string(), "rb+");
    EXPECT_TRUE(f) << image;
    if (!f) return {};
    return Said(UpdateOwnSide(f.get(), GetFilesize(f.get()), moves, sectors));
}

size_t Lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

// The byte ranges of a sector the update may change, by what the sector holds.
using Ranges = std::vector<std::pair<size_t, size_t>>;  // [from, to)
const Ranges kTagSums{{4, 5}, {8, 12}};

// Every changed byte of `after` lies in the ranges allowed for its sector;
// sectors not in `allowed` are unchanged.
::testing::AssertionResult OnlyChanged(const Bytes& before, const Bytes& after, size_t length,
                                       const std::map<uint32_t, Ranges>& allowed) {
    if (before.size() < length || after.size() < length) return ::testing::AssertionFailure() << "short image";
    for (size_t i = 0; i < length; ++i) {
        if (before[i] == after[i]) continue;
        const uint32_t sector = uint32_t(i / kSector);
        const size_t at = i % kSector;
        auto it = allowed.find(sector);
        const bool ok = it != allowed.end() && std::any_of(it->second.begin(), it->second.end(), [&](auto r) {
                            return at >= r.first && at < r.second;
                        });
        if (!ok) return ::testing::AssertionFailure() << "byte " << at << " of sector " << sector << " changed";
    }
    return ::testing::AssertionSuccess();
}

Ranges Join(Ranges a, const Ranges& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// File Entry fields a move may change: tag sums, ICB flags, lengths, descriptors.
Ranges EntryRanges(const Bytes& img, uint32_t sector) {
    const size_t d = size_t(sector) * kSector;
    return Join(kTagSums, {{34, 36}, {56, 72}, {172, 176}, {176 + Le32(img, d + 168), kSector}});
}

Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    ps2test::FillPattern(seed, 0, b.data(), n);
    return b;
}

// Every file grown to twice its size plus one byte and moved, in a rebuild
// with alignment 2048 written to `image`, whose UDF side is then updated
// without a message. Returns the rebuild as it was before the update.
Rebuilt MoveEveryFile(const Source& src, uint32_t seed, const fs::path& image) {
    std::vector<Item> items;
    for (const auto& f : src.info.files) items.push_back({f.path, Pattern(f.size * 2 + 1, seed)});
    Rebuilt r = SimulateRebuild(src, items, 2048);
    WriteBytes(image, r.image);
    EXPECT_EQ(Update(image, r.moves, r.sectors), "");
    return r;
}

}  // namespace

// ---- building blocks -----------------------------------------------------------

TEST(UdfCrc, IsTheCrcItuOfDescriptorTags) {
    const std::string check = "123456789";
    EXPECT_EQ(udf::Crc(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x31C3);
    const Bytes body = Pattern(4000, 7);
    EXPECT_EQ(udf::Crc(body.data(), body.size()), BitwiseCrc(body.data(), body.size()));
    EXPECT_EQ(udf::Crc(nullptr, 0), 0);

    Bytes tag{5, 0, 2, 0, 0xEE, 0, 1, 0, 0x34, 0x12, 0xF0, 1, 0x10, 1, 0, 0};
    EXPECT_EQ(udf::TagChecksum(tag.data()), Checksum(tag, 0));  // byte 4 does not count
}

TEST(UdfTagChecksum, EveryByteButTheChecksumCounts) {
    // The location's top byte (byte 15) is non-zero past 2^24 sectors.
    for (size_t at = 0; at < 16; ++at) {
        if (at == 4) continue;
        for (const uint8_t value : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
            Bytes tag(16, 0);
            tag[at] = value;
            EXPECT_EQ(udf::TagChecksum(tag.data()), value) << "byte " << at;
        }
    }
    const Bytes tag{2, 0, 2, 0, 0xEE, 0, 1, 0, 0x34, 0x12, 0xF0, 1, 0xFF, 0xFF, 0xFF, 0x01};
    EXPECT_EQ(udf::TagChecksum(tag.data()), Checksum(tag, 0));
    Bytes only_checksum(16, 0);
    only_checksum[4] = 0x77;
    EXPECT_EQ(udf::TagChecksum(only_checksum.data()), 0);
}

TEST(UdfNames, Cs0IdentifiersDecodeToTheIsoName) {
    struct Case {
        Bytes bytes;
        bool ok;
        std::string name;
    };
    const std::vector<Case> cases = {
        {{8, 'A', '.', 'B'}, true, "A.B"},
        {{16, 0, 'A', 0, '.', 0, 'B'}, true, "A.B"},
        {{16, 0, 0xE9}, true, "\xE9"},
        {{16, 0x01, 0x00}, false, ""},      // beyond Latin-1: no ISO name matches it
        {{16, 0, 'A', 0}, false, ""},       // odd byte count
        {{254, 'A'}, false, ""},            // other compression ids
        {{8, 'A', '/', 'B'}, false, ""},    // would pose as a path
        {{8, 'A', 0, 'B'}, false, ""},
        {{8}, false, ""},
        {{}, false, ""},
    };
    for (const Case& c : cases) {
        std::string name = "junk";
        EXPECT_EQ(udf::DecodeIdentifier(c.bytes.data(), c.bytes.size(), name), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(name, c.name);
        }
    }
}

TEST(UdfVolume, MapsEveryPathOfBuilderImages) {
    for (uint32_t alignment : {2048u, 32768u}) {
        ps2test::Layout layout = UdfLayout(alignment);
        layout.root.children.push_back(ps2test::Dir("EMPTYDIR", {}));
        const Source src = Build(layout);
        TempDir dir;
        WriteBytes(dir / "GAME.ISO", src.image);
        platform::OwnedStream f = platform::OpenStream((dir / "GAME.ISO").string(), "rb");
        udf::Volume volume;
        const Outcome read = udf::ReadVolume(BoundedReader(f.get(), GetFilesize(f.get())), volume);
        ASSERT_TRUE(read.done()) << read.message;

        EXPECT_EQ(volume.partition_start, src.info.udf_partition_start);
        EXPECT_EQ(volume.partition_length, src.info.total_sectors - 1 - src.info.udf_partition_start);
        EXPECT_EQ(volume.partition_descriptors, (std::vector<uint32_t>{kMainPd, kReservePd}));
        EXPECT_EQ(volume.integrity_descriptor, kLvid);
        EXPECT_TRUE(volume.unreadable.empty());
        std::map<std::string, udf::Volume::Entry> expected;
        for (const auto& fi : src.info.files) expected[fi.path] = {fi.udf_fe_lsn - src.info.udf_partition_start, false};
        for (const auto& di : src.info.dirs)
            if (!di.path.empty()) expected[di.path] = {di.udf_fe_lsn - src.info.udf_partition_start, true};
        ASSERT_EQ(volume.entries.size(), expected.size());
        for (const auto& [path, e] : expected) {
            auto it = volume.entries.find(path);
            ASSERT_NE(it, volume.entries.end()) << path;
            EXPECT_EQ(it->second.block, e.block) << path;
            EXPECT_EQ(it->second.is_dir, e.is_dir) << path;
        }
    }
}

// ---- round trips ----------------------------------------------------------------

struct RoundTrip {
    const char* name;
    uint32_t alignment;
    bool shrink;  // every file cut down: the new image is smaller than the source
};

void PrintTo(const RoundTrip& p, std::ostream* os) { *os << p.name; }

class UdfRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(UdfRoundTrip, RebuiltImageReadsRightThroughItsUdfSide) {
    REQUIRE_READERS(Reader::SevenZip, Reader::Pycdlib, Reader::Udfinfo);
    const RoundTrip& p = GetParam();
    Source src = Build(UdfLayout(p.alignment));

    // Two source entries in other allocation forms: README.TXT's data embedded in
    // its entry, TEX.BIN's extent as a long_ad.
    {
        const ps2test::FileInfo* readme = src.info.FindFile("DATA/README.TXT");
        const size_t d = size_t(readme->udf_fe_lsn) * kSector, ads = d + 176 + Le32(src.image, d + 168);
        const Bytes text = src.Content("DATA/README.TXT");
        std::copy(text.begin(), text.end(), src.image.begin() + long(ads));
        Set32(src.image, d + 172, uint32_t(text.size()));
        Set16(src.image, d + 34, (Le16(src.image, d + 34) & ~7u) | 3);
        Set64(src.image, d + 64, 0);
        Reseal(src.image, d, uint32_t(ads - d + text.size() - 16));

        const ps2test::FileInfo* tex = src.info.FindFile("DATA/SUB/TEX.BIN");
        const size_t t = size_t(tex->udf_fe_lsn) * kSector, tads = t + 176 + Le32(src.image, t + 168);
        Set32(src.image, tads + 8, 0);  // partition reference 0, no implementation use
        std::fill(src.image.begin() + long(tads + 10), src.image.begin() + long(tads + 16), 0);
        Set32(src.image, t + 172, 16);
        Set16(src.image, t + 34, (Le16(src.image, t + 34) & ~7u) | 1);
        Reseal(src.image, t, uint32_t(tads - t + 16 - 16));
    }

    // The files in reverse order, some changed, dummy blocks between them.
    std::map<std::string, Bytes> changed;
    if (p.shrink) {
        for (const auto& f : src.info.files) changed[f.path] = Pattern(f.size / 4, 50);
        changed["EMPTY.BIN"] = Pattern(10, 51);
    } else {
        changed = {{"MOVIE.PSS", Pattern(70000, 60)},       {"DATA/LEVEL1.BIN", Pattern(100, 61)},
                   {"DATA/README.TXT", {}},                  {"EMPTY.BIN", Pattern(3000, 62)},
                   {"SLUS_123.45", Pattern(200000, 63)},     {"DATA/SUB/TEX.BIN", Pattern(9000, 64)},
                   {"MANY/ENTRY_NUMBER_120.DAT", Pattern(2049, 65)}};
    }
    std::vector<Item> items;
    for (auto it = src.info.files.rbegin(); it != src.info.files.rend(); ++it) {
        if (it->path == "DATA/SUB/TEX.BIN") items.push_back({"", {}, 3});
        auto c = changed.find(it->path);
        items.push_back({it->path, c != changed.end() ? c->second : src.Content(it->path)});
    }
    items.push_back({"", {}, 17});
    Rebuilt r = SimulateRebuild(src, items, p.alignment);
    if (p.shrink)
        ASSERT_LT(r.sectors, src.info.total_sectors);
    else
        ASSERT_GT(r.sectors, src.info.total_sectors);

    TempDir dir;
    const fs::path image = dir / "NEW_GAME.ISO";
    WriteBytes(image, r.image);
    EXPECT_EQ(Update(image, r.moves, r.sectors), "");
    const Bytes after = ReadBytes(image);

    // Only the moved files' entries, the partition's size and the final anchor changed.
    const uint32_t start = src.info.udf_partition_start, length = r.sectors - 1 - start;
    std::map<uint32_t, Ranges> allowed{{kMainPd, Join(kTagSums, {{192, 196}})},
                                       {kReservePd, Join(kTagSums, {{192, 196}})},
                                       {kLvid, Join(kTagSums, {{80, 88}})},
                                       {r.sectors - 1, {{4, 5}}}};
    for (const auto& f : src.info.files) allowed[f.udf_fe_lsn] = EntryRanges(r.image, f.udf_fe_lsn);
    EXPECT_TRUE(OnlyChanged(r.image, after, r.image.size(), allowed));
    EXPECT_EQ(Le32(after, kMainPd * kSector + 192), length);
    EXPECT_EQ(Le32(after, kReservePd * kSector + 192), length);
    EXPECT_EQ(Le32(after, kLvid * kSector + 84), length);  // size table; free space stays 0
    for (uint32_t s : {kMainPd, kReservePd, kLvid}) EXPECT_TRUE(TagHolds(after, size_t(s) * kSector, Le16(after, size_t(s) * kSector), s));
    for (const auto& f : src.info.files) {
        EXPECT_TRUE(TagHolds(after, size_t(f.udf_fe_lsn) * kSector, 261, f.udf_fe_lsn - start)) << f.path;
        const EntryView v = ViewEntry(after, f.udf_fe_lsn);
        const UdfMove& m = *std::find_if(r.moves.begin(), r.moves.end(), [&](const UdfMove& x) { return x.path == f.path; });
        EXPECT_EQ(v.info_length, m.size) << f.path;
        EXPECT_EQ(v.blocks_recorded, (m.size + kSector - 1) / kSector) << f.path;
        ASSERT_EQ(v.extents.size(), 1u) << f.path;
        EXPECT_EQ(v.extents[0].first, m.size) << f.path;
        if (m.size) {
            EXPECT_EQ(v.extents[0].second, m.lsn - start) << f.path;
        }
    }
    EXPECT_EQ(ViewEntry(after, src.info.FindFile("DATA/README.TXT")->udf_fe_lsn).form, 0u);  // no longer embedded
    EXPECT_EQ(ViewEntry(after, src.info.FindFile("DATA/SUB/TEX.BIN")->udf_fe_lsn).form, 1u);
    // Both anchors point to the sequences, and the last one's tag holds again.
    EXPECT_TRUE(TagHolds(after, size_t(r.sectors - 1) * kSector, 2, r.sectors - 1));
    EXPECT_TRUE(std::equal(after.begin() + long(kAnchor * kSector + 16), after.begin() + long(kAnchor * kSector + 32),
                           after.end() - kSector + 16));

    Files by7z, bypycdlib, byiso;
    ASSERT_TRUE(ReadWith7z(image, dir / "7z", "udf", by7z));
    EXPECT_EQ(by7z, r.files);
    ASSERT_TRUE(ReadWithPycdlib(image, dir / "pycdlib", bypycdlib));
    EXPECT_EQ(bypycdlib, r.files);
    EXPECT_TRUE(UdfinfoFindsVolumeValid(image, start, length));
    ASSERT_TRUE(ReadWith7z(image, dir / "iso", "iso", byiso));  // the ISO side agrees
    EXPECT_EQ(byiso, r.files);
}

INSTANTIATE_TEST_SUITE_P(Udf, UdfRoundTrip,
                         ::testing::Values(RoundTrip{"Grown2048", 2048, false}, RoundTrip{"Grown32768", 32768, false},
                                           RoundTrip{"Shrunk2048", 2048, true},
                                           RoundTrip{"Shrunk32768", 32768, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UdfInPlace, ReplacedFileKeepsItsPlaceAndTakesItsNewLength) {
    REQUIRE_READERS(Reader::SevenZip, Reader::Pycdlib, Reader::Udfinfo);
    const Source src = Build(ps2test::SampleLayout(2048));
    Bytes img = src.image;
    const ps2test::FileInfo* level = src.info.FindFile("DATA/LEVEL1.BIN");
    const Bytes data = Pattern(3100, 70);  // 5000 bytes before
    std::copy(data.begin(), data.end(), img.begin() + long(size_t(level->lsn) * kSector));
    SetBoth32(img, size_t(level->record_offset) + 10, uint32_t(data.size()));

    TempDir dir;
    const fs::path image = dir / "GAME.ISO";
    WriteBytes(image, img);
    EXPECT_EQ(Update(image, {{"DATA/LEVEL1.BIN", level->lsn, data.size()}}, src.info.total_sectors), "");
    const Bytes after = ReadBytes(image);
    EXPECT_TRUE(OnlyChanged(img, after, img.size(), {{level->udf_fe_lsn, EntryRanges(img, level->udf_fe_lsn)}}));
    const EntryView v = ViewEntry(after, level->udf_fe_lsn);
    EXPECT_EQ(v.info_length, data.size());
    EXPECT_EQ(v.blocks_recorded, 2u);
    EXPECT_EQ(v.extents, (std::vector<std::pair<uint32_t, uint32_t>>{{3100, level->lsn - src.info.udf_partition_start}}));

    Files expected = src.AllFiles();
    expected["DATA/LEVEL1.BIN"] = data;
    Files by7z, bypycdlib;
    ASSERT_TRUE(ReadWith7z(image, dir / "7z", "udf", by7z));
    EXPECT_EQ(by7z, expected);
    ASSERT_TRUE(ReadWithPycdlib(image, dir / "pycdlib", bypycdlib));
    EXPECT_EQ(bypycdlib, expected);
    EXPECT_TRUE(UdfinfoFindsVolumeValid(image, src.info.udf_partition_start,
                                        src.info.total_sectors - 1 - src.info.udf_partition_start));
}

// ---- images whose two sides do not match -------------------------------------------

// The File Identifier Descriptor that names `name` in the identifier stream
// starting at absolute `sector`: its byte offset in the image, 0 if none.
size_t FindIdentifier(const Bytes& img, uint32_t sector, const std::string& name) {
    for (size_t at = size_t(sector) * kSector; at + 38 < img.size() && Le16(img, at) == 257;) {
        const size_t name_at = at + 38 + Le16(img, at + 36);
        if (img[at + 19] == name.size() + 1 && std::equal(name.begin(), name.end(), img.begin() + long(name_at + 1)))
            return at;
        at += (38 + Le16(img, at + 36) + img[at + 19] + 3) & ~size_t(3);
    }
    return 0;
}

// The same in whichever directory's identifier stream holds it.
size_t FindIdentifierAnywhere(const Bytes& img, const std::string& name) {
    for (uint32_t s = 257; size_t(s + 1) * kSector <= img.size(); ++s)
        if (Le16(img, size_t(s) * kSector) == 257)
            if (size_t at = FindIdentifier(img, s, name)) return at;
    return 0;
}

TEST(UdfMismatch, FileOnlyOnTheIsoSideIsNamedAndTheOthersUpdated) {
    REQUIRE_READERS(Reader::SevenZip);
    Source src = Build(ps2test::SampleLayout(2048));
    // The UDF side calls MOVIE.PSS NOVIE.PSS.
    const size_t fid = FindIdentifier(src.image, src.info.udf_partition_start + 2, "MOVIE.PSS");
    ASSERT_NE(fid, 0u);
    src.image[fid + 38 + 1] = 'N';
    Reseal(src.image, fid, Le16(src.image, fid + 10));
    std::vector<Item> items;
    for (const auto& f : src.info.files) items.push_back({f.path, Pattern(f.size + 3000, 80)});
    Rebuilt r = SimulateRebuild(src, items, 2048);

    TempDir dir;
    const fs::path image = dir / "NEW_GAME.ISO";
    WriteBytes(image, r.image);
    const std::string out = Update(image, r.moves, r.sectors);
    EXPECT_EQ(out, "UDF File Entries left as they were for 1 file: MOVIE.PSS (not on the UDF side).\n");
    const Bytes after = ReadBytes(image);
    const uint32_t fe = src.info.FindFile("MOVIE.PSS")->udf_fe_lsn;
    EXPECT_TRUE(std::equal(after.begin() + long(fe * kSector), after.begin() + long((fe + 1) * kSector),
                           r.image.begin() + long(fe * kSector)));

    Files by7z;
    ASSERT_TRUE(ReadWith7z(image, dir / "7z", "udf", by7z));
    EXPECT_EQ(by7z.count("NOVIE.PSS"), 1u);
    by7z.erase("NOVIE.PSS");
    r.files.erase("MOVIE.PSS");
    EXPECT_EQ(by7z, r.files);
}

TEST(UdfMismatch, EntriesThatCannotBeUpdatedAreNamedAndLeftAsTheyWere) {
    struct Case {
        const char* what;
        std::string target;  // the file whose entry is spoilt or whose move cannot be expressed
        void (*spoil)(Bytes& img, uint32_t fe_sector);
        std::string move_path;  // empty: the file keeps the move its rebuild gives it
        uint32_t move_lsn = 0;
        uint64_t move_size = 0;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"damaged entry", "MOVIE.PSS", [](Bytes& img, uint32_t s) { img[size_t(s) * kSector + 60] ^= 1; }, "", 0, 0, "its File Entry has a wrong descriptor CRC"},
        {"extended descriptors", "MOVIE.PSS",
         [](Bytes& img, uint32_t s) {
             const size_t d = size_t(s) * kSector;
             Set16(img, d + 34, (Le16(img, d + 34) & ~7u) | 2);
             Reseal(img, d, Le16(img, d + 10));
         },
         "", 0, 0, "its File Entry uses extended allocation descriptors"},
        {"other ICB strategy", "MOVIE.PSS",
         [](Bytes& img, uint32_t s) {
             const size_t d = size_t(s) * kSector;
             Set16(img, d + 20, 4096);
             Reseal(img, d, Le16(img, d + 10));
         },
         "", 0, 0, "its File Entry uses an ICB strategy other than 4"},
        {"not a regular file", "MOVIE.PSS",
         [](Bytes& img, uint32_t s) {
             const size_t d = size_t(s) * kSector;
             img[d + 27] = 12;  // symbolic link
             Reseal(img, d, Le16(img, d + 10));
         },
         "", 0, 0, "not a regular file on the UDF side"},
        {"two names, one entry", "DATA/LEVEL1.BIN",
         [](Bytes& img, uint32_t s) {
             const size_t fid = FindIdentifierAnywhere(img, "BLOCK.BIN");
             Set32(img, fid + 24, s - Le32(img, kMainPd * kSector + 188));  // BLOCK.BIN names LEVEL1.BIN's entry
             Reseal(img, fid, Le16(img, fid + 10));
         },
         "", 0, 0, "it shares its UDF File Entry with another file"},
        {"place before the partition", "MOVIE.PSS", nullptr, "MOVIE.PSS", 100, 4100, "its new place lies before the UDF partition"},
        {"directory", "DATA", nullptr, "DATA", 400, 10, "a directory on the UDF side"},
        {"unknown path", "NOPE.BIN", nullptr, "NOPE.BIN", 400, 10, "not on the UDF side"},
        {"unreadable directory", "DATA/SUB/TEX.BIN",
         [](Bytes& img, uint32_t) {
             // Break the first identifier in SUB's stream (its parent entry).
             for (size_t s = 257; s * kSector < img.size(); ++s)
                 if (Le16(img, s * kSector) == 257 && img[s * kSector + 19] == 0 && img[s * kSector + 40 + 39] == 'T') {
                     img[s * kSector + 4] ^= 1;
                     return;
                 }
         },
         "", 0, 0, "its UDF directory holds a damaged File Identifier Descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Source src = Build(ps2test::SampleLayout(2048));
        const ps2test::FileInfo* target = src.info.FindFile(c.target);
        if (c.spoil) c.spoil(src.image, target ? target->udf_fe_lsn : 0);
        std::vector<Item> items;
        for (const auto& f : src.info.files) items.push_back({f.path, Pattern(f.size + 100, 90)});
        Rebuilt r = SimulateRebuild(src, items, 2048);
        if (!c.move_path.empty()) {
            const UdfMove move{c.move_path, c.move_lsn, c.move_size};
            auto m = std::find_if(r.moves.begin(), r.moves.end(), [&](const UdfMove& x) { return x.path == move.path; });
            if (m != r.moves.end())
                *m = move;
            else
                r.moves.push_back(move);
        }

        TempDir dir;
        const fs::path image = dir / "NEW_GAME.ISO";
        WriteBytes(image, r.image);
        const std::string out = Update(image, r.moves, r.sectors);
        EXPECT_EQ(Lines(out), 1u) << out;
        EXPECT_NE(out.find(c.target + " (" + c.reason + ")"), std::string::npos) << out;
        const Bytes after = ReadBytes(image);
        if (target) {
            EXPECT_TRUE(std::equal(after.begin() + long(target->udf_fe_lsn * kSector),
                                   after.begin() + long((target->udf_fe_lsn + 1) * kSector),
                                   r.image.begin() + long(target->udf_fe_lsn * kSector)));
        }
        for (const UdfMove& m : r.moves) {  // the others point at their new places
            const ps2test::FileInfo* f = src.info.FindFile(std::string(m.path));
            if (!f || m.path == c.target || out.find(std::string(m.path) + " (") != std::string::npos) continue;
            const EntryView v = ViewEntry(after, f->udf_fe_lsn);
            EXPECT_EQ(v.info_length, m.size) << m.path;
            ASSERT_FALSE(v.extents.empty()) << m.path;
            EXPECT_EQ(v.extents[0].second, m.lsn - src.info.udf_partition_start) << m.path;
        }
    }
}

TEST(UdfSide, UnreadableVolumeIsNamedOnceAndNothingIsWritten) {
    struct Case {
        const char* what;
        void (*spoil)(Bytes& img, const ps2test::ImageInfo& info);
        std::string message;  // empty: nothing printed
    };
    const std::vector<Case> cases = {
        {"no UDF recognition", [](Bytes& img, const ps2test::ImageInfo&) { std::fill(img.begin() + 18 * kSector, img.begin() + 21 * kSector, 0); }, ""},
        {"anchor missing", [](Bytes& img, const ps2test::ImageInfo&) { img[kAnchor * kSector] = 0; }, "no valid anchor at sector 256"},
        {"both sequences damaged",
         [](Bytes& img, const ps2test::ImageInfo&) {
             img[kMainPd * kSector + 100] ^= 1;
             img[kReservePd * kSector + 100] ^= 1;
         },
         "neither volume descriptor sequence can be read"},
        {"file set damaged", [](Bytes& img, const ps2test::ImageInfo& info) { img[size_t(info.udf_partition_start) * kSector + 4] ^= 1; }, "no valid File Set Descriptor"},
        {"root entry damaged", [](Bytes& img, const ps2test::ImageInfo& info) { img[size_t(info.dirs[0].udf_fe_lsn) * kSector + 4] ^= 1; },
         "the root directory cannot be read (its UDF directory's File Entry has a wrong tag checksum)"},
        {"block size 512",
         [](Bytes& img, const ps2test::ImageInfo&) {
             for (uint32_t lvd : {32u + 3, 48u + 3}) {
                 Set32(img, lvd * kSector + 212, 512);
                 Reseal(img, lvd * kSector, Le16(img, lvd * kSector + 10));
             }
         },
         "its logical blocks are not 2048 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Source src = Build(ps2test::SampleLayout(2048));
        c.spoil(src.image, src.info);
        std::vector<Item> items;
        for (const auto& f : src.info.files) items.push_back({f.path, Pattern(f.size * 3, 91)});
        Rebuilt r = SimulateRebuild(src, items, 2048);
        TempDir dir;
        WriteBytes(dir / "NEW.ISO", r.image);
        const std::string out = Update(dir / "NEW.ISO", r.moves, r.sectors);
        if (c.message.empty())
            EXPECT_EQ(out, "");
        else
            EXPECT_EQ(out, "The UDF side of this image cannot be read (" + c.message +
                               "); its File Entries were left as they were.\n");
        EXPECT_EQ(ReadBytes(dir / "NEW.ISO"), r.image);
    }
}

// A rebuild hands the update the source's UDF side, read once: the new image
// holds the source's header, so its volume is the source's as long as every
// sector that reading asked for was copied; else it is read in the new image.
TEST(UdfSide, TheSourcesSideServesWhereTheNewImageHoldsItsSectors) {
    Source src = Build(ps2test::SampleLayout(2048));
    std::vector<Item> items;
    for (const auto& f : src.info.files) items.push_back({f.path, Pattern(f.size * 2 + 5, 17)});
    const Rebuilt r = SimulateRebuild(src, items, 2048);
    const udf::Side source = udf::ReadSide(BoundedReader(StreamWith(src.image).get(), int64_t(src.image.size())));
    ASSERT_TRUE(source.Usable()) << source.read.message;
    EXPECT_EQ(source.asked_first, 16u);  // the recognition sequence
    const udf::CopiedVolume header{0, 0, src.info.header_length / kSector};
    ASSERT_LE(source.asked_end, header.end);

    // What an update from the new image's own side writes.
    TestStream own = StreamWith(r.image);
    EXPECT_EQ(Said(UpdateOwnSide(own.get(), int64_t(r.image.size()), r.moves, r.sectors)), "");
    Bytes expected;
    {
        std::fseek(own.get(), 0, SEEK_END);
        expected.resize(size_t(std::ftell(own.get())));
        std::rewind(own.get());
        ASSERT_EQ(std::fread(expected.data(), 1, expected.size(), own.get()), expected.size());
    }
    ASSERT_NE(expected, r.image);

    udf::Side unreadable = source;  // as if the source's reading had failed
    unreadable.read = Outcome::Refusal("a reason the source gave");
    const udf::Side not_read;
    struct Case {
        const char* what;
        const udf::Side* side;
        udf::CopiedVolume copied;
        std::string said;  // empty: updated as from its own side
    } cases[] = {
        {"the source's side, its sectors copied", &source, header, ""},
        {"the source's failure, its sectors copied", &unreadable, header,
         "The UDF side of this image cannot be read (a reason the source gave); its File Entries were left as they "
         "were.\n"},
        {"its sectors not all copied: read in the new image", &unreadable, {0, 0, source.asked_end - 1}, ""},
        {"nor from its first: read in the new image", &unreadable, {0, source.asked_first + 1, UINT64_MAX}, ""},
        {"not read in the source: read in the new image", &not_read, header, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestStream stream = StreamWith(r.image);
        const std::string said =
            Said(UpdateUdfSide(stream.get(), int64_t(r.image.size()), *c.side, c.copied, r.moves, r.sectors));
        EXPECT_EQ(said, c.said);
        Bytes after(r.image.size());
        std::rewind(stream.get());
        ASSERT_EQ(std::fread(after.data(), 1, after.size(), stream.get()), after.size());
        EXPECT_EQ(after, c.said.empty() ? expected : r.image);
    }
}

TEST(UdfSide, MainSequenceDamagedFallsBackToTheReserve) {
    Source src = Build(ps2test::SampleLayout(2048));
    src.image[kMainPd * kSector + 100] ^= 1;
    std::vector<Item> items;
    for (const auto& f : src.info.files) items.push_back({f.path, Pattern(f.size * 40, 92)});
    Rebuilt r = SimulateRebuild(src, items, 2048);
    TempDir dir;
    WriteBytes(dir / "NEW.ISO", r.image);
    EXPECT_EQ(Update(dir / "NEW.ISO", r.moves, r.sectors), "");
    const Bytes after = ReadBytes(dir / "NEW.ISO");
    const uint32_t length = r.sectors - 1 - src.info.udf_partition_start;
    EXPECT_EQ(Le32(after, kReservePd * kSector + 192), length);
    EXPECT_TRUE(TagHolds(after, kReservePd * kSector, 5, kReservePd));
    // The damaged copy is not rewritten into a valid-looking one.
    EXPECT_TRUE(std::equal(after.begin() + kMainPd * kSector, after.begin() + (kMainPd + 1) * kSector,
                           r.image.begin() + kMainPd * kSector));
    for (const UdfMove& m : r.moves) EXPECT_EQ(ViewEntry(after, src.info.FindFile(std::string(m.path))->udf_fe_lsn).info_length, m.size);
}

TEST(UdfSide, DamagedSequencesAreNamedWithTheirSector) {
    // Each sequence reader stops at a loop, at the image's end and at a
    // descriptor that does not belong, naming the sector; the volume is then
    // read from what stands (the reserve sequence, or no integrity descriptor).
    struct Case {
        const char* what;
        void (*spoil)(Bytes& img, const ps2test::ImageInfo& info);
        uint32_t sector;           // of the fault (kPastEnd: the image's sector count)
        std::string fault;         // empty: none
        uint32_t integrity;        // the integrity descriptor found (0: none)
    };
    constexpr uint32_t kPastEnd = UINT32_MAX;
    const auto pointer_to_itself = [](Bytes& img, const ps2test::ImageInfo&) {
        const size_t d = 32 * size_t(kSector);  // the main sequence's first descriptor
        std::fill(img.begin() + long(d), img.begin() + long(d + kSector), 0);
        Set16(img, d, 3);  // Volume Descriptor Pointer
        Set32(img, d + 12, 32);
        Set32(img, d + 20, kSector);  // next extent: this sector again
        Set32(img, d + 24, 32);
        Reseal(img, d, 40 - 16);
    };
    const std::vector<Case> cases = {
        {"sound", [](Bytes&, const ps2test::ImageInfo&) {}, 0, "", kLvid},
        {"main: pointers in a loop", pointer_to_itself, 32,
         "the main volume descriptor sequence cannot be read: its volume descriptor pointers lead on too many times",
         kLvid},
        {"main: past the image's end",
         [](Bytes& img, const ps2test::ImageInfo& info) {
             Set32(img, kAnchor * kSector + 20, info.total_sectors);
             Reseal(img, kAnchor * kSector, Le16(img, kAnchor * kSector + 10));
         },
         kPastEnd, "the main volume descriptor sequence cannot be read: it runs past the end of the image", kLvid},
        {"integrity: extents in a loop",
         [](Bytes& img, const ps2test::ImageInfo&) {
             Set32(img, kLvid * kSector + 32, kSector);
             Set32(img, kLvid * kSector + 36, kLvid);
             Reseal(img, kLvid * kSector, Le16(img, kLvid * kSector + 10));
         },
         kLvid, "the integrity sequence cannot be read: its extents lead on too many times", 0},
        {"integrity: another descriptor",
         [](Bytes& img, const ps2test::ImageInfo&) {
             Set16(img, kLvid * kSector, 5);
             Reseal(img, kLvid * kSector, Le16(img, kLvid * kSector + 10));
         },
         kLvid, "the integrity sequence cannot be read: it holds a descriptor other than an integrity descriptor", 0},
        {"integrity: tables past its sector",
         [](Bytes& img, const ps2test::ImageInfo&) {
             Set32(img, kLvid * kSector + 72, 1000);
             Reseal(img, kLvid * kSector, Le16(img, kLvid * kSector + 10));
         },
         kLvid, "the integrity sequence cannot be read: its tables do not fit its sector", 0},
        {"integrity: past the image's end",
         [](Bytes& img, const ps2test::ImageInfo& info) {
             const size_t lvd = (32 + 3) * size_t(kSector);
             Set32(img, lvd + 436, info.total_sectors + 10);
             Reseal(img, lvd, Le16(img, lvd + 10));
         },
         0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Source src = Build(ps2test::SampleLayout(2048));
        c.spoil(src.image, src.info);
        TestStream stream = StreamWith(src.image);
        udf::Volume volume;
        const Outcome read = udf::ReadVolume(BoundedReader(stream.get(), int64_t(src.image.size())), volume);
        ASSERT_TRUE(read.done()) << read.message;
        EXPECT_EQ(volume.integrity_descriptor, c.integrity);
        if (c.fault.empty()) {
            EXPECT_TRUE(volume.faults.empty()) << volume.faults.front().why;
        } else {
            ASSERT_EQ(volume.faults.size(), 1u);
            EXPECT_EQ(volume.faults[0].why, c.fault);
            EXPECT_EQ(volume.faults[0].sector, c.sector == kPastEnd ? src.info.total_sectors : c.sector);
        }
        EXPECT_EQ(volume.entries.size(), src.info.files.size() + src.info.dirs.size() - 1);
    }
}

TEST(UdfSide, PlainIsoImagesAreLeftAlone) {
    const fs::path peer = fs::path(PEER_IMAGES_DIR) / "test_read_format_iso.iso";
    if (!fs::exists(peer)) GTEST_SKIP() << "no peer images here";
    TempDir dir;
    fs::copy_file(peer, dir / "P.ISO");
    const Bytes before = ReadBytes(dir / "P.ISO");
    EXPECT_EQ(Update(dir / "P.ISO", {{"A.TXT", 30, 10}}, uint32_t(before.size() / kSector)), "");
    EXPECT_EQ(ReadBytes(dir / "P.ISO"), before);
}

TEST(UdfSide, DirectoryLoopEndsWithTheLoopNamed) {
    // D1/D2/D3's identifier for DEEP.BIN is turned into a directory entry that
    // points back at D1's File Entry.
    Source src = Build(UdfLayout(2048));
    const uint32_t start = src.info.udf_partition_start;
    const uint32_t d1 = src.info.FindDir("D1")->udf_fe_lsn - start;
    bool done = false;
    for (size_t s = start; !done && s * kSector < src.info.header_length; ++s) {
        const size_t d = s * kSector;
        if (Le16(src.image, d) != 257) continue;
        for (size_t at = d; at + 38 < d + kSector && Le16(src.image, at) == 257;) {
            const size_t len = (38 + Le16(src.image, at + 36) + src.image[at + 19] + 3) & ~size_t(3);
            if (src.image[at + 19] == 9 && std::string(src.image.begin() + long(at + 39), src.image.begin() + long(at + 47)) == "DEEP.BIN") {
                src.image[at + 18] = 0x02;
                Set32(src.image, at + 24, d1);
                Reseal(src.image, at, uint32_t(len - 16));
                done = true;
                break;
            }
            at += len;
        }
    }
    ASSERT_TRUE(done);
    TempDir dir;
    WriteBytes(dir / "L.ISO", src.image);
    const std::string out = Update(dir / "L.ISO", {{"D1/D2/D3/DEEP.BIN/D2/D3/DEEP.BIN", 400, 1}, {"MOVIE.PSS", src.info.FindFile("MOVIE.PSS")->lsn, 4000}},
                                   src.info.total_sectors);
    EXPECT_EQ(out, "UDF File Entries left as they were for 1 file: D1/D2/D3/DEEP.BIN/D2/D3/DEEP.BIN (its UDF directory is reached twice).\n");
    EXPECT_EQ(ViewEntry(ReadBytes(dir / "L.ISO"), src.info.FindFile("MOVIE.PSS")->udf_fe_lsn).info_length, 4000u);
}

TEST(UdfSide, FilesOfSeveralGigabytesTakeSeveralExtents) {
    // Only the header is on disc: the update reads nothing past it for a move.
    const Source src = Build(ps2test::SampleLayout(2048));
    TempDir dir;
    WriteBytes(dir / "G.ISO", Bytes(src.image.begin(), src.image.begin() + long(src.info.header_length)));
    const uint64_t size = 0xC0000000ull + 5;  // 3 GiB and 5 bytes
    const uint32_t lsn = 1000, sectors = 2'000'000;
    EXPECT_EQ(Update(dir / "G.ISO", {{"MOVIE.PSS", lsn, size}}, sectors), "");
    const Bytes after = ReadBytes(dir / "G.ISO");
    const uint32_t fe = src.info.FindFile("MOVIE.PSS")->udf_fe_lsn, block = lsn - src.info.udf_partition_start;
    const EntryView v = ViewEntry(after, fe);
    EXPECT_EQ(v.info_length, size);
    EXPECT_EQ(v.blocks_recorded, (size + kSector - 1) / kSector);
    const uint32_t most = 0x3FFFF800;
    EXPECT_EQ(v.extents, (std::vector<std::pair<uint32_t, uint32_t>>{{most, block},
                                                                      {most, block + most / kSector},
                                                                      {most, block + 2 * (most / kSector)},
                                                                      {uint32_t(size - 3ull * most), block + 3 * (most / kSector)}}));
    EXPECT_TRUE(TagHolds(after, size_t(fe) * kSector, 261, fe - src.info.udf_partition_start));
    EXPECT_EQ(Le32(after, kMainPd * kSector + 192), sectors - 1 - src.info.udf_partition_start);
}

TEST(UdfSide, DamagedDescriptorsEndInAMessageNeverACrash) {
    // Fields of the UDF structures set to hostile values, most descriptors then
    // resealed so that the checks behind the tag are reached.
    const Source src = Build(UdfLayout(2048));
    std::vector<uint32_t> sectors{32, 33, 34, 35, 36, 37, 48, 50, 51, 64, kAnchor};
    for (uint32_t s = src.info.udf_partition_start; s < src.info.header_length / kSector; ++s) sectors.push_back(s);
    std::vector<UdfMove> moves;
    for (const auto& f : src.info.files) moves.push_back({f.path, f.lsn, f.size + 1});
    const int rounds = std::getenv("SECTORSMITH_UDF_FUZZ_ROUNDS") ? std::atoi(std::getenv("SECTORSMITH_UDF_FUZZ_ROUNDS")) : 300;
    uint64_t state = 0x5EC7025A17;
    auto next = [&state](uint64_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % bound;
    };
    const uint32_t hostile[] = {0, 1, 0x7FF, 0x800, 0xFFFF, 0x3FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0x10000};
    for (int round = 0; round < rounds; ++round) {
        Bytes img = src.image;
        const size_t d = size_t(sectors[next(sectors.size())]) * kSector;
        for (uint64_t k = 0, n = 1 + next(3); k < n; ++k) {
            const size_t at = d + 16 + 4 * next(120);
            if (next(2))
                Set32(img, at, hostile[next(std::size(hostile))]);
            else
                img[at + next(4)] = uint8_t(next(256));
        }
        if (next(4) != 0 && Le16(img, d + 10) <= kSector - 16) Reseal(img, d, Le16(img, d + 10));
        TestStream stream = StreamWith(img);
        const std::string said = Said(
            UpdateOwnSide(stream.get(), int64_t(img.size()), moves, src.info.total_sectors + uint32_t(next(3)) * 1000));
        EXPECT_LE(Lines(said), 1u) << said;
    }
}

TEST(UdfSide, ExtendedFileEntriesAreUpdatedToo) {
    REQUIRE_READERS(Reader::SevenZip);
    Source src = Build(ps2test::SampleLayout(2048));
    // MOVIE.PSS's File Entry rewritten as an Extended File Entry with the same content.
    const uint32_t fe = src.info.FindFile("MOVIE.PSS")->udf_fe_lsn;
    const size_t d = size_t(fe) * kSector;
    {
        const uint32_t l_ea = Le32(src.image, d + 168), l_ad = Le32(src.image, d + 172);
        const auto at = src.image.begin() + long(d + 176);
        MakeExtendedEntry(src.image, fe, Bytes(at, at + l_ea), Bytes(at + l_ea, at + l_ea + l_ad),
                          Le16(src.image, d + 34) & 7);
    }

    TempDir dir;
    const fs::path image = dir / "NEW.ISO";
    const Rebuilt r = MoveEveryFile(src, 93, image);
    const Bytes after = ReadBytes(image);
    const UdfMove& m = *std::find_if(r.moves.begin(), r.moves.end(), [](const UdfMove& x) { return x.path == "MOVIE.PSS"; });
    EXPECT_TRUE(TagHolds(after, d, 266, fe - src.info.udf_partition_start));
    const EntryView v = ViewEntry(after, fe);
    EXPECT_EQ(v.info_length, m.size);
    EXPECT_EQ(Le64(after, d + 64), m.size);  // object size
    EXPECT_EQ(v.blocks_recorded, (m.size + kSector - 1) / kSector);
    EXPECT_EQ(v.extents, (std::vector<std::pair<uint32_t, uint32_t>>{{uint32_t(m.size), m.lsn - src.info.udf_partition_start}}));
    Files by7z;
    ASSERT_TRUE(ReadWith7z(image, dir / "7z", "udf", by7z));
    EXPECT_EQ(by7z, r.files);
}

TEST(UdfSide, ExtendedFileEntryKeepsItsBytesWhenItsDescriptorListChangesLength) {
    // Each source entry is an Extended File Entry with 28 bytes of extended
    // attributes before its allocation descriptors; the file moves and gets one
    // short_ad. The attributes and everything outside the fields of a move stay;
    // what the old list held past the new one is cleared.
    const Bytes ea = Pattern(28, 94);
    struct Case {
        const char* name;
        std::string path;
        uint32_t form;
        std::function<Bytes(const Source&, const ps2test::FileInfo&)> ads;
    };
    auto short_ad = [](uint32_t length, uint32_t block) {
        Bytes b(8, 0);
        Set32(b, 0, length);
        Set32(b, 4, block);
        return b;
    };
    const std::vector<Case> cases = {
        {"embedded data", "DATA/README.TXT", 3, [](const Source& src, const ps2test::FileInfo& f) { return src.Content(f.path); }},
        {"two short_ads", "MOVIE.PSS", 0,
         [&](const Source& src, const ps2test::FileInfo& f) {
             const uint32_t block = f.lsn - src.info.udf_partition_start;
             Bytes b = short_ad(2048, block);
             const Bytes second = short_ad(uint32_t(f.size - 2048), block + 1);
             b.insert(b.end(), second.begin(), second.end());
             return b;
         }},
        {"no descriptor", "MOVIE.PSS", 0, [](const Source&, const ps2test::FileInfo&) { return Bytes{}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Source src = Build(ps2test::SampleLayout(2048));
        const ps2test::FileInfo& file = *src.info.FindFile(c.path);
        const Bytes old_ads = c.ads(src, file);
        MakeExtendedEntry(src.image, file.udf_fe_lsn, ea, old_ads, c.form);
        const size_t d = size_t(file.udf_fe_lsn) * kSector, ads_at = 216 + ea.size();
        const size_t old_end = ads_at + old_ads.size(), new_end = ads_at + 8;
        // Bytes past the descriptor, in the rest of the block, that no move may touch.
        const Bytes tail = Pattern(kSector - std::max(old_end, new_end) - 40, 95);
        std::copy(tail.begin(), tail.end(), src.image.begin() + long(d + kSector - tail.size()));

        TempDir dir;
        const fs::path image = dir / "NEW.ISO";
        const Rebuilt r = MoveEveryFile(src, 96, image);
        const Bytes after = ReadBytes(image);

        const UdfMove& m = *std::find_if(r.moves.begin(), r.moves.end(), [&](const UdfMove& x) { return x.path == c.path; });
        const uint32_t start = src.info.udf_partition_start;
        EXPECT_TRUE(TagHolds(after, d, 266, file.udf_fe_lsn - start));
        EXPECT_EQ(Le16(after, d + 10), new_end - 16) << "CRC length";
        EXPECT_EQ(Le32(after, d + 208), ea.size());
        EXPECT_EQ(Le32(after, d + 212), 8u);
        EXPECT_EQ(Le16(after, d + 34) & 7, 0u);
        EXPECT_TRUE(std::equal(ea.begin(), ea.end(), after.begin() + long(d + 216)));
        EXPECT_EQ(Le32(after, d + ads_at), m.size);
        EXPECT_EQ(Le32(after, d + ads_at + 4), m.lsn - start);
        for (size_t at = new_end; at < old_end; ++at) EXPECT_EQ(after[d + at], 0) << "byte " << at << " of the old list";
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), after.begin() + long(d + kSector - tail.size())));
        // The entry's fields a move sets; the other entries as a move leaves
        // them; the partition's size and the final anchor wherever they are.
        std::map<uint32_t, Ranges> allowed{
            {file.udf_fe_lsn, {{4, 5}, {8, 12}, {34, 36}, {56, 80}, {212, 216}, {ads_at, std::max(old_end, new_end)}}},
            {kMainPd, {{0, kSector}}}, {kReservePd, {{0, kSector}}}, {kLvid, {{0, kSector}}},
            {r.sectors - 1, {{0, kSector}}}};
        for (const auto& f : src.info.files)
            if (f.path != c.path) allowed[f.udf_fe_lsn] = EntryRanges(r.image, f.udf_fe_lsn);
        EXPECT_TRUE(OnlyChanged(r.image, after, r.image.size(), allowed));
    }
}
