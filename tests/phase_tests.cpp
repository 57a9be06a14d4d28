// The rebuild's and the extraction's phases on their own, and the one way
// every mode fails: through Console::Error, then a key.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "main.h"
#include "build_iso.h"
#include "dump_isofiles.h"
#include "scripted_console.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Keeps the errors apart from the other output, as a front end that sends
// them elsewhere would.
class ErrorConsole final : public platform::Console {
public:
    // Answers at once, so code that waits for a key cannot block the test, and counts the request
    // for the check that a failure takes exactly one key.
    int ReadKey() override {
        ++keys;
        return 'x';
    }
    // Reports that no line could be read and leaves the argument untouched.
    bool ReadLine(std::string&) override { return false; }
    void Clear() override {}
    void Write(std::string_view text) override { written.append(text); }
    bool Colours() override { return false; }
    void PlayFinishSound() override {}
    void Sleep(unsigned) override {}
    // Each call adds an entry of its own instead of joining the texts, so a message sent twice, or
    // split over two calls, shows up when the list is compared.
    void Error(std::string_view text) override { errors.emplace_back(text); }

    std::vector<std::string> errors;
    std::string written;
    int keys = 0;
};

}  // namespace

// Runs each refusal twice. The first console proves that the message came through Error and not
// Write; the second shows what the same message looks like on a console that prints errors with
// its other output.
TEST(Failures, EveryRefusalGoesThroughErrorThenOneKey) {
    const TempDir tmp;
    const std::string list = (tmp / "LIST.TXT").string();
    const std::string no_count = (tmp / "NOCOUNT.TXT").string();
    const std::string folder = (tmp / "@G.ISO").string();
    // This list is well formed: one entry, then the closing count line, which needs no line end
    // after it. The next one differs only in lacking that count line, so it isolates that refusal.
    WriteText(list, "|100||@G.ISO/A.BIN|\r\n//1");
    WriteText(no_count, "|100||@G.ISO/A.BIN|\r\n");
    WriteText(tmp / "FILE", "x");
    fs::create_directory(folder);
    // 100 zero bytes are less than one 2048-byte sector. The first three cases are refused for
    // reasons of their own although they use the same short image, so those checks must be made
    // before the image's length matters.
    auto tiny = StreamWith(std::vector<uint8_t>(100, 0));

    struct Case {
        const char* name;
        std::function<Outcome(platform::Console&)> run;
        std::string message;
    };
    const std::string output = (tmp / "NEW_G.ISO").string();
    const std::string source = (tmp / "G.ISO").string();
    const std::vector<Case> cases = {
        {"list missing",
         [&](platform::Console& c) {
             return RebuildImage(tiny.get(), {list + ".none", folder, output, source}, c);
         },
         "The files log '" + list + ".none' was not found!"},
        {"dump folder missing",
         [&](platform::Console& c) { return RebuildImage(tiny.get(), {list, folder + "X", output, source}, c); },
         "The directory '" + folder + "X' with the dumped files was not found!"},
        {"no count line",
         [&](platform::Console& c) { return RebuildImage(tiny.get(), {no_count, folder, output, source}, c); },
         "The files log '" + no_count + "' does not end with a '//' count line."},
        {"image shorter than a sector",
         [&](platform::Console& c) { return RebuildImage(tiny.get(), {list, folder, output, source}, c); },
         "The ISO image is shorter than one sector."},
        {"dump folder cannot be made",
         [&](platform::Console& c) {
             // FILE was written as a regular file above, so a folder beneath it cannot be created.
             return ExtractImage(tiny.get(), {(tmp / "FILE" / "@G.ISO").string(), list}, c);
         },
         "Could not create the dump folder '" + (tmp / "FILE" / "@G.ISO").string() + "'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new console for each case keeps the key count and the texts from adding up over the
        // loop.
        ErrorConsole console;
        const Outcome outcome = c.run(console);
        EXPECT_EQ(outcome.kind, OutcomeKind::Refused);
        // The errors and the key are counted after both calls, so the expectations below cover
        // what the phase and the menu step do together: one message and one key in total, and the
        // menu goes on.
        EXPECT_FALSE(MenuRunEnds(outcome, console));
        EXPECT_EQ(console.errors, std::vector<std::string>{c.message});
        EXPECT_EQ(console.keys, 1);
        EXPECT_EQ(console.written, "");
        EXPECT_FALSE(fs::exists(output));

        // On the console an error is a line like any other.
        ScriptedConsole plain("x");
        const Outcome plain_outcome = c.run(plain);
        EXPECT_EQ(plain_outcome.kind, OutcomeKind::Refused);
        EXPECT_FALSE(MenuRunEnds(plain_outcome, plain));
        EXPECT_EQ(plain.output, c.message + "\n");
    }
}

TEST(LoadFileList, TakesADumpFolderGivenAsAPathOfItsOwn) {
    const TempDir tmp;
    const fs::path folder = tmp / "some" / "dir" / "@G.ISO";
    fs::create_directories(folder);
    const std::string list = (tmp / "LIST.TXT").string();
    const std::string entry = folder.generic_string() + "/DATA/A.BIN";
    WriteText(list, "|100||" + entry + "|\r\ndummy:2\r\n//1");

    RebuildList read;
    // The third and fourth paths name files that were not created, so loading a list must not
    // depend on either of them.
    const Outcome loaded = LoadFileList({list, folder.string(), (tmp / "NEW").string(), (tmp / "OLD").string()}, read);
    ASSERT_TRUE(loaded.done()) << loaded.message;
    // The dummy line takes a place in the table but is not counted as a file: two entries, while
    // the count line and files_num both say 1.
    EXPECT_EQ(read.files_num, 1);
    ASSERT_EQ(read.toc.size(), 2u);
    EXPECT_EQ(read.toc[0].record_offset, 100);
    // The folder's whole path is taken off the entry, however many directories it has, and what
    // remains is the path inside the image.
    EXPECT_EQ(ImagePathOf(read.toc[0].path, folder.generic_string()), "DATA/A.BIN");
    EXPECT_TRUE(read.toc[1].IsDummy());
}

TEST(DecideAlignment, AListWithoutSystemCnfIsRefusedWithoutAKey) {
    auto image = StreamWith(std::vector<uint8_t>(4096, 0));
    TOC_ENTRY entry;
    entry.record_offset = 100;
    entry.path = "@G.ISO/A.BIN";
    ScriptedConsole console;
    int32_t alignment = 0;
    const Outcome decided = DecideAlignment({entry}, BoundedReader(image.get(), 4096), alignment);
    EXPECT_EQ(decided.kind, OutcomeKind::Refused);  // the message is the refusal, no notice
    EXPECT_EQ(decided.message, "SYSTEM.CNF file not found in ISO. The ISO may be damaged!");
    EXPECT_EQ(console.keys_read, 0);  // the key is the caller's, with the message
}

TEST(ReadFinalSector, TheImagesLastSectorOrAMessage) {
    std::vector<uint8_t> bytes(3 * 2048, 0);
    // Only the first and the last byte of the third sector are marked, at offsets 4096 and 6143. A
    // read that starts one sector or even one byte off misses at least one of them.
    bytes[2 * 2048] = 0xAB;
    bytes.back() = 0xCD;
    auto image = StreamWith(bytes);
    uint8_t sector[2048] = {};
    ASSERT_TRUE(ReadFinalSector(BoundedReader(image.get(), static_cast<int64_t>(bytes.size())), sector).done());
    EXPECT_EQ(sector[0], 0xAB);
    EXPECT_EQ(sector[2047], 0xCD);
    // A length the stream does not have.
    const Outcome unread = ReadFinalSector(BoundedReader(image.get(), static_cast<int64_t>(bytes.size()) + 10), sector);
    // The reader was told 6154 bytes while the stream holds 6144. The missing bytes must come back
    // as a failure with a message, not as a sector that is partly filled.
    EXPECT_FALSE(unread.done());
    EXPECT_EQ(unread.message, "The last sector of the ISO image could not be read.");
}
