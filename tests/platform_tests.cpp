// The host services of the platform layer: directories, large-file positions,
// and on Windows the resources linked into the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "run_tool.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#endif

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

// The completion sound as built into every program (the POSIX side plays these bytes).
extern const unsigned char FINISH_WAV[];
// The array is declared without a bound, so sizeof cannot be used on it here and the length has to
// come from this second symbol.
extern const std::size_t FINISH_WAV_SIZE;
#endif

namespace fs = std::filesystem;

TEST(Platform, DirectoriesAreMadeOnceAndFilesAreNoDirectories) {
    TempDir tmp;
    const std::string dir = (tmp / "DIR").string();
    const std::string file = (tmp / "FILE.BIN").string();
    WriteText(tmp / "FILE.BIN", "x");

    EXPECT_FALSE(platform::DirectoryExists(dir));
    EXPECT_TRUE(platform::MakeDirectory(dir));
    EXPECT_TRUE(platform::MakeDirectory(dir));  // already there: fine
    EXPECT_TRUE(platform::DirectoryExists(dir));
    // FileExists asks only whether something has that name, so it is true for a directory as well;
    // DirectoryExists is the stricter question.
    EXPECT_TRUE(platform::FileExists(dir));

    // A file in the way is no directory.
    EXPECT_FALSE(platform::MakeDirectory(file));
    EXPECT_FALSE(platform::DirectoryExists(file));
    EXPECT_TRUE(platform::FileExists(file));

    // Only the last part of a path is created. With MISSING absent the call fails, and the next
    // line checks that it did not leave the parent behind.
    EXPECT_FALSE(platform::MakeDirectory((tmp / "MISSING/SUB").string()));
    EXPECT_FALSE(platform::FileExists((tmp / "MISSING").string()));
}

// Two paths name one file exactly when their keys are equal; a name a file of
// its own cannot have is known.
TEST(Platform, FileNamesAsTheSystemTellsThemApart) {
#ifdef _WIN32
    // One table serves both kinds of host: this flag is combined with the column that says what
    // Windows does.
    const bool windows = true;
#else
    const bool windows = false;
#endif
    const struct {
        std::string a, b;
        bool one_file_on_windows;
    } pairs[] = {
        {"@G/LEVEL.BIN", "@G/level.bin", true},
        {"@G/DATA/X.BIN", "@g\\data\\x.bin", true},
        {"@G/README.", "@G/README", true},
        {"@G/A ", "@G/A", true},
        {"@G/A.BIN", "@G/A.BIN2", false},
        {"@G/X|Y.BIN", "@G/X", false},
    };
    for (const auto& p : pairs) {
        // On Windows the keys must be equal exactly where the column says so. Elsewhere the
        // expected value is false for the whole table, since the two spellings of each pair differ
        // and so name two files.
        EXPECT_EQ(platform::FileNameKey(p.a) == platform::FileNameKey(p.b), windows && p.one_file_on_windows)
            << p.a << " " << p.b;
        EXPECT_EQ(platform::FileNameKey(p.a), platform::FileNameKey(p.a));
    }
    const struct {
        std::string name;
        bool fits_on_windows;
    } names[] = {
        {"X.BIN", true}, {"README.", true},  {"CONFIG.SYS", true}, {"COM0", true}, {"LPT10.BIN", true},
        {"CON", false},  {"nul.bin", false}, {"AUX.TXT", false},   {"COM1", false}, {"lpt9.x", false},
        {"X|Y", false},  {"A*", false},      {"Q?", false},        {"<A>", false},  {"\"Q\"", false},
    };
    // Off Windows the first operand is already true, so all of these names must fit, even CON or
    // one holding a bar. On Windows the column decides.
    for (const auto& n : names) EXPECT_EQ(platform::NameFitsHost(n.name), !windows || n.fits_on_windows) << n.name;
    // An empty name is refused on each host, which is why it stands outside the table.
    EXPECT_FALSE(platform::NameFitsHost(""));
}

TEST(Platform, PositionsReachBeyondFourGiB) {
    TempDir tmp;
    std::FILE* f = std::fopen((tmp / "BIG.ISO").string().c_str(), "wb+");
    ASSERT_NE(f, nullptr);
    // Positioning alone: nothing is written, so the file stays empty.
    const int64_t beyond = (int64_t{5} << 30) + 2048 * 3 + 1;
    // The position is 5 GiB plus 6145 bytes, 5368715265, which does not fit in 32 bits. An offset
    // cut to 32 bits anywhere on the way would make Tell disagree.
    EXPECT_TRUE(platform::Seek(f, beyond));
    EXPECT_EQ(platform::Tell(f), beyond);
    // A large negative offset from the current position must keep its sign and all its bits:
    // beyond - beyond + 10 leaves 10.
    EXPECT_TRUE(platform::Seek(f, -beyond + 10, SEEK_CUR));
    EXPECT_EQ(platform::Tell(f), 10);
    std::fclose(f);
    EXPECT_EQ(fs::file_size(tmp / "BIG.ISO"), 0u);
}

// Answers kept in a file written on Windows end their lines in CR LF.
namespace {

// Bytes that differ from one offset to the next, so that a copy from the wrong place shows.
std::vector<uint8_t> Pattern(size_t size, uint8_t salt) {
    std::vector<uint8_t> bytes(size);
    // Neighbouring bytes differ by 131 or 132 modulo 256. The i / 251 term keeps the sequence from
    // repeating every 256 bytes: with salt 1, offset 0 gives 1 and offset 256 gives 2, so a copy
    // shifted by a whole 256 bytes is noticed too.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + i / 251 + salt) & 0xFF);
    return bytes;
}

}  // namespace

TEST(PositionedCopy, CopiesBetweenOffsetsWithoutTheStreamsPositions) {
    // The last field is the number of bytes that can really be copied, which is below the
    // requested length when the source ends first: from 100 bytes before its end, a request for
    // 5000 yields 100.
    struct Case {
        const char* what;
        uint64_t from, to, length, expect;
    };
    constexpr uint64_t kSource = (3u << 20) + 5;  // more than one buffer of the copy
    const Case cases[] = {
        {"whole source to the start", 0, 0, kSource, kSource},
        {"middle to middle", 4097, 2048 * 3 + 1, 1u << 20, 1u << 20},
        {"past the destination's end", 10, (5u << 20) + 3, 70000, 70000},
        {"short source", kSource - 100, 17, 5000, 100},
        {"source offset past its end", kSource + 1, 0, 10, 0},
        {"nothing", 5, 5, 0, 0},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const std::vector<uint8_t> source_bytes = Pattern(kSource, 1);
        // The old destination is 2 MiB long. Copying the whole source therefore lengthens it, and
        // the case that starts at 5 MiB + 3 leaves a gap after the old end.
        const std::vector<uint8_t> old_bytes = Pattern(2u << 20, 7);
        WriteBytes(tmp / "IN.BIN", source_bytes);
        WriteBytes(tmp / "OUT.BIN", old_bytes);
        {
            // The streams live in an inner scope so that both are closed, and whatever they still
            // buffer is written, before OUT.BIN is read back below.
            TestStream in(std::fopen((tmp / "IN.BIN").string().c_str(), "rb"));
            TestStream out(std::fopen((tmp / "OUT.BIN").string().c_str(), "rb+"));
            ASSERT_TRUE(in && out);
            // These two positions match none of the offsets in the table, so a copy that used or
            // moved the streams' own positions would show.
            ASSERT_TRUE(platform::Seek(in.get(), 123));
            ASSERT_TRUE(platform::Seek(out.get(), 456));
            // Starts as true so that the call has to clear it. A source that ends early is not a
            // write failure, and the short cases expect false as well.
            bool write_failed = true;
            EXPECT_EQ(platform::CopyAtOffsets(in.get(), c.from, out.get(), c.to, c.length, write_failed), c.expect)
                << c.what;
            EXPECT_FALSE(write_failed) << c.what;
            if (platform::CopiesFromOffsetLeaveTheStreamAlone()) {  // Windows moves the handles' positions
                EXPECT_EQ(platform::Tell(in.get()), 123) << c.what;
                EXPECT_EQ(platform::Tell(out.get()), 456) << c.what;
            }
        }
        std::vector<uint8_t> expected = old_bytes;
        // With nothing copied, the destination must keep its old length and bytes, even if the
        // requested offsets lay elsewhere.
        if (c.expect > 0) {
            if (expected.size() < c.to + c.expect) expected.resize(c.to + c.expect, 0);  // a hole reads as zeros
            std::copy(source_bytes.begin() + static_cast<std::ptrdiff_t>(c.from),
                      source_bytes.begin() + static_cast<std::ptrdiff_t>(c.from + c.expect),
                      expected.begin() + static_cast<std::ptrdiff_t>(c.to));
        }
        EXPECT_TRUE(ReadBytes(tmp / "OUT.BIN") == expected) << c.what;
    }
}

TEST(PositionedCopy, FromAnOffsetToTheDestinationsPositionMovesOnlyTheDestination) {
    TempDir tmp;
    const std::vector<uint8_t> source_bytes = Pattern(100000, 3);
    WriteBytes(tmp / "IN.BIN", source_bytes);
    TestStream in(std::fopen((tmp / "IN.BIN").string().c_str(), "rb"));
    TestStream out(std::fopen((tmp / "OUT.BIN").string().c_str(), "wb"));
    ASSERT_TRUE(in && out);
    ASSERT_EQ(std::fgetc(in.get()), source_bytes[0]);  // the source stream holds a buffer and a position
    ASSERT_EQ(std::fwrite("AB", 1, 2, out.get()), 2u);  // still in the destination stream's buffer
    bool write_failed = true;
    // The source has 100000 bytes, so only 1000 of the 5000 asked for are left after offset 99000.
    EXPECT_EQ(platform::CopyFromOffset(in.get(), 99000, out.get(), 5000, write_failed), 1000u);
    EXPECT_FALSE(write_failed);
    // The two buffered bytes must reach the file before the copied ones, and the stream must then
    // count both: 2 + 1000.
    EXPECT_EQ(platform::Tell(out.get()), 2 + 1000);
    // The source stream goes on with its second byte, as if the copy had not happened.
    EXPECT_EQ(std::fgetc(in.get()), source_bytes[1]);
    // An ordinary write after the copy must land directly behind the copied bytes, at offset 1002.
    ASSERT_EQ(std::fputc('Z', out.get()), 'Z');
    // Closes the destination, which writes the buffered Z out before the file is read.
    out.reset();
    std::vector<uint8_t> expected = {'A', 'B'};
    expected.insert(expected.end(), source_bytes.end() - 1000, source_bytes.end());
    expected.push_back('Z');
    EXPECT_TRUE(ReadBytes(tmp / "OUT.BIN") == expected);
}

#if defined(__linux__)
TEST(PositionedCopy, AFullDestinationIsToldApartFromAShortSource) {
    TempDir tmp;
    WriteBytes(tmp / "IN.BIN", Pattern(4096, 5));
    TestStream in(std::fopen((tmp / "IN.BIN").string().c_str(), "rb"));
    // On Linux, writes to /dev/full fail with the error for a full disk, so the failure needs no
    // disk to be filled.
    TestStream full(std::fopen("/dev/full", "wb"));
    ASSERT_TRUE(in && full);
    bool write_failed = false;
    EXPECT_LT(platform::CopyAtOffsets(in.get(), 0, full.get(), 0, 4096, write_failed), 4096u);
    EXPECT_TRUE(write_failed);
    // Cleared again so that the second call has to report the failure itself instead of inheriting
    // the first one's answer.
    write_failed = false;
    EXPECT_LT(platform::CopyFromOffset(in.get(), 0, full.get(), 4096, write_failed), 4096u);
    EXPECT_TRUE(write_failed);
}
#endif

TEST(Binary, PipedLinesMayEndInCrLf) {
    TempDir tmp;
    const ToolRun run = RunTool(tmp.path(), "rmissing\r\n other\r\n");
    // A program that keeps waiting for input ends at the time limit, and its output would say
    // nothing about line ends.
    ASSERT_FALSE(run.timed_out);
    const std::string out = WithoutCR(run.output);
    EXPECT_NE(out.find("Could not open the 'missing.ISO' ISO!"), std::string::npos) << out;
    EXPECT_NE(out.find("Could not open the 'other.ISO' ISO!"), std::string::npos) << out;
    EXPECT_EQ(run.exit_status, 2);
}

#ifdef _WIN32
TEST(WindowsResources, TheProgramCarriesSoundIconVersionAndManifest) {
    // A null name gives the running executable's own module, so the resources looked up are those
    // linked into this test program.
    const HMODULE self = GetModuleHandleA(nullptr);
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"FINISH", "WAVE"},
        {"MAINICON", MAKEINTRESOURCEA(14)},               // RT_GROUP_ICON
        {MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(16)},      // VS_VERSION_INFO, RT_VERSION
        {MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24)},      // the manifest, RT_MANIFEST
    };
    for (const auto& c : cases) {
        // A resource name may be a small integer packed into the pointer. Streaming that as text
        // would read from an address that is no string, so such entries are reported by their type
        // number.
        EXPECT_NE(FindResourceA(self, c.name, c.type), nullptr)
            << (IS_INTRESOURCE(c.name) ? "type " + std::to_string(reinterpret_cast<uintptr_t>(c.type)) : c.name);
    }
}

TEST(WindowsResources, FinishIsTheSameWaveAsOnOtherSystems) {
    const HMODULE self = GetModuleHandleA(nullptr);
    const HRSRC found = FindResourceA(self, "FINISH", "WAVE");
    ASSERT_NE(found, nullptr);
    const HGLOBAL loaded = LoadResource(self, found);
    ASSERT_NE(loaded, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(LockResource(loaded));
    // The sizes must agree before the comparison, since memcmp reads FINISH_WAV_SIZE bytes from
    // both sides.
    ASSERT_EQ(SizeofResource(self, found), FINISH_WAV_SIZE);
    EXPECT_EQ(std::memcmp(bytes, FINISH_WAV, FINISH_WAV_SIZE), 0);
    // PlaySoundA takes a RIFF WAVE, PCM, mono, 8-bit at 19,886 samples per second.
    ASSERT_GE(FINISH_WAV_SIZE, 44u);
    EXPECT_EQ(std::memcmp(bytes, "RIFF", 4), 0);
    EXPECT_EQ(std::memcmp(bytes + 8, "WAVEfmt ", 8), 0);
    // WAVE numbers are little endian: 0xAE, 0x4D is 0x4DAE, which is 19886. The comparison starts
    // at byte 20, after the 12-byte RIFF header and the 8-byte head of the fmt chunk.
    const unsigned char format[] = {1, 0, 1, 0, 0xAE, 0x4D, 0, 0};  // PCM, 1 channel, 19886 Hz
    EXPECT_EQ(std::memcmp(bytes + 20, format, sizeof format), 0);
    EXPECT_EQ(bytes[34], 8);  // bits per sample
}
#endif

TEST(OpenHostFile, OnlyRegularFiles) {
    TempDir tmp;
    uint64_t size = 0;
    EXPECT_FALSE(platform::OpenHostFile((tmp / "missing").string(), size));
    fs::create_directory(tmp / "dir");
    EXPECT_FALSE(platform::OpenHostFile((tmp / "dir").string(), size));
#ifndef _WIN32
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(platform::OpenHostFile((tmp / "fifo").string(), size)) << "a FIFO is refused without waiting for a writer";
    // The target is relative to the link's own folder, so it leads to the directory made above.
    // The link is judged by what it leads to.
    fs::create_symlink("dir", tmp / "link");
    EXPECT_FALSE(platform::OpenHostFile((tmp / "link").string(), size));
#endif
}

TEST(Platform, CaseInsensitiveLookupFindsTheOneMatch) {
    TempDir tmp;
#ifdef _WIN32
    // File names ignore case already: the path is used as given.
    WriteText(tmp / "game.iso", "x");
    // The last name matches no file, and it too must come back unchanged.
    for (const char* name : {"GAME.ISO", "game.iso", "OTHER.ISO"}) {
        EXPECT_EQ(platform::ResolveCaseInsensitive((tmp / name).string()), (tmp / name).string());
    }
#else
    WriteText(tmp / "game.iso", "x");
    // With a single file that differs only in case, the spelling found on disk is returned. An
    // exact name, and a name with no match at all, come back as they were given.
    EXPECT_EQ(platform::ResolveCaseInsensitive((tmp / "GAME.ISO").string()), (tmp / "game.iso").string());
    EXPECT_EQ(platform::ResolveCaseInsensitive((tmp / "game.iso").string()), (tmp / "game.iso").string());
    EXPECT_EQ(platform::ResolveCaseInsensitive((tmp / "OTHER.ISO").string()), (tmp / "OTHER.ISO").string());
    WriteText(tmp / "Game.iso", "y");
    // Two candidates: no guess.
    EXPECT_EQ(platform::ResolveCaseInsensitive((tmp / "GAME.ISO").string()), (tmp / "GAME.ISO").string());
#endif
}

TEST(Platform, Latin1MessagesSuitTheConsole) {
#ifdef _WIN32
    // The console shows code page 1252, which matches Latin-1's letters.
    EXPECT_EQ(platform::FromLatin1("n\xE3o \xE9 v\xE1lido"), "n\xE3o \xE9 v\xE1lido");
#else
    // Each Latin-1 letter above 0x7F becomes two bytes of UTF-8: 0xE3 splits into its top two
    // bits, giving 0xC0 | 3 = 0xC3, and its low six, giving 0x80 | 0x23 = 0xA3. Plain ASCII
    // letters stay single bytes.
    EXPECT_EQ(platform::FromLatin1("n\xE3o \xE9 v\xE1lido"), "n\xC3\xA3o \xC3\xA9 v\xC3\xA1lido");
#endif
}
