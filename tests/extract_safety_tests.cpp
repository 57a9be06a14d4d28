// Extraction never writes through a link, never writes the source image, and
// keeps a typed folder part as typed: links of each kind at each output, and
// the names and the round trip of a name with a folder part.
#include <gtest/gtest.h>


#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "main.h"
#include "build_iso.h"
#include "dump_isofiles.h"
#include "dump_test_support.h"
#include "image_names.h"
#include "ps2_image.h"
#include "run_tool.h"
#include "scripted_console.h"
#include "temp_dir.h"
#include "udf_readers.h"

#if defined(__linux__)
#include <cstdio>  // renameat2, RENAME_EXCHANGE
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
        {"symlink at a dump file, to a name outside where nothing stands",
         [](const fs::path& tmp) {
             fs::create_directories(tmp / "@GAME.ISO" / "DATA");
             fs::create_symlink("../../OUTSIDE/NEW.TXT", tmp / "@GAME.ISO" / "DATA" / "README.TXT");
         },
         kDone, true, [&](const fs::path& tmp) { plain_file(tmp / "@GAME.ISO" / "DATA" / "README.TXT"); }},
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
         "The file list 'GAME.ISO-FILELIST-LSN.TXT' would replace the source ISO 'GAME.ISO', so nothing was "
         "extracted.\n",
         false,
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
        platform::OwnedStream iso = platform::OpenStream("GAME.ISO", "rb");
        EXPECT_TRUE(iso);
        ScriptedConsole console("    ");
        std::string list = "GAME.ISO-FILELIST-LSN.TXT";
        const Outcome result = extract ? Dump_ISOFiles(iso.get(), list, "GAME.ISO", console)
                                       : Build_ISO(iso.get(), list, "GAME.ISO", "GAME.ISO", console);
        MenuRunEnds(result, console);
        EXPECT_EQ(result.kind, OutcomeKind::Done) << console.output;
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
    OutcomeKind result = OutcomeKind::Refused;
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
        platform::OwnedStream iso = platform::OpenStream("GAME.ISO", "rb");
        ScriptedConsole console("  ");
        const Outcome outcome = ExtractImage(iso.get(), {"@GAME.ISO", "GAME.ISO-FILELIST-LSN.TXT"}, console, threads);
        run.result = outcome.kind;
        MenuRunEnds(outcome, console);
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
        OutcomeKind result;
        uint64_t file_size_limit = 0;  // every write past it fails (POSIX)
    };
    const std::vector<Case> cases = {
        {"whole image", &image, nothing, OutcomeKind::Done},
        {"truncated image", &truncated, nothing, OutcomeKind::Done},
        {"a dump file that cannot be created",
         &image, [](const fs::path& tmp) { fs::create_directories(tmp / "@GAME.ISO" / "D3" / "F17.BIN"); },
         OutcomeKind::Refused},
        {"a folder level that is a file",
         &image, [](const fs::path& tmp) {
             fs::create_directories(tmp / "@GAME.ISO");
             WriteText(tmp / "@GAME.ISO" / "D4", "in the way");
         },
         OutcomeKind::Refused},
        // Two failures: the first in walk order is the one told, whatever
        // finishes first.
        {"two dump files that cannot be created",
         &image, [](const fs::path& tmp) {
             fs::create_directories(tmp / "@GAME.ISO" / "D4" / "F3.BIN");
             fs::create_directories(tmp / "@GAME.ISO" / "D1" / "F30.BIN");
         },
         OutcomeKind::Refused},
#ifndef _WIN32
        {"a dump file that cannot be written", &image, nothing, OutcomeKind::Refused, 60000},
        {"a dump file that cannot be written, and a later one that cannot be created",
         &image, [](const fs::path& tmp) { fs::create_directories(tmp / "@GAME.ISO" / "D5" / "F1.BIN"); },
         OutcomeKind::Refused, 60000},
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

// ---------------------------------------------------------------- a folder level swapped during the run

#if defined(__linux__)

namespace {

// Extracts as FileExtractor does, and once the first file is made swaps two
// names at once (rename with RENAME_EXCHANGE): a folder level of the dump and
// a link to a folder outside it.
class SwapAfterFirstFile final : public Extractor {
public:
    SwapAfterFirstFile(Extractor& inner, fs::path level, fs::path link) : inner_(inner), level_(level), link_(link) {}
    Answer<FileCopy> Extract(const std::string& path, uint32_t lsn, uint64_t size, bool create_empty) override {
        Answer<FileCopy> result = inner_.Extract(path, lsn, size, create_empty);
        if (!swapped_) {
            swapped_ = true;
            exchange_failed_ = renameat2(AT_FDCWD, level_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) != 0;
        }
        return result;
    }
    Outcome Finished(const CopyReport& report, bool wait) override { return inner_.Finished(report, wait); }
    bool exchange_failed_ = false;

private:
    Extractor& inner_;
    fs::path level_, link_;
    bool swapped_ = false;
};

}  // namespace

TEST(SwappedFolderLevel, SendsNothingOutsideTheDumpFolder) {
    // DATA's files come first, then DATA/SUB's, whose folder is opened afresh.
    std::vector<ps2test::Node> data;
    for (int i = 0; i < 30; ++i)
        data.push_back(ps2test::PatternFile(std::string("F").append(std::to_string(10 + i)).append(".BIN"),
                                            3000 + 70000 * (i % 3), uint32_t(40 + i)));
    data.push_back(ps2test::Dir("SUB", {ps2test::File("X.BIN", "x")}));
    ps2test::Layout l;
    l.root = ps2test::Dir("", {ps2test::Dir("DATA", data), ps2test::File("SYSTEM.CNF", "s")});
    const auto image = ps2test::BuildImageBytes(l);
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        TempDir tmp;
        const fs::path dump = tmp / "@GAME.ISO";
        fs::create_directories(dump / "DATA");
        fs::create_directories(tmp / "OUTSIDE");
        fs::create_directory_symlink("../OUTSIDE", dump / "LINK");
        WriteBytes(tmp / "GAME.ISO", image);
        platform::OwnedStream iso = platform::OpenStream((tmp / "GAME.ISO").string(), "rb");
        const int64_t size = GetFilesize(iso.get());
        ImageReader reader(iso.get(), size);
        FileExtractor files(iso.get(), size, dump.string(), threads);
        SwapAfterFirstFile swapping(files, dump / "DATA", dump / "LINK");
        DumpTables tables;
        ScriptedConsole console;
        const WalkResult walked = Walk_Directories(reader, dump.string(), tables, swapping, console);
        if (swapping.exchange_failed_) GTEST_SKIP() << "no atomic rename exchange here";

        EXPECT_TRUE(fs::is_empty(tmp / "OUTSIDE")) << ListFiles(tmp / "OUTSIDE").size() << " files went outside";
        // The files of the folder held open went on into it, under its new name.
        EXPECT_EQ(ListFiles(dump / "LINK").size(), 30u);
        // Opened afresh, the swapped level is refused by name.
        EXPECT_EQ(walked.outcome.message, WalkStopMessage(WalkStop::LinkInTheWay, (dump / "DATA").string()));
        EXPECT_TRUE(fs::is_symlink(dump / "DATA"));
    }
}

// The real binary, and the swap made as soon as it has made its first file in
// the folder (told by inotify), while thousands more are still to come. On one
// thread the folders are opened as the files come, so the next folder meets
// the link; on several, the walk may have opened every folder before the
// first file is made, and the run may then end complete. Either way nothing
// goes outside, and every file lands in the folder held open.
TEST(SwappedFolderLevel, SendsNothingOutsideTheDumpFolderThroughTheProgram) {
    std::vector<ps2test::Node> data;
    for (int i = 0; i < 3000; ++i)
        data.push_back(ps2test::File(std::string("F").append(std::to_string(10000 + i)).append(".BIN"), "some bytes"));
    data.push_back(ps2test::Dir("SUB", {ps2test::File("X.BIN", "x")}));
    ps2test::Layout l;
    l.root = ps2test::Dir("", {ps2test::Dir("DATA", data), ps2test::File("SYSTEM.CNF", "s")});
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(std::string(threads) + " threads");
        const bool serial = std::string(threads) == "1";
        TempDir tmp;
        ps2test::BuildImage(l, tmp / "GAME.ISO");
        const fs::path dump = tmp / "@GAME.ISO";
        fs::create_directories(dump / "DATA");
        fs::create_directories(tmp / "OUTSIDE");
        fs::create_directory_symlink("../OUTSIDE", dump / "LINK");

        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, (dump / "DATA").c_str(), IN_CREATE), 0);
        const std::string exe = ToolPath();
        const fs::path errors = tmp / "errors.txt";
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
            if (chdir(tmp.path().c_str()) != 0) _exit(127);
            setenv("SECTORSMITH_THREADS", threads, 1);
            execl(exe.c_str(), exe.c_str(), "extract", "GAME.ISO", static_cast<char*>(nullptr));
            _exit(127);
        }
        pollfd ready{watch, POLLIN, 0};
        const bool created = poll(&ready, 1, 30000) == 1;
        const bool exchanged =
            created && renameat2(AT_FDCWD, (dump / "DATA").c_str(), AT_FDCWD, (dump / "LINK").c_str(), RENAME_EXCHANGE) == 0;
        close(watch);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(created) << "the program made no file";
        if (!exchanged) GTEST_SKIP() << "no atomic rename exchange here";

        EXPECT_TRUE(fs::is_empty(tmp / "OUTSIDE")) << ListFiles(tmp / "OUTSIDE").size() << " files went outside";
        ASSERT_TRUE(WIFEXITED(status));
        const size_t held = ListFiles(dump / "LINK").size();
        const bool stopped = WEXITSTATUS(status) == 1;
        if (serial || stopped) {
            // The folder held open got the rest of its files; the next folder opened
            // afresh met the link and stopped the run, without a list.
            EXPECT_EQ(held, 3000u);
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_NE(ReadText(errors).find("The folder '@GAME.ISO/DATA' is a symbolic link or junction"),
                      std::string::npos)
                << ReadText(errors);
            EXPECT_FALSE(fs::exists(tmp / "GAME.ISO-FILELIST-LSN.TXT"));
        } else {
            // Every folder was open before the swap: all files are in them.
            EXPECT_EQ(held, 3001u);
            EXPECT_EQ(WEXITSTATUS(status), 0) << ReadText(errors);
        }
    }
}

#endif  // __linux__
