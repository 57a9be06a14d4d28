// Extraction never writes through a link, never writes the source image, and
// keeps a typed folder part as typed: links of each kind at each output, and
// the names and the round trip of a name with a folder part.
#include <gtest/gtest.h>


#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "build_iso.h"
#include "dump_isofiles.h"
#include "dump_test_support.h"
#include "ps2_image.h"
#include "run_tool.h"
#include "scripted_console.h"
#include "temp_dir.h"
#include "udf_readers.h"

namespace fs = std::filesystem;

namespace {

// Whether links can be made here (Wine cannot make symbolic links).
bool CanLink(const fs::path& dir) {
    std::error_code ec;
    fs::create_symlink("nowhere", dir / ".probe", ec);
    if (ec) return false;
    fs::remove(dir / ".probe");
    return true;
}

struct LinkCase {
    const char* name;
    std::function<void(const fs::path&)> arrange;  // in the work folder, GAME.ISO there
    std::string output_tail;                        // how the run's output ends
    bool completed;
    std::function<void(const fs::path&)> check;     // afterwards
};

// Every file of the tree is in the dump folder with its bytes.
void ExpectDumpOf(const ps2test::Node& dir, const fs::path& folder) {
    for (const ps2test::Node& n : dir.children) {
        if (n.is_dir) {
            ExpectDumpOf(n, folder / n.name);
        } else {
            EXPECT_EQ(ReadBytes(folder / n.name), ps2test::NodeContent(n)) << (folder / n.name);
        }
    }
}

const std::string kDone = "\n7 files has been dumped\n";

std::string Stopped(const std::string& message, int files) {
    return message + "\nFiles extracted before the stop: " + std::to_string(files) +
           " (kept in '@GAME.ISO'); no file list was written.\n";
}

}  // namespace

TEST(ExtractSafety, LinksAtEveryOutputAreReplacedOrRefused) {
    TempDir probe;
    if (!CanLink(probe.path())) GTEST_SKIP() << "links cannot be made here";
    const auto image = ps2test::BuildImageBytes(ps2test::SampleLayout());
    const std::string outside_text = "the user's own file";
    auto untouched_outside = [&](const fs::path& tmp) {
        EXPECT_EQ(ReadText(tmp / "OUTSIDE" / "KEEP.TXT"), outside_text);
        EXPECT_EQ(ListFiles(tmp / "OUTSIDE"), std::vector<std::string>{"KEEP.TXT"});
    };
    auto plain_file = [](const fs::path& p) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << p;
        EXPECT_EQ(fs::hard_link_count(p), 1u) << p;
    };
    const std::vector<LinkCase> cases = {
        {"symlink at a dump file, to the source",
         [](const fs::path& tmp) {
             fs::create_directory(tmp / "@GAME.ISO");
             fs::create_symlink("../GAME.ISO", tmp / "@GAME.ISO" / "MOVIE.PSS");
         },
         kDone, true, [&](const fs::path& tmp) { plain_file(tmp / "@GAME.ISO" / "MOVIE.PSS"); }},
        {"hard link at a dump file, to the user's file",
         [](const fs::path& tmp) {
             fs::create_directories(tmp / "@GAME.ISO" / "DATA");
             fs::create_hard_link(tmp / "OUTSIDE" / "KEEP.TXT", tmp / "@GAME.ISO" / "DATA" / "README.TXT");
         },
         kDone, true, [&](const fs::path& tmp) { plain_file(tmp / "@GAME.ISO" / "DATA" / "README.TXT"); }},
        {"hard link at a dump file, to the source",
         [](const fs::path& tmp) {
             fs::create_directory(tmp / "@GAME.ISO");
             fs::create_hard_link(tmp / "GAME.ISO", tmp / "@GAME.ISO" / "MOVIE.PSS");
         },
         Stopped("The dump file '@GAME.ISO/MOVIE.PSS' is the source image itself, so the extraction was stopped.", 4),
         false, [](const fs::path&) {}},
        {"symlink at the list, to the user's file",
         [](const fs::path& tmp) { fs::create_symlink("OUTSIDE/KEEP.TXT", tmp / "GAME.ISO-FILELIST-LSN.TXT"); },
         kDone, true, [&](const fs::path& tmp) { plain_file(tmp / "GAME.ISO-FILELIST-LSN.TXT"); }},
        {"hard link at the list, to the source",
         [](const fs::path& tmp) { fs::create_hard_link(tmp / "GAME.ISO", tmp / "GAME.ISO-FILELIST-LSN.TXT"); },
         "The file list 'GAME.ISO-FILELIST-LSN.TXT' is the source image itself, so it was not written.\n", false,
         [](const fs::path& tmp) { EXPECT_FALSE(fs::exists(tmp / "@GAME.ISO")); }},
        {"the dump folder a symlink",
         [](const fs::path& tmp) { fs::create_directory_symlink("OUTSIDE", tmp / "@GAME.ISO"); },
         Stopped("The folder '@GAME.ISO' is a symbolic link or junction, so nothing was written below it and the "
                 "extraction was stopped.",
                 0),
         false, [](const fs::path&) {}},
        {"a level inside the dump folder a symlink",
         [](const fs::path& tmp) {
             fs::create_directory(tmp / "@GAME.ISO");
             fs::create_directory_symlink("../OUTSIDE", tmp / "@GAME.ISO" / "DATA");
         },
         Stopped("The folder '@GAME.ISO/DATA' is a symbolic link or junction, so nothing was written below it and "
                 "the extraction was stopped.",
                 0),
         false, [](const fs::path&) {}},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        WriteBytes(tmp / "GAME.ISO", image);
        fs::create_directory(tmp / "OUTSIDE");
        WriteText(tmp / "OUTSIDE" / "KEEP.TXT", outside_text);
        c.arrange(tmp.path());
        const ToolRun run = RunTool(tmp.path(), "eGAME\n\n");
        ASSERT_FALSE(run.timed_out);
        const std::string out = WithoutCR(run.output);
        EXPECT_EQ(run.exit_status, c.completed ? 1 : 2) << out;
        EXPECT_NE(out.find(c.output_tail), std::string::npos) << out;
        EXPECT_EQ(ReadBytes(tmp / "GAME.ISO"), image);
        untouched_outside(tmp.path());
        c.check(tmp.path());
        if (c.completed) ExpectDumpOf(ps2test::SampleLayout().root, tmp / "@GAME.ISO");
    }
}

// ---------------------------------------------------------------- a typed folder part

TEST(ExtractNames, OnlyTheFileNamePartIsPrefixedAndUpperCased) {
    struct Case {
        std::string typed;
        RunNames expected;
    };
    const std::vector<Case> cases = {
        {"game", {"@GAME.ISO", "GAME.ISO-FILELIST-LSN.TXT", "NEW_game.ISO"}},
        {"GAME", {"@GAME.ISO", "GAME.ISO-FILELIST-LSN.TXT", "NEW_GAME.ISO"}},
        {"sub/game", {"sub/@GAME.ISO", "sub/GAME.ISO-FILELIST-LSN.TXT", "sub/NEW_game.ISO"}},
        {"a/b.c/game", {"a/b.c/@GAME.ISO", "a/b.c/GAME.ISO-FILELIST-LSN.TXT", "a/b.c/NEW_game.ISO"}},
        {"/tmp/x/game", {"/tmp/x/@GAME.ISO", "/tmp/x/GAME.ISO-FILELIST-LSN.TXT", "/tmp/x/NEW_game.ISO"}},
        {"sub/", {"sub/@.ISO", "sub/.ISO-FILELIST-LSN.TXT", "sub/NEW_.ISO"}},
    };
    for (const Case& c : cases) {
        const std::string image = c.typed + ".ISO";
        const RunNames got = NamesForImage(image, image + "-FILELIST-LSN.TXT", image);
        EXPECT_EQ(got.dump_folder, c.expected.dump_folder) << c.typed;
        EXPECT_EQ(got.list, c.expected.list) << c.typed;
        EXPECT_EQ(got.output, c.expected.output) << c.typed;
    }
}

TEST(ExtractNames, ATypedFolderPartRoundTripsThroughTheProgram) {
    TempDir tmp;
    const fs::path sub = tmp / "sub";
    fs::create_directory(sub);
    ps2test::BuildImage(ps2test::SampleLayout(), sub / "game.ISO");

    const ToolRun extracted = RunTool(tmp.path(), "esub/game\n\n");
    ASSERT_FALSE(extracted.timed_out);
    EXPECT_EQ(extracted.exit_status, 1) << extracted.output;
    EXPECT_NE(WithoutCR(extracted.output).find("sub/@GAME.ISO/SYSTEM.CNF\n"), std::string::npos) << extracted.output;
    const std::string list = ReadText(sub / "GAME.ISO-FILELIST-LSN.TXT");
    EXPECT_NE(list.find("||sub/@GAME.ISO/DATA/README.TXT|\r\n"), std::string::npos) << list;
    ExpectDumpOf(ps2test::SampleLayout().root, sub / "@GAME.ISO");

    const std::string changed = "a README the user rewrote, longer than the one on the disc";
    WriteText(sub / "@GAME.ISO" / "DATA" / "README.TXT", changed);
    const ToolRun rebuilt = RunTool(tmp.path(), "rsub/game\n\n");
    ASSERT_FALSE(rebuilt.timed_out);
    const std::string out = WithoutCR(rebuilt.output);
    EXPECT_EQ(rebuilt.exit_status, 1) << out;
    EXPECT_NE(out.find("Rebuild complete!"), std::string::npos) << out;
    EXPECT_EQ(out.find("left as they were"), std::string::npos) << out;  // every UDF File Entry was found
    ASSERT_TRUE(fs::exists(sub / "NEW_game.ISO"));
    EXPECT_EQ(ListFiles(tmp.path()).size(), ListFiles(sub).size());  // nothing written outside sub

    // Both sides of the new image give back the dump folder's files (read
    // where the readers run: on the build machine).
    const udfread::Files dumped = udfread::ReadTree(sub / "@GAME.ISO");
    EXPECT_EQ(dumped.at("DATA/README.TXT"), std::vector<uint8_t>(changed.begin(), changed.end()));
    REQUIRE_READERS(Reader::SevenZip);
    for (const char* side : {"udf", "iso"}) {
        TempDir read;
        udfread::Files files;
        ASSERT_TRUE(udfread::ReadWith7z(sub / "NEW_game.ISO", read / "out", side, files)) << side;
        EXPECT_EQ(files, dumped) << side;
    }
}

// ---------------------------------------------------------------- emptied files

namespace {

// Runs a mode in `dir` on GAME.ISO there, as the menu runs it.
std::string RunMode(const fs::path& dir, bool extract) {
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    std::string output;
    {
        UniqueFile iso = OpenFile("GAME.ISO", "rb");
        EXPECT_TRUE(iso);
        ScriptedConsole console("    ");
        std::string list = "GAME.ISO-FILELIST-LSN.TXT";
        const RunResult result = extract ? Dump_ISOFiles(iso.get(), list, "GAME.ISO", console)
                                         : Build_ISO(iso.get(), list, "GAME.ISO", "GAME.ISO", console);
        EXPECT_EQ(result, RunResult::Completed) << console.output;
        output = console.output;
    }
    fs::current_path(old);
    return output;
}

}  // namespace

// A rebuild gives an emptied file the LSN of the file after it; extracting the
// new image gives back every file, the emptied ones empty.
TEST(EmptiedFiles, ComeBackFromTheRebuiltImageWithEveryOtherFile) {
    const std::vector<std::vector<std::string>> cases = {
        {"MOVIE.PSS"},                                              // in the root
        {"DATA/BLOCK.BIN"},                                         // in a subdirectory
        {"DATA/BLOCK.BIN", "DATA/LEVEL1.BIN", "DATA/README.TXT"},  // several sharing one LSN
        {"DATA/SUB/TEX.BIN"},                                       // a directory's only file
        {"DATA/README.TXT", "DATA/SUB/TEX.BIN", "MOVIE.PSS"},      // the last records of directories
    };
    for (uint32_t alignment : {2048u, 32768u}) {
        for (const auto& emptied : cases) {
            SCOPED_TRACE(emptied.front() + " and " + std::to_string(emptied.size() - 1) + " more, alignment " +
                         std::to_string(alignment));
            TempDir first, second;
            ps2test::BuildImage(ps2test::SampleLayout(alignment), first / "GAME.ISO");
            RunMode(first.path(), true);
            for (const auto& p : emptied) WriteText(first / "@GAME.ISO" / p, "");
            RunMode(first.path(), false);
            ASSERT_TRUE(fs::exists(first / "NEW_GAME.ISO"));

            fs::copy_file(first / "NEW_GAME.ISO", second / "GAME.ISO");
            const std::string out = RunMode(second.path(), true);
            EXPECT_NE(out.find("\n7 files has been dumped\n"), std::string::npos) << out;
            EXPECT_EQ(udfread::ReadTree(second / "@GAME.ISO"), udfread::ReadTree(first / "@GAME.ISO"));
        }
    }
}

// ---------------------------------------------------------------- copies on worker threads

namespace {


struct ExtractRun {
    RunResult result = RunResult::Failed;
    std::string output;
    udfread::Files files;  // the work folder's files but the image, with their bytes
};

// Extracts GAME.ISO (the bytes, or a copy of a truncated image) in a fresh
// folder with the given copy threads; `arrange` prepares the folder first.
ExtractRun ExtractWith(const std::vector<uint8_t>& image, unsigned threads,
                       const std::function<void(const fs::path&)>& arrange, uint64_t file_size_limit) {
    TempDir tmp;
    WriteBytes(tmp / "GAME.ISO", image);
    arrange(tmp.path());
    const fs::path old = fs::current_path();
    fs::current_path(tmp.path());
    ExtractRun run;
    {
        std::unique_ptr<dumptest::FileSizeLimit> limit;
        if (file_size_limit > 0) limit = std::make_unique<dumptest::FileSizeLimit>(file_size_limit);
        UniqueFile iso = OpenFile("GAME.ISO", "rb");
        ScriptedConsole console("  ");
        run.result = ExtractImage(iso.get(), {"@GAME.ISO", "GAME.ISO-FILELIST-LSN.TXT"}, console, threads);
        run.output = console.output;
    }
    fs::current_path(old);
    run.files = udfread::ReadTree(tmp.path());
    run.files.erase("GAME.ISO");
    return run;
}

ps2test::Layout ManyFiles() {
    ps2test::Layout l = ps2test::SampleLayout();
    for (int d = 0; d < 6; ++d) {
        std::vector<ps2test::Node> kids;
        for (int i = 0; i < 40; ++i) {
            // Sizes from empty to past the kernel copy's threshold.
            const uint64_t size = (i % 7 == 0) ? 0 : (i % 5 == 0) ? 70000 + uint64_t(i) : uint64_t(i) * 37 + 1;
            kids.push_back(ps2test::PatternFile(std::string("F").append(std::to_string(i)).append(".BIN"), size, uint32_t(d * 100 + i)));
        }
        if (d == 2) kids.push_back(ps2test::Dir("DEEP", {ps2test::PatternFile("X.BIN", 5000, 9)}));
        l.root.children.push_back(ps2test::Dir(std::string("D").append(std::to_string(d)), std::move(kids)));
    }
    l.root.children.push_back(ps2test::PatternFile("DUMMY1.BIN", 100, 5));
    return l;
}

}  // namespace

TEST(ParallelCopies, WriteWhatTheOneThreadRunWrites) {
    const auto image = ps2test::BuildImageBytes(ManyFiles());
    // The image cut inside the last files' data: their copies are filled with zeros.
    const std::vector<uint8_t> truncated(image.begin(), image.end() - 150000);
    auto nothing = [](const fs::path&) {};
    struct Case {
        const char* name;
        const std::vector<uint8_t>* image;
        std::function<void(const fs::path&)> arrange;
        RunResult result;
        uint64_t file_size_limit = 0;  // every write past it fails (POSIX)
    };
    const std::vector<Case> cases = {
        {"whole image", &image, nothing, RunResult::Completed},
        {"truncated image", &truncated, nothing, RunResult::Completed},
        {"a dump file that cannot be created",
         &image, [](const fs::path& tmp) { fs::create_directories(tmp / "@GAME.ISO" / "D3" / "F17.BIN"); },
         RunResult::Failed},
        {"a folder level that is a file",
         &image, [](const fs::path& tmp) {
             fs::create_directories(tmp / "@GAME.ISO");
             WriteText(tmp / "@GAME.ISO" / "D4", "in the way");
         },
         RunResult::Failed},
        // Two failures: the first in walk order is the one told, whatever
        // finishes first.
        {"two dump files that cannot be created",
         &image, [](const fs::path& tmp) {
             fs::create_directories(tmp / "@GAME.ISO" / "D4" / "F3.BIN");
             fs::create_directories(tmp / "@GAME.ISO" / "D1" / "F30.BIN");
         },
         RunResult::Failed},
#ifndef _WIN32
        {"a dump file that cannot be written", &image, nothing, RunResult::Failed, 60000},
        {"a dump file that cannot be written, and a later one that cannot be created",
         &image, [](const fs::path& tmp) { fs::create_directories(tmp / "@GAME.ISO" / "D5" / "F1.BIN"); },
         RunResult::Failed, 60000},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExtractRun serial = ExtractWith(*c.image, 1, c.arrange, c.file_size_limit);
        EXPECT_EQ(serial.result, c.result) << serial.output;
        // A file whose copy failed is not left behind, cut short, under its name.
        const std::string cut = "Could not write the dump file '";
        if (const size_t at = serial.output.find(cut); at != std::string::npos) {
            const size_t from = at + cut.size();
            const std::string named = serial.output.substr(from, serial.output.find('\'', from) - from);
            EXPECT_EQ(serial.files.count(named), 0u) << named;
        }
        for (int round = 0; round < 3; ++round) {
            const ExtractRun parallel = ExtractWith(*c.image, 4, c.arrange, c.file_size_limit);
            EXPECT_EQ(parallel.result, serial.result);
            EXPECT_EQ(parallel.output, serial.output);
            EXPECT_EQ(parallel.files, serial.files);
        }
    }
}
