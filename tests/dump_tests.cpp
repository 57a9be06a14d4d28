// Extraction: the visited list, the file list writer, the directory walk on
// builder images (the layout's edge cases and images outside it), the mode's
// messages and files, and the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "dump_isofiles.h"
#include "dump_test_support.h"
#include "ps2_image.h"
#include "run_tool.h"
#include "scripted_console.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace dumptest;
using ps2test::Dir;
using ps2test::File;
using ps2test::ImageInfo;
using ps2test::Layout;
using ps2test::Node;
using ps2test::PatternFile;

namespace {

Layout Root(std::vector<Node> children) {
    Layout l;
    l.root = Dir("", std::move(children));
    return l;
}

Node Raw(Node n, std::string identifier) {
    n.raw_identifier = std::move(identifier);
    return n;
}

// Every file of the tree with its content, by path ("DATA/X.BIN").
void CollectContents(const Node& dir, const std::string& prefix, std::map<std::string, std::vector<uint8_t>>& out) {
    for (const Node& n : dir.children) {
        const std::string path = prefix.empty() ? n.name : prefix + "/" + n.name;
        if (n.is_dir) {
            CollectContents(n, path, out);
        } else {
            out[path] = ps2test::NodeContent(n);
        }
    }
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

void Patch32(std::vector<uint8_t>& image, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
// A record's extent LSN in both byte orders.
void PatchRecordLsn(std::vector<uint8_t>& image, int32_t record, uint32_t lsn) {
    Patch32(image, size_t(record) + 2, lsn);
    for (int i = 0; i < 4; ++i) image[size_t(record) + 6 + i] = static_cast<uint8_t>(lsn >> (8 * (3 - i)));
}

// Runs from a folder and back.
class InDir {
public:
    explicit InDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDir() { fs::current_path(old_); }

private:
    fs::path old_;
};

struct Dumped {
    RunResult result = RunResult::Failed;
    std::string output;
    int keys_read = 0;
    std::string list_path;
};

// Extraction mode in process: the image written as GAME.ISO in `dir`, opened
// as the menu opens it, with the names the menu derives from `typed`.
Dumped DumpIn(const fs::path& dir, const std::vector<uint8_t>& image, const std::string& typed = "GAME") {
    WriteBytes(dir / "GAME.ISO", image);
    InDir in(dir);
    UniqueFile iso = OpenFile("GAME.ISO", "rb+");
    std::string list = typed + ".ISO-FILELIST-LSN.TXT";
    ScriptedConsole console(" ");
    Dumped d;
    d.result = Dump_ISOFiles(iso.get(), list, typed + ".ISO", console);
    d.output = console.output;
    d.keys_read = console.keys_read;
    d.list_path = list;
    return d;
}

// The file list the layout's files give when `extracted` (paths below the dump
// folder, in extraction order) are the files extracted: sorted by LSN, equal
// LSNs in extraction order.
std::string ExpectedList(const ImageInfo& info, const std::vector<std::string>& extracted) {
    std::vector<const ps2test::FileInfo*> files;
    for (const auto& p : extracted) {
        const auto* f = info.FindFile(p);
        EXPECT_NE(f, nullptr) << p;
        if (f) files.push_back(f);
    }
    std::stable_sort(files.begin(), files.end(), [](auto* a, auto* b) { return int32_t(a->lsn) < int32_t(b->lsn); });
    std::string list;
    for (auto* f : files) list += "|" + std::to_string(f->record_offset) + "||" + kDumpDir + "/" + f->path + "|\r\n";
    return list + "//" + std::to_string(files.size() + info.dirs.size() - 1);
}

// Extracts the layout's image in a fresh folder and checks the printed paths
// (in this order), the dump folder file by file, the file list and the final
// line; the walk also agrees with the reference walk.
void ExpectExtraction(const Layout& layout, const std::vector<std::string>& extracted,
                      const std::set<std::string>& created_empty = {}) {
    ImageInfo info;
    const auto image = ps2test::BuildImageBytes(layout, &info);
    ExpectSameAsReference(image, "layout");
    std::map<std::string, std::vector<uint8_t>> contents;
    CollectContents(layout.root, "", contents);

    TempDir tmp;
    const Dumped d = DumpIn(tmp.path(), image);
    ASSERT_EQ(d.result, RunResult::Completed) << d.output;
    std::vector<std::string> printed;
    for (const auto& p : extracted) printed.push_back(kDumpDir + "/" + p);
    EXPECT_EQ(d.output, Lines(printed) + "\n" + std::to_string(extracted.size()) + " files has been dumped\n");
    EXPECT_EQ(d.keys_read, 0);  // the menu loop waits for the last key

    std::vector<std::string> on_disk = ListFiles(tmp.path() / kDumpDir);
    std::vector<std::string> want(extracted.begin(), extracted.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(on_disk, want);
    for (const auto& p : extracted) {
        const auto bytes = ReadBytes(tmp.path() / kDumpDir / p);
        if (created_empty.count(p)) {
            EXPECT_TRUE(bytes.empty()) << p;
        } else {
            EXPECT_EQ(bytes, contents[p]) << p;
        }
    }
    EXPECT_EQ(Text(ReadBytes(tmp.path() / "GAME.ISO-FILELIST-LSN.TXT")), ExpectedList(info, extracted));
}

}  // namespace

// ---------------------------------------------------------------- list helpers

TEST(VisitedList, ZeroIsAlwaysPresentAndSlotsGrow) {
    LSN_LIST list;
    EXPECT_EQ(CHECK_IN_LIST(list, 0), '1');
    EXPECT_EQ(CHECK_IN_LIST(list, 300), '0');
    ADD_IN_LIST(list, 7000, 300);  // far past the old fixed table
    EXPECT_EQ(list.slots.size(), 7001u);
    EXPECT_EQ(CHECK_IN_LIST(list, 300), '1');
    EXPECT_EQ(CHECK_IN_LIST(list, 0), '1');
    ADD_IN_LIST(list, 2, -5);
    ADD_IN_LIST(list, 3, 300);
    EXPECT_EQ(CHECK_IN_LIST(list, -5), '1');
    EXPECT_EQ(list.Distinct(), 2u);
    // A slot stored again holds only its new value; the other copy keeps 300.
    ADD_IN_LIST(list, 7000, 0);
    ADD_IN_LIST(list, 2, 9);
    EXPECT_EQ(CHECK_IN_LIST(list, -5), '0');
    EXPECT_EQ(CHECK_IN_LIST(list, 300), '1');
    ADD_IN_LIST(list, 3, 0);
    EXPECT_EQ(CHECK_IN_LIST(list, 300), '0');
    EXPECT_EQ(list.Distinct(), 1u);
}

TEST(SortFiles, GivesTheBubbleSortsOrder) {
    // The order a bubble sort that never swaps equal keys gives, on random
    // records with many equal and negative LSNs.
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::vector<FILE_RECORD> files(rng() % 60);
        for (size_t i = 0; i < files.size(); ++i) {
            files[i].lsn = int32_t(rng() % 9) - 3;
            files[i].record_offset = int32_t(i);
            files[i].path = "P" + std::to_string(i);
        }
        const size_t count = files.empty() ? 0 : rng() % (files.size() + 1);
        std::vector<FILE_RECORD> bubble = files;
        for (size_t s = 0; s < count; ++s)
            for (size_t j = 0; j + s + 1 < count; ++j)
                if (bubble[j].lsn > bubble[j + 1].lsn) std::swap(bubble[j], bubble[j + 1]);
        EXPECT_EQ(&Sort_Files(files, count), &files);
        EXPECT_TRUE(SameFiles(files, bubble)) << "round " << round;
    }
}

TEST(FileList, WriterBytes) {
    TempDir tmp;
    const std::vector<FILE_RECORD> files = {{"@GAME.ISO/SYSTEM.CNF", 300, 532480},
                                            {"@GAME.ISO/DATA/X.BIN", 301, -12},
                                            {"@GAME.ISO/NOT.LISTED", 302, 1}};
    ASSERT_TRUE(Write_File_List((tmp / "L.TXT").string(), files, 2, 3));
    EXPECT_EQ(ReadText(tmp / "L.TXT"), "|532480||@GAME.ISO/SYSTEM.CNF|\r\n|-12||@GAME.ISO/DATA/X.BIN|\r\n//5");
    ASSERT_TRUE(Write_File_List((tmp / "E.TXT").string(), {}, 0, 4));
    EXPECT_EQ(ReadText(tmp / "E.TXT"), "//4");
    fs::create_directory(tmp / "D.TXT");
    EXPECT_FALSE(Write_File_List((tmp / "D.TXT").string(), files, 2, 0));
}

// ---------------------------------------------------------------- image access

TEST(ImageReader, ServesTheImageBytesThroughASmallCache) {
    std::vector<uint8_t> bytes(5 * 2048 + 100);
    std::mt19937 rng(3);
    for (auto& b : bytes) b = uint8_t(rng());
    TestStream s = StreamWith(bytes);
    for (size_t cache : {size_t(1), size_t(2), READER_CACHE_SECTORS}) {
        ImageReader r(s.get(), int64_t(bytes.size()), cache);
        EXPECT_EQ(r.End(), int64_t(bytes.size()));
        for (int round = 0; round < 300; ++round) {
            const int64_t at = int64_t(rng() % (bytes.size() + 10));
            const size_t n = rng() % 3000;
            r.Seek(at);
            std::vector<uint8_t> got(n, 0xEE);
            const size_t read = r.Read(got.data(), n);
            const size_t want = at >= int64_t(bytes.size()) ? 0 : std::min(n, bytes.size() - size_t(at));
            ASSERT_EQ(read, want);
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + long(read), bytes.begin() + (read ? at : 0)));
            EXPECT_EQ(r.Tell(), at + int64_t(read));
            EXPECT_EQ(r.Peek(at), at < int64_t(bytes.size()) ? int(bytes[size_t(at)]) : EOF);
        }
        r.Seek(int64_t(bytes.size()) - 2);
        EXPECT_EQ(r.Getc(), bytes[bytes.size() - 2]);
        EXPECT_EQ(r.Getc(), bytes[bytes.size() - 1]);
        EXPECT_EQ(r.Getc(), EOF);
        EXPECT_EQ(r.Tell(), int64_t(bytes.size()));
        EXPECT_EQ(r.Uint32At(int64_t(bytes.size()) - 2), uint32_t(bytes[bytes.size() - 2]) | uint32_t(bytes.back()) << 8);
        EXPECT_EQ(r.Peek(-1), EOF);
    }
    // Each sector is read from the stream once while the cache holds it.
    ImageReader once(s.get(), int64_t(bytes.size()));
    for (int pass = 0; pass < 3; ++pass)
        for (int64_t at = 0; at < int64_t(bytes.size()); ++at) once.Peek(at);
    EXPECT_EQ(once.SectorLoads(), 6u);
}

TEST(ImageReader, ReadsDirectoriesOnlyWithinTheFirstTwoGiB) {
    TestStream s(std::tmpfile());
    ASSERT_TRUE(s);
    const int64_t big = (int64_t{1} << 31) + 4096;
    ASSERT_TRUE(platform::Seek(s.get(), big - 1));
    std::fputc(0x55, s.get());  // the rest is a hole
    std::fflush(s.get());
    ImageReader r(s.get(), big);
    EXPECT_EQ(r.End(), DIRECTORY_AREA_END);
    EXPECT_EQ(r.Peek(DIRECTORY_AREA_END - 1), 0);
    EXPECT_EQ(r.Peek(DIRECTORY_AREA_END), EOF);
}

TEST(ImageReader, RecordScanMatchesTheStreamScan) {
    // The scan over the reader and the one over a stream agree on answers and
    // positions, on byte soup rich in record-like bytes.
    std::mt19937 rng(11);
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> bytes(rng() % 700);
        for (auto& b : bytes) {
            const unsigned pick = rng() % 10;
            b = pick < 4 ? 0 : pick < 6 ? uint8_t(48 + rng() % 40) : pick < 8 ? uint8_t("AZ09_;.! /"[rng() % 10]) : uint8_t(rng());
        }
        TestStream s = StreamWith(bytes);
        ImageReader r(s.get(), int64_t(bytes.size()), 1);
        const int64_t start = bytes.empty() ? 0 : int64_t(rng() % bytes.size());
        const int32_t limit = int32_t(rng() % (bytes.size() + 50));
        r.Seek(start);
        const char from_reader = Seek_Next_Record(r, limit);
        platform::Seek(s.get(), start);  // the reader moves the stream when it loads a sector
        EXPECT_EQ(from_reader, Seek_Next_Record(s.get(), limit)) << round;
        EXPECT_EQ(r.Tell(), platform::Tell(s.get())) << round;
    }
}

// ---------------------------------------------------------------- walk pieces

TEST(WalkPieces, LastRecordOfADirectory) {
    Layout l = Root({Dir("DATA", {File("A.BIN", "a"), File("B.BIN", "b"), File("C.BIN", "c")}), File("S.BIN", "s")});
    ImageInfo info;
    auto bytes = ps2test::BuildImageBytes(l, &info);
    const auto* data = info.FindDir("DATA");
    TestStream s = StreamWith(bytes);
    ImageReader r(s.get(), int64_t(bytes.size()));
    const int64_t base = int64_t(data->lsn) * 2048;
    r.Seek(base + 96);
    EXPECT_EQ(Get_LAST_RECORD(r, int32_t(base + data->data_length)), int32_t(info.FindFile("DATA/C.BIN")->lsn));
    r.Seek(base + 96);
    EXPECT_EQ(Get_LAST_RECORD(r, int32_t(base + 96)), 0);  // the loop does not run
    // A length rounded to the sector: the last read is made at the limit, in
    // the next extent's "." record, whose LSN field holds that directory's LSN.
    l.sector_rounded_dir_lengths = true;
    bytes = ps2test::BuildImageBytes(l, &info);
    TestStream rounded = StreamWith(bytes);
    ImageReader rr(rounded.get(), int64_t(bytes.size()));
    const int64_t root = int64_t(info.dirs[0].lsn) * 2048;
    rr.Seek(root + 96);
    EXPECT_EQ(Get_LAST_RECORD(rr, int32_t(root + 2048)), int32_t(info.FindDir("DATA")->lsn));
    // A limit past the end of the image: the walk is stopped, not left spinning.
    rr.Seek(int64_t(bytes.size()) - 10);
    EXPECT_THROW(Get_LAST_RECORD(rr, int32_t(bytes.size() + 4096)), WalkStopped);
}

TEST(WalkPieces, ClosePrevDirStoresACompleteDirectory) {
    Layout l = Root({Dir("DATA", {Dir("SUB", {File("X.BIN", "x")}), File("Y.BIN", "y")}), File("S.BIN", "s")});
    ImageInfo info;
    const auto bytes = ps2test::BuildImageBytes(l, &info);
    TestStream s = StreamWith(bytes);
    ImageReader r(s.get(), int64_t(bytes.size()));
    const auto* data = info.FindDir("DATA");
    const auto* sub = info.FindDir("DATA/SUB");
    const int64_t in_sub = int64_t(sub->lsn) * 2048 + 100;  // somewhere inside SUB's records

    LSN_LIST list;
    ADD_IN_LIST(list, 0, int32_t(info.FindFile("DATA/SUB/X.BIN")->lsn));
    // Selector '1': SUB itself, complete.
    r.Seek(in_sub);
    EXPECT_EQ(Close_Prev_DIR(r, list, 5, '1'), 5u);
    ASSERT_EQ(list.slots.size(), 6u);
    EXPECT_EQ(list.slots[5], int32_t(sub->lsn));
    // Selector '0': its parent DATA, open while Y.BIN is not in the list; the
    // scan ends just past DATA's end.
    r.Seek(in_sub);
    EXPECT_EQ(Close_Prev_DIR(r, list, 6, '0'), 6u);
    EXPECT_EQ(list.slots.size(), 6u);
    EXPECT_EQ(r.Tell(), int64_t(data->lsn) * 2048 + data->data_length + 1);
    ADD_IN_LIST(list, 1, int32_t(info.FindFile("DATA/Y.BIN")->lsn));
    r.Seek(in_sub);
    Close_Prev_DIR(r, list, 6, '0');
    EXPECT_EQ(list.slots[6], int32_t(data->lsn));
    // No sector with bytes 33-36 zero before the position.
    std::vector<uint8_t> ones(4096, 1);
    TestStream t = StreamWith(ones);
    ImageReader tr(t.get(), 4096);
    tr.Seek(3000);
    EXPECT_THROW(Close_Prev_DIR(tr, list, 0, '0'), WalkStopped);
}

TEST(WalkPieces, UnsafeNames) {
    for (const char* bad : {"", ".", "..", "A/B", "..\\X", "C:X", "A\x01", "\x7F"}) EXPECT_TRUE(IsUnsafeName(bad)) << bad;
    EXPECT_TRUE(IsUnsafeName(std::string("A\0B", 3)));
    for (const char* good : {"A", "...", "..A", "a-b(1).x", "A B", "\xE9T\xC9"}) EXPECT_FALSE(IsUnsafeName(good)) << good;
}

TEST(WalkPieces, DirectoryCountReadsThePathTableToItsSize) {
    // The count stopping at the first identifier outside A-Z, 0-9, '_' and
    // space, as the table was read before: on such tables both counts agree.
    auto stopping_count = [](const std::vector<uint8_t>& img) {
        size_t at = 526346;
        if (img[at] == 0) return 0;
        int count = 0;
        for (;;) {
            const int n = img[at++];
            if (n == 0) continue;
            at += 7;
            for (int i = 0; i < n; ++i) {
                const uint8_t c = img[at++];
                if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ')) return count;
            }
            ++count;
        }
    };
    auto count = [](const std::vector<uint8_t>& img) {
        TestStream s = StreamWith(img);
        ImageReader r(s.get(), int64_t(img.size()));
        return Count_Path_Table_Dirs(r);
    };
    ImageInfo info;
    auto img = ps2test::BuildImageBytes(ps2test::SampleLayout(), &info);
    EXPECT_EQ(count(img), 2);
    EXPECT_EQ(stopping_count(img), 2);

    Layout odd = Root({Dir("ABC", {Dir("D_1", {})}), Dir("lower", {File("X.BIN", "x")}), Dir("Z", {}), File("S.BIN", "s")});
    img = ps2test::BuildImageBytes(odd, &info);
    EXPECT_EQ(count(img), 4);           // every directory below the root
    EXPECT_LT(stopping_count(img), 4);  // stopped at "lower"
    // A smaller size in the volume descriptor cuts the table short; a larger one
    // reads on only through zero fill and whatever follows.
    Patch32(img, 32768 + 132, 10 + 12 + 10);  // root, ABC, Z
    EXPECT_EQ(count(img), 2);
    Patch32(img, 32768 + 132, 10 + 12 + 8);  // Z's identifier cut off
    EXPECT_EQ(count(img), 1);
    Patch32(img, 32768 + 132, 0xFFFFFFF0u);
    EXPECT_GE(count(img), 4);
    Patch32(img, 32768 + 132, 10);
    EXPECT_EQ(count(img), 0);
}

// ---------------------------------------------------------------- the walk on the layout

TEST(Extraction, RootFilesInRecordOrderListedByLsn) {
    Layout l = Root({File("A.BIN", "aaaa"), File("B.BIN", "bb"), File("C.BIN", "c")});
    l.file_data_order = {"C.BIN", "A.BIN", "B.BIN"};
    ExpectExtraction(l, {"A.BIN", "B.BIN", "C.BIN"});

    ImageInfo info;
    const auto image = ps2test::BuildImageBytes(l, &info);
    TempDir tmp;
    ASSERT_EQ(DumpIn(tmp.path(), image).result, RunResult::Completed);
    auto line = [&](const char* p) {
        return "|" + std::to_string(info.FindFile(p)->record_offset) + "||@GAME.ISO/" + p + "|\r\n";
    };
    EXPECT_EQ(ReadText(tmp / "GAME.ISO-FILELIST-LSN.TXT"), line("C.BIN") + line("A.BIN") + line("B.BIN") + "//3");
}

TEST(Extraction, DepthFirstInRecordOrder) {
    ExpectExtraction(Root({Dir("DATA", {Dir("SUB", {File("X.BIN", "x"), File("X2.BIN", "x2")}), File("Y.BIN", "y"),
                                        File("Z.BIN", "z")}),
                           File("SYSTEM.CNF", "s")}),
                     {"DATA/SUB/X.BIN", "DATA/SUB/X2.BIN", "DATA/Y.BIN", "DATA/Z.BIN", "SYSTEM.CNF"});
}

TEST(Extraction, DirectoryFillingThreeSectors) {
    std::vector<Node> files;
    std::vector<std::string> paths;
    for (int i = 0; i < 90; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03d.BIN", i);
        files.push_back(PatternFile(name, 10 + i, uint32_t(i)));
        paths.push_back(std::string("DATA/") + name);
    }
    Layout l = Root({Dir("DATA", std::move(files)), File("SYSTEM.CNF", "s")});
    ImageInfo info;
    ps2test::BuildImageBytes(l, &info);
    ASSERT_EQ(info.FindDir("DATA")->sectors, 3u);
    paths.push_back("SYSTEM.CNF");
    ExpectExtraction(l, paths);
}

TEST(Extraction, SmallDummyFilesAreCreatedEmpty) {
    ExpectExtraction(Root({PatternFile("DUMMY1.BIN", 100, 1), PatternFile("DUMMY2.BIN", 4096, 2),
                           PatternFile("DUMMY3.BIN", 255, 3), PatternFile("DUMMY4.BIN", 256, 4),
                           PatternFile("DUMMY5.BIN", 10, 5), PatternFile("dummy1.bin", 10, 6)}),
                     {"DUMMY1.BIN", "DUMMY2.BIN", "DUMMY3.BIN", "DUMMY4.BIN", "DUMMY5.BIN", "dummy1.bin"},
                     {"DUMMY1.BIN", "DUMMY3.BIN"});
}

TEST(Extraction, LsnZeroAndSharedLsnsAreNeitherExtractedNorListed) {
    // Each followed by a file to extract, so that its directory still ends
    // after a file the walk extracts.
    Node shared = File("B.BIN", "");
    shared.share_lsn_with = "A.BIN";
    Node zero = File("C.BIN", "zzz");
    zero.lsn_zero = true;
    Node shared_in_dir = File("X2.BIN", "x");
    shared_in_dir.share_lsn_with = "DATA/X.BIN";
    // The count line still counts DATA.
    ExpectExtraction(Root({File("A.BIN", "a"), shared, zero, Dir("DATA", {File("X.BIN", "x"), shared_in_dir, File("X3.BIN", "x3")}),
                           File("Z.BIN", "z")}),
                     {"A.BIN", "DATA/X.BIN", "DATA/X3.BIN", "Z.BIN"});
}

TEST(Extraction, DirectoryChainsEndAtTheRootsEnd) {
    // Z/S/D with the extents in the order root, Z/S, Z/S/D, Z: //6.
    Layout zsd = Root({File("SYSTEM.CNF", "s"), Dir("Z", {Dir("S", {Dir("D", {File("X.BIN", "x")}), File("Y.BIN", "y")})})});
    zsd.dir_extent_order = {"Z/S", "Z/S/D", "Z"};
    ExpectExtraction(zsd, {"SYSTEM.CNF", "Z/S/D/X.BIN", "Z/S/Y.BIN"});

    ExpectExtraction(Root({Dir("DATA", {Dir("A", {Dir("B", {Dir("C", {File("X.BIN", "x")})})}), File("Z.BIN", "z")}),
                           File("SYSTEM.CNF", "s")}),
                     {"DATA/A/B/C/X.BIN", "DATA/Z.BIN", "SYSTEM.CNF"});
    // Here the walk runs past the root's end into Z's ".." record and ends
    // through it; the identifier 0x01 names no folder, but nothing lies under it.
    ExpectExtraction(Root({File("SYSTEM.CNF", "s"), Dir("Z", {Dir("S", {Dir("T", {Dir("U", {File("X.BIN", "x")})})})})}),
                     {"SYSTEM.CNF", "Z/S/T/U/X.BIN"});
}

TEST(Extraction, RootFileWithASpaceIsPassedOver) {
    ExpectExtraction(Root({Dir("DATA", {File("X.BIN", "x")}), File("SYSTEM.CNF", "s"), Raw(File("ZZ.BIN", "z"), "Z Z.BIN;1")}),
                     {"DATA/X.BIN", "SYSTEM.CNF"});
}

TEST(Extraction, SampleImageAndItsAlignments) {
    for (uint32_t alignment : {2048u, 32768u}) {
        ExpectExtraction(ps2test::SampleLayout(alignment),
                         {"DATA/BLOCK.BIN", "DATA/LEVEL1.BIN", "DATA/README.TXT", "DATA/SUB/TEX.BIN", "MOVIE.PSS",
                          "SLUS_123.45", "SYSTEM.CNF"});
    }
}

TEST(Extraction, NamesLongerThanFifteenCharactersAndLowerCase) {
    ExpectExtraction(Root({Dir("folder_with_a_long_name", {File("a_rather_long_file_name.bin", "x")}),
                           File("SYSTEM.CNF", "s")}),
                     {"SYSTEM.CNF", "folder_with_a_long_name/a_rather_long_file_name.bin"});
}
