// The file list: its writer and the extraction's sort, the reader (the count
// line, entry and dummy lines, and the lists it refuses), the dummy line's
// count and a line's path inside the image.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "build_iso.h"
#include "dump_isofiles.h"
#include "dump_test_support.h"
#include "file_list.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The text goes in byte for byte and without a terminating zero, so the '\r\n' pairs and the
// distance of the count line from the end are those the test wrote.
TestStream ListStream(const std::string& text) { return StreamWith(std::vector<uint8_t>(text.begin(), text.end())); }

// EntryLine(100, "@G/A") gives "|100||@G/A|\r\n": one bar before the offset, two between the
// fields, one after the path.
std::string EntryLine(int offset, const std::string& path) {
    std::string line = "|";
    line += std::to_string(offset);
    line += "||";
    line += path;
    line += "|\r\n";
    return line;
}

struct Read {
    bool ok = false;
    std::vector<TOC_ENTRY> toc;
    std::string problem;
};

// The count is read first because it stands at the list's end; GetFilesNum then leaves the stream
// at its start, where ReadFileList begins. The check on n is an EXPECT since gtest's ASSERT macros
// cannot be used in a function that returns a value, so a negative n is reported and still passed
// on. A list without a count line therefore cannot go through this helper.
Read ReadList(const std::string& text) {
    auto list = ListStream(text);
    Read r;
    const int32_t n = GetFilesNum(list.get());
    EXPECT_GE(n, 0) << text;
    const Outcome read = ReadFileList(list.get(), n, r.toc);
    r.ok = read.done();
    r.problem = read.message;
    return r;
}

}  // namespace

// The number is taken as written, not compared with the lines above it: 90 entries closed by
// "//93" give 93. "//123456" fills the eight bytes exactly, while "//5 files" has nine, which
// leaves only "/5 files" in view. Slashes with no digits after them give -1, not 0.
TEST(GetFilesNum, TakesTheCountFromTheLastEightBytes) {
    std::string ninety;
    for (int i = 0; i < 90; ++i) ninety += EntryLine(532480 + 60 * i, "@GAME.ISO/F" + std::to_string(i) + ".BIN");
    const struct {
        std::string text;
        int32_t n;
    } cases[] = {
        {ninety + "//93", 93},
        {"//0", 0},                                   // only the count line
        {EntryLine(1, "@G/A") + "//123456", 123456},  // six digits still fit
        {EntryLine(1, "@G/A") + "//7\r\n", 7},        // a line end added by an editor
        {EntryLine(1, "@G/A") + "//5 files", -1},     // "//5" is not within the last 8 bytes
        {EntryLine(1, "@G/A") + "//", -1},
        {EntryLine(1, "@G/A") + "//x", -1},
        {EntryLine(1, "@G/A"), -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        auto list = ListStream(c.text);
        // Moves the stream off its start, so that the position check below would fail if
        // GetFilesNum did not seek back. On the empty text this read only hits the end.
        std::fgetc(list.get());
        // The message shows the last 20 characters, where the count line is. The size test keeps
        // the unsigned subtraction from wrapping on shorter texts, which would make substr throw.
        EXPECT_EQ(GetFilesNum(list.get()), c.n) << c.text.substr(c.text.size() > 20 ? c.text.size() - 20 : 0);
        EXPECT_EQ(std::ftell(list.get()), 0) << "the reader starts at the list's start";
    }
}

// The count is an upper bound: three entries fewer than announced are accepted, and the table
// holds the 90 read, with no filler rows up to 93.
TEST(ReadFileList, NinetyEntriesUnderACountOfNinetyThree) {
    std::string text;
    for (int i = 0; i < 90; ++i) text += EntryLine(532480 + 60 * i, "@GAME.ISO/F" + std::to_string(i) + ".BIN");
    const Read r = ReadList(text + "//93");
    ASSERT_TRUE(r.ok) << r.problem;
    ASSERT_EQ(r.toc.size(), 90u);
    EXPECT_EQ(r.toc[89].record_offset, 532480 + 60 * 89);
    EXPECT_EQ(r.toc[89].path, "@GAME.ISO/F89.BIN");
}

// Five rows come out under a count of 3, as two of the lines are dummies. "xx dummy:16" is also
// kept as a dummy line though the word does not open it, and text after an entry's closing bar is
// dropped.
TEST(ReadFileList, EntryAndDummyLines) {
    const Read r = ReadList(EntryLine(532480, "@GAME.ISO/SYSTEM.CNF") + "dummy:16\r\n" + "xx dummy:16\r\n" +
                            EntryLine(536042, "@GAME.ISO/DATA/X.BIN*") + "|7||@GAME.ISO/Y.BIN|ignored\r\n" + "//3");
    ASSERT_TRUE(r.ok) << r.problem;
    ASSERT_EQ(r.toc.size(), 5u);
    EXPECT_EQ(r.toc[0].record_offset, 532480);
    EXPECT_EQ(r.toc[0].path, "@GAME.ISO/SYSTEM.CNF");
    for (size_t k : {1u, 2u}) {
        EXPECT_EQ(r.toc[k].path, k == 1 ? "dummy:16" : "xx dummy:16");
        EXPECT_EQ(r.toc[k].record_offset, 0);
        // A line as read has no place in a new image (the rebuild's plan
        // gives one) and, before the list is placed in its dump folder, no
        // path inside the image.
        EXPECT_TRUE(r.toc[k].inside().empty());
        EXPECT_EQ(r.toc[k].dummy_sectors, k == 1 ? std::optional<int32_t>(16) : std::nullopt);
    }
    EXPECT_EQ(r.toc[3].path, "@GAME.ISO/DATA/X.BIN*");  // the insertion mark stays
    EXPECT_EQ(r.toc[3].record_offset, 536042);
    EXPECT_EQ(r.toc[4].path, "@GAME.ISO/Y.BIN");
    EXPECT_EQ(r.toc[4].record_offset, 7);
}

TEST(ReadFileList, LineEndsWithoutCarriageReturnReadTheSame) {
    const std::string crlf = EntryLine(100, "@G.ISO/A.BIN") + "dummy:2\r\n" + EntryLine(200, "@G.ISO/B.BIN") + "//9";
    std::string lf;
    for (char c : crlf) {
        if (c != '\r') lf += c;
    }
    std::string mixed = crlf;
    // Only the first line loses its carriage return here, so this list has both kinds of line end.
    mixed.erase(mixed.find('\r'), 1);
    for (const std::string& text : {lf, mixed}) {
        const Read a = ReadList(crlf);
        const Read b = ReadList(text);
        ASSERT_TRUE(b.ok) << b.problem;
        ASSERT_EQ(a.toc.size(), b.toc.size());
        for (size_t k = 0; k < a.toc.size(); ++k) {
            EXPECT_EQ(a.toc[k].path, b.toc[k].path);
            EXPECT_EQ(a.toc[k].record_offset, b.toc[k].record_offset);
        }
    }
}

// Dummy lines take rows in the table but use up none of the count: 2 entries and 50 dummies pass
// under "//2" and give 52 rows.
TEST(ReadFileList, DummyLinesAreNotHeldToTheCount) {
    std::string text = EntryLine(100, "@G.ISO/A.BIN");
    for (int i = 0; i < 50; ++i) text += "dummy:1\r\n";
    const Read r = ReadList(text + EntryLine(200, "@G.ISO/B.BIN") + "//2");
    ASSERT_TRUE(r.ok) << r.problem;
    EXPECT_EQ(r.toc.size(), 52u);
}

TEST(ReadFileList, RefusesMalformedLists) {
    const std::string a = EntryLine(100, "@G.ISO/A.BIN");
    const std::string longest(MAX_PATH_CHARS, 'p');
    EXPECT_TRUE(ReadList(EntryLine(1, longest) + "//1").ok) << "a path of 259 characters fits";
    // "dummy:1" is 7 characters, so the padding brings the line to exactly MAX_PATH_CHARS. The
    // refused case below has one space more.
    EXPECT_TRUE(ReadList("dummy:1" + std::string(MAX_PATH_CHARS - 7, ' ') + "\r\n//0").ok);

    // Each problem is a fragment looked for in the message. Line numbers in it start at 1, and an
    // empty line is refused under its own number. The offset 2147483648 is one above what an
    // int32_t holds.
    const struct {
        std::string text, problem;
    } cases[] = {
        {a + EntryLine(200, "@G.ISO/B.BIN") + "//1", "more files than the 1"},
        {a + "dummy:1\r\n" + a + "//0", "more files than the 0"},
        {EntryLine(1, longest + "p") + "//1", "Line 1 of the files log is longer"},
        {a + "dummy:1" + std::string(MAX_PATH_CHARS - 6, ' ') + "\r\n//1", "Line 2 of the files log is longer"},
        {std::string(1, '|') + std::string(5000, '1') + "||x|\r\n//1", "Line 1 of the files log is longer"},
        {a + "|12a||@G.ISO/B.BIN|\r\n//2", "Line 2 of the files log is not"},
        {"||@G.ISO/B.BIN|\r\n//1", "Line 1 of the files log is not"},
        {"|-5||@G.ISO/B.BIN|\r\n//1", "is not"},
        {"|2147483648||@G.ISO/B.BIN|\r\n//1", "is not"},
        {std::string(1, '|') + std::string(32, '1') + "||@G.ISO/B.BIN|\r\n//1", "is not"},
        {"|12|@G.ISO/B.BIN|\r\n//1", "is not"},
        {"|12||@G.ISO/B.BIN\r\n//1", "is not"},
        {"|12|||\r\n//1", "is not"},
        {"@G.ISO/B.BIN\r\n//1", "is not"},
        {a + "\r\n" + a + "//2", "Line 2 of the files log is not"},
        {a, "ends before its '//' count line"},
    };
    for (const auto& c : cases) {
        auto list = ListStream(c.text);
        std::vector<TOC_ENTRY> toc;
        const int32_t n = GetFilesNum(list.get());
        // The last case has no count line and gives n = -1. The 9 leaves room for its single
        // entry, so the reader gets as far as noticing that the list just stops.
        const Outcome read = ReadFileList(list.get(), n < 0 ? 9 : n, toc);
        EXPECT_FALSE(read.done()) << c.text.substr(0, 60);
        EXPECT_NE(read.message.find(c.problem), std::string::npos) << read.message;
    }
}

// GetFilesNum looks at the end of the text and ReadFileList stops at the first "//" line, so the
// malformed line between the two count lines is never parsed.
TEST(ReadFileList, TheListEndsAtTheFirstCountLine) {
    const Read r = ReadList(EntryLine(100, "@G.ISO/A.BIN") + "//1\r\n" + "not a list line\r\n//1");
    ASSERT_TRUE(r.ok) << r.problem;
    EXPECT_EQ(r.toc.size(), 1u);
}

TEST(SortFiles, GivesTheBubbleSortsOrder) {
    // The order a bubble sort that never swaps equal keys gives, on random
    // records with many equal and negative LSNs.
    std::mt19937 rng(7);
    // The generator's seed is fixed, so a failing round comes back the same on the next run.
    for (int round = 0; round < 50; ++round) {
        std::vector<FILE_RECORD> files(rng() % 60);
        for (size_t i = 0; i < files.size(); ++i) {
            // The keys run from -3 to 5, nine values for up to 59 records, so ties are common. The
            // cast comes before the subtraction because the generator's result is unsigned and
            // would wrap below zero.
            files[i].lsn = int32_t(rng() % 9) - 3;
            // The offset and the path carry the record's original index, which makes a changed
            // order among equal keys visible.
            files[i].record_offset = int32_t(i);
            char path[24];
            std::snprintf(path, sizeof path, "P%zu", i);
            files[i].path = path;
        }
        // Only the first count records are sorted, from none to all of them; the rest must stay
        // where they are.
        const size_t count = files.empty() ? 0 : rng() % (files.size() + 1);
        std::vector<FILE_RECORD> bubble = files;
        // The strict comparison leaves equal keys in place, and the bound is written as a sum
        // because count - 1 would wrap when count is 0.
        for (size_t s = 0; s < count; ++s)
            for (size_t j = 0; j + s + 1 < count; ++j)
                if (bubble[j].lsn > bubble[j + 1].lsn) std::swap(bubble[j], bubble[j + 1]);
        std::vector<FILE_RECORD> head(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(count));
        // Sort_Files works in place and returns its own argument, not a copy.
        EXPECT_EQ(&Sort_Files(head), &head);
        std::copy(head.begin(), head.end(), files.begin());
        EXPECT_TRUE(dumptest::SameFiles(files, bubble)) << "round " << round;
    }
}

// The closing number is the third argument plus the number of files, 3 + 2 = 5 here and 4 for an
// empty list, and no line end follows it.
TEST(FileList, WriterBytes) {
    TempDir tmp;
    const std::vector<FILE_RECORD> files = {{"@GAME.ISO/SYSTEM.CNF", 300, 532480},
                                            {"@GAME.ISO/DATA/X.BIN", 301, -12}};
    ASSERT_TRUE(Write_File_List((tmp / "L.TXT").string(), files, 3).done());
    EXPECT_EQ(ReadText(tmp / "L.TXT"), "|532480||@GAME.ISO/SYSTEM.CNF|\r\n|-12||@GAME.ISO/DATA/X.BIN|\r\n//5");
    ASSERT_TRUE(Write_File_List((tmp / "E.TXT").string(), {}, 4).done());
    EXPECT_EQ(ReadText(tmp / "E.TXT"), "//4");
    // A folder already standing at the path makes the write fail, which shows that the message
    // names the path.
    fs::create_directory(tmp / "D.TXT");
    const Outcome over_folder = Write_File_List((tmp / "D.TXT").string(), files, 0);
    EXPECT_FALSE(over_folder.done());
    EXPECT_NE(over_folder.message.find("The file list '" + (tmp / "D.TXT").string() + "'"), std::string::npos)
        << over_folder.message;
}

// A digit from 1 to 9 right after the colon starts the number; any other character there is
// skipped. Fractions are cut off and exponents count, so "2.75" gives 2 and "1e3" gives 1000. Zero
// gives no count at all.
TEST(GetDummySectors, CountsAsTheLineGivesThem) {
    const struct {
        std::string line;
        std::optional<int32_t> sectors;
    } cases[] = {
        {"dummy:16", 16},
        {"dummy: 16", 16},
        {"dummy:   16", 16},
        {"dummy:016", 16},    // position 6 is '0': counting starts at 7
        {"dummy:x5", 5},
        {"dummy:2.75", 2},
        {"dummy:12abc", 12},
        {"dummy:0", std::nullopt},
        {"dummy:", std::nullopt},
        {"dummy:-3", 3},      // position 6 is passed over
        {"dummy: 0", std::nullopt},
        {"dummy:0016", std::nullopt},
        {"xx dummy:16", std::nullopt},
        {"dummy:1e3", 1000},
        {"dummy:1 ", 1},
        {"dummy: ", std::nullopt},
        {"dummy:2147483647", 2147483647},
        {"dummy:2147483648", std::nullopt},   // does not fit the sector count
        {"dummy:1e10", std::nullopt},
        {"dummy:1e999", std::nullopt},
        // The count text is held in 32 characters: the number is cut there.
        {"dummy:1" + std::string(30, '0') + "99", std::nullopt},
        {"dummy:9" + std::string(40, ' ') + "123", 9},
    };
    for (const auto& c : cases) EXPECT_EQ(GetDummySectors(c.line), c.sectors) << c.line;
}

// With no folder given, everything up to the first slash goes, and a path without a slash stays
// whole. A '*' at the end is removed.
TEST(ImagePathOf, DropsTheDumpFolderAndTheInsertionMark) {
    EXPECT_EQ(ImagePathOf("@GAME.ISO/SYSTEM.CNF"), "SYSTEM.CNF");
    EXPECT_EQ(ImagePathOf("@GAME.ISO/DATA/SUB/X.BIN*"), "DATA/SUB/X.BIN");
    EXPECT_EQ(ImagePathOf("X.BIN"), "X.BIN");
}

// A given folder matches only as a whole with a slash after it. The last case is the folder itself
// with nothing behind it, so it too loses just "some/".
TEST(ImagePathOf, DropsAGivenDumpFolderOfSeveralComponents) {
    struct Case {
        const char* list_path;
        const char* dump_folder;
        const char* inside;
    };
    const Case cases[] = {
        {"some/dir/@GAME.ISO/DATA/X.BIN*", "some/dir/@GAME.ISO", "DATA/X.BIN"},
        {"@GAME.ISO/SYSTEM.CNF", "@GAME.ISO", "SYSTEM.CNF"},
        // Not under the folder given (or only a name that starts like it): the first component goes.
        {"@GAME.ISOX/DATA/X.BIN", "@GAME.ISO", "DATA/X.BIN"},
        {"@OTHER.ISO/X.BIN", "some/dir/@GAME.ISO", "X.BIN"},
        {"some/dir/@GAME.ISO", "some/dir/@GAME.ISO", "dir/@GAME.ISO"},
    };
    for (const Case& c : cases) EXPECT_EQ(ImagePathOf(c.list_path, c.dump_folder), c.inside) << c.list_path;
}
