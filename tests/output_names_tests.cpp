// What a run may write, and where: every output kept apart from what the run
// reads and from its other outputs (by name and by file), outputs that replace
// only a regular file or a link, the LBA map's name taken before the new image
// and "-" for standard output, long output names, the temporaries that killed
// runs left, and failures told as what they are. Through the real binary, with
// the few parts a run cannot reach in time driven in process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "main.h"
#include "build_iso.h"
#include "lba_map.h"
#include "platform/platform.h"
#include "platform/safe_output.h"
#include "run_cli.h"
#include "run_tool.h"
#include "scripted_console.h"
#include "node_kinds.h"
#include "temp_dir.h"
#ifdef HAVE_PS2IMAGE
#include "ps2_image.h"
#endif

#ifdef _WIN32
#include "platform/windows_api.h"
#else
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every regular file below `root` with its bytes, and every other name with its kind.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // The error-code overloads keep a failed step from throwing. The walk then ends, and the map
    // holds what was gathered up to that point.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = fs::relative(it->path(), root).generic_string();
        const fs::file_type type = TypeAt(it->path());
        // Only a regular file is opened, since reading a FIFO could wait forever for a writer.
        // Anything else is stored as "kind " and the number of its file type, so a change of kind
        // still shows when two snapshots are compared.
        files[name] = type == fs::file_type::regular ? ReadText(it->path()) : "kind " + std::to_string(int(type));
        // A link is recorded but not entered. The folder-link case points HERE at ".", so
        // following it would lead back into the tree being walked.
        if (type == fs::file_type::symlink) it.disable_recursion_pending();
    }
    return files;
}

// A staged output's temporary left in `folder`.
std::vector<std::string> Temporaries(const fs::path& folder) {
    std::vector<std::string> left;
    // Only the folder's own entries are looked at, not those of its subfolders, so a test that
    // expects an empty result speaks for this one folder.
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (Contains(name, ".partial-")) left.push_back(name);
    }
    return left;
}

// The list's lines and its count line, joined again with `line_end`.
std::string WithLineEnds(const std::string& list, const std::string& line_end) {
    std::string out;
    // The loop has no condition because it ends at the return, once no CR LF is left. With
    // "a\r\nb\r\n" and "\n", the first pass finds 1 and moves start to 3, the second finds 4 and
    // moves it to 6, and then the empty rest is added. As start never passes the end of the text,
    // substr cannot throw.
    for (size_t start = 0;;) {
        const size_t end = list.find("\r\n", start);
        if (end == std::string::npos) return out + list.substr(start);
        out += list.substr(start, end - start) + line_end;
        start = end + 2;
    }
}

// Holds a file as a run that is still writing it does: open, and (POSIX) locked.
class HeldOpen {
public:
    // Opens a file that must already exist and never creates one. A failure does not throw and is
    // told only by held(), which a test should check before it relies on the file being busy.
    explicit HeldOpen(const fs::path& path) {
#ifdef _WIN32
        // This handle shares reading, writing and deleting, so by itself it does not stop others
        // from opening the file. Only an opener that denies read or write sharing in its turn is
        // refused while the handle is open.
        handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        held_ = handle_ != INVALID_HANDLE_VALUE;
#else
        fd_ = open(path.c_str(), O_RDWR);
        // LOCK_NB makes a lock taken elsewhere a failure instead of a wait. A flock lock belongs
        // to the open file and not to the process, so it also stands against a second open of the
        // same file in this very process, which the in-process test needs.
        held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
#endif
    }
    // Closing also ends the hold, so the file counts as busy only as long as this object lives.
    ~HeldOpen() {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
#else
        if (fd_ >= 0) close(fd_);
#endif
    }
    // A copy would close the same handle twice. With no move either, a vector of these has to hold
    // them through pointers.
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    bool held() const { return held_; }

private:
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
    bool held_ = false;
};

}  // namespace

// ---- temporary names -----------------------------------------------------------

TEST(TemporaryNames, StayWithinTheNameLimitWhateverTheOutputsName) {
    // With both numbers at 4294967295, the leading dot and ".partial-4294967295-4294967295" take
    // 31 bytes. A name of 224 bytes then comes to exactly 255, and 225 is the first length that
    // has to be cut under a limit of 255, so both sides of that edge are tried.
    for (size_t length : {1u, 100u, 200u, 224u, 225u, 240u, 255u}) {
        for (const std::string folder : {"", "work/", "a/b/"}) {
            const std::string name(length, 'N');
            const std::string temporary = platform::TemporaryNameFor(folder + name, 4294967295ul, 4294967295u);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. It also holds for the empty folder.
            ASSERT_EQ(temporary.rfind(folder, 0), 0u);
            const std::string own = temporary.substr(folder.size());
            EXPECT_LE(own.size(), platform::MAX_NAME_BYTES) << length;
            EXPECT_TRUE(platform::IsTemporaryName(own)) << own;
            // Position 0 of the temporary is the added dot, so the comparison starts at 1. It
            // covers the whole name when that is shorter than 50 characters, and the first 50
            // otherwise.
            EXPECT_EQ(own.substr(1, std::min(length, size_t{50})), name.substr(0, 50)) << "the name's start is kept";
        }
    }
    // A name of two-byte characters is cut before a character, never inside one.
    std::string wide;
    // 130 characters of two bytes make 260 bytes, so the name has to be cut even before anything
    // is added to it.
    for (int i = 0; i < 130; ++i) wide += "\xC3\xA9";
    const std::string cut = platform::TemporaryNameFor(wide, 1, 2);
    const size_t mark = cut.rfind(".partial-");
    ASSERT_NE(mark, std::string::npos);
    EXPECT_LE(cut.size(), platform::MAX_NAME_BYTES);
    // The mark's position counts the leading dot, so mark - 1 is the number of bytes kept from the
    // name. A mark at 201 means 200 bytes, or 100 whole characters; an odd count would mean that
    // one was split.
    EXPECT_EQ((mark - 1) % 2, 0u) << "whole characters only";
    // Each of these lacks one thing a temporary's name needs: the mark itself, both numbers, the
    // second number, the digits after the second dash, a first number made of digits, or the
    // leading dot.
    for (const std::string other : {"NEW.ISO", ".NEW.ISO.partial-", ".NEW.ISO.partial-1", ".NEW.ISO.partial-1-",
                                    ".NEW.ISO.partial-x-1", "NEW.ISO.partial-1-2"}) {
        EXPECT_FALSE(platform::IsTemporaryName(other)) << other;
    }
}

// A staged output whose first temporary names are taken (by a run with the
// same process id that is still writing them) takes the next free one.
TEST(TemporaryNames, TakenOnesArePassedOver) {
    TempDir tmp;
    const std::string final_name = (tmp / "NEW.ISO").string();
    std::string first;
    {
        // The probe is never committed. It is staged only to learn what this process's temporary
        // names look like and which number was used last.
        platform::StagedFile probe(final_name);
        ASSERT_TRUE(probe.ok());
        first = probe.temporary_path();
    }
    // The numbers that come next in this process.
    const std::string stem = first.substr(0, first.rfind('-') + 1);
    // The number after the last dash goes up with each name tried. If the probe got
    // ".NEW.ISO.partial-4242-0", the stem ends in "4242-" and next is 1, so 1, 2 and 3 are taken
    // below and the staged file must end up with 4.
    const unsigned next = static_cast<unsigned>(std::stoul(first.substr(first.rfind('-') + 1))) + 1;
    std::vector<std::unique_ptr<HeldOpen>> taken;
    for (unsigned n = next; n < next + 3; ++n) {
        WriteText(stem + std::to_string(n), "another run's data");
        // The files must be held and not merely exist: a temporary that nobody holds counts as a
        // leftover and is removed by the next staged output in the folder, which would free the
        // very names this test wants taken.
        taken.push_back(std::make_unique<HeldOpen>(stem + std::to_string(n)));
    }
    platform::StagedFile staged(final_name);
    ASSERT_TRUE(staged.ok());
    EXPECT_EQ(staged.temporary_path(), stem + std::to_string(next + 3));
    ASSERT_TRUE(staged.Commit());
    // Passing over a name must leave its file alone, so the other run's data has to be intact even
    // after the commit.
    for (unsigned n = next; n < next + 3; ++n) EXPECT_EQ(ReadText(stem + std::to_string(n)), "another run's data");
}

#ifdef HAVE_PS2IMAGE

namespace {

// A sample image extracted with the menu's names in a fresh folder.
struct Extracted {
    TempDir tmp;
    ps2test::ImageInfo info;
    // Leaves GAME.ISO, the dump folder @GAME.ISO and the list GAME.ISO-FILELIST-LSN.TXT, the names
    // the tests below rely on. A constructor cannot use the ASSERT macros, which return a
    // value-less result from the function, so a failed extraction is recorded and the test still
    // goes on.
    Extracted() {
        info = ps2test::BuildImage(ps2test::SampleLayout(), tmp / "GAME.ISO");
        const CliRun extract = RunCli(tmp.path(), {"extract", "GAME.ISO"});
        EXPECT_EQ(extract.exit_status, 0) << extract.err;
    }
    fs::path operator/(const std::string& name) const { return tmp / name; }
};

}  // namespace

// Three sorts of clash are covered: the same name, another spelling of the same path, and another
// name that leads to the same file through a hard link or a folder link. Every case starts from
// its own extraction, so none can be disturbed by what an earlier one arranged.
TEST(OutputNames, AnOutputNamedLikeAnInputOrAnotherOutputIsRefusedBeforeAnyWork) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string error;
        // Prepares the folder before the run and returns false where the system cannot make what
        // the case needs. The default lets the cases that need no preparation leave it out.
        std::function<bool(const fs::path&)> arrange = [](const fs::path&) { return true; };
    };
    const auto hard_link = [](const char* target, const char* name) {
        // The two names are captured as pointers, which is enough because the callers pass string
        // literals that live as long as the program.
        return [=](const fs::path& dir) {
            std::error_code ec;
            fs::create_hard_link(dir / target, dir / name, ec);
            return !ec;
        };
    };
    const std::vector<Case> cases = {
        {"the map over the source", {"rebuild", "GAME.ISO", "--lba-map", "GAME.ISO"},
         "The LBA map 'GAME.ISO' would replace the source ISO 'GAME.ISO', so nothing was written.\n"},
        {"the new image over the list", {"rebuild", "GAME.ISO", "-o", "GAME.ISO-FILELIST-LSN.TXT"},
         "The new ISO 'GAME.ISO-FILELIST-LSN.TXT' would replace the file list 'GAME.ISO-FILELIST-LSN.TXT', so "
         "nothing was written.\n"},
        {"the new image over a dump file", {"rebuild", "GAME.ISO", "-o", "@GAME.ISO/SLUS_123.45"},
         "The new ISO '@GAME.ISO/SLUS_123.45' would replace the listed file '@GAME.ISO/SLUS_123.45', so nothing was "
         "written.\n"},
        {"the map and the new image one name", {"rebuild", "GAME.ISO", "-o", "OUT.ISO", "--lba-map", "OUT.ISO"},
         "The LBA map 'OUT.ISO' would replace the new ISO 'OUT.ISO', so nothing was written.\n"},
        {"the map over the list", {"rebuild", "GAME.ISO", "--lba-map", "GAME.ISO-FILELIST-LSN.TXT"},
         "The LBA map 'GAME.ISO-FILELIST-LSN.TXT' would replace the file list 'GAME.ISO-FILELIST-LSN.TXT', so "
         "nothing was written.\n"},
        {"the map over a dump file", {"rebuild", "GAME.ISO", "--lba-map", "@GAME.ISO/DATA/LEVEL1.BIN"},
         "The LBA map '@GAME.ISO/DATA/LEVEL1.BIN' would replace the listed file '@GAME.ISO/DATA/LEVEL1.BIN', so "
         "nothing was written.\n"},
        {"the new image another spelling of the source", {"rebuild", "GAME.ISO", "-o", "@GAME.ISO/DATA/../../GAME.ISO"},
         "The new ISO '@GAME.ISO/DATA/../../GAME.ISO' would replace the source ISO 'GAME.ISO', so nothing was "
         "written.\n"},
        {"the new image a hard link to the source", {"rebuild", "GAME.ISO", "-o", "SAME.ISO"},
         "The new ISO 'SAME.ISO' would replace the source ISO 'GAME.ISO', so nothing was written.\n",
         hard_link("GAME.ISO", "SAME.ISO")},
        {"the map a hard link to a dump file", {"rebuild", "GAME.ISO", "--lba-map", "MAP.CSV"},
         "The LBA map 'MAP.CSV' would replace the listed file '@GAME.ISO/MOVIE.PSS', so nothing was written.\n",
         hard_link("@GAME.ISO/MOVIE.PSS", "MAP.CSV")},
        {"the new image through a folder link", {"rebuild", "GAME.ISO", "-o", "HERE/GAME.ISO"},
         "The new ISO 'HERE/GAME.ISO' would replace the source ISO 'GAME.ISO', so nothing was written.\n",
         [](const fs::path& dir) {
             std::error_code ec;
             // A relative link target counts from the folder that holds the link, so HERE leads to
             // the test folder itself and HERE/GAME.ISO is the source image under another path.
             fs::create_directory_symlink(".", dir / "HERE", ec);
             return !ec;
         }},
        {"the list inside the dump folder", {"extract", "GAME.ISO", "--list", "@GAME.ISO/SYSTEM.CNF"},
         "The file list '@GAME.ISO/SYSTEM.CNF' lies inside the dump folder '@GAME.ISO', where the extracted files go, "
         "so nothing was extracted.\n"},
        {"the list inside another dump folder",
         {"extract", "GAME.ISO", "--dump", "work/dump", "--list", "work/dump/NEW/files.txt"},
         "The file list 'work/dump/NEW/files.txt' lies inside the dump folder 'work/dump', where the extracted files "
         "go, so nothing was extracted.\n"},
        {"the list over the source", {"extract", "GAME.ISO", "--list", "GAME.ISO"},
         "The file list 'GAME.ISO' would replace the source ISO 'GAME.ISO', so nothing was extracted.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Extracted game;
        if (!c.arrange(game.tmp.path())) {
            // Only this case is left out. GTEST_SKIP would end the whole test and drop the cases
            // that come after it.
            std::printf("(left out: %s, which this system cannot make here)\n", c.what);
            continue;
        }
        // Taken after the arranging, so that a link the case made is part of the expected state
        // and does not count as a change.
        const auto before = Snapshot(game.tmp.path());
        const CliRun run = RunCli(game.tmp.path(), c.args);
        EXPECT_EQ(run.exit_status, 1) << run.err;
        EXPECT_EQ(WithoutCR(run.err), c.error);
        EXPECT_EQ(run.out, "") << "refused before any work";
        // The snapshot holds names as well as bytes, so a forgotten temporary would fail here just
        // as a changed input would.
        EXPECT_EQ(Snapshot(game.tmp.path()), before) << "nothing written, nothing changed";
    }
}

// The menu's names are fixed, but what stands at them may be a listed file
// (here through a hard link): the failure path says why and asks again.
TEST(OutputNames, TheMenuRefusesAnOutputThatIsAListedFile) {
    Extracted game;
    std::error_code ec;
    fs::create_hard_link(game / "@GAME.ISO/MOVIE.PSS", game / "NEW_GAME.ISO", ec);
    if (ec) GTEST_SKIP() << "no hard links here";
    const auto before = Snapshot(game.tmp.path());
    // The input chooses rebuild with r, gives the name GAME and holds one more newline. Nothing is
    // left after that, so the prompt that comes back meets the end of the input.
    const ToolRun run = RunTool(game.tmp.path(), "rGAME\n\n");
    const std::string out = WithoutCR(run.output);
    EXPECT_TRUE(Contains(out, "The new ISO 'NEW_GAME.ISO' would replace the listed file '@GAME.ISO/MOVIE.PSS', so "
                              "nothing was written.\nsectorsmith"))
        << out;
    EXPECT_TRUE(Contains(out, "Rebuild mode\nEnter the ISO filename and then press 'Enter'\n\nInput ended.")) << out;
    EXPECT_EQ(run.exit_status, 2) << "the prompt came again, and input ended there";
    EXPECT_EQ(Snapshot(game.tmp.path()), before);
}

// What stands at an output's name is replaced only when it is a regular file or
// a link; a folder, a device, a FIFO or a socket is named and left alone.
TEST(OutputNames, NamesHoldingNoFileAreRefusedAndKept) {
    struct Kind {
        // Serves as the trace text and also as the wording expected from the tool, where it takes
        // the place of %s: "The new ISO 'OUT.ISO' is a FIFO, not a regular file or a link".
        const char* what;
        std::function<bool(const fs::path&)> make;
    };
    const std::vector<Kind> kinds = {
        {"a folder", [](const fs::path& at) { return fs::create_directory(at); }},
        {"a FIFO", [](const fs::path& at) { return MakeNode(NodeKind::Fifo, at); }},
        {"a socket", [](const fs::path& at) { return MakeNode(NodeKind::Socket, at); }},
        {"a device", [](const fs::path& at) { return MakeNode(NodeKind::Device, at); }},
        // As /dev/stdout is: replacing the link would take the name from the system.
        {"a link to a device, FIFO or socket",
         [](const fs::path& at) {
             std::error_code ec;
             // The FIFO stands beside the link, in the dump folder for the dump file's case. A
             // link as such may be replaced, so it has to be what the link leads to that gets this
             // one refused.
             const fs::path fifo = at.parent_path() / "ELSEWHERE.FIFO";
             if (!MakeNode(NodeKind::Fifo, fifo)) return false;
             fs::create_symlink(fifo, at, ec);
             return !ec;
         }},
    };
    struct Output {
        const char* name;  // where the thing is put
        std::vector<std::string> args;
        std::string error;  // with %s for the kind
    };
    const std::vector<Output> outputs = {
        {"OUT.ISO", {"rebuild", "GAME.ISO", "-o", "OUT.ISO"},
         "The new ISO 'OUT.ISO' is %s, not a regular file or a link, so nothing was written.\n"},
        {"MAP.CSV", {"rebuild", "GAME.ISO", "--lba-map", "MAP.CSV"},
         "The LBA map 'MAP.CSV' is %s, not a regular file or a link, so nothing was written.\n"},
        {"LIST.TXT", {"extract", "GAME.ISO", "--list", "LIST.TXT"},
         "The file list 'LIST.TXT' is %s, not a regular file or a link, so nothing was extracted.\n"},
        {"@GAME.ISO/MOVIE.PSS", {"extract", "GAME.ISO"},
         "The dump file '@GAME.ISO/MOVIE.PSS' is %s, not a regular file or a link, so it was not replaced and the "
         "extraction was stopped.\n"},
    };
    for (const Kind& kind : kinds) {
        for (const Output& output : outputs) {
            SCOPED_TRACE(std::string(kind.what) + " at " + output.name);
            Extracted game;
            // Clears the extracted file when the name is that of a dump file. For the other names
            // nothing is there yet, and remove then just returns false.
            fs::remove(game / output.name);
            if (!kind.make(game / output.name)) {
                std::printf("(left out: %s, which this system cannot make here)\n", kind.what);
                // Leaves the loop over the outputs, so a kind that cannot be made is dropped once
                // and not tried again for each output.
                break;
            }
            const fs::file_type type = TypeAt(game / output.name);
            // The time limit turns a hang into a failure: opening a FIFO whose other end nobody
            // has open can block without end.
            const CliRun run = RunCli(game.tmp.path(), output.args, 30);
            ASSERT_FALSE(run.timed_out) << "nothing waits on what stands there";
            EXPECT_EQ(run.exit_status, 1) << run.err;
            std::string error = output.error;
            error.replace(error.find("%s"), 2, kind.what);
            EXPECT_TRUE(Contains(WithoutCR(run.err), error)) << run.err;
            EXPECT_EQ(TypeAt(game / output.name), type) << "left as it was";
            EXPECT_EQ(Temporaries(game.tmp.path()), std::vector<std::string>{});
            // NEW_GAME.ISO is the image's name when -o is not given, as in the map's case. A map
            // that is refused must therefore also keep the image from being written.
            EXPECT_FALSE(fs::exists(game / "NEW_GAME.ISO"));
        }
    }
}

TEST(OutputNames, AnLbaMapNamedDashGoesToStandardOutputAndTheMessagesToStandardError) {
    Extracted game;
    // This run gives the reference: the map that goes to standard output below must equal this
    // file byte for byte, although that image has another name.
    const CliRun to_file = RunCli(game.tmp.path(), {"rebuild", "GAME.ISO", "--lba-map", "MAP.CSV"});
    ASSERT_EQ(to_file.exit_status, 0) << to_file.err;
    const std::string map = ReadText(game / "MAP.CSV");
    ASSERT_TRUE(map.rfind(std::string(LBA_MAP_HEADER) + "\n", 0) == 0) << map;

    const CliRun to_output = RunCli(game.tmp.path(), {"rebuild", "GAME.ISO", "-o", "OTHER.ISO", "--lba-map", "-"});
    ASSERT_EQ(to_output.exit_status, 0) << to_output.err;
    EXPECT_EQ(to_output.out, map) << "standard output carries the map alone";
    // With the map on standard output, the file names and the closing message have to come out on
    // standard error. Mixed into the map they would spoil it for whatever reads it.
    EXPECT_TRUE(Contains(WithoutCR(to_output.err), "@GAME.ISO/SYSTEM.CNF\n")) << to_output.err;
    EXPECT_TRUE(Contains(WithoutCR(to_output.err), "\nRebuild complete!\n")) << to_output.err;
    // The dash must be taken as standard output and not as the name of a file to create.
    EXPECT_FALSE(fs::exists(game / "-"));
    EXPECT_TRUE(ReadBytes(game / "OTHER.ISO") == ReadBytes(game / "NEW_GAME.ISO"));

    // With -q the messages go but the map stays, because the map is the output that was asked for
    // and not a progress message.
    const CliRun quiet = RunCli(game.tmp.path(), {"rebuild", "-q", "GAME.ISO", "-o", "OTHER.ISO", "--lba-map", "-"});
    ASSERT_EQ(quiet.exit_status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, map);
    EXPECT_EQ(quiet.err, "");
}

TEST(OutputNames, TheLbaMapsNameIsTakenBeforeTheNewImageIsBegun) {
    Extracted game;
    // Gives the image's name old contents, so that an image begun too early would show as a
    // changed file and not only as a new one.
    WriteText(game / "NEW_GAME.ISO", "an earlier image");
    const CliRun run = RunCli(game.tmp.path(), {"rebuild", "GAME.ISO", "--lba-map", "NOWHERE/MAP.CSV"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(WithoutCR(run.err),
              "Could not create the LBA map 'NOWHERE/MAP.CSV': no such file or folder.\nNo new image was written.\n");
    EXPECT_EQ(run.out, "") << "not a file copied";
    EXPECT_EQ(ReadText(game / "NEW_GAME.ISO"), "an earlier image");
    EXPECT_EQ(Temporaries(game.tmp.path()), std::vector<std::string>{});
}

// A map that cannot take its name once the new image has taken its own: the
// run fails, and says that the image was written.
TEST(OutputNames, AMapThatFailsAfterTheImageSaysTheImageWasWritten) {
    Extracted game;
    // A dummy line without a valid count waits for a key halfway through the image.
    std::string list = ReadText(game / "GAME.ISO-FILELIST-LSN.TXT");
    // The dummy line goes in right after the list's first line. By the time its key is awaited,
    // the check of the map's name is over and the image is under way, which is the only stretch in
    // which the name can still be spoiled.
    list.insert(list.find("\r\n") + 2, "dummy:x\r\n");
    WriteText(game / "GAME.ISO-FILELIST-LSN.TXT", list);
    const fs::path cwd = fs::current_path();
    // The paths below are relative, as the messages quote them, and this run happens in the test's
    // own process, so the process itself has to stand in the test folder. The old folder is
    // restored before the temporary one is removed.
    fs::current_path(game.tmp.path());
    ScriptedConsole console("kk");  // the dummy line's key, and the failure's
    // Puts a folder at the map's name while the run waits for a key. Should this run again for the
    // second key, it does no harm, as create_directory merely returns false for a folder that
    // exists.
    console.before_key = [] { fs::create_directory("MAP.CSV"); };
    // Starts with a value other than the expected one, so the check below can pass only if the
    // rebuild really set it.
    OutcomeKind result = OutcomeKind::Done;
    {
        // The inner block closes the source before the folder is left and deleted; Windows
        // commonly refuses to delete a file that is still open.
        platform::OwnedStream iso = platform::OpenStream("GAME.ISO", "rb");
        ASSERT_TRUE(iso);
        RebuildPaths paths{"GAME.ISO-FILELIST-LSN.TXT", "@GAME.ISO", "NEW_GAME.ISO", "GAME.ISO", "MAP.CSV"};
        const Outcome outcome = RebuildImage(iso.get(), paths, console);
        result = outcome.kind;
        MenuRunEnds(outcome, console);
    }
    fs::current_path(cwd);
    EXPECT_EQ(result, OutcomeKind::Refused);
    EXPECT_TRUE(Contains(console.output, "Could not write the LBA map 'MAP.CSV': something other than a regular file or "
                                         "a link stands at its name; the new ISO 'NEW_GAME.ISO' was written.\n"))
        << console.output;
    EXPECT_FALSE(Contains(console.output, "Rebuild complete!"));
    // A size beyond the header shows that file data was written too, so the message that the image
    // was written is true.
    EXPECT_GT(fs::file_size(game / "NEW_GAME.ISO"), game.info.header_length);
    EXPECT_TRUE(fs::is_directory(game / "MAP.CSV"));
    EXPECT_EQ(Temporaries(game.tmp.path()), std::vector<std::string>{});
}

TEST(OutputNames, LongOutputNamesAreWritten) {
    Extracted game;
    // A temporary adds a dot, ".partial-" and a dash, 11 bytes in all, and the digits of two
    // numbers. The map's 255 characters leave no room for that, and the image's 240 run out of it
    // once the numbers have five digits together, so both lengths try the shortening in a real
    // run.
    const std::string image_name = std::string(236, 'I') + ".ISO";  // 240 characters
    const std::string map_name = std::string(251, 'M') + ".CSV";    // 255
    const CliRun run = RunCli(game.tmp.path(), {"rebuild", "GAME.ISO", "-o", image_name, "--lba-map", map_name});
    // Only this one message leads to a skip. A failure for another reason goes on to the assertion
    // below and counts.
    if (run.exit_status != 0 && Contains(run.err, "the name is too long")) {
        GTEST_SKIP() << "this file system takes shorter names";
    }
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_GT(fs::file_size(game / image_name), game.info.header_length);
    EXPECT_TRUE(fs::is_regular_file(game / map_name));
    EXPECT_EQ(Temporaries(game.tmp.path()), std::vector<std::string>{});
}

// A run that was killed (SIGKILL, a power cut) leaves its temporary: the next
// staged output in that folder removes it, but never one still being written,
// nor anything that merely looks like one.
TEST(OutputNames, LeftoversOfKilledRunsAreRemovedButNeverOneBeingWritten) {
    Extracted game;
    const fs::path dir = game.tmp.path();
    WriteText(dir / ".NEW_GAME.ISO.partial-4000000-7", std::string(100000, 'x'));  // nobody holds it
    WriteText(dir / ".OTHER.ISO.partial-12-0", "being written");
    // Held by the test's process until the end of the test, so the tool, running as another
    // process, finds this file busy during the whole rebuild.
    const HeldOpen writer(dir / ".OTHER.ISO.partial-12-0");
    ASSERT_TRUE(writer.held());
    // The name fits the pattern fully, so only its being a folder can save it. The next files vary
    // the other way: one is a regular file whose name lacks the dot.
    fs::create_directory(dir / ".FOLDER.partial-1-2");
    WriteText(dir / "KEEP.TXT", "the user's own file");
    WriteText(dir / "NOTOURS.partial-1-1", "no leading dot");
    std::error_code ec;
    // The link also has a fitting name and points to the user's file, so a cleanup that followed
    // links would harm KEEP.TXT. Where links cannot be made, the test goes on without this one.
    fs::create_symlink("KEEP.TXT", dir / ".LINK.partial-1-1", ec);
    const bool linked = !ec;

    const CliRun run = RunCli(dir, {"rebuild", "GAME.ISO"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_FALSE(fs::exists(dir / ".NEW_GAME.ISO.partial-4000000-7"));
    EXPECT_EQ(ReadText(dir / ".OTHER.ISO.partial-12-0"), "being written");
    EXPECT_TRUE(fs::is_directory(dir / ".FOLDER.partial-1-2"));
    EXPECT_EQ(ReadText(dir / "NOTOURS.partial-1-1"), "no leading dot");
    EXPECT_EQ(ReadText(dir / "KEEP.TXT"), "the user's own file");
    if (linked) { EXPECT_TRUE(fs::is_symlink(dir / ".LINK.partial-1-1")); }
}

// A list whose lines end in a lone CR (as an old Mac editor saves it) reads
// as the CR LF list does.
TEST(OutputNames, AListWithCarriageReturnLineEndsRebuildsTheSameImage) {
    Extracted game;
    // The untouched list gives the reference image that both rewritten lists have to reproduce.
    ASSERT_EQ(RunCli(game.tmp.path(), {"rebuild", "GAME.ISO", "-o", "CRLF.ISO"}).exit_status, 0);
    const std::string list = ReadText(game / "GAME.ISO-FILELIST-LSN.TXT");
    for (const std::string line_end : {"\r", "\n"}) {
        SCOPED_TRACE(line_end == "\r" ? "CR" : "LF");
        WriteText(game / "OTHER-LIST.TXT", WithLineEnds(list, line_end));
        const CliRun run = RunCli(game.tmp.path(), {"rebuild", "GAME.ISO", "--list", "OTHER-LIST.TXT", "-o", "OTHER.ISO"});
        ASSERT_EQ(run.exit_status, 0) << run.err;
        EXPECT_TRUE(ReadBytes(game / "OTHER.ISO") == ReadBytes(game / "CRLF.ISO"));
    }
}

TEST(FailuresToldRight, AFifoAtAMarkedFileIsRefusedInPlace) {
    TempDir tmp;
    // Tries in advance whether a FIFO can be made here, so that the test is skipped before any
    // image is built.
    if (!MakeNode(NodeKind::Fifo, tmp / "probe")) GTEST_SKIP() << "no FIFOs here";
    ps2test::BuildImage(ps2test::GreatEscapeLayout(), tmp / "escape.iso");
    ASSERT_EQ(RunCli(tmp.path(), {"extract", "escape.iso", "--dump", "dump", "--list", "files.txt"}).exit_status, 0);
    std::string list = ReadText(tmp / "files.txt");
    // The separator is part of the search text, so the asterisk lands right between the path and
    // "|". It also keeps a longer path with the same beginning from matching.
    const std::string marked = "dump/GAMEDATA/STRINGS.TXT|";
    const size_t at = list.find(marked);
    ASSERT_NE(at, std::string::npos);
    list.replace(at, marked.size(), "dump/GAMEDATA/STRINGS.TXT*|");
    WriteText(tmp / "files.txt", list);
    // The file is swapped only after the extraction, so the list still describes a regular file
    // while a FIFO now stands at the marked path.
    fs::remove(tmp / "dump/GAMEDATA/STRINGS.TXT");
    ASSERT_TRUE(MakeNode(NodeKind::Fifo, tmp / "dump/GAMEDATA/STRINGS.TXT"));
    const std::vector<uint8_t> before = ReadBytes(tmp / "escape.iso");
    const CliRun run =
        RunCli(tmp.path(), {"rebuild", "escape.iso", "--dump", "dump", "--list", "files.txt", "--in-place"}, 30);
    ASSERT_FALSE(run.timed_out) << "the FIFO must not hold the run";
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_TRUE(Contains(WithoutCR(run.err),
                         "The listed path 'dump/GAMEDATA/STRINGS.TXT' is not a regular file, so it cannot be inserted.\n"))
        << run.err;
    // With --in-place the source image is itself the output, so its own bytes are what the refusal
    // has to leave unchanged.
    EXPECT_TRUE(ReadBytes(tmp / "escape.iso") == before);
}

#ifndef _WIN32
// What a user without root's rights meets: "Permission denied", said as such.
TEST(FailuresToldRight, PermissionDeniedIsSaidAsSuch) {
    constexpr unsigned kNobody = 65534;
    // Root is not bound by the permission bits, so under root the tool has to run as another user
    // or none of the cases would fail as intended.
    const bool root = geteuid() == 0;
    const auto run_as_user = [&](const fs::path& dir, const std::vector<std::string>& args) {
        return root ? RunCliAs(kNobody, dir, args) : RunCli(dir, args);
    };
    if (root) {
        // A machine whose temporary folder the other user cannot reach (a
        // chroot whose own root is shut) cannot show what that user meets.
        TempDir probe;
        fs::permissions(probe.path(), fs::perms(0777));
        // 127 is the customary status for a command that could not be started, here because of the
        // surroundings and not because of the tool.
        if (RunCliAs(kNobody, probe.path(), {"--version"}).exit_status == 127) {
            GTEST_SKIP() << "user " << kNobody << " cannot reach the temporary folder or the tool here";
        }
    }
    struct Case {
        const char* what;
        // Runs after everything has been opened to all users, so what it shuts is the only
        // obstacle. Mode 0555 still lets a user enter and read a folder but not create names in
        // it, while perms::none takes even reading away.
        std::function<void(const fs::path&)> arrange;
        std::vector<std::string> args;
        // Looked for as a part of the error output. The dump folder's case gives only the end of
        // the message and so leaves open which file was the first to fail.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a listed file that cannot be read",
         [](const fs::path& dir) { fs::permissions(dir / "@GAME.ISO/DATA/LEVEL1.BIN", fs::perms::none); },
         {"rebuild", "GAME.ISO", "-o", "OUT.ISO"},
         "The file '@GAME.ISO/DATA/LEVEL1.BIN' could not be read: Permission denied.\nNo new image was written.\n"},
        {"a folder the new image cannot be made in",
         [](const fs::path& dir) { fs::create_directory(dir / "SHUT"); fs::permissions(dir / "SHUT", fs::perms(0555)); },
         {"rebuild", "GAME.ISO", "-o", "SHUT/OUT.ISO"}, "Could not create the ISO 'SHUT/OUT.ISO': Permission denied.\n"},
        {"a folder the map cannot be made in",
         [](const fs::path& dir) { fs::create_directory(dir / "SHUT"); fs::permissions(dir / "SHUT", fs::perms(0555)); },
         {"rebuild", "GAME.ISO", "-o", "OUT.ISO", "--lba-map", "SHUT/MAP.CSV"},
         "Could not create the LBA map 'SHUT/MAP.CSV': Permission denied.\nNo new image was written.\n"},
        {"a dump folder the files cannot be made in",
         [](const fs::path& dir) { fs::permissions(dir / "@GAME.ISO/DATA", fs::perms(0555)); },
         {"extract", "GAME.ISO", "--list", "OTHER.TXT"},
         "': Permission denied, so the extraction was stopped.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Extracted game;
        // The other user may go everywhere but where the case shuts it out.
        for (const auto& e : fs::recursive_directory_iterator(game.tmp.path())) {
            // Folders need the execute bit to be entered, files only reading and writing.
            fs::permissions(e.path(), e.is_directory() ? fs::perms(0777) : fs::perms(0666));
        }
        fs::permissions(game.tmp.path(), fs::perms(0777));
        c.arrange(game.tmp.path());
        const CliRun run = run_as_user(game.tmp.path(), c.args);
        EXPECT_EQ(run.exit_status, 1) << run.err;
        EXPECT_TRUE(Contains(WithoutCR(run.err), c.error)) << run.err;
        EXPECT_FALSE(fs::exists(game / "OUT.ISO"));
    }
}
#endif

#ifdef _WIN32
// A file another program holds open without sharing it.
class HeldExclusively {
public:
    // A share mode of 0 makes every other attempt to open the file fail until this handle is
    // closed, whatever access it asks for. The file must already exist.
    explicit HeldExclusively(const fs::path& path)
        : handle_(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldExclusively() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    HeldExclusively(const HeldExclusively&) = delete;
    HeldExclusively& operator=(const HeldExclusively&) = delete;
    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

TEST(FailuresToldRight, AFileAnotherProgramHoldsIsSaidToBeInUse) {
    struct Case {
        const char* what;
        const char* held;
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the new image's name", "NEW_GAME.ISO", {"rebuild", "GAME.ISO"},
         "Could not write the ISO 'NEW_GAME.ISO': it is in use by another program.\nNo new image was written.\n"},
        {"a listed file", "@GAME.ISO/DATA/LEVEL1.BIN", {"rebuild", "GAME.ISO", "-o", "OUT.ISO"},
         "The file '@GAME.ISO/DATA/LEVEL1.BIN' could not be read: it is in use by another program.\n"},
        {"a dump file", "@GAME.ISO/DATA/LEVEL1.BIN", {"extract", "GAME.ISO"},
         "Could not replace the dump file '@GAME.ISO/DATA/LEVEL1.BIN': it is in use by another program, so the "
         "extraction was stopped.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Extracted game;
        // After an extraction there is no NEW_GAME.ISO yet, and only an existing file can be held,
        // so one is put there.
        if (!fs::exists(game / c.held)) WriteText(game / c.held, "an earlier image");
        const std::string before = ReadText(game / c.held);
        // Declared outside the block so that the result outlives the hold. The hold has to end
        // first, because ReadText below could not open the file either.
        CliRun run;
        {
            const HeldExclusively other(game / c.held);
            ASSERT_TRUE(other.held());
            run = RunCli(game.tmp.path(), c.args);
        }
        EXPECT_EQ(run.exit_status, 1) << run.err;
        EXPECT_TRUE(Contains(WithoutCR(run.err), c.error)) << run.err;
        EXPECT_EQ(ReadText(game / c.held), before);
        EXPECT_EQ(Temporaries(game.tmp.path()), std::vector<std::string>{});
    }
}
#endif

#ifndef _WIN32
// The longest image a dual-layer DVD holds is rebuilt; one sector more is
// refused before anything is written. The zeros of a dummy block are holes in
// the new file, so the image takes little room on the disk.
TEST(OutputNames, ALayoutOfExactlyADualLayerDvdIsWrittenOneSectorMoreIsRefused) {
    Extracted game;
    // Where a dummy block at the list's end starts.
    std::string list = ReadText(game / "GAME.ISO-FILELIST-LSN.TXT");
    // The last "//" begins the count line at the list's end. Inserting in front of it makes the
    // dummy block the last entry.
    const size_t count_line = list.rfind("//");
    // Each call starts again from the untouched list, so the dummy lines of several calls do not
    // add up.
    const auto with_dummy = [&](uint64_t sectors) {
        std::string text = list;
        text.insert(count_line, "dummy:" + std::to_string(sectors) + "\r\n");
        WriteText(game / "BIG-LIST.TXT", text);
    };
    // A block of one sector is enough to learn where the block begins: the start stays the same
    // whatever its length, since only entries before it decide it.
    with_dummy(1);
    const CliRun probe = RunCli(game.tmp.path(), {"rebuild", "GAME.ISO", "--list", "BIG-LIST.TXT", "-o", "PROBE.ISO",
                                                  "--lba-map", "PROBE.CSV"});
    ASSERT_EQ(probe.exit_status, 0) << probe.err;
    const std::string map = ReadText(game / "PROBE.CSV");
    const size_t row = map.find("dummy:1,,,");
    ASSERT_NE(row, std::string::npos) << map;
    // The start sector follows the three commas in the block's row, and stoull stops at the first
    // character that is not a digit.
    const uint64_t start = std::stoull(map.substr(row + std::string("dummy:1,,,").size()));
    // Data up to the sector before the last: the last is the carried-over final sector.
    const uint64_t fits = MAX_IMAGE_SECTORS - 1 - start;

    // If start were 1000, the 4173824 sectors of 2048 bytes in 8547991552 would give fits =
    // 4172823: the block fills 1000 to 4173822, and 4173823 is left for the final sector. One more
    // would push that final sector past the limit.
    with_dummy(fits + 1);
    const CliRun refused = RunCli(game.tmp.path(), {"rebuild", "GAME.ISO", "--list", "BIG-LIST.TXT", "-o", "BIG.ISO"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_TRUE(Contains(WithoutCR(refused.err), "of the files log takes the new image past the 8547991552 bytes of a "
                                                 "dual-layer DVD, so it cannot be rebuilt.\n"))
        << refused.err;
    EXPECT_FALSE(fs::exists(game / "BIG.ISO"));

    with_dummy(fits);
    // Two copy threads or more: the block's zeros are left to the file's length.
    const char* threads = std::getenv("SECTORSMITH_THREADS");
    // The value is copied because the pointer from getenv may no longer be good once setenv has
    // changed the variable.
    const std::string threads_before = threads ? threads : "";
    setenv("SECTORSMITH_THREADS", "2", 1);
    const CliRun written = RunCli(game.tmp.path(), {"rebuild", "GAME.ISO", "--list", "BIG-LIST.TXT", "-o", "BIG.ISO"}, 120);
    // Restored before the assertions, so that a failure cannot carry the setting into later tests.
    // A variable that was not set is removed again, not left empty.
    if (threads) {
        setenv("SECTORSMITH_THREADS", threads_before.c_str(), 1);
    } else {
        unsetenv("SECTORSMITH_THREADS");
    }
    ASSERT_EQ(written.exit_status, 0) << written.err;
    // This is the file's length with its holes counted, not the room it takes on the disk.
    EXPECT_EQ(fs::file_size(game / "BIG.ISO"), MAX_IMAGE_BYTES);
    platform::OwnedStream big = platform::OpenStream((game / "BIG.ISO").string(), "rb");
    ASSERT_TRUE(big);
    uint8_t volume_size[4] = {};
    // Only the four little-endian bytes of the volume's size are read, not the whole image. They
    // show that the descriptor agrees with the length of the file.
    ASSERT_TRUE(platform::Seek(big.get(), PVD_VOLUME_SPACE_SIZE_AT));
    ASSERT_EQ(std::fread(volume_size, 1, 4, big.get()), 4u);
    EXPECT_EQ(Get32LE(volume_size), MAX_IMAGE_SECTORS);
    // The stream is closed first, so that removing the name can give the space back at once.
    big.reset();
    fs::remove(game / "BIG.ISO");
}
#endif

#endif  // HAVE_PS2IMAGE
