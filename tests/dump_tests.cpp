// Extraction: the visited list, the file list writer, the directory walk on
// builder images (the layout's edge cases and images outside it), the mode's
// messages and files, and the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <chrono>
#include <random>
#include <set>


#include "main.h"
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
    OutcomeKind result = OutcomeKind::Refused;
    std::string output;
    int keys_read = 0;
    std::string list_path;
};

// Extraction mode in process: the image written as GAME.ISO in `dir` (no
// bytes: GAME.ISO is there already), opened as the menu opens it, with the
// names the menu derives from `typed`.
Dumped DumpIn(const fs::path& dir, const std::vector<uint8_t>& image, const std::string& typed = "GAME") {
    if (!image.empty()) WriteBytes(dir / "GAME.ISO", image);
    InDir in(dir);
    platform::OwnedStream iso = platform::OpenStream("GAME.ISO", "rb");
    std::string list = typed + ".ISO-FILELIST-LSN.TXT";
    ScriptedConsole console(" ");
    Dumped d;
    const Outcome outcome = Dump_ISOFiles(iso.get(), list, typed + ".ISO", console);
    d.result = outcome.kind;
    MenuRunEnds(outcome, console);
    d.output = console.output;
    d.keys_read = console.keys_read;
    d.list_path = list;
    return d;
}

// The file list the layout's files give when `extracted` (paths below the dump
// folder, in extraction order) are the files extracted: sorted by LSN, equal
// LSNs in extraction order.
// The list of the extracted files; its count line also counts the file
// records passed over for their names.
std::string ExpectedList(const ImageInfo& info, const std::vector<std::string>& extracted, size_t passed_over = 0) {
    std::vector<const ps2test::FileInfo*> files;
    for (const auto& p : extracted) {
        const auto* f = info.FindFile(p);
        EXPECT_NE(f, nullptr) << p;
        if (f) files.push_back(f);
    }
    std::stable_sort(files.begin(), files.end(), [](auto* a, auto* b) { return int32_t(a->lsn) < int32_t(b->lsn); });
    std::string list;
    for (auto* f : files) {
        list += '|';
        list += std::to_string(f->record_offset);
        list += "||" + kDumpDir + "/" + f->path + "|\r\n";
    }
    return list + "//" + std::to_string(files.size() + passed_over + info.dirs.size() - 1);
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
    ASSERT_EQ(d.result, OutcomeKind::Done) << d.output;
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

// ---------------------------------------------------------------- image access

TEST(ImageReader, ServesTheImageBytesThroughASmallCache) {
    std::vector<uint8_t> bytes(5 * 2048 + 100);
    std::mt19937 rng(3);
    for (auto& b : bytes) b = uint8_t(rng());
    TestStream s = StreamWith(bytes);
    for (size_t cache : {size_t(1), size_t(2), MAX_CACHED_SECTORS}) {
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
    EXPECT_EQ(Get_LAST_RECORD(r, int32_t(base + data->data_length)).value, int32_t(info.FindFile("DATA/C.BIN")->lsn));
    r.Seek(base + 96);
    EXPECT_EQ(Get_LAST_RECORD(r, int32_t(base + 96)).value, 0);  // the loop does not run
    // A length rounded to the sector: the last read is made at the limit, in
    // the next extent's "." record, whose LSN field holds that directory's LSN.
    l.sector_rounded_dir_lengths = true;
    bytes = ps2test::BuildImageBytes(l, &info);
    TestStream rounded = StreamWith(bytes);
    ImageReader rr(rounded.get(), int64_t(bytes.size()));
    const int64_t root = int64_t(info.dirs[0].lsn) * 2048;
    rr.Seek(root + 96);
    EXPECT_EQ(Get_LAST_RECORD(rr, int32_t(root + 2048)).value, int32_t(info.FindDir("DATA")->lsn));
    // A limit past the end of the image: the walk is stopped, not left spinning.
    rr.Seek(int64_t(bytes.size()) - 10);
    const Answer<int32_t> past_end = Get_LAST_RECORD(rr, int32_t(bytes.size() + 4096));
    EXPECT_EQ(past_end.outcome.kind, OutcomeKind::Refused);
    EXPECT_EQ(past_end.outcome.message, WalkStopMessage(WalkStop::PastEnd));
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

    // Files count as handled by their records, whatever LIST holds.
    LSN_LIST list;
    FileRecordSet done;
    DirScans scans;  // one walk's: each directory's records are read once
    ADD_IN_LIST(list, 0, int32_t(info.FindFile("DATA/SUB/X.BIN")->lsn));
    r.Seek(in_sub);
    EXPECT_EQ(Close_Prev_DIR(r, list, 5, '1', done, scans).value, 5u);
    EXPECT_EQ(list.slots.size(), 1u);  // X.BIN's record is not handled yet
    done.insert(info.FindFile("DATA/SUB/X.BIN")->record_offset);
    // Selector '1': SUB itself, complete.
    r.Seek(in_sub);
    EXPECT_EQ(Close_Prev_DIR(r, list, 5, '1', done, scans).value, 5u);
    ASSERT_EQ(list.slots.size(), 6u);
    EXPECT_EQ(list.slots[5], int32_t(sub->lsn));
    // Selector '0': its parent DATA, open while Y.BIN is not handled; the
    // scan ends just past DATA's end.
    r.Seek(in_sub);
    EXPECT_EQ(Close_Prev_DIR(r, list, 6, '0', done, scans).value, 6u);
    EXPECT_EQ(list.slots.size(), 6u);
    EXPECT_EQ(r.Tell(), int64_t(data->lsn) * 2048 + data->data_length + 1);
    done.insert(info.FindFile("DATA/Y.BIN")->record_offset);
    r.Seek(in_sub);
    Close_Prev_DIR(r, list, 6, '0', done, scans);
    EXPECT_EQ(list.slots[6], int32_t(data->lsn));
    // No sector with bytes 33-36 zero before the position.
    std::vector<uint8_t> ones(4096, 1);
    TestStream t = StreamWith(ones);
    ImageReader tr(t.get(), 4096);
    tr.Seek(3000);
    const Answer<size_t> no_start = Close_Prev_DIR(tr, list, 0, '0', done, scans);
    EXPECT_EQ(no_start.outcome.kind, OutcomeKind::Refused);
    EXPECT_EQ(no_start.outcome.message, WalkStopMessage(WalkStop::NoExtentStart));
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
    ASSERT_EQ(DumpIn(tmp.path(), image).result, OutcomeKind::Done);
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
#ifdef _WIN32
    // File names ignore case here: a lower-case dummy1.bin would be DUMMY1.BIN.
    ExpectExtraction(Root({PatternFile("DUMMY1.BIN", 100, 1), PatternFile("DUMMY2.BIN", 4096, 2),
                           PatternFile("DUMMY3.BIN", 255, 3), PatternFile("DUMMY4.BIN", 256, 4),
                           PatternFile("DUMMY5.BIN", 10, 5)}),
                     {"DUMMY1.BIN", "DUMMY2.BIN", "DUMMY3.BIN", "DUMMY4.BIN", "DUMMY5.BIN"},
                     {"DUMMY1.BIN", "DUMMY3.BIN"});
#else
    ExpectExtraction(Root({PatternFile("DUMMY1.BIN", 100, 1), PatternFile("DUMMY2.BIN", 4096, 2),
                           PatternFile("DUMMY3.BIN", 255, 3), PatternFile("DUMMY4.BIN", 256, 4),
                           PatternFile("DUMMY5.BIN", 10, 5), PatternFile("dummy1.bin", 10, 6)}),
                     {"DUMMY1.BIN", "DUMMY2.BIN", "DUMMY3.BIN", "DUMMY4.BIN", "DUMMY5.BIN", "dummy1.bin"},
                     {"DUMMY1.BIN", "DUMMY3.BIN"});
#endif
}

// Files that share an LSN, empty files and files with LSN 0 are different
// records: each is extracted and listed (they used to be neither).
TEST(Extraction, LsnZeroAndSharedLsnsAreExtractedAndListedLikeAnyOther) {
    Node shared = File("B.BIN", "");
    shared.share_lsn_with = "A.BIN";
    // Its bytes are the image's first sector's: zero.
    Node zero = File("C.BIN", std::vector<uint8_t>(3, 0));
    zero.lsn_zero = true;
    Node shared_in_dir = File("X2.BIN", "x");
    shared_in_dir.share_lsn_with = "DATA/X.BIN";
    ExpectExtraction(Root({File("A.BIN", "a"), shared, zero, Dir("DATA", {File("X.BIN", "x"), shared_in_dir, File("X3.BIN", "x3")}),
                           File("Z.BIN", "z")}),
                     {"A.BIN", "B.BIN", "C.BIN", "DATA/X.BIN", "DATA/X2.BIN", "DATA/X3.BIN", "Z.BIN"});

    // Empty files take the next file's LSN: several in a row, in a
    // subdirectory, as the last records of directories, and a directory of
    // empty files only (records in identifier order).
    ExpectExtraction(Root({File("SYSTEM.CNF", "s"),
                           Dir("DATA", {File("E1.BIN", ""), File("E2.BIN", ""), File("E3.BIN", ""), File("F.BIN", "f"),
                                        Dir("SUB", {File("G.BIN", "g"), File("E4.BIN", ""), File("E5.BIN", "")}),
                                        File("E6.BIN", "")}),
                           Dir("EMPTY", {File("E7.BIN", ""), File("E8.BIN", "")}), File("E9.BIN", "")}),
                     {"DATA/E1.BIN", "DATA/E2.BIN", "DATA/E3.BIN", "DATA/E6.BIN", "DATA/F.BIN", "DATA/SUB/E4.BIN",
                      "DATA/SUB/E5.BIN", "DATA/SUB/G.BIN", "E9.BIN", "EMPTY/E7.BIN", "EMPTY/E8.BIN", "SYSTEM.CNF"});
}

TEST(Extraction, ADirectoryRecordWithLsnZeroIsNamed) {
    Layout l = Root({File("A.BIN", "a"), Dir("DATA", {File("X.BIN", "x")}), File("Z.BIN", "z")});
    ImageInfo info;
    auto image = ps2test::BuildImageBytes(l, &info);
    const int32_t record = info.FindDir("DATA")->record_offset;
    PatchRecordLsn(image, record, 0);
    ExpectSameAsReference(image, "directory at LSN 0");
    TempDir tmp;
    const Dumped d = DumpIn(tmp.path(), image);
    ASSERT_EQ(d.result, OutcomeKind::Done) << d.output;
    // Said once, though the walk meets the record on every restart.
    EXPECT_EQ(d.output, "@GAME.ISO/A.BIN\nPassed over the directory record at offset " + std::to_string(record) +
                            ": it gives LSN 0, where no directory can lie, so nothing below it was extracted.\n"
                            "@GAME.ISO/Z.BIN\n\n2 files has been dumped\n");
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

TEST(Extraction, IdentifiersThatEndTheirRecordsAreAccepted) {
    // Records without the system-use area: an identifier of odd length is then
    // the record's last byte (17-byte directory name, 19 bytes with ";1" for
    // the files). Each of the 82 files is dumped and listed.
    std::vector<Node> inside;
    std::vector<std::string> extracted;
    for (int i = 10; i < 90; ++i) {
        const std::string name = "RECORD_END_" + std::to_string(i) + ".BIN";
        inside.push_back(File(name, "file " + std::to_string(i)));
        extracted.push_back("ODD_LENGTH_FOLDER/" + name);
    }
    Layout l = Root({Dir("ODD_LENGTH_FOLDER", std::move(inside)), File("ROOT_FILE_ONE.BIN", "one"),
                     File("ROOT_FILE_TWO.BIN", "two")});
    l.system_use_areas = false;
    extracted.push_back("ROOT_FILE_ONE.BIN");
    extracted.push_back("ROOT_FILE_TWO.BIN");
    ImageInfo info;
    const auto image = ps2test::BuildImageBytes(l, &info);
    for (const auto& f : info.files) ASSERT_EQ(image[size_t(f.record_offset)], 33 + f.identifier.size()) << f.path;
    ExpectExtraction(l, extracted);
}

// ---------------------------------------------------------------- images outside the layout

namespace {

// The mode stops with the walk's message, keeps the files extracted so far,
// writes no list, waits for a key and hands back to the menu loop.
void ExpectStopped(const std::vector<uint8_t>& image, WalkStop reason, size_t files_kept,
                   const std::string& detail = {}) {
    ExpectSameAsReference(image, "stopped image");
    TempDir tmp;
    const Dumped d = DumpIn(tmp.path(), image);
    EXPECT_EQ(d.result, OutcomeKind::Refused);
    EXPECT_EQ(d.keys_read, 1);
    EXPECT_NE(d.output.find(WalkStopMessage(reason, detail) + "\n"), std::string::npos) << d.output;
    EXPECT_NE(d.output.find("Files extracted before the stop: " + std::to_string(files_kept) +
                            " (kept in '@GAME.ISO'); no file list was written.\n"),
              std::string::npos)
        << d.output;
    EXPECT_FALSE(fs::exists(tmp / "GAME.ISO-FILELIST-LSN.TXT"));
    EXPECT_EQ(fs::exists(tmp / kDumpDir) ? ListFiles(tmp / kDumpDir).size() : 0u, files_kept);
}

std::string PassedOver(int32_t record) {
    return "Passed over the file record at offset " + std::to_string(record) +
           ": its identifier cannot name a file inside the dump folder.\n";
}
std::string PassedOverUnder(int32_t record, int32_t dir) {
    return "Passed over the file record at offset " + std::to_string(record) + ": it lies under the directory record at offset " +
           std::to_string(dir) + ", whose identifier cannot name a folder inside the dump folder.\n";
}

}  // namespace

TEST(Hostile, NamesThatWouldLeaveTheDumpFolderArePassedOver) {
    Layout l = Root({Raw(Dir("UP", {File("EVIL.BIN", "evil")}), ".."), Raw(Dir("AB", {File("INNER.BIN", "in")}), "A/B"),
                     Raw(File("AB2", "ab"), "A/B;1"), Raw(File("UP2", "up"), "..;1"), Raw(File("CD", "cd"), "C:D;1"),
                     Raw(File("CTRL", "c"), "\x01X;1"), Raw(File("BS", "bs"), "B\\C;1"), File("SYSTEM.CNF", "s"),
                     File("ZED.BIN", "z")});
    ImageInfo info;
    const auto image = ps2test::BuildImageBytes(l, &info);
    ExpectSameAsReference(image, "hostile names");
    TempDir tmp;
    const Dumped d = DumpIn(tmp.path(), image);
    ASSERT_EQ(d.result, OutcomeKind::Done) << d.output;
    // Every file the walk would have written under such a name is named by its
    // record; "A/B" and "C:D;1" the record scan refuses for their characters.
    auto offset = [&](const char* p) { return info.FindFile(p)->record_offset; };
    EXPECT_EQ(d.output, PassedOver(offset("CTRL")) + PassedOver(offset("UP2")) +
                            PassedOverUnder(offset("UP/EVIL.BIN"), info.FindDir("UP")->record_offset) +
                            PassedOver(offset("AB2")) + PassedOver(offset("BS")) +
                            "@GAME.ISO/SYSTEM.CNF\n@GAME.ISO/ZED.BIN\n\n2 files has been dumped\n");
    EXPECT_EQ(ListFiles(tmp.path()), (std::vector<std::string>{"@GAME.ISO/SYSTEM.CNF", "@GAME.ISO/ZED.BIN", "GAME.ISO",
                                                               "GAME.ISO-FILELIST-LSN.TXT"}));
    EXPECT_EQ(ReadText(tmp / "GAME.ISO-FILELIST-LSN.TXT"), ExpectedList(info, {"SYSTEM.CNF", "ZED.BIN"}, 5));

    // A directory the walk enters under an unsafe identifier: its files are not written.
    Layout entered = Root({Raw(Dir("AB", {File("INNER.BIN", "in"), File("MORE.BIN", "m")}), "A/B"), File("SYSTEM.CNF", "s")});
    const auto image2 = ps2test::BuildImageBytes(entered, &info);
    ExpectSameAsReference(image2, "entered A/B");
    TempDir tmp2;
    const Dumped d2 = DumpIn(tmp2.path(), image2);
    ASSERT_EQ(d2.result, OutcomeKind::Done) << d2.output;
    const int32_t ab = info.FindDir("AB")->record_offset;
    EXPECT_EQ(d2.output, PassedOverUnder(info.FindFile("AB/INNER.BIN")->record_offset, ab) +
                             PassedOverUnder(info.FindFile("AB/MORE.BIN")->record_offset, ab) +
                             "@GAME.ISO/SYSTEM.CNF\n\n1 files has been dumped\n");
    EXPECT_EQ(ListFiles(tmp2.path()),
              (std::vector<std::string>{"@GAME.ISO/SYSTEM.CNF", "GAME.ISO", "GAME.ISO-FILELIST-LSN.TXT"}));
    // Every File Entry of the header is counted: the two passed over as well.
    EXPECT_EQ(ReadText(tmp2 / "GAME.ISO-FILELIST-LSN.TXT"), ExpectedList(info, {"SYSTEM.CNF"}, 2));
}

TEST(Hostile, DirectoryLoopsStop) {
    // B's record points back at A, its parent.
    Layout l = Root({Dir("A", {Dir("B", {File("X.BIN", "x")})}), File("SYSTEM.CNF", "s")});
    ImageInfo info;
    auto image = ps2test::BuildImageBytes(l, &info);
    PatchRecordLsn(image, info.FindDir("A/B")->record_offset, info.FindDir("A")->lsn);
    ExpectStopped(image, WalkStop::NoProgress, 0);

    // After some files, a directory whose record points back at the root.
    Layout later = Root({File("A.BIN", "a"), Dir("LOOP", {File("X.BIN", "x"), Dir("BACK", {File("Y.BIN", "y")})}),
                         File("Z.BIN", "z")});
    image = ps2test::BuildImageBytes(later, &info);
    PatchRecordLsn(image, info.FindDir("LOOP/BACK")->record_offset, info.dirs[0].lsn);
    ExpectStopped(image, WalkStop::NoProgress, 1);  // A.BIN; then LOOP leads back to the root and to LOOP again

    // Two directories pointing at each other.
    Layout pair = Root({Dir("P", {Dir("Q", {File("X.BIN", "x")})}), Dir("R", {Dir("S", {File("Y.BIN", "y")})}),
                        File("SYSTEM.CNF", "s")});
    image = ps2test::BuildImageBytes(pair, &info);
    PatchRecordLsn(image, info.FindDir("P/Q")->record_offset, info.FindDir("R")->lsn);
    PatchRecordLsn(image, info.FindDir("R/S")->record_offset, info.FindDir("P")->lsn);
    ExpectStopped(image, WalkStop::NoProgress, 0);
}

TEST(Hostile, LayoutsTheWalkIsNotMadeFor) {
    // Directory lengths rounded to whole sectors: every file is met, then the
    // walk runs on past the directories and is stopped.
    Layout rounded = ps2test::SampleLayout();
    rounded.sector_rounded_dir_lengths = true;
    ExpectStopped(ps2test::BuildImageBytes(rounded), WalkStop::PastEnd, 7);

    // An empty directory first in the root.
    ExpectStopped(ps2test::BuildImageBytes(Root({Dir("A", {}), Dir("B", {File("X.BIN", "x")}), File("SYSTEM.CNF", "s")})),
                  WalkStop::NoProgress, 0);

    // Foreign data in sectors after the directory extents does not disturb a walk that ends at the root's end.
    Layout gap = ps2test::SampleLayout();
    gap.gap_sectors_after_dirs = 3;
    gap.foreign_data_in_gap = true;
    ExpectExtraction(gap, {"DATA/BLOCK.BIN", "DATA/LEVEL1.BIN", "DATA/README.TXT", "DATA/SUB/TEX.BIN", "MOVIE.PSS",
                           "SLUS_123.45", "SYSTEM.CNF"});

    // Four directories in a chain below a directory of the root, each the last
    // record of the one before, and an empty directory as the root's last
    // record: whatever the walk makes of them, it ends.
    for (const Layout& l :
         {Root({Dir("DATA", {Dir("A", {Dir("B", {Dir("C", {Dir("D", {File("X.BIN", "x")})})})})}), File("SYSTEM.CNF", "s")}),
          Root({File("SYSTEM.CNF", "s"), Dir("Z", {})}),
          Root({Dir("DATA", {File("X.BIN", "x"), Dir("E", {})}), File("SYSTEM.CNF", "s")})}) {
        const auto image = ps2test::BuildImageBytes(l);
        ExpectSameAsReference(image, "outside the layout");
        TempDir tmp;
        const Dumped d = DumpIn(tmp.path(), image);
        EXPECT_TRUE(d.output.find("files has been dumped") != std::string::npos ||
                    d.output.find("no file list was written") != std::string::npos)
            << d.output;
    }

    // No PS2 file system at all.
    ExpectStopped(std::vector<uint8_t>(600 * 1024, 0), WalkStop::NoRoot, 0);
}

TEST(Hostile, TruncatedImages) {
    Layout l = Root({File("SYSTEM.CNF", "s"), PatternFile("BIG.BIN", 10000, 9), PatternFile("LAST.BIN", 5000, 10)});
    l.file_data_order = {"SYSTEM.CNF", "BIG.BIN", "LAST.BIN"};
    ImageInfo info;
    const auto full = ps2test::BuildImageBytes(l, &info);
    const auto* big = info.FindFile("BIG.BIN");
    const auto* last = info.FindFile("LAST.BIN");

    // Cut inside BIG.BIN: BIG.BIN holds what exists, then zeros; LAST.BIN lies
    // wholly past the end. Both are named, both listed at their full size.
    const size_t cut = size_t(big->lsn) * 2048 + 6000;
    const std::vector<uint8_t> image(full.begin(), full.begin() + long(cut));
    ExpectSameAsReference(image, "truncated");
    TempDir tmp;
    const Dumped d = DumpIn(tmp.path(), image);
    ASSERT_EQ(d.result, OutcomeKind::Done) << d.output;
    EXPECT_EQ(d.output,
              "@GAME.ISO/BIG.BIN\n"
              "The file '@GAME.ISO/BIG.BIN' runs past the end of the image; its copy is filled with zeros to its recorded size.\n"
              "@GAME.ISO/LAST.BIN\n"
              "The file '@GAME.ISO/LAST.BIN' runs past the end of the image; its copy is filled with zeros to its recorded size.\n"
              "@GAME.ISO/SYSTEM.CNF\n\n3 files has been dumped\n");
    std::vector<uint8_t> want = ps2test::NodeContent(l.root.children[1]);
    std::fill(want.begin() + 6000, want.end(), 0);
    EXPECT_EQ(ReadBytes(tmp / kDumpDir / "BIG.BIN"), want);
    EXPECT_EQ(ReadBytes(tmp / kDumpDir / "LAST.BIN"), std::vector<uint8_t>(last->size, 0));
    EXPECT_EQ(ReadText(tmp / "GAME.ISO-FILELIST-LSN.TXT"), ExpectedList(info, {"BIG.BIN", "LAST.BIN", "SYSTEM.CNF"}));

    // Cut inside the root directory's records.
    const std::vector<uint8_t> in_dirs(full.begin(), full.begin() + info.FindFile("LAST.BIN")->record_offset + 20);
    ExpectStopped(in_dirs, WalkStop::PastEnd, 1);
}

TEST(Hostile, PathLimit) {
    // "@GAME.ISO/" + 121 + "/" + b + "/X.BIN": 259 characters with b = 121.
    for (size_t b : {size_t(121), size_t(122)}) {
        const std::string a_name(121, 'A'), b_name(b, 'B');
        Layout l = Root({Dir(a_name, {Dir(b_name, {File("X.BIN", "x")})}), File("SYSTEM.CNF", "s")});
        const std::string path = kDumpDir + "/" + a_name + "/" + b_name + "/X.BIN";
        if (b == 121) {
            ASSERT_EQ(path.size(), 259u);
#ifdef _WIN32
            // Under any folder the full path passes the 260 characters that
            // Windows allows unless long paths are enabled: not checked here.
            continue;
#endif
            ExpectExtraction(l, {a_name + "/" + b_name + "/X.BIN", "SYSTEM.CNF"});
        } else {
            ExpectStopped(ps2test::BuildImageBytes(l), WalkStop::PathTooLong, 0, path);
        }
    }
}

// ---------------------------------------------------------------- the mode's own failures

TEST(DumpMode, FilesThatCannotBeWrittenStopTheRun) {
    const auto image = ps2test::BuildImageBytes(Root({File("A.BIN", "a"), File("B.BIN", "b"), File("C.BIN", "c")}));
    {
        TempDir tmp;
        fs::create_directories(tmp / kDumpDir / "B.BIN");  // a folder where the file goes
        const Dumped d = DumpIn(tmp.path(), image);
        EXPECT_EQ(d.result, OutcomeKind::Refused);
        EXPECT_EQ(d.output, "@GAME.ISO/A.BIN\n"
                            "The dump file '@GAME.ISO/B.BIN' is a folder, not a regular file or a link, so it was not "
                            "replaced and the extraction was stopped.\n"
                            "Files extracted before the stop: 1 (kept in '@GAME.ISO'); no file list was written.\n");
        EXPECT_EQ(d.keys_read, 1);
        EXPECT_FALSE(fs::exists(tmp / "GAME.ISO-FILELIST-LSN.TXT"));
    }
    {
        TempDir tmp;
        fs::create_directory(tmp / "GAME.ISO-FILELIST-LSN.TXT");
        const Dumped d = DumpIn(tmp.path(), image);
        EXPECT_EQ(d.result, OutcomeKind::Refused);
        // Refused before the first dump file.
        EXPECT_EQ(d.output, "The file list 'GAME.ISO-FILELIST-LSN.TXT' is a folder, not a regular file or a link, so "
                            "nothing was extracted.\n");
        EXPECT_FALSE(fs::exists(tmp / kDumpDir / "A.BIN"));
        EXPECT_EQ(d.keys_read, 1);
    }
    {
        TempDir tmp;
        WriteText(tmp / kDumpDir, "a file in the way");
        const Dumped d = DumpIn(tmp.path(), image);
        EXPECT_EQ(d.result, OutcomeKind::Refused);
        EXPECT_EQ(d.output, "Could not create the dump folder '@GAME.ISO'.\n");
        EXPECT_EQ(d.keys_read, 1);
    }
}

TEST(DumpMode, NamesComeFromTheTypedNameUpperCased) {
    TempDir tmp;
    const Dumped d = DumpIn(tmp.path(), ps2test::BuildImageBytes(Root({File("A.BIN", "a")})), "game");
    ASSERT_EQ(d.result, OutcomeKind::Done);
    EXPECT_EQ(d.list_path, "GAME.ISO-FILELIST-LSN.TXT");
    EXPECT_EQ(d.output, "@GAME.ISO/A.BIN\n\n1 files has been dumped\n");
    EXPECT_TRUE(fs::exists(tmp / "@GAME.ISO" / "A.BIN"));
    EXPECT_TRUE(fs::exists(tmp / "GAME.ISO-FILELIST-LSN.TXT"));
}

TEST(DumpMode, ASecondRunRewritesTheFolderAndTheList) {
    TempDir tmp;
    const auto image = ps2test::BuildImageBytes(ps2test::SampleLayout());
    ASSERT_EQ(DumpIn(tmp.path(), image).result, OutcomeKind::Done);
    const std::string list = ReadText(tmp / "GAME.ISO-FILELIST-LSN.TXT");
    WriteText(tmp / kDumpDir / "SYSTEM.CNF", "changed by the user, and longer than before");
    ASSERT_EQ(DumpIn(tmp.path(), image).result, OutcomeKind::Done);
    EXPECT_EQ(ReadText(tmp / "GAME.ISO-FILELIST-LSN.TXT"), list);
    EXPECT_EQ(ReadText(tmp / kDumpDir / "SYSTEM.CNF"), ps2test::SystemCnfText("SLUS_123.45"));
}

// ---------------------------------------------------------------- the real binary

namespace {

Layout BinaryLayout() {
    Layout l = ps2test::SampleLayout();
    l.root.children.push_back(PatternFile("DUMMY1.BIN", 100, 77));
    l.root.children.push_back(Dir("EXTRA", {Dir("DEEP", {PatternFile("LAST.BIN", 70000, 78)}), File("NOTE.TXT", "n")}));
    return l;
}

bool SameBytes(const fs::path& a, const fs::path& b) {
    platform::OwnedStream fa = platform::OpenStream(a.string(), "rb"), fb = platform::OpenStream(b.string(), "rb");
    if (!fa || !fb) return false;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        const size_t na = std::fread(ba.data(), 1, ba.size(), fa.get());
        const size_t nb = std::fread(bb.data(), 1, bb.size(), fb.get());
        if (na != nb || !std::equal(ba.begin(), ba.begin() + long(na), bb.begin())) return false;
        if (na == 0) return true;
    }
}

const std::vector<std::string> kBinaryFiles = {
    "DATA/BLOCK.BIN", "DATA/LEVEL1.BIN", "DATA/README.TXT", "DATA/SUB/TEX.BIN", "DUMMY1.BIN",
    "EXTRA/DEEP/LAST.BIN", "EXTRA/NOTE.TXT", "MOVIE.PSS", "SLUS_123.45", "SYSTEM.CNF"};

}  // namespace

TEST(Binary, ExtractsAnImageAndEndsWithStatusOne) {
    for (const char* typed : {"GAME", "game"}) {
        TempDir tmp;
        const Layout l = BinaryLayout();
        ImageInfo info;
        const auto image = ps2test::BuildImageBytes(l, &info);
        WriteBytes(tmp / "GAME.ISO", image);
        const ToolRun run = RunTool(tmp.path(), std::string("e") + typed + "\n\n");
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_status, 1) << run.output;
        const std::string out = WithoutCR(run.output);
        std::vector<std::string> printed;
        for (const auto& p : kBinaryFiles) printed.push_back(kDumpDir + "/" + p);
        EXPECT_NE(out.find("Dump mode\n"), std::string::npos);
        EXPECT_NE(out.find(Lines(printed) + "\n10 files has been dumped\n"), std::string::npos) << out;

        std::map<std::string, std::vector<uint8_t>> contents;
        CollectContents(l.root, "", contents);
        std::vector<std::string> expected_files = {"GAME.ISO", "GAME.ISO-FILELIST-LSN.TXT"};
        for (const auto& p : kBinaryFiles) {
            expected_files.push_back(kDumpDir + "/" + p);
            const auto bytes = ReadBytes(tmp / kDumpDir / p);
            if (p == "DUMMY1.BIN") {
                EXPECT_TRUE(bytes.empty());
            } else {
                EXPECT_EQ(bytes, contents[p]) << p;
            }
        }
        std::sort(expected_files.begin(), expected_files.end());
        EXPECT_EQ(ListFiles(tmp.path()), expected_files);
        EXPECT_EQ(ReadText(tmp / "GAME.ISO-FILELIST-LSN.TXT"), ExpectedList(info, kBinaryFiles));
        EXPECT_EQ(ReadBytes(tmp / "GAME.ISO"), image);
    }
}

TEST(Binary, AStoppedWalkAsksAgainInTheSameMode) {
    Layout l = Root({File("A.BIN", "a"), Dir("LOOP", {Dir("BACK", {File("Y.BIN", "y")}), File("X.BIN", "x")})});
    ImageInfo info;
    auto image = ps2test::BuildImageBytes(l, &info);
    PatchRecordLsn(image, info.FindDir("LOOP/BACK")->record_offset, info.dirs[0].lsn);
    TempDir tmp;
    WriteBytes(tmp / "GAME.ISO", image);
    const ToolRun run = RunTool(tmp.path(), "eGAME\n\n");
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 2);  // input ended at the second prompt
    const std::string out = WithoutCR(run.output);
    const size_t at = out.find("@GAME.ISO/A.BIN\n" + WalkStopMessage(WalkStop::NoProgress) +
                               "\nFiles extracted before the stop: 1 (kept in '@GAME.ISO'); no file list was written.\n");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("Dump mode\nEnter the ISO filename and then press 'Enter'", at), std::string::npos);
    EXPECT_EQ(ListFiles(tmp.path()), (std::vector<std::string>{"@GAME.ISO/A.BIN", "GAME.ISO"}));
}

TEST(Binary, ForeignImagesGetACleanResult) {
    TempDir scratch;
    const auto images = PeerImages(scratch.path());
    if (images.empty()) GTEST_SKIP() << "no foreign images at " << PEER_IMAGES_DIR;
    for (const auto& source : images) {
        TempDir tmp;
        fs::copy_file(source, tmp / "PEER.ISO");
        const ToolRun run = RunTool(tmp.path(), "ePEER\n\n");
        const std::string name = source.filename().string();
        ASSERT_FALSE(run.timed_out) << name;
        const std::string out = WithoutCR(run.output);
        // Completed (status 1 after the key) or refused with a message (the
        // prompt comes again and input ends: status 2).
        if (run.exit_status == 1) {
            EXPECT_NE(out.find("files has been dumped"), std::string::npos) << name << out;
        } else {
            EXPECT_EQ(run.exit_status, 2) << name << out;
            EXPECT_NE(out.find("no file list was written"), std::string::npos) << name << out;
            EXPECT_FALSE(fs::exists(tmp / "PEER.ISO-FILELIST-LSN.TXT")) << name;
        }
        EXPECT_TRUE(SameBytes(tmp / "PEER.ISO", source)) << name;
        for (const auto& f : ListFiles(tmp.path())) {
            EXPECT_TRUE(f == "PEER.ISO" || f == "PEER.ISO-FILELIST-LSN.TXT" || f.rfind("@PEER.ISO/", 0) == 0)
                << name << ": " << f;
        }
    }
}


TEST(DumpMode, WriteErrorsStopTheRun) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a file size limit";
#else
    // A link to /dev/full at a dump file or at the list is replaced, not
    // written through (it used to make the writes fail); a write that fails
    // stops the run.
    const auto image = ps2test::BuildImageBytes(Root({PatternFile("A.BIN", 9000, 1), File("B.BIN", "b")}));
    {
        TempDir tmp;
        WriteBytes(tmp / "GAME.ISO", image);  // written before the limit
        Dumped d;
        {
            FileSizeLimit limit(4096);
            d = DumpIn(tmp.path(), {});
        }
        EXPECT_EQ(d.result, OutcomeKind::Refused);
        EXPECT_EQ(d.output, "Could not write the dump file '@GAME.ISO/A.BIN', so the extraction was stopped.\n"
                            "Files extracted before the stop: 0 (kept in '@GAME.ISO'); no file list was written.\n");
    }
    {
        const auto small = ps2test::BuildImageBytes(Root({File("A.BIN", "a"), File("B.BIN", "b")}));
        TempDir tmp;
        WriteBytes(tmp / "GAME.ISO", small);
        WriteText(tmp / "GAME.ISO-FILELIST-LSN.TXT", "an earlier list");
        Dumped d;
        {
            FileSizeLimit limit(30);  // the list is longer
            d = DumpIn(tmp.path(), {});
        }
        EXPECT_EQ(d.result, OutcomeKind::Refused);
        EXPECT_EQ(d.output, "@GAME.ISO/A.BIN\n@GAME.ISO/B.BIN\nCould not write the file list 'GAME.ISO-FILELIST-LSN.TXT'.\n");
        // Nothing half written is left, and the earlier list stays as it was.
        EXPECT_EQ(ReadText(tmp / "GAME.ISO-FILELIST-LSN.TXT"), "an earlier list");
        EXPECT_EQ(ListFiles(tmp.path()), (std::vector<std::string>{"@GAME.ISO/A.BIN", "@GAME.ISO/B.BIN", "GAME.ISO",
                                                                   "GAME.ISO-FILELIST-LSN.TXT"}));
    }
#endif
}
