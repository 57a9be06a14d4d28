// The command line: its parser and dispatch in process, info and verify on
// builder images (sound, damaged, extracted and rebuilt), and the real binary
// with standard input closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "build_iso.h"
#include "dump_isofiles.h"
#include "image_report.h"
#include "command_line.h"
#include "main.h"
#include "misc.h"
#include "run_cli.h"
#include "run_tool.h"
#include "scripted_console.h"
#include "temp_dir.h"
#ifdef HAVE_PS2IMAGE
#include "dump_test_support.h"
#include "ps2_image.h"
#endif

namespace fs = std::filesystem;

namespace {

// Keeps messages and errors apart, as the command line's console does.
class SplitConsole final : public platform::Console {
public:
    // Answers with Enter at once, so a key wait in the code under test cannot hold up the run.
    int ReadKey() override { return '\n'; }
    // Reports that there is no line to read, as with a closed standard input, and leaves the
    // string alone.
    bool ReadLine(std::string&) override { return false; }
    void Clear() override {}
    // Adds the text as it comes. Line ends are the caller's business, so the tests can compare
    // them exactly.
    void Write(std::string_view text) override { out.append(text); }
    bool Colours() override { return false; }
    void PlayFinishSound() override {}
    void Sleep(unsigned) override {}
    // Ends the line itself, unlike Write, so the expected error texts hold a line end that the
    // caller did not pass.
    void Error(std::string_view text) override {
        err.append(text);
        err += '\n';
    }
    std::string out;
    std::string err;
};

// Runs the whole command in this process and returns the status the program would exit with.
int RunArgs(const std::vector<std::string>& args, SplitConsole& console) { return RunCommandLine(args, console); }

// An empty part is found in any text, so an expected text left empty would check nothing.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// ---- parser and dispatch ------------------------------------------------------

TEST(CommandLineParser, UsageErrorsExitTwoWithOneSentenceAndAHint) {
    // The arguments as they follow the program's name, and the one sentence expected; the hint
    // that follows it is the same for all cases and is added in the check.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // What counts as an option depends on the command: --json belongs to info and is unknown to
    // extract. An option is no IMAGE, so verify with just -q still lacks one. "--dump=" has an
    // empty value and counts as having none, while --in-place is a switch and refuses even "=yes".
    const Case cases[] = {
        {{"bogus"}, "Unknown command 'bogus'."},
        {{"--bogus"}, "Unknown option '--bogus'."},
        {{"info"}, "The info command needs an IMAGE."},
        {{"verify", "-q"}, "The verify command needs an IMAGE."},
        {{"extract", "G.ISO", "--json"}, "Unknown option '--json' for extract."},
        {{"info", "G.ISO", "-q"}, "Unknown option '-q' for info."},
        {{"verify", "G.ISO", "--in-place"}, "Unknown option '--in-place' for verify."},
        {{"rebuild", "G.ISO", "--output"}, "The option --output needs a value."},
        {{"rebuild", "G.ISO", "-o"}, "The option -o needs a value."},
        {{"rebuild", "G.ISO", "--dump="}, "The option --dump needs a value."},
        {{"rebuild", "G.ISO", "--in-place=yes"}, "The option --in-place takes no value."},
        {{"extract", "G.ISO", "--sync"}, "Unknown option '--sync' for extract."},
        {{"info", "A.ISO", "B.ISO"}, "Only one IMAGE may be given, not also 'B.ISO'."},
        {{"verify", "G.ISO", "--dump", "D"}, "The verify command compares a dump only when both --dump and --list are given."},
        {{"verify", "G.ISO", "--list", "L"}, "The verify command compares a dump only when both --dump and --list are given."},
    };
    for (const Case& c : cases) {
        SplitConsole console;
        // The first two arguments name the case in a failure; the condition keeps a single
        // argument, such as "bogus", from being read past its end.
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : std::string()));
        // The arguments are judged before an image is opened: cases naming G.ISO get the usage
        // sentence and not one about a file that could not be opened.
        EXPECT_EQ(RunArgs(c.args, console), EXIT_USAGE);
        EXPECT_EQ(console.err, c.message + "\nRun 'sectorsmith --help' for the commands and options.\n");
        EXPECT_EQ(console.out, "");
    }
}

TEST(CommandLineParser, OptionsAndDefaults) {
    {
        // Values are given in both forms, as the next argument and behind an equals sign, and
        // options may follow the IMAGE.
        const CommandLine l = ParseCommandLine({"rebuild", "dir/game.iso", "--dump", "D", "--list=L.TXT", "-o", "OUT.ISO",
                                                "--lba-map", "MAP.CSV", "-q", "--progress", "--sync"});
        EXPECT_EQ(l.usage_error, "");
        EXPECT_EQ(l.command, Command::Rebuild);
        EXPECT_EQ(l.image, "dir/game.iso");
        EXPECT_EQ(l.dump, "D");
        EXPECT_EQ(l.list, "L.TXT");
        EXPECT_EQ(l.output, "OUT.ISO");
        EXPECT_EQ(l.lba_map, "MAP.CSV");
        EXPECT_TRUE(l.quiet && !l.in_place && l.sync);
        EXPECT_EQ(l.progress, Progress::On);
        // A lone "-" is taken as a value and not as the start of an option.
        const CommandLine in_place = ParseCommandLine({"rebuild", "game.iso", "--in-place", "--lba-map", "-"});
        EXPECT_EQ(in_place.usage_error, "");
        EXPECT_TRUE(in_place.in_place);
        EXPECT_EQ(in_place.lba_map, "-");
    }
    {
        // After "--" nothing is read as an option, so a name starting with a dash can be the
        // IMAGE. The options here come before the IMAGE, the other order from the case above.
        const CommandLine l = ParseCommandLine({"extract", "--no-progress", "--", "-odd.iso"});
        EXPECT_EQ(l.usage_error, "");
        EXPECT_EQ(l.image, "-odd.iso");
        EXPECT_EQ(l.progress, Progress::Off);
        // The defaults come from the image's name. The dump folder and the list take it in
        // capitals, so "-odd.iso" gives "@-ODD.ISO", while the new image keeps the case of the
        // stem and gets ".ISO" in capitals: "NEW_-odd.ISO".
        EXPECT_EQ(l.dump, "@-ODD.ISO");
        EXPECT_EQ(l.list, "-ODD.ISO-FILELIST-LSN.TXT");
        EXPECT_EQ(l.output, "NEW_-odd.ISO");
        // The dump and list have values here, yet dump_given and list_given stay false: they tell
        // a default from a name the user gave, which verify needs to decide whether to compare a
        // dump.
        EXPECT_FALSE(l.in_place || l.quiet || l.json || l.dump_given || l.list_given || l.sync);
    }
    EXPECT_EQ(ParseCommandLine({}).command, Command::Menu);
    EXPECT_EQ(ParseCommandLine({"-h"}).command, Command::Help);
    // Help wins over the missing IMAGE, which would otherwise be a usage error.
    EXPECT_EQ(ParseCommandLine({"info", "--help"}).command, Command::Help);
    EXPECT_EQ(ParseCommandLine({"-V"}).command, Command::Version);
    EXPECT_TRUE(ParseCommandLine({"info", "G.ISO", "--json"}).json);
}

TEST(CommandLineDispatch, HelpVersionQuietAndImagesRefused) {
    {
        SplitConsole console;
        EXPECT_EQ(RunArgs({"--help"}, console), EXIT_DONE);
        // Looks for each command and option in the help text, so one dropped from the text is
        // named in the failure.
        for (const char* word : {"extract", "rebuild", "verify", "info", "--dump", "--list", "--output", "--lba-map",
                                 "--in-place", "--sync", "-q", "--quiet", "--progress", "--no-progress", "--json", "--version"}) {
            EXPECT_TRUE(Contains(console.out, word)) << word;
        }
        EXPECT_EQ(console.err, "");
    }
    {
        SplitConsole console;
        EXPECT_EQ(RunArgs({"--version"}, console), EXIT_DONE);
        EXPECT_EQ(console.out, Banner() + "\n");
    }
    // The four commands share the sentence and the status for an image that cannot be opened, and
    // write no message before it.
    for (const char* command : {"info", "verify", "extract", "rebuild"}) {
        TempDir tmp;
        SplitConsole console;
        const std::string missing = (tmp / "MISSING.ISO").string();
        EXPECT_EQ(RunArgs({command, missing}, console), EXIT_FAILED) << command;
        EXPECT_EQ(console.err, "Could not open the '" + missing + "' ISO!\n") << command;
        EXPECT_EQ(console.out, "") << command;
    }
    {
        TempDir tmp;
        // 40000 bytes reach into sector 19, so sector 16, at byte 32768, is there but blank. The
        // refusal thus comes from the missing descriptor and not from a file that is too short.
        WriteBytes(tmp / "ZERO.ISO", std::vector<uint8_t>(40000, 0));
        SplitConsole console;
        EXPECT_EQ(RunArgs({"info", (tmp / "ZERO.ISO").string()}, console), EXIT_FAILED);
        EXPECT_EQ(console.err, "The image has no ISO 9660 volume descriptor at sector 16.\n");
        SplitConsole quiet;
        EXPECT_EQ(RunArgs({"verify", (tmp / "ZERO.ISO").string(), "-q"}, quiet), EXIT_FAILED);
        EXPECT_EQ(quiet.err, "The image has no ISO 9660 volume descriptor at sector 16.\n");
        EXPECT_EQ(quiet.out, "") << "-q leaves only the errors";
    }
}

TEST(CommandLineConsole, MessagesToOneStreamErrorsToTheOtherNoWaits) {
    // In-memory streams stand in for standard output and standard error, so the real console class
    // is tested without touching the process's own streams.
    TestStream out = StreamWith({});
    TestStream err = StreamWith({});
    platform::CommandLineConsole console(out.get(), err.get());
    console.Line("message");
    console.Error("error");
    // Clear, Sleep and WaitKey must leave no trace: the output compared below holds the message
    // and nothing else.
    console.Clear();
    console.Sleep(10);
    console.WaitKey();  // answers at once
    std::string line;
    EXPECT_FALSE(console.ReadLine(line));
    EXPECT_FALSE(console.Colours());
    const auto as_text = [](std::FILE* f) {
        const std::vector<uint8_t> b = StreamBytes(f);
        return std::string(b.begin(), b.end());
    };
    EXPECT_EQ(as_text(out.get()), "message\n");
    EXPECT_EQ(as_text(err.get()), "error\n");

    TestStream quiet_out = StreamWith({});
    TestStream quiet_err = StreamWith({});
    // The third argument makes the console quiet: messages are dropped, also those made with
    // Printf, and errors still go out.
    platform::CommandLineConsole quiet(quiet_out.get(), quiet_err.get(), true);
    quiet.Printf("%d files\n", 3);
    quiet.Error("only this");
    EXPECT_EQ(as_text(quiet_out.get()), "");
    EXPECT_EQ(as_text(quiet_err.get()), "only this\n");

    // The scripted console does not split the two kinds: an error lands in the same output as the
    // messages, with a line end, as the menu shows it.
    ScriptedConsole menu_console;
    menu_console.Error("shown like a line");
    EXPECT_EQ(menu_console.output, "shown like a line\n");
}

TEST(ImageReport, BootFileAndJsonStrings) {
    struct Boot {
        std::string cnf, boot;
    };
    // The key is found in either case and with blanks around it or none. The device, the leading
    // backslashes and a version such as ";1" are cut off, and backslashes inside become slashes,
    // so "cdrom0:\DATA\MAIN.ELF;1" gives "DATA/MAIN.ELF". BOOT without the 2 is another key, and a
    // line that names no file gives an empty result.
    const Boot boots[] = {
        {"BOOT2 = cdrom0:\\SLUS_123.45;1\r\nVER = 1.00\r\n", "SLUS_123.45"},
        {"VER = 1.00\nboot2=cdrom0:\\DATA\\MAIN.ELF;1", "DATA/MAIN.ELF"},
        {"  BOOT2  =  CDROM0:\\\\X.ELF", "X.ELF"},
        {"BOOT = cdrom:\\SLUS_123.45;1\r\n", ""},
        {"BOOT2 = cdrom0:\\", ""},
        {"", ""},
    };
    for (const Boot& b : boots) EXPECT_EQ(BootFileOf(b.cnf), b.boot) << b.cnf;

    EXPECT_EQ(JsonString("plain"), "\"plain\"");
    EXPECT_EQ(JsonString("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u0001\"");
    // A byte above 127 becomes the code point of the same number, which keeps the output plain
    // ASCII whatever encoding the image used. It must be taken as unsigned, or it would turn into
    // a negative number.
    EXPECT_EQ(JsonString("\xe9"), "\"\\u00e9\"");
    // The length is given because a string made from "\0" alone would end at the zero and be
    // empty.
    EXPECT_EQ(JsonString(std::string("\0", 1)), "\"\\u0000\"");
}

#ifdef HAVE_PS2IMAGE

namespace {

// Little-endian read without a bounds check; the caller has to pass an offset with four bytes
// after it.
uint32_t GetLE(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
// Writes the number in both byte orders, as ISO 9660 keeps it in 8 bytes: little-endian at `at`,
// big-endian in the 4 bytes after. 2048 becomes 00 08 00 00 00 00 08 00. Changing both halves
// alike means that verify meets a wrong value and not two that disagree.
void PutBoth(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        b[at + 7 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Runs verify on an image held in memory, without a dump to compare, so damaged variants need no
// files.
VerifyReport VerifyBytes(const std::vector<uint8_t>& bytes) {
    TestStream s = StreamWith(bytes);
    return VerifyImage(s.get());
}

// Puts each problem on a line of its own. An empty result means that verify found nothing, which
// is what the tests on sound images compare with.
std::string Messages(const VerifyReport& r) {
    std::string text;
    for (const VerifyProblem& p : r.problems) text += p.message + "\n";
    return text;
}

// Extracts GAME.ISO in `dir` as the menu does.
void ExtractInProcess(const fs::path& dir) {
    // The list and the dump folder have relative names, so the current folder decides where they
    // go. It belongs to the whole process, hence the saved path. The inner block closes the image
    // before the folder is changed back.
    const auto cwd = fs::current_path();
    fs::current_path(dir);
    {
        ScriptedConsole console;
        platform::OwnedStream iso = platform::OpenStream("GAME.ISO", "rb+");
        ASSERT_TRUE(iso);
        std::string list = "GAME.ISO-FILELIST-LSN.TXT";
        EXPECT_EQ(Dump_ISOFiles(iso.get(), list, "GAME.ISO", console).kind, OutcomeKind::Done) << console.output;
    }
    fs::current_path(cwd);
}

// Rebuilds GAME.ISO in `dir` into NEW_GAME.ISO as the menu does.
void RebuildInProcess(const fs::path& dir) {
    // Must come after ExtractInProcess, whose list and dump folder it reads from the same place
    // under the same names.
    const auto cwd = fs::current_path();
    fs::current_path(dir);
    {
        ScriptedConsole console("kkk");
        platform::OwnedStream iso = platform::OpenStream("GAME.ISO", "rb+");
        ASSERT_TRUE(iso);
        EXPECT_EQ(Build_ISO(iso.get(), "GAME.ISO-FILELIST-LSN.TXT", "GAME.ISO", "GAME.ISO", console).kind,
                  OutcomeKind::Done)
            << console.output;
    }
    fs::current_path(cwd);
}

// Verify of an image in `dir` against its dump, run from `dir` as a script would.
VerifyReport VerifyAgainstDump(const fs::path& dir, const std::string& image) {
    // The dump's paths in the list are relative as well, so verify has to run from the folder the
    // extract ran in.
    const auto cwd = fs::current_path();
    fs::current_path(dir);
    VerifyReport report;
    {
        platform::OwnedStream iso = platform::OpenStream(image, "rb");
        // An ASSERT is allowed only in functions returning nothing, so a failed open is recorded
        // here and the line below keeps the null stream from being used.
        EXPECT_TRUE(iso);
        if (iso) report = VerifyImage(iso.get(), DumpToCompare{"@GAME.ISO", "GAME.ISO-FILELIST-LSN.TXT"});
    }
    fs::current_path(cwd);
    return report;
}

}  // namespace

TEST(ImageRecordsPaths, EveryRecordCarriesItsPathInsideTheImage) {
    // Filled in by the builder along with the bytes, so the walk is checked against what was put
    // into the image and not against a second reading of it.
    ps2test::ImageInfo info;
    const std::vector<uint8_t> bytes = ps2test::BuildImageBytes(ps2test::SampleLayout(), &info);
    TestStream s = StreamWith(bytes);
    const ImageRecords walk = ReadImageRecords(s.get(), static_cast<int64_t>(bytes.size()));
    std::set<std::string> files, dirs;
    for (const ImageRecord& r : walk.records) {
        (r.is_directory ? dirs : files).insert(r.path);
        if (!r.is_directory) {
            // Takes the part after the last slash. For a file in the root there is no slash: rfind
            // gives npos, adding 1 wraps to 0, and the whole path is used.
            EXPECT_EQ(r.identifier, r.path.substr(r.path.rfind('/') + 1) + ";1");
        }
    }
    // Sets leave the order out of the comparison, since the walk and the builder may list the
    // files differently.
    std::set<std::string> want_files, want_dirs;
    for (const auto& f : info.files) want_files.insert(f.path);
    // The root has an empty path and is not among the walked records, so it is left out on this
    // side too.
    for (const auto& d : info.dirs)
        if (!d.path.empty()) want_dirs.insert(d.path);
    EXPECT_EQ(files, want_files);
    EXPECT_EQ(dirs, want_dirs);
    // Only digits after the semicolon make a version. "A;B" is a name that happens to hold a
    // semicolon and stays whole.
    EXPECT_EQ(WithoutVersion("A.BIN;12"), "A.BIN");
    EXPECT_EQ(WithoutVersion("A;B"), "A;B");
    EXPECT_EQ(WithoutVersion("DIR"), "DIR");
}

TEST(ImageReport, InfoOnBuilderImages) {
    for (uint32_t alignment : {2048u, 32768u}) {
        SCOPED_TRACE(alignment);
        ps2test::ImageInfo info;
        const std::vector<uint8_t> bytes = ps2test::BuildImageBytes(ps2test::SampleLayout(alignment), &info);
        TestStream s = StreamWith(bytes);
        // Gathers everything from the stream alone; the checks below hold each field against the
        // builder's figures for the same image.
        const ImageSummary summary = SummariseImage(s.get());
        ASSERT_TRUE(summary.readable) << summary.problem;
        EXPECT_EQ(summary.volume_label, "SECTORSMITH");
        EXPECT_EQ(summary.boot_file, "SLUS_123.45");
        EXPECT_EQ(summary.image_bytes, static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(summary.image_sectors, static_cast<int64_t>(bytes.size() / 2048));
        EXPECT_EQ(summary.volume_space_size, info.total_sectors);
        EXPECT_EQ(summary.files, info.files.size());
        EXPECT_EQ(summary.directories, info.dirs.size() - 1);  // the root has no record of its own
        // header_length and alignment are optional, as not every image lets them be worked out.
        // They must be known to have a value before they are read below.
        ASSERT_TRUE(summary.header_length.has_value());
        EXPECT_EQ(static_cast<uint64_t>(*summary.header_length), info.header_length);
        ASSERT_TRUE(summary.alignment.has_value());
        EXPECT_EQ(static_cast<uint32_t>(*summary.alignment), alignment);
        EXPECT_TRUE(summary.udf.present && summary.udf.valid) << summary.udf.problem;
        // The sample's boot file belongs to no title with special support, so the list is empty
        // and shows as [] in the JSON.
        EXPECT_TRUE(summary.titles.empty());

        const std::string json = ImageSummaryJson(summary);
        EXPECT_EQ(json.front(), '{');
        EXPECT_EQ(json.back(), '}');
        // The parts are compared as they stand, without blanks after colons. The UDF problem must
        // be a bare null and not the word in quotes or an empty string.
        for (const std::string& part : std::vector<std::string>{"\"volume_label\":\"SECTORSMITH\"", "\"boot_file\":\"SLUS_123.45\"",
              "\"files\":" + std::to_string(info.files.size()), "\"alignment\":" + std::to_string(alignment),
              "\"header_length\":" + std::to_string(info.header_length),
              "\"udf\":{\"present\":true,\"valid\":true,\"problem\":null}", "\"titles\":[]"}) {
            EXPECT_TRUE(Contains(json, part)) << part << "\n" << json;
        }
    }
}

TEST(ImageReport, InfoNamesTheTitleSupport) {
    struct Case {
        ps2test::Layout layout;
        std::string title;
    };
    // The second argument of SampleLayout sets the boot file's name, and that alone turns the
    // plain sample into a supported title here.
    const Case cases[] = {
        {ps2test::GreatEscapeLayout(), "The Great Escape (US)"},
        {ps2test::SampleLayout(2048, "SLPM_669.15"), "(NTSC-J)"},
        {ps2test::SampleLayout(2048, "SLES_550.17"), "(PAL-Europe)"},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = ps2test::BuildImageBytes(c.layout);
        TestStream s = StreamWith(bytes);
        const ImageSummary summary = SummariseImage(s.get());
        // One title and no more; it also has to hold before the first entry is read.
        ASSERT_EQ(summary.titles.size(), 1u) << c.title;
        EXPECT_TRUE(Contains(summary.titles[0], c.title)) << summary.titles[0];
    }
}

TEST(Verify, SoundImagesPass) {
    for (uint32_t alignment : {2048u, 32768u}) {
        ps2test::ImageInfo info;
        const VerifyReport r = VerifyBytes(ps2test::BuildImageBytes(ps2test::SampleLayout(alignment), &info));
        EXPECT_EQ(Messages(r), "") << alignment;
        // No problems would also be the answer of a check that looked at nothing, so the number of
        // files it went through is compared as well.
        EXPECT_EQ(r.files_checked, info.files.size());
    }
}

TEST(Verify, NamesEachKindOfDamage) {
    ps2test::ImageInfo info;
    const std::vector<uint8_t> sound = ps2test::BuildImageBytes(ps2test::SampleLayout(), &info);
    // These refer into `info` and serve the damage functions below, which need to know where a
    // record, a file's data or its UDF File Entry lies.
    const ps2test::FileInfo& block = *info.FindFile("DATA/BLOCK.BIN");
    const ps2test::FileInfo& movie = *info.FindFile("MOVIE.PSS");
    const ps2test::FileInfo& cnf = *info.FindFile("SYSTEM.CNF");
    struct Case {
        const char* what;
        // Changes the bytes in place at offsets taken from the builder. One function makes one
        // kind of damage.
        std::function<void(std::vector<uint8_t>&)> damage;
        // A part of the messages, because one damage may lead to more than one problem.
        std::string problem;
    };
    // A size set to the whole image's length runs past the end from any later start. Byte 16 of
    // SYSTEM.CNF is the first letter of the boot file's name and byte 4 the digit of BOOT2. For
    // the UDF length only the ISO record is changed, so the two sides disagree. Flipping a byte
    // inside a descriptor breaks its checksum, and blanking the 3 sectors from 18 removes the mark
    // that there is a UDF side.
    const std::vector<Case> cases = {
        {"volume size", [](auto& b) { PutBoth(b, PVD_VOLUME_SPACE_SIZE_AT, GetLE(b, PVD_VOLUME_SPACE_SIZE_AT) + 1); },
         "The volume space size is " + std::to_string(info.total_sectors + 1) + " sectors but the image holds " +
             std::to_string(sound.size()) + " bytes."},
        {"volume size byte orders", [](auto& b) { b[PVD_VOLUME_SPACE_SIZE_BE_AT + 3] ^= 1; },
         "The volume space size differs between its two byte orders."},
        {"extent past the end",
         [&](auto& b) { PutBoth(b, block.record_offset + RECORD_SIZE_OFFSET, static_cast<uint32_t>(b.size())); },
         "'DATA/BLOCK.BIN' has an extent that runs past the end of the image."},
        {"overlap", [&](auto& b) { PutBoth(b, movie.record_offset + RECORD_LSN_OFFSET, block.lsn); },
         "overlaps the data of"},
        {"boot file missing", [&](auto& b) { b[size_t{cnf.lsn} * 2048 + 16] = 'X'; },
         "'XLUS_123.45', the boot file SYSTEM.CNF names, is not in the image."},
        {"no BOOT2 line", [&](auto& b) { b[size_t{cnf.lsn} * 2048 + 4] = 'X'; },
         "SYSTEM.CNF has no BOOT2 line naming a file."},
        {"File Entry tag", [&](auto& b) { b[size_t{block.udf_fe_lsn} * 2048 + 40] ^= 0xFF; },
         "'DATA/BLOCK.BIN' on the UDF side: its File Entry has a wrong descriptor CRC."},
        {"UDF length", [&](auto& b) { PutBoth(b, block.record_offset + RECORD_SIZE_OFFSET, 2047); },
         "'DATA/BLOCK.BIN' has a different length on the UDF side than in its ISO record."},
        {"anchor", [](auto& b) { b[256 * 2048 + 20] ^= 0xFF; }, "The UDF side cannot be read: no valid anchor at sector 256."},
        {"no UDF", [](auto& b) { std::fill_n(b.begin() + 18 * 2048, 3 * 2048, 0); }, "The image has no UDF side."},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that damages do not add up.
        std::vector<uint8_t> bytes = sound;
        c.damage(bytes);
        const VerifyReport r = VerifyBytes(bytes);
        EXPECT_TRUE(Contains(Messages(r), c.problem)) << c.what << ":\n" << Messages(r);
    }
    // Without SYSTEM.CNF at all.
    ps2test::Layout no_cnf = ps2test::SampleLayout();
    // A layout without the file is built anew, since taking a file out of finished bytes would
    // also mean mending its directory.
    auto& root = no_cnf.root.children;
    root.erase(std::remove_if(root.begin(), root.end(), [](const ps2test::Node& n) { return n.name == "SYSTEM.CNF"; }),
               root.end());
    no_cnf.file_data_first.clear();
    EXPECT_TRUE(Contains(Messages(VerifyBytes(ps2test::BuildImageBytes(no_cnf))),
                         "The image has no SYSTEM.CNF in its root directory."));
}

TEST(Verify, NamesFromTheImageStayOnTheirLine) {
    ps2test::Layout layout = ps2test::SampleLayout();
    ps2test::Node odd = ps2test::File("ODD", std::string_view("odd"));
    // The raw identifier goes into the record as it is, so the image carries a name with a line
    // end in it, which could split a message in two.
    odd.raw_identifier = "BAD\n.BIN;1";
    layout.root.children.push_back(odd);
    ps2test::ImageInfo info;
    std::vector<uint8_t> bytes = ps2test::BuildImageBytes(layout, &info);
    // Looks the file up by its identifier, as it was added under the plain name ODD.
    const auto f = std::find_if(info.files.begin(), info.files.end(),
                                [](const ps2test::FileInfo& i) { return i.identifier == "BAD\n.BIN;1"; });
    ASSERT_NE(f, info.files.end());
    // The name shows up only in a problem about its file, so one is made: a length as large as the
    // image runs past its end.
    PutBoth(bytes, f->record_offset + RECORD_SIZE_OFFSET, static_cast<uint32_t>(bytes.size()));
    // The line end in the name comes out as a question mark and the version is gone. The real line
    // end expected after the sentence shows that the message is one line.
    EXPECT_TRUE(Contains(Messages(VerifyBytes(bytes)), "'BAD?.BIN' has an extent that runs past the end of the image.\n"))
        << Messages(VerifyBytes(bytes));
}

TEST(Verify, ComparesTheDumpWithTheImageAndARebuiltImagePasses) {
    TempDir tmp;
    ps2test::ImageInfo info = ps2test::BuildImage(ps2test::SampleLayout(32768), tmp / "GAME.ISO");
    // Writes the list and the dump folder that the comparisons below read; the steps that follow
    // change this one dump further.
    ExtractInProcess(tmp.path());
    ASSERT_TRUE(fs::exists(tmp / "GAME.ISO-FILELIST-LSN.TXT"));
    {
        const VerifyReport r = VerifyAgainstDump(tmp.path(), "GAME.ISO");
        EXPECT_EQ(Messages(r), "");
    }

    // A changed dump file, rebuilt: the new image passes, against the dump too.
    std::vector<uint8_t> level = ReadBytes(tmp / "@GAME.ISO/DATA/LEVEL1.BIN");
    // The file gets longer and keeps its start, so the old image differs from the dump in length,
    // and that is the problem named.
    level.resize(level.size() + 5000, 0x5A);
    WriteBytes(tmp / "@GAME.ISO/DATA/LEVEL1.BIN", level);
    EXPECT_TRUE(Contains(Messages(VerifyAgainstDump(tmp.path(), "GAME.ISO")),
                         "'DATA/LEVEL1.BIN' has a different length in the image than in the dump folder."));
    RebuildInProcess(tmp.path());
    ASSERT_TRUE(fs::exists(tmp / "NEW_GAME.ISO"));
    // The same dump that disagreed with the old image must agree with the new one, which shows
    // that the rebuild took over the changed file.
    EXPECT_EQ(Messages(VerifyAgainstDump(tmp.path(), "NEW_GAME.ISO")), "");

    // One byte of one file's data changed in the new image: that file is named.
    platform::OwnedStream rebuilt = platform::OpenStream((tmp / "NEW_GAME.ISO").string(), "rb");
    // The rebuild has moved files, so README.TXT is looked up in the new image and not in the
    // builder's figures for the old one.
    const ImageRecords walk = ReadImageRecords(rebuilt.get(), GetFilesize(rebuilt.get()));
    // Closes the image before it is written again below. The records found are in memory and stay
    // usable.
    rebuilt.reset();
    const auto readme = std::find_if(walk.records.begin(), walk.records.end(),
                                     [](const ImageRecord& r) { return r.path == "DATA/README.TXT"; });
    ASSERT_NE(readme, walk.records.end());
    std::vector<uint8_t> bytes = ReadBytes(tmp / "NEW_GAME.ISO");
    // The file's last byte: with sector 300 and size 10 that is 300 * 2048 + 9 = 614409. A change
    // there is found only if the comparison reaches the very end.
    bytes[static_cast<size_t>(readme->lsn) * 2048 + readme->size - 1] ^= 0x01;
    WriteBytes(tmp / "NEW_GAME.ISO", bytes);
    const VerifyReport r = VerifyAgainstDump(tmp.path(), "NEW_GAME.ISO");
    // Exactly one problem: file data is covered by no length or descriptor check, so nothing but
    // the comparison with the dump may notice it.
    ASSERT_EQ(r.problems.size(), 1u) << Messages(r);
    EXPECT_EQ(r.problems[0].path, "DATA/README.TXT");
    EXPECT_EQ(r.problems[0].message, "'DATA/README.TXT': its bytes in the image differ from the dump file.");
    // A dump file gone is named as well.
    fs::remove(tmp / "@GAME.ISO/MOVIE.PSS");
    // The changed byte in README.TXT is still there, so this message is one of several and is
    // searched for.
    EXPECT_TRUE(Contains(Messages(VerifyAgainstDump(tmp.path(), "NEW_GAME.ISO")),
                         "'MOVIE.PSS' is missing from the dump folder."));
}

// ---- the real binary, standard input closed ---------------------------------------

TEST(CommandLineBinary, InfoVerifyAndUsageWithStandardInputClosed) {
    TempDir tmp;
    ps2test::ImageInfo info = ps2test::BuildImage(ps2test::SampleLayout(), tmp / "game.iso");
    const std::vector<uint8_t> source = ReadBytes(tmp / "game.iso");
    // The image is made read-only, so info and verify must manage without opening it for writing.
    fs::permissions(tmp / "game.iso", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    const CliRun info_run = RunCli(tmp.path(), {"info", "game.iso"});
    EXPECT_EQ(info_run.exit_status, 0) << info_run.err;
    EXPECT_TRUE(Contains(WithoutCR(info_run.out), "Boot file: SLUS_123.45\n")) << info_run.out;
    EXPECT_TRUE(Contains(WithoutCR(info_run.out), "Files: " + std::to_string(info.files.size()) + "\n"));
    EXPECT_EQ(info_run.err, "");

    const CliRun json = RunCli(tmp.path(), {"info", "game.iso", "--json"});
    EXPECT_EQ(json.exit_status, 0);
    // The label comes first in the object, which fixes the order of the keys for this start, and
    // the line below asks for a line end after the closing brace.
    EXPECT_EQ(WithoutCR(json.out).rfind("{\"volume_label\":\"SECTORSMITH\",", 0), 0u) << json.out;
    EXPECT_EQ(WithoutCR(json.out).back(), '\n');

    const CliRun verify = RunCli(tmp.path(), {"verify", "game.iso"});
    EXPECT_EQ(verify.exit_status, 0) << verify.err;
    EXPECT_EQ(WithoutCR(verify.out), std::to_string(info.files.size()) + " files checked, 0 problems\n");
    EXPECT_EQ(verify.err, "");

    const CliRun help = RunCli(tmp.path(), {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_TRUE(Contains(help.out, "sectorsmith verify  IMAGE"));
    const CliRun version = RunCli(tmp.path(), {"-V"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(WithoutCR(version.out), Banner() + "\n");

    const CliRun usage = RunCli(tmp.path(), {"verify"});
    EXPECT_EQ(usage.exit_status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(WithoutCR(usage.err),
              "The verify command needs an IMAGE.\nRun 'sectorsmith --help' for the commands and options.\n");

    const CliRun missing = RunCli(tmp.path(), {"verify", "none.iso"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(WithoutCR(missing.err), "Could not open the 'none.iso' ISO!\n");

    // One byte of SYSTEM.CNF's boot line changed: named on standard error,
    // summary on standard output; -q keeps only the error.
    fs::permissions(tmp / "game.iso", fs::perms::owner_write, fs::perm_options::add);
    // The damage goes into a copy under another name, so that game.iso can be compared with its
    // first bytes at the end.
    std::vector<uint8_t> damaged = source;
    damaged[size_t{info.FindFile("SYSTEM.CNF")->lsn} * 2048 + 16] = 'X';
    WriteBytes(tmp / "bad.iso", damaged);
    const CliRun bad = RunCli(tmp.path(), {"verify", "bad.iso"});
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_EQ(WithoutCR(bad.err), "'XLUS_123.45', the boot file SYSTEM.CNF names, is not in the image.\n");
    // The count is followed by the same word for one problem as for many, so a script can rely on
    // one form of the line.
    EXPECT_EQ(WithoutCR(bad.out), std::to_string(info.files.size()) + " files checked, 1 problems\n");
    const CliRun quiet = RunCli(tmp.path(), {"verify", "-q", "bad.iso"});
    EXPECT_EQ(quiet.exit_status, 1);
    EXPECT_EQ(quiet.out, "");
    // Quiet drops the summary but leaves the errors and the status as they were without it.
    EXPECT_EQ(WithoutCR(quiet.err), WithoutCR(bad.err));

    EXPECT_TRUE(ReadBytes(tmp / "game.iso") == source) << "info and verify only read the image";
    EXPECT_FALSE(info_run.timed_out || verify.timed_out || bad.timed_out);
}

TEST(CommandLineBinary, NoArgumentsStillStartsTheMenu) {
    TempDir tmp;
    const CliRun menu = RunCli(tmp.path(), {});
    // With no input to read, the menu prints its choices and then ends with the status kept for
    // that, instead of waiting for a key.
    EXPECT_EQ(menu.exit_status, EXIT_INPUT_ENDED);
    EXPECT_TRUE(Contains(WithoutCR(menu.out), "'e' - Extract files from ISO image\n'r' - Rebuild ISO\n")) << menu.out;
}

TEST(CommandLineBinary, PeerImagesGetAClearAnswer) {
    TempDir scratch;
    const auto images = dumptest::PeerImages(scratch.path());
    // These images are not part of the builder's samples, so a machine without them skips the test
    // instead of failing it.
    if (images.empty()) GTEST_SKIP() << "no foreign images at " << PEER_IMAGES_DIR;
    for (const auto& image : images) {
        const std::string name = image.filename().string();
        for (const char* command : {"info", "verify"}) {
            const CliRun run = RunCli(scratch.path(), {command, image.string()});
            // A run that was stopped has no exit status worth reading, so this is asked first.
            ASSERT_FALSE(run.timed_out) << command << " " << name;
            // What is in these images is not known here, so both outcomes will do. Any other
            // status, such as 2 for usage or that of a crash, is a failure.
            ASSERT_TRUE(run.exit_status == 0 || run.exit_status == 1) << command << " " << name << run.err;
            if (run.exit_status == 1) {
                EXPECT_FALSE(run.err.empty()) << command << " " << name;
            } else {
                EXPECT_FALSE(run.out.empty()) << command << " " << name;
            }
            // One plain sentence a line.
            {
                const std::string text = WithoutCR(run.err);
                size_t start = 0;
                // Goes through standard error line by line. An empty line or one without a full
                // stop fails, which would catch raw output or a name that broke a message apart.
                for (size_t nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start)) {
                    const std::string line = text.substr(start, nl - start);
                    EXPECT_TRUE(!line.empty() && line.back() == '.') << name << ": " << line;
                }
            }
        }
    }
}

#endif  // HAVE_PS2IMAGE
