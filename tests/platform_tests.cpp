// The host services of the platform layer: directories, large-file positions,
// and on Windows the resources linked into the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "platform/platform.h"
#include "run_tool.h"
#include "temp_dir.h"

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
    EXPECT_TRUE(platform::FileExists(dir));

    // A file in the way is no directory.
    EXPECT_FALSE(platform::MakeDirectory(file));
    EXPECT_FALSE(platform::DirectoryExists(file));
    EXPECT_TRUE(platform::FileExists(file));

    EXPECT_FALSE(platform::MakeDirectory((tmp / "MISSING/SUB").string()));
    EXPECT_FALSE(platform::FileExists((tmp / "MISSING").string()));
}

TEST(Platform, PositionsReachBeyondFourGiB) {
    TempDir tmp;
    std::FILE* f = std::fopen((tmp / "BIG.ISO").string().c_str(), "wb+");
    ASSERT_NE(f, nullptr);
    // Positioning alone: nothing is written, so the file stays empty.
    const int64_t beyond = (int64_t{5} << 30) + 2048 * 3 + 1;
    EXPECT_TRUE(platform::Seek(f, beyond));
    EXPECT_EQ(platform::Tell(f), beyond);
    EXPECT_TRUE(platform::Seek(f, -beyond + 10, SEEK_CUR));
    EXPECT_EQ(platform::Tell(f), 10);
    std::fclose(f);
    EXPECT_EQ(fs::file_size(tmp / "BIG.ISO"), 0u);
}

// Answers kept in a file written on Windows end their lines in CR LF.
TEST(Binary, PipedLinesMayEndInCrLf) {
    TempDir tmp;
    const ToolRun run = RunTool(tmp.path(), "rmissing\r\n other\r\n");
    ASSERT_FALSE(run.timed_out);
    const std::string out = WithoutCR(run.output);
    EXPECT_NE(out.find("Could not open the 'missing.ISO' ISO!"), std::string::npos) << out;
    EXPECT_NE(out.find("Could not open the 'other.ISO' ISO!"), std::string::npos) << out;
    EXPECT_EQ(run.exit_status, 2);
}

#ifdef _WIN32
TEST(WindowsResources, TheProgramCarriesSoundIconVersionAndManifest) {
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
    ASSERT_EQ(SizeofResource(self, found), FINISH_WAV_SIZE);
    EXPECT_EQ(std::memcmp(bytes, FINISH_WAV, FINISH_WAV_SIZE), 0);
    // PlaySoundA takes a RIFF WAVE, PCM, mono, 8-bit at 19,886 samples per second.
    ASSERT_GE(FINISH_WAV_SIZE, 44u);
    EXPECT_EQ(std::memcmp(bytes, "RIFF", 4), 0);
    EXPECT_EQ(std::memcmp(bytes + 8, "WAVEfmt ", 8), 0);
    const unsigned char format[] = {1, 0, 1, 0, 0xAE, 0x4D, 0, 0};  // PCM, 1 channel, 19886 Hz
    EXPECT_EQ(std::memcmp(bytes + 20, format, sizeof format), 0);
    EXPECT_EQ(bytes[34], 8);  // bits per sample
}
#endif
