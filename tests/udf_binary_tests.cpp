// The UDF side through the program's own modes: a rebuild run by the real
// binary, and the in-place insertion, read back by 7-Zip's UDF handler, pycdlib
// and udfinfo.
// Every check here reads through outside readers, programs of the build
// machine that a Windows build of the tests (run under Wine) cannot start.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "misc.h"
#include "ps2_image.h"
#include "run_tool.h"
#include "scripted_console.h"
#include "udf_readers.h"
#include "temp_dir.h"
#include "the_great_escape.h"

namespace fs = std::filesystem;

namespace {

// Builds small disc images, changes the files in them through a rebuild or an in-place insertion,
// and has outside programs read the result back. The two rebuild tests start from a Workspace,
// whose dump map is both what goes into the dump folder and what the readers must return, so it
// has to be edited before WriteDump. They then run the real binary on that folder and inspect
// NEW_GAME.ISO. The insertion test calls InsertFiles inside the test process and inspects the
// changed GAME.ISO itself. Sizes and positions come from the ImageInfo filled in when the source
// image is built.
constexpr uint32_t kSector = 2048;

using namespace udfread;

// Reads four bytes, lowest first, so 00 08 00 00 gives 2048. Each byte is widened to uint32_t
// before the shift, since a byte of 0x80 or more shifted by 24 would not fit a signed int. The
// caller must make sure that at + 3 is still inside the buffer.
uint32_t Le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

// Reads the image through its UDF side with 7-Zip and pycdlib and through its
// ISO side with 7-Zip, and has udfinfo look at the volume: each must agree with
// `expected`, and the partition must be the one given.
void ExpectReadRight(const fs::path& image, const fs::path& work, const Files& expected, uint32_t partition_start,
                     uint32_t partition_length) {
    // Each type extracts into its own folder, because ReadTree collects whatever it finds there
    // and files left by the UDF pass would hide ones missing from the ISO pass.
    for (const char* type : {"udf", "iso"}) {
        Files files;
        // A failed ASSERT leaves only this helper, so the remaining readers are skipped but the
        // calling test goes on.
        ASSERT_TRUE(ReadWith7z(image, work / (std::string("7z-") + type), type, files));
        EXPECT_EQ(files, expected) << "7z -t" << type;
    }
    Files files;
    ASSERT_TRUE(ReadWithPycdlib(image, work / "pycdlib", files));
    EXPECT_EQ(files, expected) << "pycdlib";
    EXPECT_TRUE(UdfinfoFindsVolumeValid(image, partition_start, partition_length));
}

Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    ps2test::FillPattern(seed, 0, b.data(), n);
    return b;
}

// A source image GAME.ISO, its dump folder with the given replacements and a
// file list in the given order ("dummy:N" lines pass through as they are).
struct Workspace {
    // The folder must already exist, as the constructor writes GAME.ISO straight into it.
    fs::path dir;
    Bytes source;
    ps2test::ImageInfo info;
    Files dump;

    Workspace(const fs::path& folder, const ps2test::Layout& layout) : dir(folder) {
        // Fills info as well, which the loop below depends on for the position and size of each
        // file.
        source = ps2test::BuildImageBytes(layout, &info);
        WriteBytes(dir / "GAME.ISO", source);
        for (const auto& f : info.files) {
            // The sector number is widened before the multiplication, because a 32-bit product
            // would wrap from sector 2097152 on (2097152 * 2048 is 2^32). A file of size 0 gives
            // an empty range and so an empty entry.
            dump[f.path] = Bytes(source.begin() + long(size_t(f.lsn) * kSector),
                                 source.begin() + long(size_t(f.lsn) * kSector + f.size));
        }
    }
    void WriteDump() const {
        for (const auto& [path, data] : dump) {
            fs::create_directories((dir / "@GAME.ISO" / path).parent_path());
            WriteBytes(dir / "@GAME.ISO" / path, data);
        }
    }
    // The same string serves as the key for FindFile and as the path below @GAME.ISO, so a line
    // that is not a dummy must name a file of the source image exactly; the lookup result is
    // dereferenced unchecked. The record offset comes from the source image, whatever size the
    // replacement has.
    void WriteList(const std::vector<std::string>& order) const {
        std::string text;
        for (const std::string& line : order) {
            if (line.rfind("dummy:", 0) == 0) {
                text += line + "\r\n";
                continue;
            }
            text += "|" + std::to_string(info.FindFile(line)->record_offset) + "||@GAME.ISO/" + line + "|\r\n";
        }
        WriteText(dir / "GAME.ISO-FILELIST-LSN.TXT",
                  text + "//" + std::to_string(info.files.size() + info.dirs.size() - 1));
    }
};

// Points ALSA at a null device so that the program needs no sound hardware. The variable is set in
// the test process and outlives the temporary directory, so each test that runs the binary calls
// this with its own directory; the final 1 lets the new path replace the old one.
void QuietSound(const fs::path& dir) {
    WriteText(dir / "alsa-null.conf", "pcm.!default { type null }\n");
    setenv("ALSA_CONFIG_PATH", (dir / "alsa-null.conf").c_str(), 1);
}

// Adds the two extremes of size: a file with no data, and one of 300000 bytes that takes 147
// sectors, the last only partly filled. Cut to a fifth, the large one is 60000 bytes and takes 30
// sectors.
ps2test::Layout UdfLayout(uint32_t alignment) {
    ps2test::Layout l = ps2test::SampleLayout(alignment);
    l.root.children.push_back(ps2test::File("EMPTY.BIN", Bytes{}));
    l.root.children.push_back(ps2test::PatternFile("BIG.BIN", 300000, 10));
    return l;
}

}  // namespace

TEST(UdfBinary, RebuiltImagesReadRightThroughBothSides) {
    REQUIRE_READERS(Reader::SevenZip, Reader::Pycdlib, Reader::Udfinfo);
    struct Case {
        uint32_t alignment;
        bool shrink;
    };
    for (const Case c : {Case{2048, false}, Case{32768, false}, Case{2048, true}, Case{32768, true}}) {
        SCOPED_TRACE(std::to_string(c.alignment) + (c.shrink ? " shrunk" : " grown"));
        TempDir tmp;
        QuietSound(tmp.path());
        Workspace ws(tmp.path(), UdfLayout(c.alignment));
        if (c.shrink) {
            // Integer division leaves EMPTY.BIN at zero bytes, so the shrunk cases also cover a
            // file that is empty before and after.
            for (auto& [path, data] : ws.dump) data.resize(data.size() / 5);
        } else {
            // The replacements cross the edge cases in both directions: EMPTY.BIN gains data, 4097
            // bytes being one more than two full sectors and so needing a third, while TEX.BIN
            // loses all of its data.
            ws.dump["SLUS_123.45"] = Pattern(150000, 1);
            ws.dump["DATA/BLOCK.BIN"] = Pattern(100, 2);
            ws.dump["DATA/SUB/TEX.BIN"] = {};
            ws.dump["EMPTY.BIN"] = Pattern(4097, 3);
        }
        ws.WriteDump();
        ws.WriteList({"SYSTEM.CNF", "SLUS_123.45", "DATA/SUB/TEX.BIN", "dummy:16", "MOVIE.PSS", "EMPTY.BIN",
                      "DATA/README.TXT", "dummy:3", "DATA/LEVEL1.BIN", "BIG.BIN", "DATA/BLOCK.BIN", "dummy:5"});
        const ToolRun run = RunTool(tmp.path(), "rGAME\nkk");
        ASSERT_FALSE(run.timed_out) << run.output;
        // Exit status 1 goes together with the completion message here, so it does not mean
        // failure.
        EXPECT_EQ(run.exit_status, 1) << run.output;
        EXPECT_NE(run.output.find("Rebuild complete!"), std::string::npos) << run.output;
        // The rebuild names files it could not update on the UDF side in a line containing this
        // word, so its absence means that none was left out.
        EXPECT_EQ(run.output.find("UDF"), std::string::npos) << run.output;

        const Bytes rebuilt = ReadBytes(tmp / "NEW_GAME.ISO");
        const uint32_t sectors = uint32_t(rebuilt.size() / kSector);
        // Sector 16 holds the ISO 9660 primary volume descriptor, and the little-endian half of
        // its volume size is at byte 80. It must match the real length of the file.
        EXPECT_EQ(Le32(rebuilt, 16 * kSector + 80), sectors);
        if (c.shrink)
            EXPECT_LT(sectors, ws.info.total_sectors);
        else
            EXPECT_GT(sectors, ws.info.total_sectors);
        // The partition runs up to, but not including, the last sector. With 1000 sectors and a
        // start of 300 it is 1000 - 1 - 300 = 699 blocks long.
        ExpectReadRight(tmp / "NEW_GAME.ISO", tmp / "read", ws.dump, ws.info.udf_partition_start,
                        sectors - 1 - ws.info.udf_partition_start);
        EXPECT_EQ(ReadBytes(tmp / "GAME.ISO"), ws.source);
    }
}

TEST(UdfBinary, FileMissingOnTheUdfSideIsNamedAndTheRestReadsRight) {
    REQUIRE_READERS(Reader::SevenZip, Reader::Pycdlib, Reader::Udfinfo);
    TempDir tmp;
    QuietSound(tmp.path());
    ps2test::Layout layout = ps2test::SampleLayout(2048);
    ps2test::Node odd = ps2test::File("ODD.BIN", "odd data");
    odd.raw_identifier = "ODD\x01.BIN;1";  // the UDF side names it ODD_.BIN
    layout.root.children.push_back(odd);
    Workspace ws(tmp.path(), layout);
    // The dump and the list carry the ISO name.
    ws.dump.erase("ODD.BIN");
    ws.dump["ODD\x01.BIN"] = Pattern(5000, 4);
    ws.dump["MOVIE.PSS"] = Pattern(40000, 5);
    ws.WriteDump();
    std::string list;
    // WriteList cannot be used, since it looks files up by the name it writes. Here the image info
    // knows the file as ODD.BIN, while the list has to carry the name with the control character.
    for (const auto& f : ws.info.files) {
        const std::string name = f.path == "ODD.BIN" ? std::string("ODD\x01.BIN") : f.path;
        list += "|" + std::to_string(f.record_offset) + "||@GAME.ISO/" + name + "|\r\n";
    }
    WriteText(tmp / "GAME.ISO-FILELIST-LSN.TXT",
              list + "//" + std::to_string(ws.info.files.size() + ws.info.dirs.size() - 1));
    const ToolRun run = RunTool(tmp.path(), "rGAME\nkk");
    EXPECT_EQ(run.exit_status, 1) << run.output;
    EXPECT_NE(WithoutCR(run.output).find("UDF File Entries left as they were for 1 file: ODD\x01.BIN (not on the UDF side).\n"),
              std::string::npos)
        << run.output;

    const fs::path out = tmp / "7z";
    // ExpectReadRight does not fit, as it wants the same files from both sides and here the names
    // differ. Only the UDF side is extracted.
    const ProgramRun x = RunProgram({"7z", "x", "-tudf", "-y", "-o" + out.string(), (tmp / "NEW_GAME.ISO").string()});
    ASSERT_EQ(x.status, 0) << x.output;
    Files read = ReadTree(out);
    // The count of 1 proves that the file is still listed under its UDF name. Its contents are not
    // compared; both names are then removed so that the other files can be matched exactly.
    EXPECT_EQ(read.erase("ODD_.BIN"), 1u);
    ws.dump.erase("ODD\x01.BIN");
    EXPECT_EQ(read, ws.dump);
}

TEST(UdfInPlace, InsertedFilesReadRightThroughTheUdfSide) {
    REQUIRE_READERS(Reader::SevenZip, Reader::Pycdlib, Reader::Udfinfo);
    ps2test::ImageInfo info;
    const Bytes source = ps2test::BuildImageBytes(ps2test::GreatEscapeLayout(), &info);
    TempDir tmp;
    WriteBytes(tmp / "GAME.ISO", source);
    Files expected;
    for (const auto& f : info.files)
        expected[f.path] = Bytes(source.begin() + long(size_t(f.lsn) * kSector),
                                 source.begin() + long(size_t(f.lsn) * kSector + f.size));
    const auto& level1 = *info.FindFile("GAMEDATA/LEVEL01.DAT");
    const auto& level2 = *info.FindFile("GAMEDATA/LEVEL02.DAT");
    const auto& video = *info.FindFile("VIDEO.PSS");
    // The new size covers every sector from the start of LEVEL01 to the start of LEVEL02. Starts
    // of 300 and 310, for example, would give 10 sectors or 20480 bytes, with none to spare.
    expected["GAMEDATA/LEVEL01.DAT"] = Pattern(size_t(level2.lsn - level1.lsn) * kSector, 6);  // grows into its room
    expected["GAMEDATA/LEVEL02.DAT"] = {};                                                     // becomes empty
    expected["GAMEDATA/STRINGS.TXT"] = Pattern(5, 7);                                          // shrinks
    // The last file on the disc grows up to the final anchor.
    expected["VIDEO.PSS"] = Pattern(size_t(info.total_sectors - 1 - video.lsn) * kSector, 8);
    std::vector<TOC_ENTRY> toc;
    for (const char* path : {"GAMEDATA/LEVEL01.DAT", "GAMEDATA/LEVEL02.DAT", "GAMEDATA/STRINGS.TXT", "VIDEO.PSS"}) {
        fs::create_directories((tmp / "@GAME.ISO" / path).parent_path());
        WriteBytes(tmp / "@GAME.ISO" / path, expected[path]);
        TOC_ENTRY e;
        e.record_offset = info.FindFile(path)->record_offset;
        e.path = std::string("@GAME.ISO/") + path + "*";
        // Passes the position just after the first slash, which is 10 for "@GAME.ISO/", so that
        // the path inside the image starts there.
        e.RecordInside(e.path.find('/') + 1);
        toc.push_back(e);
    }
    const fs::path cwd = fs::current_path();
    // The image name and the paths in toc are relative, so the insertion has to run from the
    // temporary directory. The working directory belongs to the whole process and is put back
    // afterwards for later tests.
    fs::current_path(tmp.path());
    ScriptedConsole console;
    {
        // The inner block ends the stream's life before the readers open the image, so that no
        // written data is still sitting in its buffer.
        platform::OwnedStream iso = platform::OpenStream("GAME.ISO", "rb+");
        ASSERT_TRUE(iso);
        ConsoleInsertionReport report(console, 0);
        InsertFiles(iso.get(), "GAME.ISO", toc, report);
    }
    fs::current_path(cwd);
    EXPECT_EQ(console.output.find("UDF"), std::string::npos) << console.output;
    // The expected length uses the sector count of the source image, because an insertion in place
    // must not change the size of the volume.
    ExpectReadRight(tmp / "GAME.ISO", tmp / "read", expected, info.udf_partition_start,
                    info.total_sectors - 1 - info.udf_partition_start);
}
#endif  // _WIN32
