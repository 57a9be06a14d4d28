// Names that go through the file list and back: a '|' inside a name, a name
// the list cannot carry, two records that come out as one dump file, and
// records passed over for their names, each through the real binary from
// extraction to rebuild.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "build_iso.h"
#include "misc.h"
#include "run_cli.h"
#include "temp_dir.h"
#ifdef HAVE_PS2IMAGE
#include "ps2_image.h"
#endif

namespace fs = std::filesystem;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// When the count cannot be read, ok stays false and problem stays empty; otherwise problem is the
// reader's own message.
struct ReadBack {
    bool ok = false;
    std::vector<TOC_ENTRY> toc;
    std::string problem;
};

// Reads a list in the two steps the reader needs: the number of entries comes first, and it is
// then handed to ReadFileList. The text goes through a binary stream, so its line endings arrive
// as written.
ReadBack ReadListText(const std::string& text) {
    TestStream list = StreamWith(std::vector<uint8_t>(text.begin(), text.end()));
    ReadBack r;
    const int32_t n = GetFilesNum(list.get());
    if (n < 0) return r;
    const Outcome read = ReadFileList(list.get(), n, r.toc);
    r.ok = read.done();
    r.problem = read.message;
    return r;
}

}  // namespace

// A path starts after the two bars that follow the record offset and ends at the last bar of its
// line, so bars within a name survive: "|100||@G/X|Y.BIN|" gives "@G/X|Y.BIN". Without a closing
// bar, the last one is the bar in front of the path, which leaves nothing, and the line is
// refused.
TEST(ListPaths, RunToTheLinesLastBar) {
    const struct {
        std::string line, path;
    } cases[] = {
        {"|100||@G/X|Y.BIN|", "@G/X|Y.BIN"},
        {"|100||@G/A|B|C.BIN|", "@G/A|B|C.BIN"},
        {"|100||@G/X|Y.BIN*|", "@G/X|Y.BIN*"},     // the insertion mark stays at the path's end
        {"|100||@G/X|Y.BIN|ignored", "@G/X|Y.BIN"},  // after the closing '|' nothing counts
        {"|100||@G/Y.BIN|*", "@G/Y.BIN"},
        {"|100||@G/|Y.BIN|", "@G/|Y.BIN"},
        {"|100|||", ""},  // refused: no path
        {"|100||@G/Y.BIN", ""},
    };
    for (const auto& c : cases) {
        // Each case is a complete list: one line, then the closing count line for one entry.
        const ReadBack r = ReadListText(c.line + "\r\n//1");
        // An empty expected path means that the reader has to refuse the line.
        EXPECT_EQ(r.ok, !c.path.empty()) << c.line << ": " << r.problem;
        if (r.ok) {
            ASSERT_EQ(r.toc.size(), 1u);
            EXPECT_EQ(r.toc[0].path, c.path) << c.line;
            EXPECT_EQ(r.toc[0].record_offset, 100) << c.line;
        }
    }
}

// A path is carried only if reading the list gives the same path back. A bar is no obstacle, even
// at the end, but a line break would split the line, and a trailing '*' or a dummy name would be
// taken for something else. The length limit is inclusive: MAX_PATH_CHARS characters pass and one
// more does not.
TEST(ListPaths, ThoseTheListCannotCarryAreKnown) {
    const struct {
        std::string path;
        bool carried;
    } cases[] = {
        {"@GAME.ISO/DATA/X.BIN", true},
        {"@GAME.ISO/X|Y.BIN", true},
        {"@GAME.ISO/|", true},
        {"work/d|1/X.BIN", true},
        {"@GAME.ISO/X.BIN*", false},  // read back as X.BIN marked for insertion
        {"@GAME.ISO/dummy:3", false},  // read back as a dummy line
        {"@GAME.ISO/A\rB", false},
        {"@GAME.ISO/A\nB", false},
        {"", false},
        {std::string(MAX_PATH_CHARS, 'p'), true},
        {std::string(MAX_PATH_CHARS + 1, 'p'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(ListCarriesPath(c.path), c.carried) << c.path;
}

namespace {

// A list line as the reader gives it: a dummy line when the path says so.
TOC_ENTRY Entry(int64_t record, std::string path) {
    // The path is looked at before it is moved into the entry below; the record offset is set
    // afterwards, so it holds for dummy lines too.
    TOC_ENTRY e = IsDummyLine(path) ? DummyEntry(path) : TOC_ENTRY{};
    e.record_offset = record;
    e.path = std::move(path);
    return e;
}

// Records 1, 2 and 3 are these files of the image.
std::string InsideOf(int64_t record) {
    // A record without a file gives an empty path, as record 9 does in the test below, so its line
    // has no say in which folder is found.
    switch (record) {
        case 1: return "SYSTEM.CNF";
        case 2: return "DATA/X.BIN";
        case 3: return "DATA/SUB/Y.BIN";
        default: return {};
    }
}

}  // namespace

// Taking a line's image path off its end leaves the folder it speaks for, with the insertion mark
// not counted. In the third case "@G/NEW/DATA/X.BIN" leaves "@G/NEW" once while the other two
// lines leave "@G", so the majority wins although the odd line comes first. Without a folder in
// front of any image path there is no answer.
TEST(ListDumpFolder, IsWhatMostLinesGiveInFrontOfTheirImagePaths) {
    const struct {
        const char* what;
        std::vector<TOC_ENTRY> toc;
        std::optional<std::string> folder;
    } cases[] = {
        {"the menu's", {Entry(1, "@GAME.ISO/SYSTEM.CNF"), Entry(2, "@GAME.ISO/DATA/X.BIN*")}, "@GAME.ISO"},
        {"a folder of several levels", {Entry(0, "dummy:4"), Entry(3, "work/d1/DATA/SUB/Y.BIN")}, "work/d1"},
        {"one line pointed elsewhere",
         {Entry(2, "@G/NEW/DATA/X.BIN"), Entry(1, "@G/SYSTEM.CNF"), Entry(3, "@G/DATA/SUB/Y.BIN")},
         "@G"},
        {"no line ends with its image path", {Entry(2, "@G/DATA/NEW.BIN"), Entry(9, "@G/Q.BIN")}, std::nullopt},
        {"a path that is only the image path", {Entry(1, "SYSTEM.CNF")}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ListDumpFolder(c.toc, InsideOf), c.folder) << c.what;
}

TEST(PlaceInDumpFolder, MovesEveryLineIntoTheFolderGivenOrRefusesItByName) {
    const std::vector<TOC_ENTRY> list = {Entry(1, "d1/SYSTEM.CNF"), Entry(0, "dummy:3"), Entry(2, "d1/DATA/X.BIN*"),
                                         Entry(2, "d1/DATA/X.BIN")};
    // The placing rewrites its argument, so it works on a copy and the list can be used again for
    // the refusals.
    std::vector<TOC_ENTRY> toc = list;
    Outcome placed = PlaceInDumpFolder(toc, "d1", "work/d2");
    ASSERT_TRUE(placed.done()) << placed.message;
    EXPECT_EQ(toc[0].path, "work/d2/SYSTEM.CNF");
    EXPECT_EQ(toc[1].path, "dummy:3");
    EXPECT_EQ(toc[2].path, "work/d2/DATA/X.BIN*") << "the mark kept";
    EXPECT_EQ(toc[3].path, "work/d2/DATA/X.BIN") << "one record's file twice is the same bytes twice";
    // Each file's path inside the image is recorded as it is placed: without
    // either folder and without the mark; a dummy line has none.
    const char* const inside[] = {"SYSTEM.CNF", "", "DATA/X.BIN", "DATA/X.BIN"};
    for (size_t k = 0; k < toc.size(); ++k) EXPECT_EQ(toc[k].inside(), inside[k]) << "line " << k + 1;

    const struct {
        std::string path;
        std::string refusal;
    } refused[] = {
        {"d2/DATA/Y.BIN", "Line 3 of the files log names 'd2/DATA/Y.BIN', which lies outside the list's dump folder 'd1'"},
        {"d1", "outside"},
        {"d1/", "outside"},
        {"d1x/Y.BIN", "outside"},
        {"d1/../Y.BIN", "outside"},
        {"d1/DATA/..", "outside"},
        {"/d1/Y.BIN", "outside"},
        {"d1/SYSTEM.CNF", "Lines 1 and 3 of the files log both name the dump file 'work/d2/SYSTEM.CNF'"},
        {"d1/SYSTEM.CNF*", "Lines 1 and 3 of the files log both name"},
    };
    for (const auto& c : refused) {
        toc = list;
        toc[2].path = c.path;
        placed = PlaceInDumpFolder(toc, "d1", "work/d2");
        EXPECT_FALSE(placed.done()) << c.path;
        EXPECT_TRUE(Contains(placed.message, c.refusal)) << c.path << ": " << placed.message;
        EXPECT_EQ(toc[0].path, "d1/SYSTEM.CNF") << "left as it was";
        EXPECT_EQ(toc[0].inside(), "") << "left as it was";
    }
#ifdef _WIN32
    // Names that differ only in case are one file here: the same folder, and one dump file.
    toc = list;
    // "D1" has to count as the folder "d1" here.
    toc[0].path = "D1/SYSTEM.CNF";
    placed = PlaceInDumpFolder(toc, "d1", "work/d2");
    ASSERT_TRUE(placed.done()) << placed.message;
    toc = list;
    toc[2].path = "d1/system.cnf";
    EXPECT_FALSE(PlaceInDumpFolder(toc, "d1", "work/d2").done());
#endif
}

TEST(PlaceInDumpFolder, TellsTheFirstRefusedLineInListOrder) {
    // A line outside the folder and a line naming an earlier line's dump file
    // for another record: whichever comes first in the list is told, and a
    // later line that names a dump file twice is told by its first line.
    const struct {
        std::vector<TOC_ENTRY> toc;
        std::string refusal;
    } cases[] = {
        {{Entry(1, "d1/A.BIN"), Entry(2, "d1/B.BIN"), Entry(3, "d1/A.BIN"), Entry(4, "x/C.BIN")},
         "Lines 1 and 3 of the files log both name the dump file 'work/d2/A.BIN'"},
        {{Entry(1, "d1/A.BIN"), Entry(4, "x/C.BIN"), Entry(3, "d1/A.BIN")}, "Line 2 of the files log names 'x/C.BIN'"},
        {{Entry(1, "d1/A.BIN"), Entry(1, "d1/A.BIN*"), Entry(2, "d1/B.BIN"), Entry(3, "d1/B.BIN"),
          Entry(5, "d1/A.BIN")},
         "Lines 3 and 4 of the files log both name the dump file 'work/d2/B.BIN'"},
        {{Entry(1, "d1/A.BIN"), Entry(1, "d1/A.BIN"), Entry(5, "d1/A.BIN")},
         "Lines 1 and 3 of the files log both name the dump file 'work/d2/A.BIN'"},
    };
    for (const auto& c : cases) {
        std::vector<TOC_ENTRY> toc = c.toc;
        const Outcome placed = PlaceInDumpFolder(toc, "d1", "work/d2");
        EXPECT_FALSE(placed.done()) << c.refusal;
        EXPECT_TRUE(Contains(placed.message, c.refusal)) << placed.message;
    }
}

// A layer-1 line's file in the dump's layer-1 folder is named in layer 1's
// own volume without that folder; every other line's path is its path inside
// the image, whichever of the two ways the list is placed.
TEST(PlaceInDumpFolder, RecordsEachLayer1FilePathInsideItsOwnVolume) {
    // Both the layer and the folder decide: only a line of layer 1 whose file lies in the
    // "@LAYER1" folder loses that folder from its layer path. "@LAYER1X" shows that the whole
    // folder name is compared, not just its beginning.
    const struct {
        const char* path;
        uint8_t layer;
        const char* layer_path;
        bool in_layer1_folder;
    } cases[] = {
        {"d1/@LAYER1/DATA/Z.BIN", 1, "DATA/Z.BIN", true},
        {"d1/@LAYER1/DATA/Z.BIN*", 1, "DATA/Z.BIN", true},
        {"d1/DATA/Z.BIN", 1, "DATA/Z.BIN", false},        // a layer-1 line the user pointed elsewhere
        {"d1/@LAYER1/DATA/Z.BIN", 0, "@LAYER1/DATA/Z.BIN", false},  // a layer-0 file in a folder of that name
        {"d1/@LAYER1X/Z.BIN", 1, "@LAYER1X/Z.BIN", false},
    };
    for (const auto& c : cases) {
        std::vector<TOC_ENTRY> placed = {Entry(7, c.path)};
        // The layer has to be set before the list is placed, because the same path gives
        // "DATA/Z.BIN" for layer 1 and "@LAYER1/DATA/Z.BIN" for layer 0.
        placed[0].layer = c.layer;
        // One entry goes both ways: PlaceInDumpFolder moves its path to "work/d2", KeepListedPaths
        // leaves it in "d1", and the paths inside the image must come out alike.
        std::vector<TOC_ENTRY> kept = placed;
        const Outcome placing = PlaceInDumpFolder(placed, "d1", "work/d2");
        ASSERT_TRUE(placing.done()) << placing.message;
        KeepListedPaths(kept, "d1");
        for (const TOC_ENTRY& entry : {placed[0], kept[0]}) {
            EXPECT_EQ(entry.layer_path(), c.layer_path) << c.path;
            EXPECT_EQ(entry.InLayer1Folder(), c.in_layer1_folder) << c.path;
        }
    }
    EXPECT_EQ(Layer1FolderPath("DATA/Z.BIN"), "@LAYER1/DATA/Z.BIN");
    // The two functions undo each other for a file of layer 1.
    EXPECT_EQ(LayerPathOf(Layer1FolderPath("DATA/Z.BIN"), true), "DATA/Z.BIN");
}

TEST(KeepListedPaths, TheImagePathsAreViewsThatStayWithinTheListedPath) {
    // In this path "d1/" takes 3 characters and "@LAYER1/" 8 more, so inside() begins at character
    // 3 and layer_path() at character 11, and both stop before the mark.
    std::vector<TOC_ENTRY> toc = {Entry(1, "d1/@LAYER1/DATA/X.BIN*")};
    toc[0].layer = 1;
    KeepListedPaths(toc, "d1");
    EXPECT_EQ(toc[0].inside(), "@LAYER1/DATA/X.BIN");
    EXPECT_EQ(toc[0].layer_path(), "DATA/X.BIN");
    // Views that pointed into the first entry's text would be disturbed by the changes made to
    // that entry from here on.
    const TOC_ENTRY copy = toc[0];  // the views follow the copy's own path
    // The mark was never part of the views, so taking it off must not shorten them.
    toc[0].path.pop_back();          // the insertion mark taken off, as the rebuild does
    EXPECT_EQ(toc[0].inside(), "@LAYER1/DATA/X.BIN");
    EXPECT_EQ(copy.layer_path(), "DATA/X.BIN");
    // A path cut shorter than what was recorded gives shorter views, never a
    // read past its end.
    const struct {
        const char* path;
        const char* inside;
        const char* layer_path;
    } cut[] = {{"d1/@LAYER1/DA", "@LAYER1/DA", "DA"}, {"d1/@LAY", "@LAY", ""}, {"d", "", ""}, {"", "", ""}};
    // The recorded positions stay while the path shrinks. "d1/@LAY" has 7 characters, which is
    // past position 3 but short of 11, so inside() gives "@LAY" and layer_path() nothing. "d" ends
    // before either position, so both are empty.
    for (const auto& c : cut) {
        toc[0].path = c.path;
        EXPECT_EQ(toc[0].inside(), c.inside) << c.path;
        EXPECT_EQ(toc[0].layer_path(), c.layer_path) << c.path;
    }
}

TEST(KeepListedPaths, RecordsEachImagePathAndLeavesTheListedPathsAsTheyAre) {
    std::vector<TOC_ENTRY> toc = {Entry(1, "work/d1/SYSTEM.CNF"), Entry(0, "dummy:3"), Entry(2, "work/d1/DATA/X.BIN*"),
                                  Entry(3, "@G/DATA/SUB/Y.BIN")};
    // Unlike PlaceInDumpFolder, this accepts a line outside the folder named, as the last one is.
    KeepListedPaths(toc, "work/d1");
    const struct {
        const char* path;
        const char* inside;
    } kept[] = {{"work/d1/SYSTEM.CNF", "SYSTEM.CNF"},
                {"dummy:3", ""},
                {"work/d1/DATA/X.BIN*", "DATA/X.BIN"},
                {"@G/DATA/SUB/Y.BIN", "DATA/SUB/Y.BIN"}};  // another folder: its first component goes
    for (size_t k = 0; k < toc.size(); ++k) {
        EXPECT_EQ(toc[k].path, kept[k].path);
        EXPECT_EQ(toc[k].inside(), kept[k].inside) << kept[k].path;
    }
}

#ifdef HAVE_PS2IMAGE

namespace {

using ps2test::Dir;
using ps2test::File;
using ps2test::Node;

// The identifier given goes into the record in place of the node's name with ";1" added, which
// allows names a plain File would not produce. The node keeps its own name, and the tests look it
// up by that.
Node Raw(Node n, std::string identifier) {
    n.raw_identifier = std::move(identifier);
    return n;
}

ps2test::Layout Root(std::vector<Node> children) {
    ps2test::Layout l;
    l.root = Dir("", std::move(children));
    l.file_data_first = {"SYSTEM.CNF"};
    return l;
}

// The bytes of the file whose record carries `identifier`, read through the
// image's own records.
std::vector<uint8_t> FileBytes(const fs::path& image, const std::string& identifier) {
    // An image that cannot be opened gives no bytes, which the comparison in the caller then shows
    // as a difference for a file that has content.
    platform::OwnedStream iso = platform::OpenStream(image.string(), "rb");
    if (!iso) return {};
    for (const ImageRecord& r : ReadImageRecords(iso.get(), GetFilesize(iso.get())).records) {
        // A sector is 2048 bytes, and the product is taken in 64 bits: from LSN 1048576 on, the
        // offset is 2147483648 or more, which a signed 32-bit number cannot hold.
        if (r.identifier == identifier) return ReadAt(iso.get(), int64_t{r.lsn} * 2048, r.size);
    }
    // ADD_FAILURE is used because a fatal assertion returns without a value, which a function with
    // a result does not allow.
    ADD_FAILURE() << "no record " << identifier << " in " << image;
    return {};
}

// What the extraction is to do with the image.
struct NameCase {
    // The dump files must be written in ListFiles' order, plain byte order, in which upper case
    // comes before lower case: "SYSTEM.CNF" stands before "level.bin".
    const char* what;
    std::vector<Node> files;  // besides SYSTEM.CNF
    std::string refusal;      // empty: extracted, rebuilt and verified
    std::vector<std::string> dump_files;  // in @GAME.ISO when extracted
};

}  // namespace

// An image either passes through extraction, rebuild and verification with each file's bytes
// intact, or its extraction stops with a message naming the dump file. What counts as a clash
// depends on the system: names that differ only in case are two files on one and a single file on
// the other, so the expected results differ by platform.
TEST(ListNamesBinary, EachFileKeepsItsOwnBytesOrTheExtractionIsRefusedByName) {
    std::vector<NameCase> cases = {
#ifndef _WIN32
        {"a '|' in a name, beside the name in front of it",
         {Raw(File("XY", "the bytes of X|Y"), "X|Y.BIN;1"), File("X", "the bytes of X")},
         "",
         {"SLUS_123.45", "SYSTEM.CNF", "X", "X|Y.BIN"}},
        {"names that differ only in case are two files here",
         {File("LEVEL.BIN", "upper"), Raw(File("LOWER", "lower"), "level.bin;1")},
         "",
         {"LEVEL.BIN", "SLUS_123.45", "SYSTEM.CNF", "level.bin"}},
#else
        {"names that differ only in case are one file here",
         {File("LEVEL.BIN", "upper"), Raw(File("LOWER", "lower"), "level.bin;1")},
         "Two files of the image would both be written as the dump file '@GAME.ISO/level.bin'",
         {}},
        {"a name without an extension and the same name with a dot are one file here",
         {Raw(File("DOTTED", "dotted"), "README.;1"), Raw(File("PLAIN", "plain"), "README;1")},
         "Two files of the image would both be written as the dump file '@GAME.ISO/README'",
         {}},
        {"a '|' in a name",
         {Raw(File("XY", "the bytes of X|Y"), "X|Y.BIN;1")},
         "The dump file '@GAME.ISO/X|Y.BIN' has a name that would not come back the same",
         {}},
        {"a device's name",
         {Raw(File("NUL", "not for the device"), "NUL.BIN;1")},
         "The dump file '@GAME.ISO/NUL.BIN' has a name that would not come back the same",
         {}},
#endif
        {"a '*' at the end of a name",
         {File("A.BIN", "a"), Raw(File("STAR", "star"), "Z.BIN*;1")},
         "The dump file '@GAME.ISO/Z.BIN*' has a name that would not come back the same through this system's "
         "files and the file list (it would be read back as another path, or name a device), so the extraction was "
         "stopped.",
         {}},
        {"two versions of one name",
         {Raw(File("A1", "version one"), "A.BIN;1"), Raw(File("A2", "version two"), "A.BIN;2")},
         "Two files of the image would both be written as the dump file '@GAME.ISO/A.BIN' (names that differ only in "
         "their version number, or on a system whose names ignore case only in case, name one file), so the "
         "extraction was stopped.",
         {}},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        std::vector<Node> children = c.files;
        children.push_back(File("SLUS_123.45", "the executable"));
        children.push_back(File("SYSTEM.CNF", ps2test::SystemCnfText("SLUS_123.45")));
        ps2test::BuildImage(Root(children), tmp / "GAME.ISO");
        // The image's bytes are kept to show later that a refused extraction did not change it.
        const std::vector<uint8_t> source = ReadBytes(tmp / "GAME.ISO");

        const CliRun extract = RunCli(tmp.path(), {"extract", "GAME.ISO"});
        // A refusal must leave no list behind, since a later rebuild would take it for a finished
        // extraction.
        if (!c.refusal.empty()) {
            EXPECT_EQ(extract.exit_status, 1) << extract.out << extract.err;
            EXPECT_TRUE(Contains(extract.err, c.refusal)) << extract.err;
            EXPECT_TRUE(Contains(extract.err, "no file list was written")) << extract.err;
            EXPECT_FALSE(fs::exists(tmp / "GAME.ISO-FILELIST-LSN.TXT"));
            EXPECT_EQ(ReadBytes(tmp / "GAME.ISO"), source);
            continue;
        }
        ASSERT_EQ(extract.exit_status, 0) << extract.out << extract.err;
        std::vector<std::string> expected;
        for (const std::string& f : c.dump_files) expected.push_back("@GAME.ISO/" + f);
        // '@' sorts before 'G', so the dump folder's files come first and the list stays in order
        // after these two are added.
        expected.insert(expected.end(), {"GAME.ISO", "GAME.ISO-FILELIST-LSN.TXT"});
        EXPECT_EQ(ListFiles(tmp.path()), expected);

        const CliRun rebuild = RunCli(tmp.path(), {"rebuild", "GAME.ISO"});
        ASSERT_EQ(rebuild.exit_status, 0) << rebuild.out << rebuild.err;
        // The list and the dump folder are named here because the image has the rebuilt one's
        // name, from which the names of the original extraction would not follow.
        const CliRun verify = RunCli(tmp.path(), {"verify", "NEW_GAME.ISO", "--dump", "@GAME.ISO", "--list",
                                                  "GAME.ISO-FILELIST-LSN.TXT"});
        EXPECT_EQ(verify.exit_status, 0) << verify.out << verify.err;
        // Each record of the new image holds its own file's bytes.
        for (const Node& n : c.files) {
            // A node without a raw identifier was written with its name and ";1", so that is what
            // its record is searched by.
            const std::string identifier = n.raw_identifier ? *n.raw_identifier : n.name + ";1";
            EXPECT_EQ(FileBytes(tmp / "NEW_GAME.ISO", identifier), ps2test::NodeContent(n)) << identifier;
        }
    }
}

// A record passed over during extraction is only noted, and the command succeeds. Its file then
// has no line in the list, and the rebuild must refuse for that reason before it creates anything.
TEST(ListNamesBinary, AnImageWithPassedOverRecordsIsRefusedBeforeTheFirstWrite) {
    TempDir tmp;
    ps2test::ImageInfo info;
    {
        // Without its version number "..;1" is "..", the name of the parent folder, so it cannot
        // become a dump file. Four files are built and three can be extracted.
        std::vector<Node> children = {File("A.BIN", "a"), Raw(File("UP", "up"), "..;1"), File("Z.BIN", "z"),
                                      File("SYSTEM.CNF", ps2test::SystemCnfText("SLUS_123.45"))};
        info = ps2test::BuildImage(Root(children), tmp / "GAME.ISO");
    }
    const CliRun extract = RunCli(tmp.path(), {"extract", "GAME.ISO"});
    ASSERT_EQ(extract.exit_status, 0) << extract.out << extract.err;
    // The lookup uses the node's own name, "UP", although its record carries "..;1".
    const int32_t up = info.FindFile("UP")->record_offset;
    EXPECT_TRUE(Contains(extract.out, "Passed over the file record at offset " + std::to_string(up))) << extract.out;
    // The count line counts every File Entry the header holds, the passed-over record's too.
    const std::string list = ReadText(tmp / "GAME.ISO-FILELIST-LSN.TXT");
    // The list has three file lines, yet its count is 4.
    EXPECT_TRUE(list.ends_with("\r\n//4")) << list;
    EXPECT_FALSE(Contains(list, "UP"));

    const CliRun rebuild = RunCli(tmp.path(), {"rebuild", "GAME.ISO"});
    EXPECT_EQ(rebuild.exit_status, 1) << rebuild.out << rebuild.err;
    EXPECT_TRUE(Contains(rebuild.err, "The file '..' of the ISO image (its record at offset " + std::to_string(up) +
                                          ") has no line in the files log"))
        << rebuild.err;
    EXPECT_FALSE(Contains(rebuild.out, "Rebuild complete!")) << rebuild.out;
    // Nothing was begun: no new image, no temporary file.
    EXPECT_EQ(ListFiles(tmp.path()), (std::vector<std::string>{"@GAME.ISO/A.BIN", "@GAME.ISO/SYSTEM.CNF",
                                                                "@GAME.ISO/Z.BIN", "GAME.ISO",
                                                                "GAME.ISO-FILELIST-LSN.TXT"}));
}

// A directory record giving LSN 0: the walk extracts nothing below it, so the
// count line leaves out the File Entries of what lies there; the rebuild must
// not cut the header before them.
TEST(ListNamesBinary, AHeaderLongerThanTheCountGivesIsNotCut) {
    TempDir tmp;
    // DATA holds two files that the extraction will not reach, while their File Entries remain in
    // the header.
    const ps2test::ImageInfo info = ps2test::BuildImage(
        Root({File("A.BIN", "a"), Dir("DATA", {File("X.BIN", "x"), File("Y.BIN", "y")}), File("Z.BIN", "z"),
              File("SLUS_123.45", "the executable"), File("SYSTEM.CNF", ps2test::SystemCnfText("SLUS_123.45"))}),
        tmp / "GAME.ISO");
    std::vector<uint8_t> image = ReadBytes(tmp / "GAME.ISO");
    const size_t record = size_t(info.FindDir("DATA")->record_offset);
    // The LSN stands in bytes 2 to 9 of the record, four bytes in each order. Clearing one half
    // alone would leave two copies that disagree rather than an LSN of 0.
    for (int i = 0; i < 8; ++i) image[record + 2 + size_t(i)] = 0;  // the extent's LSN, both byte orders
    WriteBytes(tmp / "GAME.ISO", image);

    const CliRun extract = RunCli(tmp.path(), {"extract", "GAME.ISO"});
    ASSERT_EQ(extract.exit_status, 0) << extract.out << extract.err;
    EXPECT_TRUE(Contains(extract.out, "it gives LSN 0")) << extract.out;
    const CliRun rebuild = RunCli(tmp.path(), {"rebuild", "GAME.ISO"});
    // The extraction only warns, so the rebuild is where the mismatch has to stop the run, with no
    // new image made and the old one unchanged.
    EXPECT_EQ(rebuild.exit_status, 1) << rebuild.out << rebuild.err;
    EXPECT_TRUE(Contains(rebuild.err, "but the ISO header holds more UDF File Entries than that")) << rebuild.err;
    EXPECT_FALSE(Contains(rebuild.out, "Rebuild complete!")) << rebuild.out;
    EXPECT_FALSE(fs::exists(tmp / "NEW_GAME.ISO"));
    EXPECT_EQ(ReadBytes(tmp / "GAME.ISO"), image);
}

// ---- --dump DIR: the listed files read from DIR ------------------------------------

namespace {

// Replaces the first occurrence of `from` in the file's text.
void EditText(const fs::path& file, const std::string& from, const std::string& to) {
    std::string text = ReadText(file);
    const size_t at = text.find(from);
    // If the text is missing, this ends only the helper: the failure is recorded, the file stays
    // as it was, and the calling test goes on.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    WriteText(file, text);
}

}  // namespace

// The list is written for "work/d1", and the rebuild is then pointed at a copy of that folder. The
// README differs between the two folders, so the bytes in the new image, and what verification
// says of each folder, show which one was read.
TEST(DumpFolderBinary, EveryListedFileIsReadFromTheFolderGiven) {
    TempDir tmp;
    ps2test::BuildImage(ps2test::SampleLayout(), tmp / "GAME.ISO");
    const std::vector<std::string> list_and_d1 = {"--dump", "work/d1", "--list", "work/files.txt"};
    // The first list is taken by value, so the shared options can be added to different commands
    // without changing either list.
    auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const CliRun extract = RunCli(tmp.path(), with({"extract", "GAME.ISO"}, list_and_d1));
    ASSERT_EQ(extract.exit_status, 0) << extract.err;
    // The copy is made before the edits, so the two folders differ only in README.TXT.
    fs::copy(tmp / "work" / "d1", tmp / "d2", fs::copy_options::recursive);
    WriteText(tmp / "d2" / "DATA" / "README.TXT", "translated in d2, longer than it was before");
    WriteText(tmp / "work" / "d1" / "DATA" / "README.TXT", "the d1 one");

    const std::vector<std::string> d2 = {"--dump", "d2", "--list", "work/files.txt"};
    const CliRun rebuild = RunCli(tmp.path(), with({"rebuild", "GAME.ISO", "-o", "NEW.ISO"}, d2));
    ASSERT_EQ(rebuild.exit_status, 0) << rebuild.out << rebuild.err;
    EXPECT_TRUE(Contains(rebuild.out, "d2/DATA/README.TXT")) << rebuild.out;
    EXPECT_FALSE(Contains(rebuild.out, "work/d1")) << rebuild.out;
    EXPECT_EQ(FileBytes(tmp / "NEW.ISO", "README.TXT;1"),
              std::vector<uint8_t>(ReadBytes(tmp / "d2" / "DATA" / "README.TXT")));
    const CliRun same = RunCli(tmp.path(), with({"verify", "NEW.ISO"}, d2));
    EXPECT_EQ(same.exit_status, 0) << same.out << same.err;
    // The same image checked against d1 must fail, which shows that verification reads the folder
    // given and compares contents.
    const CliRun other = RunCli(tmp.path(), with({"verify", "NEW.ISO"}, list_and_d1));
    EXPECT_EQ(other.exit_status, 1) << other.out << other.err;
    EXPECT_TRUE(Contains(other.err, "DATA/README.TXT")) << other.err;

    // The folder the list was written for is not needed at all.
    fs::remove_all(tmp / "work" / "d1");
    const CliRun without_d1 = RunCli(tmp.path(), with({"rebuild", "GAME.ISO", "-o", "NEW2.ISO"}, d2));
    ASSERT_EQ(without_d1.exit_status, 0) << without_d1.out << without_d1.err;
    // With d1 gone the result is the same byte for byte, so nothing in the first rebuild came from
    // it either.
    EXPECT_EQ(ReadBytes(tmp / "NEW2.ISO"), ReadBytes(tmp / "NEW.ISO"));
}

// Files marked for insertion must follow the folder given too, here in a rebuild that changes the
// image itself instead of writing a new one.
TEST(DumpFolderBinary, TheGreatEscapesMarkedFilesAreReadFromTheFolderGiven) {
    TempDir tmp;
    ps2test::BuildImage(ps2test::GreatEscapeLayout(), tmp / "escape.iso");
    ASSERT_EQ(RunCli(tmp.path(), {"extract", "escape.iso", "--dump", "d1", "--list", "files.txt"}).exit_status, 0);
    // The closing bar is part of the searched text, so the mark lands at the very end of the path,
    // where the reader expects it.
    EditText(tmp / "files.txt", "d1/GAMEDATA/STRINGS.TXT|", "d1/GAMEDATA/STRINGS.TXT*|");
    fs::copy(tmp / "d1", tmp / "d2", fs::copy_options::recursive);
    WriteText(tmp / "d2" / "GAMEDATA" / "STRINGS.TXT", "d2's");
    // The two texts differ in length as well as content, so bytes taken from d1 could not pass for
    // d2's.
    WriteText(tmp / "d1" / "GAMEDATA" / "STRINGS.TXT", "d1");

    const CliRun inserted =
        RunCli(tmp.path(), {"rebuild", "escape.iso", "--dump", "d2", "--list", "files.txt", "--in-place"});
    EXPECT_EQ(inserted.exit_status, 0) << inserted.out << inserted.err;
    EXPECT_TRUE(Contains(inserted.out, "1 inserted file: d2/GAMEDATA/STRINGS.TXT")) << inserted.out;
    // The rebuild was in place, so the inserted bytes are looked for in the source image.
    EXPECT_EQ(FileBytes(tmp / "escape.iso", "STRINGS.TXT;1"), ReadBytes(tmp / "d2" / "GAMEDATA" / "STRINGS.TXT"));
}

// The check also holds when no other folder is asked for: the rebuild uses the list's own dump
// folder, and a line that leads out of it is still refused by its number and path. Verification
// must give the same refusal.
TEST(DumpFolderBinary, ALineOutsideTheListsDumpFolderIsRefusedByName) {
    struct Case {
        const char* what;
        std::string from, to;  // the list's text edited
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"another folder", "@GAME.ISO/DATA/README.TXT", "OUTSIDE/README.TXT",
         "Line 5 of the files log names 'OUTSIDE/README.TXT', which lies outside the list's dump folder '@GAME.ISO', "
         "so it is not read."},
        {"a level climbing out", "@GAME.ISO/DATA/README.TXT", "@GAME.ISO/../OUTSIDE/README.TXT",
         "Line 5 of the files log names '@GAME.ISO/../OUTSIDE/README.TXT', which lies outside"},
        {"an absolute path", "@GAME.ISO/DATA/README.TXT", "/etc/hostname", "Line 5 of the files log names '/etc/hostname'"},
        {"two records naming one dump file", "@GAME.ISO/DATA/README.TXT", "@GAME.ISO/DATA/LEVEL1.BIN",
         "Lines 4 and 5 of the files log both name the dump file '@GAME.ISO/DATA/LEVEL1.BIN', so one of the two files "
         "would be given the other's bytes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        ps2test::BuildImage(ps2test::SampleLayout(), tmp / "GAME.ISO");
        ASSERT_EQ(RunCli(tmp.path(), {"extract", "GAME.ISO"}).exit_status, 0);
        fs::create_directory(tmp / "OUTSIDE");
        // The file outside really exists, so the refusal cannot come from a missing file.
        WriteText(tmp / "OUTSIDE" / "README.TXT", "not the user's to give");
        EditText(tmp / "GAME.ISO-FILELIST-LSN.TXT", c.from, c.to);
        const CliRun rebuild = RunCli(tmp.path(), {"rebuild", "GAME.ISO"});
        EXPECT_EQ(rebuild.exit_status, 1) << rebuild.out << rebuild.err;
        EXPECT_TRUE(Contains(rebuild.err, c.refusal)) << rebuild.err;
        EXPECT_FALSE(fs::exists(tmp / "NEW_GAME.ISO"));
        // No new image was made, so the source image is the one to verify; the list is refused
        // whatever the image holds.
        const CliRun verify =
            RunCli(tmp.path(), {"verify", "GAME.ISO", "--dump", "@GAME.ISO", "--list", "GAME.ISO-FILELIST-LSN.TXT"});
        EXPECT_EQ(verify.exit_status, 1) << verify.out << verify.err;
        EXPECT_TRUE(Contains(verify.err, c.refusal)) << verify.err;
    }
}

#endif  // HAVE_PS2IMAGE
