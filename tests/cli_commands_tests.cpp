// The command line's extract and rebuild: the progress line and the LBA map on
// their own, then the real binary with standard input closed against the
// menu's own files, with other dump folders, its refusals, The Great Escape's
// in-place mode, and the progress line on a terminal and on a pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lba_map.h"
#include "progress.h"
#include "run_cli.h"
#include "run_tool.h"
#include "scripted_console.h"
#include "temp_dir.h"
#ifdef HAVE_PS2IMAGE
#include "ps2_image.h"
#endif

namespace fs = std::filesystem;

namespace {

// Checks that the command line does the work of the menu and that what it writes agrees with the
// image. The first tests run in process, with a string-collecting console and a clock moved by
// hand. The others need the image builder: they build an image in a temporary folder, extract it,
// change the dump or the file list, and run the binary again. Rebuilds and the LBA map are then
// judged against three sources: directory records read straight from the image bytes, the
// builder's own account of its files, and the dump on disk. The steps within a test build on each
// other, since a rebuild reads the list and dump folder that the extract before it left.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives all that was written to the stream so far as text, so a test can look at it again after
// each step and compare the whole history, carriage returns and erasing blanks included.
std::string StreamText(std::FILE* stream) {
    const std::vector<uint8_t> bytes = StreamBytes(stream);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// ---- the progress line ---------------------------------------------------------

TEST(ProgressLine, CountsRateAndTimeLeft) {
    // One expected line: the counts done, the counts in total, the seconds elapsed and the
    // finished text.
    struct Case {
        ProgressCounts done, total;
        double elapsed;
        std::string text;
    };
    // The rate is bytes done over elapsed seconds, and the time left is the remaining bytes over
    // that rate. In the fourth case 1 MiB in 1 s leaves 4096 - 1 = 4095 MiB, so 4095 s, shown as
    // 1:08:15. With no time elapsed and nothing done there is no rate to divide by, so both show
    // as "--".
    const Case cases[] = {
        {{0, 0}, {10, 20u << 20}, 0, "0/10 files, 0 B/20.0 MiB, -- /s, -- left"},
        {{3, 1536}, {10, 3072}, 1, "3/10 files, 1.5 KiB/3.0 KiB, 1.5 KiB/s, 0:01 left"},
        {{5, 10u << 20}, {10, 20u << 20}, 2, "5/10 files, 10.0 MiB/20.0 MiB, 5.0 MiB/s, 0:02 left"},
        {{1, 1u << 20}, {2, uint64_t{4} << 30}, 1, "1/2 files, 1.0 MiB/4.0 GiB, 1.0 MiB/s, 1:08:15 left"},
        // More done than counted (a file grew meanwhile): nothing left, no negative time.
        {{4, 5000}, {3, 4000}, 1, "4/3 files, 4.9 KiB/3.9 KiB, 4.9 KiB/s, 0:00 left"},
    };
    for (const Case& c : cases) EXPECT_EQ(ProgressText(c.done, c.total, c.elapsed), c.text);
    // One below 1024 still counts in plain bytes, without a decimal.
    EXPECT_EQ(ByteCountText(1023), "1023 B");
    EXPECT_EQ(ByteCountText(uint64_t{3} << 40), "3.0 TiB");
    // TiB is the largest unit: 5 << 50 bytes are 5 * 1024 TiB, so the number grows instead of the
    // unit.
    EXPECT_EQ(ByteCountText(uint64_t{5} << 50), "5120.0 TiB");
}

// Follows one ProgressConsole through its life by comparing everything it has sent to the terminal
// stream. Time passes only where the test adds to `now`, so the limit on redraws is tested without
// waiting.
TEST(ProgressLine, ErasedBeforeEveryMessageRedrawnAtMostTenTimesASecondAndAtTheEnd) {
    ScriptedConsole inner;
    TestStream line = StreamWith({});
    double now = 100;
    const std::string start = "0/3 files, 0 B/3.0 KiB, -- /s, -- left";
    // Erasing is a carriage return, one blank for each character of the line, and a carriage
    // return again, hence the size plus 2. The second return leaves the cursor at the left edge,
    // where the message then starts.
    std::string erase(start.size() + 2, ' ');
    erase.front() = erase.back() = '\r';
    {
        // Construction already draws the first line, with nothing done. The inner scope matters:
        // the progress console must be destroyed before the checks at the end, as its end is what
        // erases the last line.
        ProgressConsole progress(inner, line.get(), nullptr, {3, 3072}, [&now] { return now; });
        EXPECT_EQ(StreamText(line.get()), "\r" + start);

        progress.Line("@GAME.ISO/A");
        // Erased before the message, then drawn again below it.
        EXPECT_EQ(StreamText(line.get()), "\r" + start + erase + "\r" + start);
        // The message itself goes to the wrapped console and the progress line to its own stream,
        // so neither text turns up in the other.
        EXPECT_EQ(inner.output, "@GAME.ISO/A\n");

        // The clock still stands at 100, the time of the last drawing, so these two files are
        // counted without being drawn. Their bytes show up in the next line that is drawn.
        const long before = static_cast<long>(StreamText(line.get()).size());
        progress.FileDone("@GAME.ISO/A", 1024);
        progress.FileDone("@GAME.ISO/B", 1024);
        EXPECT_EQ(static_cast<long>(StreamText(line.get()).size()), before) << "no redraw within a tenth of a second";
        now += 1;
        progress.FileDone("@GAME.ISO/C", 1024);
        // One second after the start, 3 files of 1024 bytes make 3072 bytes, so 3.0 KiB/s and
        // nothing left.
        EXPECT_TRUE(StreamText(line.get()).ends_with("\r3/3 files, 3.0 KiB/3.0 KiB, 3.0 KiB/s, 0:00 left"));
        EXPECT_EQ(progress.done().files, 3u);

        // A message that leaves its line open keeps the progress line away.
        progress.Write("Maybe this ISO is damaged '");
        now += 1;
        // Enough time has passed for a redraw, so it is the open line alone that holds it back.
        // The file still counts: D is the fourth, and E below makes the fifth.
        progress.FileDone("@GAME.ISO/D", 0);
        EXPECT_TRUE(StreamText(line.get()).ends_with("\r")) << "erased, not drawn over the open line";
        progress.Error("one error");
        // Error goes on right behind the open text and adds the line end itself, so the wrapped
        // console sees one joined line.
        EXPECT_EQ(inner.output, "@GAME.ISO/A\nMaybe this ISO is damaged 'one error\n");
        // The error ended the open line: the next file draws again.
        now += 1;
        progress.FileDone("@GAME.ISO/E", 0);
        // The rate is taken over the whole run, not since the last drawing: 3 KiB in 3 s give 1.0
        // KiB/s. The files may pass their total, as D and E do here.
        EXPECT_TRUE(StreamText(line.get()).ends_with("\r5/3 files, 3.0 KiB/3.0 KiB, 1.0 KiB/s, 0:00 left"));
    }
    // Ended: the last thing on the terminal is an erased line.
    const std::string all = StreamText(line.get());
    // Guards the calls below: back() on an empty string is undefined.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), '\r');
    // Finds the last visible character. A carriage return must lie between it and the final one,
    // which proves the text was followed by return, blanks, return and not just by a lone return
    // that leaves the text standing.
    const size_t last_text = all.find_last_not_of(" \r");
    EXPECT_LT(last_text, all.rfind('\r', all.size() - 2));
}

// A line drawn shorter than the one before it covers what the longer one left.
TEST(ProgressLine, DrawnShorterItCoversTheLongerLinesEnd) {
    ScriptedConsole inner;
    TestStream line = StreamWith({});
    double now = 100;
    // A total of 4 GiB makes the first estimate run into hours, which gives a long line that a
    // short one can follow.
    ProgressConsole progress(inner, line.get(), nullptr, {2, uint64_t{4} << 30}, [&now] { return now; });
    const std::string start = "0/2 files, 0 B/4.0 GiB, -- /s, -- left";
    now += 1;
    progress.FileDone("@GAME.ISO/A", 1u << 20);
    const std::string longer = "1/2 files, 1.0 MiB/4.0 GiB, 1.0 MiB/s, 1:08:15 left";
    // A redraw after a file does not erase first: it returns to the left edge and writes over the
    // old line. That is why leftovers can occur at all.
    ASSERT_EQ(StreamText(line.get()), "\r" + start + "\r" + longer);
    now += 1;
    // The second file brings exactly the bytes still missing, so 4 GiB in 2 s give 2.0 GiB/s and
    // 0:00 left.
    progress.FileDone("@GAME.ISO/B", (uint64_t{4} << 30) - (1u << 20));
    const std::string shorter = "2/2 files, 4.0 GiB/4.0 GiB, 2.0 GiB/s, 0:00 left";
    // Must hold before the subtraction below, which is unsigned and would wrap to a huge count of
    // blanks. Here "1:08:15" gives way to "0:00", so 3 blanks cover the rest.
    ASSERT_LT(shorter.size(), longer.size());
    EXPECT_EQ(StreamText(line.get()),
              "\r" + start + "\r" + longer + "\r" + shorter + std::string(longer.size() - shorter.size(), ' '));
}

// ---- the LBA map's fields -------------------------------------------------------

TEST(LbaMap, FieldsQuotedOnlyWhenTheyHoldACommaAQuoteOrALineEnd) {
    // Each pair is a raw text and its field in the file. A quote inside is doubled and the whole
    // field quoted, so SAY"HI".TXT becomes "SAY""HI"".TXT". A colon needs no quoting, and an empty
    // text stays an empty field.
    const std::pair<std::string, std::string> cases[] = {
        {"DATA/X.BIN", "DATA/X.BIN"},
        {"A,B.BIN", "\"A,B.BIN\""},
        {"SAY\"HI\".TXT", "\"SAY\"\"HI\"\".TXT\""},
        {"dummy:3", "dummy:3"},
        {"two\nlines", "\"two\nlines\""},
        {"", ""},
    };
    for (const auto& [text, field] : cases) EXPECT_EQ(CsvField(text), field) << text;
}

#ifdef HAVE_PS2IMAGE

namespace {

// Reads four bytes as a little-endian number, so 00 08 00 00 gives 2048. at() throws when the
// offset lies outside the image, so a wrong record offset fails the test instead of reading
// foreign memory. The bytes are widened to unsigned first, since a shift by 24 could overflow an
// int.
uint32_t LE32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t{bytes.at(at)} | uint32_t{bytes.at(at + 1)} << 8 | uint32_t{bytes.at(at + 2)} << 16 |
           uint32_t{bytes.at(at + 3)} << 24;
}

std::vector<uint8_t> Filled(size_t size, uint8_t value) { return std::vector<uint8_t>(size, value); }

// The file list's lines, without their line ends, the "//N" count line last.
std::vector<std::string> ListLines(const fs::path& list) {
    // Splits at each CR LF pair. "a\r\nb\r\n//2" gives "a", "b" and "//2".
    const std::string text = ReadText(list);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find("\r\n"); end != std::string::npos; start = end + 2, end = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, end - start));
    }
    // The count line has no line end after it, so the loop does not reach it and the rest of the
    // text is added here. Callers that want entries only stop one line short.
    lines.push_back(text.substr(start));
    return lines;
}

// The record offset and path of a "|offset||path|" line.
std::pair<int32_t, std::string> EntryOf(const std::string& line) {
    // The first double bar separates the two parts. In "|42||D/A.BIN|" it is at 3: the number is
    // the 2 characters from 1, and the path starts at 5 and leaves out the closing bar, 13 - 3 - 3
    // = 7 characters. A dummy line has no such bars and must be sorted out before the call.
    const size_t bars = line.find("||");
    return {std::stoi(line.substr(1, bars - 1)), line.substr(bars + 2, line.size() - bars - 3)};
}

// Splits the map into rows and fields at plain line ends and commas. Quoted fields are not
// understood, so it fits only maps whose paths hold no comma, quote or line end, as with the
// builder images used here.
std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
        std::vector<std::string> fields;
        const std::string line = text.substr(start, end - start);
        size_t from = 0;
        // The loop has no end condition because the last field has no comma behind it: the field
        // is added first and then the loop is left. Empty fields are kept, so "dummy:3,,,700"
        // gives four fields with two empty ones in the middle.
        for (size_t comma = line.find(','); ; from = comma + 1, comma = line.find(',', from)) {
            fields.push_back(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
            if (comma == std::string::npos) break;
        }
        rows.push_back(fields);
    }
    EXPECT_EQ(start, text.size()) << "every row ends with a line end";
    return rows;
}

// One pass through the menu (its keys) in `menu` and through the command line
// (its arguments) in `cli`: the menu ends with status 1, the command line with
// 0 and `message` among its messages, nothing on standard error.
void RunBoth(const fs::path& menu, const std::string& keys, const fs::path& cli, const std::vector<std::string>& args,
             const std::string& message) {
    // An ASSERT in a helper ends only the helper, not the test that called it. Checks in the
    // caller still run after a failure here and may fail as a consequence.
    const ToolRun menu_run = RunTool(menu, keys);
    ASSERT_EQ(menu_run.exit_status, 1) << WithoutCR(menu_run.output);
    const CliRun cli_run = RunCli(cli, args);
    ASSERT_EQ(cli_run.exit_status, 0) << cli_run.err;
    EXPECT_EQ(cli_run.err, "");
    EXPECT_TRUE(Contains(WithoutCR(cli_run.out), message)) << cli_run.out;
}

// Compares the names first, so a file that is extra or missing on either side stops the comparison
// before contents are read. The contents are compared inside EXPECT_TRUE so that a difference
// reports the file's name and not its bytes.
void ExpectSameTrees(const fs::path& a, const fs::path& b) {
    const std::vector<std::string> files = ListFiles(a);
    ASSERT_EQ(files, ListFiles(b));
    for (const std::string& f : files) EXPECT_TRUE(ReadBytes(a / f) == ReadBytes(b / f)) << f;
}

// A marked list entry: its path gets the insertion mark.
void Mark(const fs::path& list, const std::string& path) {
    // Searches for the path with its closing bar, so that a longer name starting the same way is
    // not hit, and puts the mark between the two: "|42||D/A.BIN|" becomes "|42||D/A.BIN*|".
    std::string text = ReadText(list);
    const size_t at = text.find(path + "|");
    ASSERT_NE(at, std::string::npos) << path;
    text.insert(at + path.size(), 1, '*');
    WriteText(list, text);
}

}  // namespace

TEST(CommandLineRun, ExtractAndRebuildWriteWhatTheMenuWrites) {
    // Both alignments are tried because the place of a file after the grown one depends on how its
    // start is rounded up, to 1 sector or to 16.
    for (uint32_t alignment : {2048u, 32768u}) {
        SCOPED_TRACE(alignment);
        // Each side gets its own folder, since both use the same default names for the list, the
        // dump folder and the new image.
        TempDir menu, cli;
        ps2test::BuildImage(ps2test::SampleLayout(alignment), menu / "GAME.ISO");
        fs::copy_file(menu / "GAME.ISO", cli / "GAME.ISO");
        // The edit: a file grows, so that the files after it move.
        const std::vector<uint8_t> level = Filled(9000, 0x5a);

        RunBoth(menu.path(), "eGAME\n\n", cli.path(), {"extract", "GAME.ISO"}, "@GAME.ISO/DATA/LEVEL1.BIN\n");
        EXPECT_TRUE(ReadBytes(menu / "GAME.ISO-FILELIST-LSN.TXT") == ReadBytes(cli / "GAME.ISO-FILELIST-LSN.TXT"));
        ExpectSameTrees(menu / "@GAME.ISO", cli / "@GAME.ISO");

        // The same edit goes into both dumps after the extract, which wrote the files, and before
        // the rebuild, which reads them.
        WriteBytes(menu / "@GAME.ISO/DATA/LEVEL1.BIN", level);
        WriteBytes(cli / "@GAME.ISO/DATA/LEVEL1.BIN", level);
        RunBoth(menu.path(), "rGAME\n\n", cli.path(), {"rebuild", "GAME.ISO"}, "\nRebuild complete!\n");
        EXPECT_TRUE(ReadBytes(menu / "NEW_GAME.ISO") == ReadBytes(cli / "NEW_GAME.ISO"));

        // A name of its own keeps NEW_GAME.ISO from the loud run in place for the comparison.
        const CliRun quiet = RunCli(cli.path(), {"rebuild", "-q", "GAME.ISO", "-o", "QUIET.ISO"});
        EXPECT_EQ(quiet.exit_status, 0) << quiet.err;
        EXPECT_EQ(quiet.out + quiet.err, "") << "-q leaves only the errors";
        EXPECT_TRUE(ReadBytes(cli / "QUIET.ISO") == ReadBytes(cli / "NEW_GAME.ISO"));

        // Flushed to the disk, the same image.
        const CliRun synced = RunCli(cli.path(), {"rebuild", "-q", "GAME.ISO", "-o", "SYNCED.ISO", "--sync"});
        EXPECT_EQ(synced.exit_status, 0) << synced.err;
        EXPECT_TRUE(ReadBytes(cli / "SYNCED.ISO") == ReadBytes(cli / "NEW_GAME.ISO"));
    }
}

TEST(CommandLineRun, AnyDumpFolderRebuildsAndTheLbaMapAgreesWithTheNewImage) {
    // The folder is given with and without a slash at its end; both must lead to the same paths in
    // the list.
    for (const std::string dump : {"work/dump", "work/dump/"}) {
        SCOPED_TRACE(dump);
        TempDir tmp;
        const ps2test::ImageInfo info = ps2test::BuildImage(ps2test::SampleLayout(), tmp / "game.iso");
        fs::create_directories(tmp / "work");
        const CliRun extract = RunCli(tmp.path(), {"extract", "game.iso", "--dump", dump, "--list", "work/files.txt"});
        ASSERT_EQ(extract.exit_status, 0) << extract.err;
        std::vector<std::string> lines = ListLines(tmp / "work/files.txt");
        ASSERT_EQ(lines.size(), info.files.size() + 1);
        // Stops before the count line, which is no entry and whose own "//" would fail the second
        // check. The first check asks for the prefix at position 0.
        for (size_t k = 0; k + 1 < lines.size(); ++k) {
            EXPECT_EQ(EntryOf(lines[k]).second.rfind("work/dump/", 0), 0u) << lines[k];
            EXPECT_FALSE(Contains(lines[k], "//")) << lines[k];
        }

        // DATA/LEVEL1.BIN grows, and a dummy block goes in after the second entry.
        WriteBytes(tmp / "work/dump/DATA/LEVEL1.BIN", Filled(9000, 0x5a));
        std::string text = ReadText(tmp / "work/files.txt");
        // The inner search finds the end of the first line and the outer one, from 2 characters
        // further on, the end of the second. In "a\r\nb\r\nc" these are 1 and 4, so the result is
        // 6, the start of the third line.
        const size_t second_end = text.find("\r\n", text.find("\r\n") + 2) + 2;
        text.insert(second_end, "dummy:3\r\n");
        WriteText(tmp / "work/files.txt", text);
        // Read again so that the lines, now with the dummy block, stand in the same order as the
        // rows of the map.
        lines = ListLines(tmp / "work/files.txt");

        const CliRun rebuild = RunCli(tmp.path(), {"rebuild", "game.iso", "--dump", dump, "--list", "work/files.txt",
                                                   "--output", "new.iso", "--lba-map", "work/map.csv"});
        ASSERT_EQ(rebuild.exit_status, 0) << rebuild.err;
        const std::vector<uint8_t> source = ReadBytes(tmp / "game.iso");
        const std::vector<uint8_t> rebuilt = ReadBytes(tmp / "new.iso");

        const auto rows = CsvRows(ReadText(tmp / "work/map.csv"));
        // The sizes agree because the map has a header the list lacks and the list a count line
        // the map lacks. That is also why line k belongs to row k + 1.
        ASSERT_EQ(rows.size(), lines.size()) << "the header and one row per list line";
        EXPECT_EQ(rows[0], (std::vector<std::string>{"path", "old_lsn", "old_size", "new_lsn", "new_size", "layer"}));
        bool moved = false;
        for (size_t k = 0; k + 1 < lines.size(); ++k) {
            const std::vector<std::string>& row = rows[k + 1];
            ASSERT_EQ(row.size(), 6u) << lines[k];
            EXPECT_EQ(row[5], "0") << "a single-layer image's lines are all on layer 0";
            if (lines[k] == "dummy:3") {
                EXPECT_EQ(row[0], "dummy:3");
                // The block has no place in the old image, so both old fields are empty. Its new
                // size is 3 sectors of 2048 bytes, 6144.
                EXPECT_EQ(row[1] + row[2], "");
                EXPECT_EQ(row[4], "6144");
                // The next file starts after the block's zeros.
                EXPECT_GE(std::stoul(rows[k + 2][3]), std::stoul(row[3]) + 3);
                continue;
            }
            const auto [offset, path] = EntryOf(lines[k]);
            // The builder knows paths inside the image, so the dump folder's part is cut off. The
            // list writes it with one slash in both passes.
            const ps2test::FileInfo* file = info.FindFile(path.substr(std::string("work/dump/").size()));
            ASSERT_NE(file, nullptr) << path;
            EXPECT_EQ(row[0], file->path);
            // In an ISO 9660 directory record the extent's sector is at byte 2 and its length at
            // byte 10, each little-endian first. The same record offset serves for the old and the
            // new image, since a rebuild changes these fields where they are.
            EXPECT_EQ(row[1], std::to_string(LE32(source, offset + 2)));
            EXPECT_EQ(row[2], std::to_string(LE32(source, offset + 10)));
            EXPECT_EQ(row[1], std::to_string(file->lsn));
            EXPECT_EQ(row[3], std::to_string(LE32(rebuilt, offset + 2))) << path;
            EXPECT_EQ(row[4], std::to_string(LE32(rebuilt, offset + 10))) << path;
            // Ties the map to the dump as well as to the record: LEVEL1.BIN must show its grown
            // 9000 bytes here.
            EXPECT_EQ(row[4], std::to_string(fs::file_size(tmp / path))) << path;
            // Remembers whether any place changed. Without it the comparisons would also pass on a
            // rebuild that moved nothing.
            moved = moved || row[1] != row[3];
        }
        EXPECT_TRUE(moved) << "the edit should move files";

        // The UDF side followed the new places: verify finds nothing.
        const CliRun verify = RunCli(tmp.path(), {"verify", "new.iso", "--dump", dump, "--list", "work/files.txt"});
        EXPECT_EQ(verify.exit_status, 0) << verify.err << verify.out;
        EXPECT_EQ(verify.err, "");
    }
}

TEST(CommandLineRun, RefusalsExitOneAndWriteNoLbaMap) {
    struct Case {
        const char* name;
        // Runs on the folder after a good extract and before the refused run. It does nothing in
        // the cases whose arguments alone cause the refusal.
        std::function<void(const fs::path&)> spoil;
        std::vector<std::string> args;
        int status;
        // The whole of standard error. Left empty, it asks only that something was said.
        std::string error;
    };
    const Case cases[] = {
        {"missing list", [](const fs::path& d) { fs::remove(d / "GAME.ISO-FILELIST-LSN.TXT"); },
         {"rebuild", "GAME.ISO", "--lba-map", "MAP.CSV"}, 1,
         "The files log 'GAME.ISO-FILELIST-LSN.TXT' was not found!\n"},
        {"missing dump folder", [](const fs::path&) {},
         {"rebuild", "GAME.ISO", "--dump", "elsewhere", "--lba-map", "MAP.CSV"}, 1,
         "The directory 'elsewhere' with the dumped files was not found!\n"},
        {"missing dump file", [](const fs::path& d) { fs::remove(d / "@GAME.ISO/MOVIE.PSS"); },
         {"rebuild", "GAME.ISO", "--lba-map", "MAP.CSV"}, 1, "File not found '@GAME.ISO/MOVIE.PSS'!\n"},
        {"damaged image, extract",
         [](const fs::path& d) { WriteBytes(d / "GAME.ISO", Filled(600 * 2048, 0)); },
         {"extract", "GAME.ISO", "--dump", "FRESH"}, 1,
         "The path table at sector 257 does not lead to a root directory laid out as in a PS2 DVD image, so nothing "
         "was extracted.\nFiles extracted before the stop: 0 (kept in 'FRESH'); no file list was written.\n"},
        {"damaged image, rebuild", [](const fs::path& d) { WriteBytes(d / "GAME.ISO", Filled(600 * 2048, 0)); },
         {"rebuild", "GAME.ISO", "--lba-map", "MAP.CSV"}, 1, ""},
        {"unknown option", [](const fs::path&) {}, {"rebuild", "GAME.ISO", "--lba"}, 2,
         "Unknown option '--lba' for rebuild.\nRun 'sectorsmith --help' for the commands and options.\n"},
        {"missing image", [](const fs::path&) {}, {"extract", "NONE.ISO"}, 1, "Could not open the 'NONE.ISO' ISO!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        ps2test::BuildImage(ps2test::SampleLayout(), tmp / "GAME.ISO");
        // The first extract must work, so that the refusal afterwards comes from the damage or the
        // arguments of the case.
        ASSERT_EQ(RunCli(tmp.path(), {"extract", "GAME.ISO"}).exit_status, 0);
        c.spoil(tmp.path());
        const CliRun run = RunCli(tmp.path(), c.args);
        EXPECT_EQ(run.exit_status, c.status) << run.err;
        if (!c.error.empty()) {
            EXPECT_EQ(WithoutCR(run.err), c.error);
        } else {
            EXPECT_FALSE(run.err.empty());
        }
        EXPECT_FALSE(fs::exists(tmp / "MAP.CSV")) << "the map is written only after a rebuild that succeeded";
        EXPECT_FALSE(run.timed_out);
    }
}

TEST(CommandLineRun, GreatEscapeIsChangedOnlyWithInPlaceAndWithoutThePause) {
    TempDir tmp;
    const ps2test::ImageInfo info = ps2test::BuildImage(ps2test::GreatEscapeLayout(), tmp / "escape.iso");
    const CliRun extract = RunCli(tmp.path(), {"extract", "escape.iso", "--dump", "work/dump", "--list", "files.txt"});
    ASSERT_EQ(extract.exit_status, 0) << extract.err;
    // The mark goes in after the extract, which writes the list. The replacement of 4 bytes is
    // small, so it fits in the file's old place.
    Mark(tmp / "files.txt", "work/dump/GAMEDATA/STRINGS.TXT");
    WriteBytes(tmp / "work/dump/GAMEDATA/STRINGS.TXT", Filled(4, 'x'));
    const std::vector<uint8_t> before = ReadBytes(tmp / "escape.iso");

    const std::vector<std::string> rebuild = {"rebuild", "escape.iso", "--dump", "work/dump", "--list", "files.txt",
                                              "--lba-map", "map.csv"};
    // The same arguments without --in-place: refused with status 1 and not 2, as what is wrong
    // shows only in the image, not in the command line.
    const CliRun refused = RunCli(tmp.path(), rebuild);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(WithoutCR(refused.err),
              "This image is The Great Escape, whose rebuild writes the marked files into the image itself, so give "
              "--in-place to let it change 'escape.iso'.\n");
    EXPECT_TRUE(ReadBytes(tmp / "escape.iso") == before);
    // The name a rebuild uses by default must not appear either, so the refusal did not fall back
    // to writing a new image.
    EXPECT_FALSE(fs::exists(tmp / "NEW_escape.ISO"));

    std::vector<std::string> in_place = rebuild;
    in_place.push_back("--in-place");
    // The mode writes into IMAGE: a new image's name makes no sense with it.
    std::vector<std::string> with_output = in_place;
    with_output.insert(with_output.end(), {"-o", "NEW.ISO"});
    const CliRun both = RunCli(tmp.path(), with_output);
    // This clash can be seen from the options alone, so it ends as a usage error, with the hint
    // line after the sentence.
    EXPECT_EQ(both.exit_status, 2);
    EXPECT_TRUE(Contains(WithoutCR(both.err),
                         "The option --in-place writes into IMAGE itself, so it takes no -o/--output.\n"))
        << both.err;
    EXPECT_TRUE(ReadBytes(tmp / "escape.iso") == before);
    // The map may no more replace what the run reads than a rebuild's may.
    const CliRun clash = RunCli(tmp.path(), {"rebuild", "escape.iso", "--dump", "work/dump", "--list", "files.txt",
                                             "--lba-map", "escape.iso", "--in-place"});
    EXPECT_EQ(clash.exit_status, 1);
    EXPECT_EQ(WithoutCR(clash.err),
              "The LBA map 'escape.iso' would replace the source ISO 'escape.iso', so nothing was inserted.\n");
    EXPECT_TRUE(ReadBytes(tmp / "escape.iso") == before);
    // A marked file that is missing stops the run: said on the error stream,
    // the image as it was, no map.
    fs::rename(tmp / "work/dump/GAMEDATA/STRINGS.TXT", tmp / "STRINGS.TXT");
    const CliRun missing = RunCli(tmp.path(), in_place);
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(WithoutCR(missing.err), "The file 'work/dump/GAMEDATA/STRINGS.TXT' has been not found\n");
    EXPECT_TRUE(ReadBytes(tmp / "escape.iso") == before);
    EXPECT_FALSE(fs::exists(tmp / "map.csv"));
    fs::rename(tmp / "STRINGS.TXT", tmp / "work/dump/GAMEDATA/STRINGS.TXT");

    const auto start = std::chrono::steady_clock::now();
    const CliRun inserted = RunCli(tmp.path(), in_place);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << "no 10 s pause";
    EXPECT_EQ(inserted.exit_status, 0) << inserted.err << inserted.out;
    EXPECT_TRUE(Contains(WithoutCR(inserted.out), "1 inserted file: work/dump/GAMEDATA/STRINGS.TXT\n")) << inserted.out;
    const ps2test::FileInfo& strings = *info.FindFile("GAMEDATA/STRINGS.TXT");
    const std::vector<uint8_t> after = ReadBytes(tmp / "escape.iso");
    // The record must carry the new length, and the file's old sector the new bytes. The sector
    // number is widened before it is multiplied by 2048, so the offset does not overflow 32 bits.
    EXPECT_EQ(LE32(after, strings.record_offset + 10), 4u);
    EXPECT_EQ(after[size_t{strings.lsn} * 2048], 'x');
    // The map gives every line's place before and after: the marked file kept
    // its LSN and took its new length; the others are as they were.
    const std::string map_text = ReadText(tmp / "map.csv");
    const auto rows = CsvRows(map_text);
    ASSERT_EQ(rows.size(), ListLines(tmp / "files.txt").size());
    // Shows that the marked entry really came up in the loop, without which its special case below
    // would go untested.
    bool marked_row = false;
    for (size_t k = 1; k < rows.size(); ++k) {
        ASSERT_EQ(rows[k].size(), 6u);
        // The map gives paths inside the image, without the dump folder, so they can be looked up
        // as they are.
        const ps2test::FileInfo* file = info.FindFile(rows[k][0]);
        ASSERT_NE(file, nullptr) << rows[k][0];
        EXPECT_EQ(rows[k][1], std::to_string(file->lsn));
        EXPECT_EQ(rows[k][2], std::to_string(file->size));
        EXPECT_EQ(rows[k][3], rows[k][1]) << "nothing moves in place";
        const bool is_marked = rows[k][0] == "GAMEDATA/STRINGS.TXT";
        marked_row = marked_row || is_marked;
        EXPECT_EQ(rows[k][4], is_marked ? "4" : rows[k][2]) << rows[k][0];
        EXPECT_EQ(rows[k][5], "0") << "one layer";
    }
    EXPECT_TRUE(marked_row);
    // The UDF side got the new length too, under the path inside the image.
    const CliRun verify = RunCli(tmp.path(), {"verify", "escape.iso"});
    EXPECT_EQ(verify.exit_status, 0) << verify.err;

    // A replacement with no room is named, and the run fails.
    Mark(tmp / "files.txt", "work/dump/VIDEO.PSS");
    // A replacement as large as the whole image cannot fit in the place of one file. STRINGS.TXT
    // is still marked, so the run has one file that fits and one that does not.
    WriteBytes(tmp / "work/dump/VIDEO.PSS", Filled(after.size(), 'v'));
    const CliRun too_long = RunCli(tmp.path(), in_place);
    EXPECT_EQ(too_long.exit_status, 1);
    EXPECT_TRUE(Contains(WithoutCR(too_long.out), "These files were not inserted: work/dump/VIDEO.PSS\n"))
        << too_long.out;
    // Compared with the text kept from the good run, as the file exists already and a check for
    // its absence would say nothing.
    EXPECT_EQ(ReadText(tmp / "map.csv"), map_text) << "a failed run leaves the earlier map";
}

TEST(CommandLineRun, ProgressOnATerminalOrAskedForNotOnAPipe) {
    TempDir tmp;
    ps2test::BuildImage(ps2test::SampleLayout(), tmp / "GAME.ISO");
    const std::string counted = "/7 files, ";
    // The order matters: the extract pass leaves the list and dump folder that the rebuild pass
    // reads.
    for (const char* command : {"extract", "rebuild"}) {
        SCOPED_TRACE(command);
        const CliRun piped = RunCli(tmp.path(), {command, "GAME.ISO"});
        ASSERT_EQ(piped.exit_status, 0) << piped.err;
        EXPECT_EQ(piped.err, "") << "no progress on a pipe";

        const CliRun asked = RunCli(tmp.path(), {command, "GAME.ISO", "--progress"});
        ASSERT_EQ(asked.exit_status, 0) << asked.err;
        // Asks for a drawn line with all 7 files done, "\r7/7 files, ". It must hold before back()
        // is called on the text below.
        ASSERT_TRUE(Contains(asked.err, "\r7" + counted)) << asked.err;
        EXPECT_EQ(asked.out, piped.out) << "the messages stay as they are";
        EXPECT_EQ(asked.err.back(), '\r') << "erased at the end";

        // Both options come after --progress and still win, so nothing at all is left on standard
        // error.
        for (const char* off : {"--no-progress", "-q"}) {
            const CliRun quiet = RunCli(tmp.path(), {command, "GAME.ISO", "--progress", off});
            EXPECT_EQ(quiet.err, "") << off;
        }

        // Without a terminal to run on, only the rest of this pass is left out; the checks on
        // pipes go on for the next command.
        if (!kTerminalAvailable) continue;
        const ToolRun terminal = RunToolOnTerminal(tmp.path(), {}, 60, {command, "GAME.ISO"});
        ASSERT_EQ(terminal.exit_status, 0) << terminal.output;
        ASSERT_TRUE(Contains(terminal.output, counted)) << terminal.output;
        // Every message line starts on an erased line: the progress line is gone before it.
        EXPECT_TRUE(Contains(terminal.output, "\r@GAME.ISO/SYSTEM.CNF\r\n")) << terminal.output;
        // A line ends in "left", so this text would appear if a message were written behind a
        // progress line that had not been erased.
        EXPECT_FALSE(Contains(terminal.output, "left@GAME.ISO")) << terminal.output;
        EXPECT_EQ(terminal.output.back(), '\r') << "erased at the end";
        const ToolRun terminal_off = RunToolOnTerminal(tmp.path(), {}, 60, {command, "GAME.ISO", "--no-progress"});
        EXPECT_FALSE(Contains(terminal_off.output, counted)) << terminal_off.output;
    }
}

#endif  // HAVE_PS2IMAGE
