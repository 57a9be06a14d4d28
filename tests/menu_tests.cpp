// The menu dialogue and the names derived from the typed image name: in
// process with a scripted console, and through the real binary.
#include <gtest/gtest.h>

#include "main.h"
#include "run_tool.h"
#include "scripted_console.h"
#include "temp_dir.h"

namespace {

// These tests feed the menu loop a fixed sequence of keys and lines, then match the text it
// printed and the status it ended with. The in-process tests go through RunMenuIn; the others
// start the tool on a pipe or a terminal and strip carriage returns before comparing. Each test
// works in its own temporary folder, so an image is found there only if the test wrote one. The
// scripts simply run out, which is why the expected status is 2 wherever it is checked. The menu
// text is matched byte for byte, so a change of its wording has to be made here too.
const char* const kMenu =
    "(Supports rebuilding the Yu-Gi-Oh Duel Monsters GX Tag Force Evolution ISO Image (NTSC-J/PAL-Europe)\n"
    "(Rebuilds the ISO images with the default alignment used in ISO, 2048 or 32768 bytes)\n"
    "(Support file insertion in ISO The Great Escape)\n\n"
    "'e' - Extract files from ISO image\n"
    "'r' - Rebuild ISO\n";

// Each search resumes one character after the last hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Runs the menu loop in `dir` with a scripted console.
struct MenuRun {
    std::string output;
    int status;
};
// Typed names are relative, so the menu must run with the folder as current directory. That
// setting belongs to the whole process and is put back before returning, or later tests would
// start in the wrong place.
MenuRun RunMenuIn(const std::filesystem::path& dir, const std::string& input) {
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    ScriptedConsole console(input);
    const int status = RunMenu(console);
    std::filesystem::current_path(cwd);
    return {console.output, status};
}

}  // namespace

TEST(Menu, ShowsBannerAndMenuThenRefusesOtherKeys) {
    TempDir tmp;
    // The 'x' is the refused key and the space answers the wait after it, so input runs out at the
    // second menu.
    const MenuRun run = RunMenuIn(tmp.path(), "x ");
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // the output begins with this text.
    EXPECT_EQ(run.output.rfind(Banner() + "\n" + kMenu, 0), 0u) << run.output;
    EXPECT_NE(run.output.find("Invalid option!\n"), std::string::npos);
    // After the invalid key's wait the menu comes back; then input ends.
    EXPECT_EQ(Count(run.output, kMenu), 2u);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("Input ended."), std::string::npos);
}

TEST(Menu, InputEndingAtTheMenuKeyIsNoInvalidOption) {
    TempDir tmp;
    // At the first menu, and at the menu shown again after a refused key.
    for (const char* input : {"", "x "}) {
        const MenuRun run = RunMenuIn(tmp.path(), input);
        EXPECT_EQ(Count(run.output, "Invalid option!"), std::string(input).empty() ? 0u : 1u) << run.output;
        EXPECT_EQ(run.output.substr(run.output.size() - std::string("\nInput ended.\n").size()), "\nInput ended.\n")
            << run.output;
        EXPECT_EQ(run.status, 2);
    }
}

TEST(Menu, MissingImageAsksAgainInTheSameMode) {
    TempDir tmp;
    for (const char* key : {"e", "E", "r", "R"}) {
        const bool dump = key[0] == 'e' || key[0] == 'E';
        // After the key and the name, the space answers the wait that follows the failed open. The
        // last line break is then an empty name at the second prompt.
        const MenuRun run = RunMenuIn(tmp.path(), std::string(key) + "missing\n \n");
        const std::string mode = dump ? "Dump mode\n" : "Rebuild mode\n";
        EXPECT_NE(run.output.find("Could not open the 'missing.ISO' ISO!\n"), std::string::npos);
        // Banner, mode line and prompt twice; the menu only once.
        EXPECT_EQ(Count(run.output, Banner() + "\n" + mode + "Enter the ISO filename and then press 'Enter'\n"), 2u)
            << run.output;
        EXPECT_EQ(Count(run.output, kMenu), 1u);
        EXPECT_EQ(run.status, 2);
    }
}

TEST(Menu, NameFormsTheImagePath) {
    TempDir tmp;
    // The extension is appended to whatever was typed, even to a name that already has one or to
    // an empty line.
    struct Case {
        std::string typed, opened;
    } cases[] = {{"game.iso", "game.iso.ISO"}, {"", ".ISO"}, {"GAME", "GAME.ISO"}};
    for (const auto& c : cases) {
        const MenuRun run = RunMenuIn(tmp.path(), "e" + c.typed + "\n");
        EXPECT_NE(run.output.find("Could not open the '" + c.opened + "' ISO!"), std::string::npos) << run.output;
    }
}

TEST(Menu, TooLongNameIsRefusedAndAskedAgain) {
    TempDir tmp;
    const std::string longest(MAX_TYPED_NAME, 'a');
    // The first line is one character over the limit and must be refused whole; the second is
    // exactly at the limit and must reach the open.
    const MenuRun run = RunMenuIn(tmp.path(), "e" + longest + "b\n" + longest + "\n");
    EXPECT_NE(run.output.find("The ISO filename is too long (at most 238 characters)."), std::string::npos);
    EXPECT_NE(run.output.find("Could not open the '" + longest + ".ISO' ISO!"), std::string::npos);
}

TEST(Menu, OpensTheImageIgnoringCaseWhenOneFileMatches) {
    TempDir tmp;
    // The typed name becomes "game.ISO", which differs from this file only in case. The zero bytes
    // are no real image; only the absence of the open error is checked.
    WriteText(tmp / "game.iso", std::string(4096, '\0'));
    const MenuRun run = RunMenuIn(tmp.path(), "egame\n");
    EXPECT_EQ(run.output.find("Could not open"), std::string::npos) << run.output;
}

TEST(Binary, PipedInputEndsWithStatusTwo) {
    TempDir tmp;
    const ToolRun run = RunTool(tmp.path(), "emissing\n");
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 2);
    const std::string out = WithoutCR(run.output);
    EXPECT_EQ(out.rfind(Banner() + "\n" + kMenu, 0), 0u) << out;
    EXPECT_NE(out.find("Could not open the 'missing.ISO' ISO!"), std::string::npos);
    EXPECT_NE(out.find("Input ended."), std::string::npos);
    // No screen clearing sequences on a pipe.
    EXPECT_EQ(out.find("\x1b["), std::string::npos);
}

TEST(Binary, ClosedInputAtTheMenuEndsAtOnce) {
    TempDir tmp;
    // The end of input must not be taken for a key, nor keep the menu loop running.
    const ToolRun run = RunTool(tmp.path(), "");
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 2);
    const std::string out = WithoutCR(run.output);
    EXPECT_EQ(out.find("Invalid option!"), std::string::npos) << out;
    EXPECT_NE(out.find("Input ended."), std::string::npos) << out;
}

TEST(Binary, TerminalTakesOneKeyWithoutEcho) {
    SKIP_WITHOUT_TERMINAL();
    TempDir tmp;
    // Each pair gives the text to wait for and the keys to send once it appears. "ISO!" with its
    // exclamation mark matches the open error but not the prompt. The final \x04 is Ctrl-D, which
    // ends input on a terminal when the line is empty.
    const ToolRun run = RunToolOnTerminal(tmp.path(), {{"'r' - Rebuild ISO", "q"},
                                                       {"Invalid option!", " "},
                                                       {"'r' - Rebuild ISO", "r"},
                                                       {"Enter the ISO filename", "missing\n"},
                                                       {"ISO!", "k"},
                                                       {"Enter the ISO filename", "\x04"}});
    ASSERT_FALSE(run.timed_out) << run.output;
    const std::string out = WithoutCR(run.output);
    EXPECT_NE(out.find("Invalid option!"), std::string::npos);
    EXPECT_NE(out.find("Rebuild mode"), std::string::npos);
    EXPECT_NE(out.find("Could not open the 'missing.ISO' ISO!"), std::string::npos);
    // The keys pressed at the menu are not echoed; the screen is cleared with ANSI sequences.
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
    // The menu ends in a line break, so an echoed 'q' would show up directly after one.
    EXPECT_EQ(out.find("\nq"), std::string::npos);
}
