// Title-specific support: the Yu-Gi-Oh executables' file table and The Great
// Escape's in-place insertion, on images from the test image builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "main.h"
#include "build_iso.h"
#include "misc.h"
#include "platform/platform.h"
#include "ps2_image.h"
#include "run_tool.h"
#include "scripted_console.h"
#include "temp_dir.h"
#include "the_great_escape.h"
#include "titles.h"
#include "yu_gi_oh_dm_GX.h"

namespace fs = std::filesystem;

namespace {

// Runs a block with the working folder changed, so that list paths such as
// "@GAME.ISO/X.BIN" resolve inside a test folder.
class InFolder {
public:
    // The old folder is saved in the initialiser list, before the body changes it, so the
    // destructor has a place to return to. The working folder belongs to the whole process, so
    // relative paths used anywhere meanwhile resolve inside dir.
    explicit InFolder(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

// The whole of a file, read in one go (images here run to a few MiB).
std::vector<uint8_t> ReadImage(const fs::path& path) {
    platform::OwnedStream f = platform::OpenStream(path.string(), "rb");
    if (!f) throw std::runtime_error("cannot read " + path.string());
    // The buffer takes its size from the file system, so an empty file gives an empty vector. The
    // read that follows must fill it completely; a short read throws instead of leaving zero bytes
    // that a comparison would take for file content.
    std::vector<uint8_t> bytes(static_cast<size_t>(fs::file_size(path)));
    if (std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) throw std::runtime_error("short read");
    return bytes;
}

// There is no range check: the caller must keep the field at this offset wholly inside the vector.
uint32_t LE32(const std::vector<uint8_t>& bytes, uint64_t at) { return Get32LE(bytes.data() + at); }

// Byte i receives bits 8*i to 8*i+7, lowest first: 0x00A10000 is stored as 00 00 A1 00. The four
// bytes must already exist, because the vector isn't grown.
void PutLE32(std::vector<uint8_t>& bytes, uint64_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
// The mirror of PutLE32: the lowest byte goes to at + 3, so 0x00A10000 is stored as 00 A1 00 00.
// ISO 9660 directory records keep their numbers in both orders, so a changed length needs both
// helpers.
void PutBE32(std::vector<uint8_t>& bytes, uint64_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + 3 - i] = static_cast<uint8_t>(value >> (8 * i));
}

// ---- Yu-Gi-Oh ---------------------------------------------------------------

constexpr uint64_t kExecutableSize = 0xD5000;

// The file table as it lies in the executable, entry after entry from its
// start: each range gives the list entries the consecutive table entries take.
struct IndexRange {
    // Both ends are included: {1, 1} stands for one entry and {2, 13} for twelve.
    size_t first, last;
};
// The order of the ranges matters as much as their content, because a table entry's position
// follows from how many entries the ranges before it cover.
struct Edition {
    const char* name;
    const char* executable;
    size_t list_size;
    // Counted from the start of the executable, not of the image. Users add the executable's own
    // byte offset in the image first.
    uint64_t table_start;
    std::vector<IndexRange> table;
    std::function<Outcome(std::FILE*, const std::vector<TOC_ENTRY>&, const std::vector<EntryPlace>&, int64_t,
                          uint64_t)>
        fix;
};

// The ranges cover 30 + 12 + 1 + 1 + 12 + 1 + 2 + 9 + 143 = 211 entries, so the table ends at
// 0xD3B40 + 211 * 16 = 0xD4870, inside kExecutableSize. Entries 14 to 16 of the 214 have no place
// in it. The object is static, so repeated calls return the same address, which the patch test
// compares.
const Edition& Japan() {
    static const Edition e{"NTSC-J", "SLPM_669.15", 214, 0xD3B40,
                           {{17, 46}, {2, 13}, {1, 1}, {0, 0}, {47, 58}, {213, 213}, {68, 69}, {59, 67}, {70, 212}},
                           JAPAN_Fix_ELF_Table_Yu_Gi_Oh_DM};
    return e;
}
// Here the ranges cover all 271 list entries, 30 + 12 + 1 + 1 + 32 + 6 + 21 + 168, and the table
// ends at 0xD1340 + 271 * 16 = 0xD2430.
const Edition& Pal() {
    static const Edition e{"PAL", "SLES_550.17", 271, 0xD1340,
                           {{14, 43}, {2, 13}, {1, 1}, {0, 0}, {44, 75}, {97, 102}, {76, 96}, {103, 270}},
                           PAL_Fix_ELF_Table_Yu_Gi_Oh_DM};
    return e;
}

// Flattens the ranges so that element k is the list entry that table entry k takes. For the
// Japanese edition element 0 is 17, element 29 is 46 and element 30 is 2.
std::vector<size_t> TableIndices(const Edition& e) {
    std::vector<size_t> indices;
    for (const IndexRange& r : e.table) {
        for (size_t i = r.first; i <= r.last; ++i) indices.push_back(i);
    }
    return indices;
}

// An image as extraction finds these editions: SYSTEM.CNF, the executable and
// many small files, list_size files in all.
struct EditionImage {
    std::vector<uint8_t> bytes;
    std::vector<ps2test::FileInfo> files;  // sorted by LSN: the list's order
    // Points into files, so it holds only while that vector keeps its elements in place. Moving
    // the struct keeps it valid; a copy would still point into the original's vector.
    const ps2test::FileInfo* executable = nullptr;
};

// SYSTEM.CNF, the executable (its bytes PatternByte(55, i)) and small files
// F000.BIN, F001.BIN, ..., in the root or in a folder DATA.
ps2test::Layout EditionLayout(const Edition& e, bool files_in_folder) {
    std::vector<ps2test::Node> files;
    // Two places of list_size are left for SYSTEM.CNF and the executable. Without them the list
    // would be longer than the edition's and its indices would no longer match the table.
    for (size_t i = 0; i + 2 < e.list_size; ++i) {
        // Adding 1000 and dropping the first digit pads the number to three digits: 7 becomes
        // "1007" and then "007". This holds for i below 1000.
        const std::string number = std::to_string(1000 + i).substr(1);
        // Sizes run from 16 to 22 bytes, so a file fills less than one sector, and the index as
        // seed gives the files different patterns.
        files.push_back(ps2test::PatternFile("F" + number + ".BIN", 16 + i % 7, static_cast<uint32_t>(i)));
    }
    ps2test::Layout layout;
    layout.root = ps2test::Dir("", {});
    layout.root.children.push_back(ps2test::File("SYSTEM.CNF", ps2test::SystemCnfText(e.executable)));
    // The executable is pure pattern, so a test can work out what a byte was before patching from
    // its offset alone. The rebuild test at the end relies on seed 55 for that.
    layout.root.children.push_back(ps2test::PatternFile(e.executable, kExecutableSize, 55));
    if (files_in_folder) {
        layout.root.children.push_back(ps2test::Dir("DATA", std::move(files)));
    } else {
        for (ps2test::Node& f : files) layout.root.children.push_back(std::move(f));
    }
    return layout;
}

EditionImage BuildEditionImage(const Edition& e) {
    const ps2test::Layout layout = EditionLayout(e, false);
    ps2test::ImageInfo info;
    EditionImage image;
    image.bytes = ps2test::BuildImageBytes(layout, &info);
    image.files = info.files;
    // The table's ranges speak of list positions, and the list runs by LSN, so the builder's order
    // must not be relied on here.
    std::sort(image.files.begin(), image.files.end(),
              [](const ps2test::FileInfo& a, const ps2test::FileInfo& b) { return a.lsn < b.lsn; });
    // The pointer is taken only after the sort, because sorting moves the elements and an earlier
    // pointer would end up on some other file. It stays null if the executable isn't found, which
    // the tests assert against.
    for (const auto& f : image.files) {
        if (f.path == e.executable) image.executable = &f;
    }
    return image;
}

// The table a rebuild hands over: one entry per list line, each with values
// that tell it from every other (and a length above 4 GiB now and then, of
// which the table keeps the low 32 bits).
struct RebuiltList {
    std::vector<TOC_ENTRY> toc;
    std::vector<EntryPlace> places;  // where the rebuild put each line
};
// toc and places run in parallel: index i in both means the same list line. A change to one needs
// the same change to the other.
RebuiltList RebuiltToc(const EditionImage& image) {
    RebuiltList list;
    for (size_t i = 0; i < image.files.size(); ++i) {
        TOC_ENTRY entry;
        EntryPlace place;
        // The step of 3 keeps the LSNs distinct, so an entry written to the wrong table position
        // shows up as a wrong value.
        place.lsn = static_cast<int32_t>(0x00A10000 + i * 3);
        // For i = 5 the length is 0x1C0050505, of which the table should hold 0xC0050505. The low
        // halves are distinct too, and their top bit is set, so a cut to fewer bits or a mix-up of
        // entries is noticed.
        place.size = (i % 5 == 0 ? (uint64_t{1} << 32) : 0) + 0xC0000000u + i * 0x10101u;
        entry.record_offset = image.files[i].record_offset;
        entry.path = "@GAME.ISO/" + image.files[i].path;
        list.toc.push_back(entry);
        list.places.push_back(place);
    }
    return list;
}

// The image once the edition's table holds the list entries' values.
std::vector<uint8_t> WithTable(std::vector<uint8_t> bytes, const Edition& e, uint64_t elf_offset,
                               const std::vector<EntryPlace>& places) {
    // The vector came in by value, so the caller's image stays as it was and this copy becomes the
    // expected result.
    const std::vector<size_t> indices = TableIndices(e);
    for (size_t k = 0; k < indices.size(); ++k) {
        // A table entry is 16 bytes: the LSN at +4 and the length at +12 are replaced, while bytes
        // 0-3 and 8-11 keep what the executable had.
        const uint64_t entry = elf_offset + e.table_start + 16 * k;
        PutLE32(bytes, entry + 4, static_cast<uint32_t>(places[indices[k]].lsn));
        PutLE32(bytes, entry + 12, static_cast<uint32_t>(places[indices[k]].size));
    }
    return bytes;
}

// Compares two descriptions of the same table: the runs the patch code uses, which carry their own
// offsets, and the ranges above, whose offsets follow from their order.
TEST(ExecutableTable, EditionsTableLayoutCoversEveryUsedListEntryOnce) {
    // The runs as written must give the table described entry by entry above.
    struct Case {
        const Edition& edition;
        std::span<const ElfTableRun> runs;
        // Added to the used entries before the final check, so the two together must make up the
        // whole list: 211 + 3 = 214 for Japan, 271 + 0 for PAL.
        std::vector<size_t> unused;  // list entries without a table entry
    } cases[] = {{Japan(), JapanElfTableRuns(), {14, 15, 16}}, {Pal(), PalElfTableRuns(), {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edition.name);
        std::vector<size_t> by_position;
        std::vector<std::pair<int64_t, size_t>> written;
        for (const ElfTableRun& run : c.runs) {
            // Spreads a run into single entries, 16 bytes apart in the executable and one apart in
            // the list.
            for (size_t i = 0; i < run.count; ++i) written.push_back({run.offset + 16 * int64_t(i), run.first + i});
        }
        // Pairs sort by offset first, so the runs may be declared in any order.
        std::sort(written.begin(), written.end());
        for (size_t k = 0; k < written.size(); ++k) {
            // After sorting, entry k must lie exactly 16 * k past the start. A gap between runs or
            // two runs writing the same place throws this off from that point on.
            EXPECT_EQ(written[k].first, int64_t(c.edition.table_start + 16 * k)) << "table entry " << k;
            by_position.push_back(written[k].second);
        }
        EXPECT_EQ(by_position, TableIndices(c.edition));

        std::vector<size_t> used = by_position;
        used.insert(used.end(), c.unused.begin(), c.unused.end());
        std::sort(used.begin(), used.end());
        // The size has to be right before the loop: with list_size sorted values and value i at
        // index i, no entry can be missing or doubled.
        ASSERT_EQ(used.size(), c.edition.list_size);
        for (size_t i = 0; i < used.size(); ++i) EXPECT_EQ(used[i], i);
    }
}

// Runs the edition's patch function on a fresh image file per case. A patch has to change the
// table fields and nothing else, and a refusal has to leave the image exactly as it was and say
// why.
TEST(ExecutableTable, PatchedOrRefusedOnEditionImages) {
    enum class Expected { Patched, Refused };
    struct Case {
        const char* name;
        const Edition& edition;
        std::function<void(RebuiltList&)> change_list;
        int64_t size_change;  // added to the executable's size once the table's end is reached
        Expected outcome;
        const char* message;  // part of the message when refused
    };
    auto unchanged = [](RebuiltList&) {};
    // Both vectors lose their last element so that they stay parallel; the refusal should come
    // from the entry count, not from lists of different lengths.
    auto one_short = [](RebuiltList& list) {
        list.toc.pop_back();
        list.places.pop_back();
    };
    // Returns a change to the list rather than making one. The position is captured by value
    // because the parameter is gone by the time the inner lambda runs.
    auto dummy_at = [](size_t at) {
        return [at](RebuiltList& list) {
            // Lines from this position on move up by one index. That is harmless to the expected
            // result, since WithTable reads the shifted places by index just as the patch should.
            list.toc.insert(list.toc.begin() + static_cast<std::ptrdiff_t>(at), DummyEntry("dummy:16"));
            list.places.insert(list.places.begin() + static_cast<std::ptrdiff_t>(at), EntryPlace{});
        };
    };
    // The two size cases sit on either side of the limit: an executable that ends with the table's
    // last byte is accepted, and one byte less is refused.
    const Case cases[] = {
        {"J as extracted", Japan(), unchanged, 0, Expected::Patched, ""},
        {"PAL as extracted", Pal(), unchanged, 0, Expected::Patched, ""},
        {"J executable exactly as long as the table", Japan(), unchanged, -1, Expected::Patched, ""},
        {"PAL executable exactly as long as the table", Pal(), unchanged, -1, Expected::Patched, ""},
        {"J list one entry short", Japan(), one_short, 0, Expected::Refused, "has 213 entries"},
        {"PAL list one entry short", Pal(), one_short, 0, Expected::Refused, "has 270 entries"},
        {"J executable one byte short of the table", Japan(), unchanged, -2, Expected::Refused, "too short"},
        {"PAL executable one byte short of the table", Pal(), unchanged, -2, Expected::Refused, "too short"},
        {"J dummy line at an entry the table takes", Japan(), dummy_at(5), 0, Expected::Refused, "List entry 5 "},
        {"PAL dummy line first", Pal(), dummy_at(0), 0, Expected::Refused, "List entry 0 "},
        // A dummy line where the table takes no entry shifts the later entries by one.
        {"J dummy line at entry 14", Japan(), dummy_at(14), 0, Expected::Patched, ""},
        {"J dummy line after the last entry", Japan(), dummy_at(214), 0, Expected::Patched, ""},
    };

    TempDir tmp;
    const EditionImage japan = BuildEditionImage(Japan());
    const EditionImage pal = BuildEditionImage(Pal());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing addresses is enough to tell the editions apart, because Japan() and Pal() hand
        // out one static object each.
        const EditionImage& image = &c.edition == &Japan() ? japan : pal;
        ASSERT_NE(image.executable, nullptr);
        ASSERT_EQ(image.files.size(), c.edition.list_size);
        // Built anew for each case, because change_list alters it while the two images are shared
        // by all cases.
        RebuiltList list = RebuiltToc(image);
        c.change_list(list);

        const uint64_t table_end = c.edition.table_start + 16 * TableIndices(c.edition).size();
        uint64_t elf_size = image.executable->size;
        // size_change acts as a selector: 0 keeps the real size, -1 gives the table's end and -2
        // one byte less. For Japan these are 0xD4870 and 0xD486F. Only the size passed to the fix
        // changes; the image itself keeps the full executable.
        if (c.size_change == -1) elf_size = table_end;
        if (c.size_change == -2) elf_size = table_end - 1;
        // Widened to 64 bits before the multiplication, so the byte offset can't overflow 32 bits.
        const int64_t elf_offset = int64_t{image.executable->lsn} * 2048;

        const fs::path path = tmp / "NEW_GAME.ISO";
        // Writes the untouched image again, so the patch of one case can't carry over into the
        // next.
        WriteBytes(path, image.bytes);
        Outcome fixed;  // its message is what the rebuild prints
        {
            // Mode "rb+" allows writing without emptying the file. The stream closes at the end of
            // this block, which flushes the patch before ReadImage opens the file by path.
            platform::OwnedStream iso = platform::OpenStream(path.string(), "rb+");
            ASSERT_TRUE(iso);
            fixed = c.edition.fix(iso.get(), list.toc, list.places, elf_offset, elf_size);
        }
        const bool patched = fixed.done();
        const std::string& said = fixed.message;
        const std::vector<uint8_t> after = ReadImage(path);
        if (c.outcome == Expected::Patched) {
            EXPECT_TRUE(patched);
            EXPECT_EQ(said, "");
            const std::vector<uint8_t> expected = WithTable(image.bytes, c.edition, elf_offset, list.places);
            // The entry loop compares ranges in after without a bound of its own, so the size must
            // be settled first.
            ASSERT_EQ(after.size(), expected.size());
            // Every table entry, with its bytes 0-3 and 8-11 as they were.
            for (size_t k = 0; k < TableIndices(c.edition).size(); ++k) {
                const uint64_t at = elf_offset + c.edition.table_start + 16 * k;
                ASSERT_TRUE(std::equal(expected.begin() + at, expected.begin() + at + 16, after.begin() + at))
                    << "table entry " << k << " at executable offset 0x" << std::hex << (at - elf_offset);
            }
            EXPECT_TRUE(after == expected) << "bytes outside the table changed";
        } else {
            EXPECT_FALSE(patched);
            EXPECT_NE(said.find(c.message), std::string::npos) << said;
            EXPECT_NE(said.find("not patched"), std::string::npos) << said;
            // Compared with the whole original image, so a patch that writes some entries before
            // it notices a problem would fail as well.
            EXPECT_TRUE(after == image.bytes) << "a refused patch changed the image";
        }
    }
}

// Checks one stretch of the table against fixed numbers instead of the ranges, so an error made
// alike in the ranges and in the patch would still show here.
TEST(ExecutableTable, PalLeftoverEntriesTakeListEntries113To132InOrder) {
    const EditionImage image = BuildEditionImage(Pal());
    ASSERT_NE(image.executable, nullptr);
    const RebuiltList list = RebuiltToc(image);
    const int64_t elf_offset = int64_t{image.executable->lsn} * 2048;
    TempDir tmp;
    const fs::path path = tmp / "NEW_GAME.ISO";
    WriteBytes(path, image.bytes);
    {
        platform::OwnedStream iso = platform::OpenStream(path.string(), "rb+");
        const Outcome fixed =
            PAL_Fix_ELF_Table_Yu_Gi_Oh_DM(iso.get(), list.toc, list.places, elf_offset, image.executable->size);
        ASSERT_TRUE(fixed.done()) << fixed.message;
    }
    const std::vector<uint8_t> after = ReadImage(path);
    for (size_t k = 0; k < 20; ++k) {
        // 0xD1A50 is 0x710 bytes past the PAL table's start, which makes it table entry 113. The
        // seven ranges before the last cover entries 0 to 102, and from 103 on table position and
        // list index agree, so entry 113 + k takes list entry 113 + k.
        const uint64_t at = elf_offset + 0xD1A50 + 16 * k;
        EXPECT_EQ(LE32(after, at + 4), static_cast<uint32_t>(list.places[113 + k].lsn)) << "entry " << k;
        EXPECT_EQ(LE32(after, at + 12), static_cast<uint32_t>(list.places[113 + k].size)) << "entry " << k;
    }
}

TEST(ExecutableTable, UpdateTocWritesFromThePositionAndStaysInsideTheList) {
    std::vector<EntryPlace> places(3);
    for (size_t i = 0; i < places.size(); ++i) {
        places[i].lsn = static_cast<int32_t>(0x11111111 * (i + 1));
        // These lengths need more than 32 bits: the second is 0x0202020202, of which 0x02020202 is
        // expected in the table.
        places[i].size = 0x0101010101ull * (i + 1);
    }
    // The filler 0xEE shows up any write outside the two four-byte fields of an entry.
    std::vector<uint8_t> bytes(64, 0xEE);
    TestStream stream = StreamWith(bytes);
    // Starts away from 0 to prove that the function writes from the stream's position and doesn't
    // seek to a place of its own.
    ASSERT_TRUE(platform::Seek(stream.get(), 8));
    EXPECT_TRUE(Update_TOC(stream.get(), places, 1, 2));
    // Two entries of 16 bytes move the position from 8 to 40, so a further run could follow
    // directly.
    EXPECT_EQ(platform::Tell(stream.get()), 8 + 32);
    PutLE32(bytes, 8 + 4, 0x22222222);
    PutLE32(bytes, 8 + 12, 0x02020202);
    PutLE32(bytes, 24 + 4, 0x33333333);
    PutLE32(bytes, 24 + 12, 0x03030303);
    EXPECT_EQ(StreamBytes(stream.get()), bytes);

    // Entries past the list's end: nothing is written.
    ASSERT_TRUE(platform::Seek(stream.get(), 0));
    // Entry 2 exists but entry 3 doesn't, and the call must refuse before it writes even the valid
    // one. The next call shows that a start past the end is refused although no entries are asked
    // for.
    EXPECT_FALSE(Update_TOC(stream.get(), places, 2, 2));
    EXPECT_FALSE(Update_TOC(stream.get(), places, 4, 0));
    EXPECT_EQ(StreamBytes(stream.get()), bytes);
}

// ---- The Great Escape -----------------------------------------------------------

struct EscapeImage {
    std::vector<uint8_t> bytes;
    ps2test::ImageInfo info;
    // Throws for an unknown path, so a mistyped name ends the test with that name in the message.
    // The reference points into info and lasts only as long as this image.
    const ps2test::FileInfo& File(const std::string& path) const {
        const ps2test::FileInfo* f = info.FindFile(path);
        if (!f) throw std::runtime_error("no file " + path);
        return *f;
    }
};

// Walks depth first and appends to paths, so the result follows the order of the tree. The prefix
// already ends in a slash: "GAMEDATA/" and "LEVEL01.DAT" give "GAMEDATA/LEVEL01.DAT".
void CollectFilePaths(const ps2test::Node& dir, const std::string& prefix, std::vector<std::string>& paths) {
    for (const ps2test::Node& child : dir.children) {
        if (child.is_dir) {
            CollectFilePaths(child, prefix + child.name + "/", paths);
        } else {
            paths.push_back(prefix + child.name);
        }
    }
}

// The title's layout with the data of these files last on the disc, in this
// order: LEVEL01.DAT is followed by LEVEL02.DAT, STRINGS.TXT by the
// executable, and VIDEO.PSS comes last.
ps2test::Layout EscapeLayout() {
    // The order is what gives the tests known limits: a file may grow up to the start of the data
    // that follows it, so the neighbours named here decide how long a replacement may be.
    const std::vector<std::string> last = {"GAMEDATA/LEVEL01.DAT", "GAMEDATA/LEVEL02.DAT", "GAMEDATA/STRINGS.TXT",
                                           "SLUS_206.70", "VIDEO.PSS"};
    ps2test::Layout layout = ps2test::GreatEscapeLayout();
    std::vector<std::string> paths;
    CollectFilePaths(layout.root, "", paths);
    for (const std::string& path : paths) {
        // Files named in last are skipped here and appended afterwards, so each path appears once
        // in the data order.
        if (std::find(last.begin(), last.end(), path) == last.end()) layout.file_data_order.push_back(path);
    }
    layout.file_data_order.insert(layout.file_data_order.end(), last.begin(), last.end());
    return layout;
}

EscapeImage BuildEscapeImage(const ps2test::Layout& layout = EscapeLayout()) {
    EscapeImage image;
    image.bytes = ps2test::BuildImageBytes(layout, &image.info);
    return image;
}

// Gives the recogniser's answer for an image held in memory: the tests expect 1 for The Great
// Escape and 0 for other images, an empty one included.
int GameIs(const std::vector<uint8_t>& bytes) {
    TestStream stream = StreamWith(bytes);
    return TheGameIs(ReadSourceImage(stream.get()));
}

// Every row carries what its action runs; the rebuild calls it without looking again.
TEST(TitleTable, EachRowCarriesWhatItsActionNeedsAndIsFoundByItsRecognition) {
    for (const Title& title : KnownTitles()) {
        SCOPED_TRACE(std::string(title.name));
        EXPECT_FALSE(title.executable.empty());
        if (title.action == TitleAction::PatchAfterRebuild) {
            EXPECT_TRUE(title.runs && title.patch);
            // Compares with the address of the row itself, so a lookup that lands on a different
            // row fails even if that row looks alike.
            EXPECT_EQ(PatchedTitleNamedIn("@GAME.ISO/" + std::string(title.executable)), &title);
        } else {
            EXPECT_TRUE(title.in_image && title.insert);
        }
    }
    EXPECT_EQ(PatchedTitleNamedIn("@GAME.ISO/SLUS_206.70"), nullptr);  // rebuilt in place, not patched

    // The first listed executable counts, dummy lines passed over.
    std::vector<TOC_ENTRY> toc(4);
    // The dummy's path contains an executable's name on purpose; its kind, not its text, must keep
    // it from being chosen.
    toc[0].path = "dummy:SLES_550.17 16";
    toc[0].kind = EntryKind::Dummy;
    toc[1].path = "@GAME.ISO/DATA.BIN";
    toc[2].path = "@GAME.ISO/SLES_550.17";
    toc[3].path = "@GAME.ISO/SLPM_669.15";
    const std::optional<TableExecutable> found = FindTableExecutable(toc);
    ASSERT_TRUE(found);
    // The index counts all lines, the dummy included, so it can be used directly on the list. The
    // second executable, at index 3, must not displace the first.
    EXPECT_EQ(found->index, 2u);
    EXPECT_EQ(found->title->executable, "SLES_550.17");

    TestStream escape = StreamWith(BuildEscapeImage().bytes);
    const Title* in_place = InPlaceTitle(ReadSourceImage(escape.get()));
    ASSERT_NE(in_place, nullptr);
    EXPECT_EQ(in_place->executable, GREAT_ESCAPE_EXECUTABLE);
    TestStream plain = StreamWith(ps2test::BuildImageBytes(ps2test::SampleLayout()));
    EXPECT_EQ(InPlaceTitle(ReadSourceImage(plain.get())), nullptr);
}

TEST(GreatEscape, RecognisedByItsSystemCnfRecord) {
    const EscapeImage escape = BuildEscapeImage();
    // The recogniser looks for the SYSTEM.CNF record at a fixed offset, so the built image must
    // have it exactly there. If the layout shifts, this stops the test before the cases below fail
    // for the wrong reason.
    ASSERT_EQ(escape.File("SYSTEM.CNF").record_offset, GREAT_ESCAPE_CNF_RECORD_AT);
    ASSERT_EQ(escape.File("SYSTEM.CNF").size, 55u);
    const uint32_t cnf_data = escape.File("SYSTEM.CNF").lsn * 2048;

    // The changes use the ISO 9660 record layout: record length at byte 0, extended-attribute
    // length at 1, the data's LSN at 2 and the data length at 10.
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        int expected;
    } cases[] = {
        {"as laid out", [](std::vector<uint8_t>&) {}, 1},
        {"record length 62", [](std::vector<uint8_t>& b) { b[GREAT_ESCAPE_CNF_RECORD_AT] = 62; }, 0},
        {"extended-attribute length 1", [](std::vector<uint8_t>& b) { b[GREAT_ESCAPE_CNF_RECORD_AT + 1] = 1; }, 0},
        {"data length 56", [](std::vector<uint8_t>& b) { b[GREAT_ESCAPE_CNF_RECORD_AT + 10] = 56; }, 0},
        {"data beyond the image",
         [](std::vector<uint8_t>& b) { PutLE32(b, GREAT_ESCAPE_CNF_RECORD_AT + 2, uint32_t(b.size() / 2048 + 1)); }, 0},
        {"data at the start of the image's last 30 bytes, read short",
         [cnf_data](std::vector<uint8_t>& b) {
             // Copies the text to the final sector and points the record there, then cuts the
             // image 30 bytes into that sector. The name ends at byte 27, so it must be found
             // although fewer bytes arrive than were asked for.
             const size_t last = b.size() - 2048;
             std::copy(b.begin() + cnf_data, b.begin() + cnf_data + 55, b.begin() + last);
             PutLE32(b, GREAT_ESCAPE_CNF_RECORD_AT + 2, uint32_t(last / 2048));
             b.resize(last + 30);  // "BOOT2 = cdrom0:\\SLUS_206.70" is 27 bytes
         },
         1},
        {"a zero byte before the name", [cnf_data](std::vector<uint8_t>& b) { b[cnf_data + 3] = 0; }, 0},
        {"the name in byte 56", [cnf_data](std::vector<uint8_t>& b) {
             // Placed at 45, the 11-character name ends at byte 55, the last of the 56 read,
             // although the record gives a length of 55. The filler removes the original name, so
             // only the new copy can match.
             std::fill(b.begin() + cnf_data, b.begin() + cnf_data + 56, 'X');
             std::memcpy(b.data() + cnf_data + 45, "SLUS_206.70", 11);  // bytes 45-55 (the 56 read)
         }, 1},
        {"the name one byte later, past the bytes read", [cnf_data](std::vector<uint8_t>& b) {
             // One byte further, the name's last character is at byte 56, outside the 56 bytes
             // read, so the match must fail. Together with the case before, this fixes the exact
             // reach of the search.
             std::fill(b.begin() + cnf_data, b.begin() + cnf_data + 57, 'X');
             std::memcpy(b.data() + cnf_data + 46, "SLUS_206.70", 11);
         }, 0},
        {"image ends before the record", [](std::vector<uint8_t>& b) { b.resize(GREAT_ESCAPE_CNF_RECORD_AT + 5); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = escape.bytes;
        c.change(bytes);
        EXPECT_EQ(GameIs(bytes), c.expected);
    }
    // The same layout with a different executable name shows that the fixed record place alone
    // isn't enough.
    EXPECT_EQ(GameIs(BuildEscapeImage(ps2test::GreatEscapeLayout("SLUS_206.71")).bytes), 0);
    EXPECT_EQ(GameIs(ps2test::BuildImageBytes(ps2test::SampleLayout())), 0);
    EXPECT_EQ(GameIs({}), 0);
}

TEST(GreatEscape, DirectoryWalkFindsEveryRecordAndSurvivesDamagedTrees) {
    ps2test::ImageInfo info;
    const std::vector<uint8_t> sample = ps2test::BuildImageBytes(ps2test::SampleLayout(), &info);
    // The builder lists the root first, so a second entry guarantees a subdirectory for the damage
    // cases to work on.
    ASSERT_GE(info.dirs.size(), 2u);
    const ps2test::DirInfo& sub = info.dirs[1];

    auto walk = [](const std::vector<uint8_t>& bytes) {
        TestStream stream = StreamWith(bytes);
        return ReadImageRecords(stream.get(), static_cast<int64_t>(bytes.size()));
    };
    // Sorted, because the order in which the walk meets records isn't part of what is tested; the
    // comparison is by set of offsets, in which a record found twice would still show.
    auto offsets = [](const ImageRecords& r, bool directories) {
        std::vector<int64_t> found;
        for (const ImageRecord& rec : r.records) {
            if (rec.is_directory == directories) found.push_back(rec.record_offset);
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    std::vector<int64_t> file_records, dir_records;
    for (const auto& f : info.files) file_records.push_back(f.record_offset);
    for (const auto& d : info.dirs) {
        // A directory without a record of its own has a negative offset and can't appear among the
        // walk's records, so it is left out here.
        if (d.record_offset >= 0) dir_records.push_back(d.record_offset);
    }
    std::sort(file_records.begin(), file_records.end());
    std::sort(dir_records.begin(), dir_records.end());

    const ImageRecords whole = walk(sample);
    EXPECT_TRUE(whole.complete);
    EXPECT_EQ(offsets(whole, false), file_records);
    EXPECT_EQ(offsets(whole, true), dir_records);
    for (const auto& f : info.files) {
        // Record offsets are unique in the image, so they link a found record to the builder's
        // entry for the same file.
        const auto it = std::find_if(whole.records.begin(), whole.records.end(),
                                     [&](const ImageRecord& r) { return r.record_offset == f.record_offset; });
        ASSERT_NE(it, whole.records.end());
        EXPECT_EQ(it->lsn, f.lsn) << f.path;
        EXPECT_EQ(it->size, f.size) << f.path;
    }
    ASSERT_FALSE(whole.directory_lsns.empty());
    EXPECT_EQ(whole.directory_lsns.front(), info.dirs[0].lsn);
    // The root comes first and the count matches, so a directory isn't visited twice on an intact
    // image.
    EXPECT_EQ(whole.directory_lsns.size(), info.dirs.size());

    // Bytes +2 and +10 of a directory's record are its LSN and data length. Damage to a single
    // subdirectory still counts as complete; the flag turns false only when neither root can be
    // used. The loop in the first case must also end, or the test hangs.
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        bool complete;
    } cases[] = {
        {"a directory naming the root as its own child",
         [&](std::vector<uint8_t>& b) { PutLE32(b, sub.record_offset + 2, info.dirs[0].lsn); }, true},
        {"a directory's data length of 4 GiB - 1",
         [&](std::vector<uint8_t>& b) { PutLE32(b, sub.record_offset + 10, 0xFFFFFFFF); }, true},
        {"a directory beyond the image's end",
         [&](std::vector<uint8_t>& b) { PutLE32(b, sub.record_offset + 2, 0x7FFFFFFF); }, true},
        {"the path table's root damaged, the volume descriptor's kept",
         [](std::vector<uint8_t>& b) { PutLE32(b, 526338, 0xFFFFFF); }, true},
        {"both roots beyond the image",
         [](std::vector<uint8_t>& b) {
             // 526338 is 257 * 2048 + 2, the LSN field of the path table's first entry. The next
             // line sets the same field in the root record inside the volume descriptor at sector
             // 16, so no way to the root is left.
             PutLE32(b, 526338, 0xFFFFFF);
             PutLE32(b, 16 * 2048 + 156 + 2, 0xFFFFFF);
         },
         false},
        {"records with lengths running past their sector",
         [&](std::vector<uint8_t>& b) {
             for (const auto& f : info.files) b[f.record_offset] = 0xFF;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = sample;
        c.change(bytes);
        const ImageRecords r = walk(bytes);
        EXPECT_EQ(r.complete, c.complete);
    }
    EXPECT_FALSE(walk({}).complete);
}

// One list line for a file of the Great Escape image.
TOC_ENTRY Line(const EscapeImage& image, const std::string& path, bool marked) {
    TOC_ENTRY entry;
    entry.record_offset = image.File(path).record_offset;
    // The trailing star is the mark that asks for insertion; it belongs to the list line, not to
    // the file's name on disk.
    entry.path = "@GAME.ISO/" + path + (marked ? "*" : "");
    // In "@GAME.ISO/VIDEO.PSS" the slash is at index 9, so the path inside the image starts at 10.
    entry.RecordInside(entry.path.find('/') + 1);  // as placing the list in its dump folder records it
    return entry;
}

// The image as insertion should leave it: data written at the file's place,
// the record's length fields set, and the file's UDF File Entry giving the new
// length (the rest of that entry is the UDF side's own business and is taken
// from `after`).
void ExpectInserted(std::vector<uint8_t>& expected, const std::vector<uint8_t>& after,
                    const ps2test::FileInfo& file, const std::vector<uint8_t>& data) {
    // Only the new data's bytes are replaced. When the replacement is shorter than the old file,
    // the rest of the old data is expected to stay on the disc.
    std::copy(data.begin(), data.end(), expected.begin() + int64_t{file.lsn} * 2048);
    PutLE32(expected, file.record_offset + 10, static_cast<uint32_t>(data.size()));
    PutBE32(expected, file.record_offset + 14, static_cast<uint32_t>(data.size()));

    constexpr uint64_t kInformationLength = 56;  // File Entry field, 64 bits
    const uint64_t entry = uint64_t{file.udf_fe_lsn} * 2048;
    // An ASSERT here leaves only this helper, and the caller goes on. The expected image then
    // lacks the File Entry change, so the caller's comparison may report a second failure.
    ASSERT_GT(file.udf_fe_lsn, 0u);
    ASSERT_LE(entry + 2048, after.size());
    // The length is 64 bits wide and is checked as two halves: the low one must equal the new size
    // and the high one must be 0.
    EXPECT_EQ(LE32(after, entry + kInformationLength), data.size()) << file.path;
    EXPECT_EQ(LE32(after, entry + kInformationLength + 4), 0u) << file.path;
    // Takes the whole sector from the result, so that the later comparison of the images ignores
    // the entry's other fields. That is why the length has to be checked first.
    std::copy(after.begin() + entry, after.begin() + entry + 2048, expected.begin() + entry);
}

// Gives seed, seed + 7, seed + 14 and so on, modulo 256. Seed 1 starts 1, 8, 15, and different
// seeds keep replacements apart from one another.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Filled through a reference rather than returned, because GoogleTest's ASSERT macros can only be
// used in functions that return void.
struct InsertRun {
    std::vector<uint8_t> after;
    ScriptedConsole console;
    Outcome outcome;
};

// Writes the replacements under @GAME.ISO, then runs the insertion on a copy
// of the image with the given list.
void RunInsertion(const EscapeImage& image, std::vector<TOC_ENTRY> toc,
                  const std::vector<std::pair<std::string, std::vector<uint8_t>>>& replacements, InsertRun& run,
                  const std::string& keys = "") {
    TempDir tmp;
    // Declared after the temporary folder and so destroyed before it: the process has left the
    // folder by the time it is removed.
    InFolder in(tmp.path());
    for (const auto& [path, data] : replacements) {
        fs::create_directories(fs::path("@GAME.ISO/" + path).parent_path());
        WriteBytes("@GAME.ISO/" + path, data);
    }
    WriteBytes("GAME.ISO", image.bytes);
    // The keys are set up before the run so that a test can count how many of them the insertion
    // used.
    run.console = ScriptedConsole(keys);
    {
        // The block closes the image before it is read back by path, so buffered writes have
        // reached the file.
        platform::OwnedStream iso = platform::OpenStream("GAME.ISO", "rb+");
        ASSERT_TRUE(iso);
        ConsoleInsertionReport report(run.console, GREAT_ESCAPE_PAUSE_SECONDS);
        run.outcome = InsertFiles(iso.get(), "GAME.ISO", toc, report);
    }
    run.after = ReadImage("GAME.ISO");
}

TEST(GreatEscape, MarkedFilesAreWrittenInPlaceWithTheirNewLengths) {
    const EscapeImage image = BuildEscapeImage();
    const auto& level1 = image.File("GAMEDATA/LEVEL01.DAT");
    const auto& level2 = image.File("GAMEDATA/LEVEL02.DAT");
    const auto& video = image.File("VIDEO.PSS");
    // LEVEL01.DAT may grow up to LEVEL02.DAT's data; VIDEO.PSS, the last file
    // on the disc, up to the image's final sector.
    const std::vector<uint8_t> level1_new = Bytes((level2.lsn - level1.lsn) * 2048, 1);
    const std::vector<uint8_t> strings_new = Bytes(5, 2);
    // The image's final sector is left out of the room: a file at LSN v has (total - 1 - v)
    // sectors.
    const std::vector<uint8_t> video_new = Bytes((image.info.total_sectors - 1 - video.lsn) * 2048, 3);

    std::vector<TOC_ENTRY> toc = {
        Line(image, "GAMEDATA/LEVEL01.DAT", true),
        Line(image, "GAMEDATA/LEVEL02.DAT", false),  // not written out: never opened
        Line(image, "GAMEDATA/STRINGS.TXT", true),
        Line(image, "SYSTEM.CNF", false),
        Line(image, "VIDEO.PSS", true),
    };
    InsertRun run;
    RunInsertion(image, toc,
                 {{"GAMEDATA/LEVEL01.DAT", level1_new}, {"GAMEDATA/STRINGS.TXT", strings_new}, {"VIDEO.PSS", video_new}},
                 run);

    std::vector<uint8_t> expected = image.bytes;
    ExpectInserted(expected, run.after, level1, level1_new);
    ExpectInserted(expected, run.after, image.File("GAMEDATA/STRINGS.TXT"), strings_new);
    ExpectInserted(expected, run.after, video, video_new);
    EXPECT_TRUE(run.after == expected);
    EXPECT_EQ(run.console.output,
              "Inserting files at The Great Escape...\n"
              "1 inserted file: @GAME.ISO/GAMEDATA/LEVEL01.DAT\n"
              "2 inserted file: @GAME.ISO/GAMEDATA/STRINGS.TXT\n"
              "3 inserted file: @GAME.ISO/VIDEO.PSS\n");
    // Expected as 10 here and in the test with nothing marked, so the pause doesn't depend on how
    // many files go in.
    EXPECT_EQ(run.console.slept, 10u);
    EXPECT_EQ(run.console.keys_read, 0);
}

TEST(GreatEscape, ReplacementsLongerThanTheirRoomAreRefusedAndTheRestGoesOn) {
    const EscapeImage image = BuildEscapeImage();
    const auto& level1 = image.File("GAMEDATA/LEVEL01.DAT");
    const auto& level2 = image.File("GAMEDATA/LEVEL02.DAT");
    const auto& video = image.File("VIDEO.PSS");
    // One byte over the limit that the test above accepts in full, so the two tests together pin
    // down the boundary.
    const std::vector<uint8_t> level1_new = Bytes((level2.lsn - level1.lsn) * 2048 + 1, 1);
    const std::vector<uint8_t> level2_new = Bytes(100, 2);
    const std::vector<uint8_t> video_new = Bytes((image.info.total_sectors - 1 - video.lsn) * 2048 + 1, 3);
    // The last file of GAMEDATA may not run into the executable's data either.
    const auto& strings = image.File("GAMEDATA/STRINGS.TXT");
    const auto& executable = image.File("SLUS_206.70");
    // The LSNs are subtracted just below; were the executable placed first, the difference would
    // not be the room after STRINGS.TXT.
    ASSERT_GT(executable.lsn, strings.lsn);
    const std::vector<uint8_t> strings_new = Bytes((executable.lsn - strings.lsn) * 2048 + 1, 4);

    std::vector<TOC_ENTRY> toc = {
        Line(image, "GAMEDATA/LEVEL01.DAT", true),
        Line(image, "GAMEDATA/LEVEL02.DAT", true),
        Line(image, "GAMEDATA/STRINGS.TXT", true),
        Line(image, "VIDEO.PSS", true),
    };
    InsertRun run;
    RunInsertion(image, toc,
                 {{"GAMEDATA/LEVEL01.DAT", level1_new},
                  {"GAMEDATA/LEVEL02.DAT", level2_new},
                  {"GAMEDATA/STRINGS.TXT", strings_new},
                  {"VIDEO.PSS", video_new}},
                 run);

    std::vector<uint8_t> expected = image.bytes;
    ExpectInserted(expected, run.after, level2, level2_new);
    EXPECT_TRUE(run.after == expected) << "only LEVEL02.DAT fits";
    const std::string& out = run.console.output;
    // The number counts successful insertions, not list lines: LEVEL02.DAT is the second line but
    // gets number 1, because LEVEL01.DAT before it was refused.
    EXPECT_NE(out.find("1 inserted file: @GAME.ISO/GAMEDATA/LEVEL02.DAT\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("2 inserted file"), std::string::npos) << out;
    // The room is one byte less than the replacement's length by construction, so both numbers in
    // the message can be derived from level1_new.
    EXPECT_NE(out.find("'@GAME.ISO/GAMEDATA/LEVEL01.DAT' is " + std::to_string(level1_new.size()) +
                       " bytes long, more than the " + std::to_string(level1_new.size() - 1) + " bytes"),
              std::string::npos)
        << out;
    // The refused files are gathered and named once, in list order, after the run has gone through
    // all lines.
    EXPECT_NE(out.find("These files were not inserted: @GAME.ISO/GAMEDATA/LEVEL01.DAT, "
                       "@GAME.ISO/GAMEDATA/STRINGS.TXT, @GAME.ISO/VIDEO.PSS\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(run.console.keys_read, 0);
}

TEST(GreatEscape, MissingReplacementStopsTheRunAndKeepsWhatWasInserted) {
    const EscapeImage image = BuildEscapeImage();
    const std::vector<uint8_t> level1_new = Bytes(300, 1);
    std::vector<TOC_ENTRY> toc = {
        Line(image, "GAMEDATA/LEVEL01.DAT", true),
        Line(image, "GAMEDATA/LEVEL02.DAT", true),  // no replacement written
        Line(image, "VIDEO.PSS", true),
    };
    InsertRun run;
    // VIDEO.PSS has a replacement but comes after the missing file, so it must stay untouched. The
    // key is on offer to show that InsertFiles doesn't take it.
    RunInsertion(image, toc, {{"GAMEDATA/LEVEL01.DAT", level1_new}, {"VIDEO.PSS", Bytes(10, 3)}}, run, "k");

    std::vector<uint8_t> expected = image.bytes;
    ExpectInserted(expected, run.after, image.File("GAMEDATA/LEVEL01.DAT"), level1_new);
    EXPECT_TRUE(run.after == expected);
    EXPECT_EQ(run.console.output,
              "Inserting files at The Great Escape...\n"
              "1 inserted file: @GAME.ISO/GAMEDATA/LEVEL01.DAT\n");
    // The stop is the run's to tell, with its key wait (see below).
    EXPECT_EQ(run.outcome.kind, OutcomeKind::FileMissing);
    EXPECT_EQ(run.outcome.message, "The file '@GAME.ISO/GAMEDATA/LEVEL02.DAT' has been not found");
    EXPECT_EQ(run.console.keys_read, 0);
}

TEST(GreatEscape, OnlyMarkedEntriesAmongTheFirst92AreHandled) {
    const EscapeImage image = BuildEscapeImage();
    const std::vector<uint8_t> video_new = Bytes(64, 5);
    const std::vector<uint8_t> level1_new = Bytes(64, 6);
    struct Case {
        const char* name;
        size_t video_at;  // list index of the marked VIDEO.PSS line
        bool inserted;
    } cases[] = {{"entry 91", 91, true}, {"entry 92", 92, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Unmarked lines name files that do not exist: opening one would stop the run.
        std::vector<TOC_ENTRY> toc;
        // The list is longer than the 92 entries handled, so indices 91 and 92 lie on either side
        // of the limit with lines still to follow.
        for (size_t i = 0; i < 100; ++i) {
            TOC_ENTRY entry = Line(image, "GAMEDATA/LEVEL02.DAT", false);
            entry.path = "@GAME.ISO/NOWHERE" + std::to_string(i) + ".BIN";
            toc.push_back(entry);
        }
        toc[c.video_at] = Line(image, "VIDEO.PSS", true);
        // Marked and with its replacement present, yet at index 95, so it must not be inserted in
        // either case. The exact output below also shows that such lines are passed over without a
        // message.
        toc[95] = Line(image, "GAMEDATA/LEVEL01.DAT", true);
        InsertRun run;
        RunInsertion(image, toc, {{"VIDEO.PSS", video_new}, {"GAMEDATA/LEVEL01.DAT", level1_new}}, run);

        std::vector<uint8_t> expected = image.bytes;
        if (c.inserted) ExpectInserted(expected, run.after, image.File("VIDEO.PSS"), video_new);
        EXPECT_TRUE(run.after == expected);
        EXPECT_EQ(run.console.output, std::string("Inserting files at The Great Escape...\n") +
                                          (c.inserted ? "1 inserted file: @GAME.ISO/VIDEO.PSS\n" : ""));
    }
}

TEST(GreatEscape, NothingMarkedLeavesTheImageAsItWas) {
    const EscapeImage image = BuildEscapeImage();
    std::vector<TOC_ENTRY> toc = {Line(image, "SYSTEM.CNF", false), Line(image, "VIDEO.PSS", false)};
    InsertRun run;
    // A replacement lies ready for VIDEO.PSS although its line has no star: the mark decides, not
    // the presence of a file.
    RunInsertion(image, toc, {{"VIDEO.PSS", Bytes(10, 1)}}, run);
    EXPECT_TRUE(run.after == image.bytes);
    EXPECT_EQ(run.console.output, "Inserting files at The Great Escape...\n");
    EXPECT_EQ(run.console.slept, 10u);

    InsertRun empty;
    RunInsertion(image, {}, {}, empty);
    EXPECT_TRUE(empty.after == image.bytes);
    EXPECT_EQ(empty.console.output, "Inserting files at The Great Escape...\n");
}

TEST(GreatEscape, EntriesWhoseRecordIsNoFileRecordAreRefused) {
    const EscapeImage image = BuildEscapeImage();
    const ps2test::DirInfo* gamedata = image.info.FindDir("GAMEDATA");
    ASSERT_NE(gamedata, nullptr);
    struct Case {
        const char* name;
        int32_t record_offset;
        const char* message;
    } cases[] = {
        {"a directory's record", gamedata->record_offset, "no file record at offset"},
        {"inside a record", image.File("VIDEO.PSS").record_offset + 1, "no file record at offset"},
        {"inside file data", int32_t(image.File("VIDEO.PSS").lsn * 2048), "no file record at offset"},
        {"negative", -5, "no file record at offset"},
        {"beyond the image", 0x7FFFFFF0, "no file record at offset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TOC_ENTRY entry = Line(image, "VIDEO.PSS", true);
        entry.record_offset = c.record_offset;
        InsertRun run;
        RunInsertion(image, {entry}, {{"VIDEO.PSS", Bytes(10, 1)}}, run);
        // The list line names a valid file with a replacement, so the wrong offset is the sole
        // reason for the refusal.
        EXPECT_TRUE(run.after == image.bytes);
        EXPECT_NE(run.console.output.find(c.message), std::string::npos) << run.console.output;
        EXPECT_NE(run.console.output.find("These files were not inserted: @GAME.ISO/VIDEO.PSS\n"), std::string::npos);
    }

    // File records whose data would lie over the root directory or the volume descriptors.
    for (const uint32_t lsn : {image.info.dirs[0].lsn, image.info.dirs[1].lsn, 16u}) {
        SCOPED_TRACE(lsn);
        std::vector<uint8_t> bytes = image.bytes;
        PutLE32(bytes, image.File("VIDEO.PSS").record_offset + 2, lsn);
        // Pairs the changed bytes with the original layout information. The record is still where
        // it was; only the LSN inside it differs.
        EscapeImage damaged{bytes, image.info};
        InsertRun run;
        RunInsertion(damaged, {Line(image, "VIDEO.PSS", true)}, {{"VIDEO.PSS", Bytes(10, 1)}}, run);
        // Compared with the damaged bytes, not with the original image, since the changed LSN must
        // also stay as it is.
        EXPECT_TRUE(run.after == bytes);
        EXPECT_NE(run.console.output.find("over the image's directories"), std::string::npos) << run.console.output;
    }
}

TEST(GreatEscape, ImageWithoutReadableDirectoriesGetsNothingInserted) {
    EscapeImage image = BuildEscapeImage();
    // Both ways to the root are spoiled, as in the walk's case that comes back incomplete. Without
    // a full set of records the limits of a file's room can't be known, so even lines with valid
    // records are refused.
    PutLE32(image.bytes, 526338, 0xFFFFFF);
    PutLE32(image.bytes, 16 * 2048 + 156 + 2, 0xFFFFFF);
    InsertRun run;
    RunInsertion(image, {Line(image, "VIDEO.PSS", true), Line(image, "GAMEDATA/LEVEL01.DAT", true)},
                 {{"VIDEO.PSS", Bytes(10, 1)}, {"GAMEDATA/LEVEL01.DAT", Bytes(10, 2)}}, run);
    EXPECT_TRUE(run.after == image.bytes);
    EXPECT_NE(run.console.output.find("could not be read whole"), std::string::npos) << run.console.output;
    EXPECT_NE(run.console.output.find(
                  "These files were not inserted: @GAME.ISO/VIDEO.PSS, @GAME.ISO/GAMEDATA/LEVEL01.DAT\n"),
              std::string::npos)
        << run.console.output;
}

// The menu opens the source only for reading: the rebuild opens the one
// title's image for writing itself, at the source's path, and says so when it
// cannot.
TEST(GreatEscape, TheRebuildOpensTheSourceForWritingItself) {
    const EscapeImage image = BuildEscapeImage();
    const TOC_ENTRY line = Line(image, "VIDEO.PSS", true);
    for (const bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "source path given" : "source path that cannot be opened");
        TempDir tmp;
        InFolder in(tmp.path());
        WriteBytes("GAME.ISO", image.bytes);
        fs::create_directories("@GAME.ISO");
        WriteBytes("@GAME.ISO/VIDEO.PSS", Bytes(10, 1));
        // The line holds the record's byte offset, an empty field and the path, star included,
        // between bars; the text ends with "//1".
        std::string list = "|";  // built by append: GCC 12 sees a false overlap in "literal" + temporary
        list += std::to_string(line.record_offset) + "||" + line.path + "|\r\n//1";
        WriteText("LIST.TXT", list);
        ScriptedConsole console("k");
        OutcomeKind result;
        {
            // Opened only for reading, as the menu does, so a changed image afterwards proves that
            // the rebuild opened a second stream for writing.
            platform::OwnedStream iso = platform::OpenStream("GAME.ISO", "rb");
            ASSERT_TRUE(iso);
            const Outcome outcome = RebuildImage(
                iso.get(), {"LIST.TXT", "@GAME.ISO", "NEW_GAME.ISO", writable ? "GAME.ISO" : "NO/GAME.ISO"}, console);
            // The kind is kept outside the block, because the checks come only after the block has
            // closed the source stream and the image has been read back.
            result = outcome.kind;
            MenuRunEnds(outcome, console);
        }
        const std::vector<uint8_t> after = ReadImage("GAME.ISO");
        // Checked for both paths: this title is changed in place, so a rebuild leaves no new image
        // whether it succeeds or not.
        EXPECT_FALSE(fs::exists("NEW_GAME.ISO"));
        if (writable) {
            EXPECT_EQ(result, OutcomeKind::Done);
            EXPECT_NE(console.output.find("1 inserted file: @GAME.ISO/VIDEO.PSS\nComplete\n"), std::string::npos)
                << console.output;
            EXPECT_FALSE(after == image.bytes);
        } else {
            EXPECT_EQ(result, OutcomeKind::Refused);
            EXPECT_EQ(console.output, "The ISO 'NO/GAME.ISO' could not be opened for writing, so no file was inserted.\n");
            EXPECT_TRUE(after == image.bytes);
        }
    }
}

// A replacement that is missing stops the insertion: the rebuild tells it,
// waits for a key, and then ends as complete (nothing else was to be written).
TEST(GreatEscape, TheRebuildTellsAStopAndWaitsBeforeItEnds) {
    const EscapeImage image = BuildEscapeImage();
    const TOC_ENTRY line = Line(image, "VIDEO.PSS", true);
    TempDir tmp;
    InFolder in(tmp.path());
    WriteBytes("GAME.ISO", image.bytes);
    fs::create_directories("@GAME.ISO");  // no VIDEO.PSS in it
    std::string list = "|";
    list += std::to_string(line.record_offset) + "||" + line.path + "|\r\n//1";
    WriteText("LIST.TXT", list);
    // Two keys are on offer and one is expected to be used, so a second wait would show in
    // keys_read instead of running out of keys.
    ScriptedConsole console("kk");
    {
        platform::OwnedStream iso = platform::OpenStream("GAME.ISO", "rb");
        ASSERT_TRUE(iso);
        const Outcome outcome = RebuildImage(iso.get(), {"LIST.TXT", "@GAME.ISO", "NEW_GAME.ISO", "GAME.ISO"}, console);
        // InsertFiles by itself reports FileMissing in this situation, as tested above; the
        // rebuild handles that stop and ends as Done.
        EXPECT_EQ(outcome.kind, OutcomeKind::Done);
        EXPECT_TRUE(MenuRunEnds(outcome, console));
    }
    EXPECT_EQ(console.output,
              "Inserting files at The Great Escape...\n"
              "The file '@GAME.ISO/VIDEO.PSS' has been not found\n"
              "Complete\n");
    EXPECT_EQ(console.keys_read, 1);
    EXPECT_TRUE(ReadImage("GAME.ISO") == image.bytes);
}

// ---- through the program ------------------------------------------------------------

// Marks files for insertion in a list extraction wrote.
void MarkInList(const fs::path& list, const std::vector<std::string>& paths) {
    std::string text = ReadText(list);
    for (const std::string& path : paths) {
        const std::string entry = "||@GAME.ISO/" + path;
        // The closing bar is part of the search, so a path that merely begins with the same text
        // can't match. The star goes between the path and the bar: "||@GAME.ISO/VIDEO.PSS|"
        // becomes "||@GAME.ISO/VIDEO.PSS*|".
        const size_t at = text.find(entry + "|");
        ASSERT_NE(at, std::string::npos) << path;
        text.insert(at + entry.size(), 1, '*');
    }
    WriteText(list, text);
}

TEST(TitlesThroughTheProgram, GreatEscapeRebuildInsertsMarkedFilesIntoTheSourceImage) {
    TempDir tmp;
    const ps2test::Layout layout = EscapeLayout();
    const ps2test::ImageInfo info = ps2test::BuildImage(layout, tmp / "GAME.ISO");
    const std::vector<uint8_t> before = ReadImage(tmp / "GAME.ISO");
    const ToolRun extraction = RunTool(tmp.path(), "eGAME\n\n");
    // An exit status of 1 is what the tests here expect of a run that went well.
    ASSERT_EQ(extraction.exit_status, 1) << WithoutCR(extraction.output);
    MarkInList(tmp / "GAME.ISO-FILELIST-LSN.TXT", {"GAMEDATA/LEVEL01.DAT", "GAMEDATA/STRINGS.TXT", "VIDEO.PSS"});

    const ps2test::FileInfo& level1 = *info.FindFile("GAMEDATA/LEVEL01.DAT");
    const ps2test::FileInfo& level2 = *info.FindFile("GAMEDATA/LEVEL02.DAT");
    const ps2test::FileInfo& video = *info.FindFile("VIDEO.PSS");
    // Seven bytes short of the full room, so the length isn't a whole number of sectors and a
    // value rounded up to a sector would be noticed.
    const std::vector<uint8_t> level1_new = Bytes((level2.lsn - level1.lsn) * 2048 - 7, 1);
    const std::vector<uint8_t> strings_new = Bytes(4, 2);
    // One byte too long, so that a single run shows accepted and refused files side by side.
    const std::vector<uint8_t> video_new = Bytes((info.total_sectors - 1 - video.lsn) * 2048 + 1, 3);
    WriteBytes(tmp / "@GAME.ISO/GAMEDATA/LEVEL01.DAT", level1_new);
    WriteBytes(tmp / "@GAME.ISO/GAMEDATA/STRINGS.TXT", strings_new);
    WriteBytes(tmp / "@GAME.ISO/VIDEO.PSS", video_new);

    const ToolRun run = RunTool(tmp.path(), "rGAME\n\n");
    const std::string out = WithoutCR(run.output);
    EXPECT_EQ(run.exit_status, 1) << out;
    EXPECT_NE(out.find("Inserting files at The Great Escape...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1 inserted file: @GAME.ISO/GAMEDATA/LEVEL01.DAT\n"
                       "2 inserted file: @GAME.ISO/GAMEDATA/STRINGS.TXT\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("These files were not inserted: @GAME.ISO/VIDEO.PSS\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Complete\n"), std::string::npos) << out;

    const std::vector<uint8_t> after = ReadImage(tmp / "GAME.ISO");
    // VIDEO.PSS gets no ExpectInserted below, so the comparison also proves that the refused
    // file's data and record are unchanged.
    std::vector<uint8_t> expected = before;
    ExpectInserted(expected, after, level1, level1_new);
    ExpectInserted(expected, after, *info.FindFile("GAMEDATA/STRINGS.TXT"), strings_new);
    EXPECT_TRUE(after == expected);
    EXPECT_FALSE(fs::exists(tmp / "NEW_GAME.ISO"));
}

TEST(TitlesThroughTheProgram, YuGiOhRebuildRewritesTheExecutableTable) {
    for (const Edition* edition : {&Japan(), &Pal()}) {
        SCOPED_TRACE(edition->name);
        TempDir tmp;
        // The folder's files come first on the disc: when they grow, the executable moves.
        const ps2test::ImageInfo info = ps2test::BuildImage(EditionLayout(*edition, true), tmp / "GAME.ISO");
        const ToolRun extraction = RunTool(tmp.path(), "eGAME\n\n");
        ASSERT_EQ(extraction.exit_status, 1) << WithoutCR(extraction.output);
        // The files grow a little, so that every one moves in the new image.
        for (const auto& f : info.files) {
            // rfind with start 0 tests for the prefix only. The files grow from 16 to 22 bytes to
            // 2064 to 2070, from one sector to two, which pushes back the data after them. The
            // executable is left alone, as its pattern is checked later.
            if (f.path.rfind("DATA/", 0) == 0) WriteBytes(tmp / ("@GAME.ISO/" + f.path), Bytes(2048 + f.size, 9));
        }

        const ToolRun run = RunTool(tmp.path(), "rGAME\n\n");
        const std::string out = WithoutCR(run.output);
        EXPECT_EQ(run.exit_status, 1) << out;
        ASSERT_NE(out.find("Rebuild complete!"), std::string::npos) << out;
        EXPECT_EQ(out.find("not patched"), std::string::npos) << out;

        // Each table entry holds what the new image's record of its list entry says.
        const std::vector<uint8_t> rebuilt = ReadImage(tmp / "NEW_GAME.ISO");
        std::vector<ps2test::FileInfo> list = info.files;
        // Sorted by the LSNs of the source image, the order extraction used for the list, so that
        // the table's indices apply to it.
        std::sort(list.begin(), list.end(),
                  [](const ps2test::FileInfo& a, const ps2test::FileInfo& b) { return a.lsn < b.lsn; });
        const auto exe = std::find_if(list.begin(), list.end(),
                                      [&](const ps2test::FileInfo& f) { return f.path == edition->executable; });
        ASSERT_NE(exe, list.end());
        // The executable's new place is read from its record in the rebuilt image. The record
        // offsets come from the source image, so the check relies on the rebuild keeping directory
        // records where they were.
        const uint64_t elf_offset = uint64_t{LE32(rebuilt, exe->record_offset + 2)} * 2048;
        // If the executable hadn't moved, a patch written at its old place would pass unnoticed.
        ASSERT_NE(elf_offset, uint64_t{exe->lsn} * 2048) << "the executable should have moved";
        const std::vector<size_t> indices = TableIndices(*edition);
        for (size_t k = 0; k < indices.size(); ++k) {
            const uint64_t entry = elf_offset + edition->table_start + 16 * k;
            const int32_t record = list[indices[k]].record_offset;
            // The rebuilt image is checked against itself: the table must agree with the directory
            // record, whatever LSN the rebuild chose.
            ASSERT_EQ(LE32(rebuilt, entry + 4), LE32(rebuilt, record + 2)) << "LSN of table entry " << k;
            ASSERT_EQ(LE32(rebuilt, entry + 12), LE32(rebuilt, record + 10)) << "length of table entry " << k;
            const uint64_t in_exe = edition->table_start + 16 * k;
            // These are the bytes of an entry that the patch must leave alone. Their old values
            // follow from the pattern, taken at the offset inside the executable and not in the
            // image.
            for (uint64_t b : {0, 1, 2, 3, 8, 9, 10, 11}) {
                ASSERT_EQ(rebuilt[entry + b], ps2test::PatternByte(55, in_exe + b)) << "table entry " << k;
            }
        }
    }
}

}  // namespace
