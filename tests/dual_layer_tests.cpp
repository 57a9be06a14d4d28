// Dual-layer (DVD-9) images through the real binary: extraction of both
// trees, the layer-1 marking of the list, rebuilds that keep a DVD-9 a DVD-9
// (read back through a reading of layer 1 of the harness's own, and layer 0
// through the outside readers), info's and verify's layer facts, and the
// refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "layer1_reader.h"
#include "run_cli.h"
#include "run_program.h"
#include "run_tool.h"
#include "temp_dir.h"
#ifdef HAVE_PS2IMAGE
#include "ps2_image.h"
#endif

#ifdef HAVE_PS2IMAGE

namespace fs = std::filesystem;
using ps2test::Dir;
using ps2test::File;
using ps2test::PatternFile;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ISO 9660 stores many numbers twice, little-endian half first, so reading four bytes at the start
// of such a field is enough. Each byte is widened to uint32_t before its shift, since a byte
// promoted to int could overflow at the shift by 24. Nothing checks the range: the caller must
// keep at + 3 inside the buffer.
uint32_t Le32(const std::vector<uint8_t>& b, uint64_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The builder's dual-layer sample (layer 1's DATA named as layer 0's, or
// DATA2 with one UDF volume over both layers).
ps2test::DualLayout Sample(uint32_t alignment, uint32_t break_sector = 0,
                           ps2test::DualUdf udf = ps2test::DualUdf::PerLayer) {
    // The two parameter lists differ in order: here the break comes before the UDF kind, in
    // DualSampleLayout after it.
    return ps2test::DualSampleLayout(alignment, udf, break_sector);
}

// Reads layer 1 with the harness's own reader and returns each file's bytes by path. A volume that
// does not hold up is recorded as a failure, but the call still returns, so callers may get a map
// with files missing.
std::map<std::string, std::vector<uint8_t>> Layer1Files(const fs::path& image, Layer1Volume* volume = nullptr) {
    const Layer1Volume v = ReadLayer1(image);
    EXPECT_TRUE(v.found) << v.problem;
    EXPECT_EQ(v.path_table_root, v.root_lsn) << "the path table and the PVD name the same root";
    std::map<std::string, std::vector<uint8_t>> files;
    for (const Layer1File& f : v.files) files[f.path] = ReadLayer1File(image, f);
    if (volume) *volume = v;
    return files;
}

// Splits on CRLF only, the line end of the file list. A closing CRLF adds no empty line:
// "a\r\nb\r\n" gives "a" and "b". A last line without a line end is kept.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        // When no line end was found, end is the text's size, so this steps past it and the loop
        // stops.
        at = end + 2;
    }
    return lines;
}

struct Extracted {
    ps2test::DualImageInfo info;
};

// Leaves GAME.ISO, the folder @GAME.ISO and GAME.ISO-FILELIST-LSN.TXT in the temp folder. The
// edits, rebuilds and list changes of the tests below count on exactly these names.
Extracted BuildAndExtract(const TempDir& tmp, const ps2test::DualLayout& layout) {
    Extracted e;
    e.info = ps2test::BuildDualLayerImage(layout, tmp / "GAME.ISO");
    const CliRun extract = RunCli(tmp.path(), {"extract", "GAME.ISO"});
    // EXPECT and not ASSERT: a fatal gtest assertion returns without a value, which a function
    // returning Extracted cannot do.
    EXPECT_EQ(extract.exit_status, 0) << extract.out << extract.err;
    return e;
}

// Every file of both layers of `image` holds what the dump folder holds.
void ExpectBothLayersHoldDump(const TempDir& tmp, const fs::path& image) {
    // Layer 1 is compared here through the harness's reader, independent of the program under
    // test. Layer 0 is left to the verify run below.
    for (const auto& [path, bytes] : Layer1Files(image)) {
        EXPECT_EQ(bytes, ReadBytes(tmp / "@GAME.ISO/@LAYER1" / path)) << path;
    }
    // Only the file name is passed and the program runs in the temp folder, so the image must lie
    // directly in that folder.
    const CliRun verify = RunCli(tmp.path(), {"verify", image.filename().string(), "--dump", "@GAME.ISO", "--list",
                                              "GAME.ISO-FILELIST-LSN.TXT"});
    EXPECT_EQ(verify.exit_status, 0) << verify.out << verify.err;
    // Verify must also be silent on the error stream, so a warning beside an exit status of 0
    // fails the test too.
    EXPECT_EQ(verify.err, "");
}

}  // namespace

TEST(DualLayer, ExtractionWritesBothTreesAndMarksLayerOneLines) {
    TempDir tmp;
    const Extracted e = BuildAndExtract(tmp, Sample(2048));
    const std::vector<uint8_t> source = ReadBytes(tmp / "GAME.ISO");
    const std::string list = ReadText(tmp / "GAME.ISO-FILELIST-LSN.TXT");
    const std::vector<std::string> lines = Lines(list);
    // One line per file and one closing line: the sample's 7 and 5 files give 13 lines. This is
    // fatal on a mismatch because the loops below index the lines by these counts.
    ASSERT_EQ(lines.size(), e.info.layer0.files.size() + e.info.layer1.files.size() + 1);
    // Layer 0's lines first, as a single-layer list has them; then layer 1's, marked.
    for (size_t k = 0; k < e.info.layer0.files.size(); ++k) EXPECT_EQ(lines[k][0], '|') << lines[k];
    // The bound k + 1 leaves out the closing line, which carries no layer mark.
    for (size_t k = e.info.layer0.files.size(); k + 1 < lines.size(); ++k) {
        EXPECT_EQ(lines[k].rfind("L1 |", 0), 0u) << lines[k];
        EXPECT_TRUE(Contains(lines[k], "||@GAME.ISO/@LAYER1/")) << lines[k];
    }
    // Each layer's directory list includes its root, and the list's closing total does not count
    // the roots, hence one less for each layer.
    const size_t dirs = e.info.layer0.dirs.size() - 1 + e.info.layer1.dirs.size() - 1;
    EXPECT_EQ(lines.back(), "//" + std::to_string(e.info.layer0.files.size() + e.info.layer1.files.size() + dirs));

    // Record offsets are image offsets, and the record there gives the file's relative LSN.
    for (const ps2test::FileInfo& f : e.info.layer1.files) {
        // The builder counts layer 1's record offsets from that layer's base, so the base in
        // sectors is turned into bytes and added. The sum is 64-bit since a DVD-9 offset can pass
        // 4 GiB.
        const uint64_t record = uint64_t(e.info.base) * 2048 + uint64_t(f.record_offset);
        EXPECT_TRUE(Contains(list, "L1 |" + std::to_string(record) + "||@GAME.ISO/@LAYER1/" + f.path + "|\r\n")) << f.path;
        // Bytes 2 to 5 of an ISO 9660 directory record hold the extent's sector, little-endian. On
        // layer 1 that number counts from the layer's base, not from the start of the image.
        EXPECT_EQ(Le32(source, record + 2), f.lsn);
    }
    // Layer 1's files hold what the layer itself holds.
    const auto layer1 = Layer1Files(tmp / "GAME.ISO");
    EXPECT_EQ(layer1.size(), e.info.layer1.files.size());
    // The expected bytes come from the harness's reading of the image, so an error in the
    // program's own layer-1 reading cannot hide itself.
    for (const auto& [path, bytes] : layer1) EXPECT_EQ(ReadBytes(tmp / "@GAME.ISO/@LAYER1" / path), bytes) << path;
    // Layer 0's files where a single-layer extraction puts them.
    for (const ps2test::FileInfo& f : e.info.layer0.files) EXPECT_TRUE(fs::exists(tmp / "@GAME.ISO" / f.path)) << f.path;
}

// Layer 1's files go to the dump's @LAYER1 folder: a layer-0 file of that
// name, or one in a layer-0 folder of that name, takes it, and the extraction
// stops before layer 1 with no list; a name that only begins so leaves it free.
TEST(DualLayer, ALayerZeroEntryNamedAsTheLayerOneFolderStopsTheExtraction) {
    const struct {
        ps2test::Node entry;
        // True where the entry takes the path @GAME.ISO/@LAYER1 itself, whether as a folder or as
        // a file.
        bool taken;
    } cases[] = {
        {ps2test::Dir("@LAYER1", {ps2test::File("X.BIN", "x")}), true},
        {ps2test::File("@LAYER1", "x"), true},
        {ps2test::Dir("@LAYER1X", {ps2test::File("X.BIN", "x")}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.name);
        // A new folder for each case, so the list or dump of an earlier case cannot satisfy or
        // spoil the checks on what exists.
        TempDir tmp;
        ps2test::DualLayout layout = Sample(2048);
        layout.layer0.root.children.push_back(c.entry);
        ps2test::BuildDualLayerImage(layout, tmp / "GAME.ISO");
        const CliRun extract = RunCli(tmp.path(), {"extract", "GAME.ISO"});
        // The list appears exactly when the extraction went through.
        EXPECT_EQ(fs::exists(tmp / "GAME.ISO-FILELIST-LSN.TXT"), !c.taken);
        if (c.taken) {
            EXPECT_NE(extract.exit_status, 0);
            EXPECT_TRUE(Contains(extract.err, "Layer 0 already holds '@GAME.ISO/@LAYER1', where the files of layer 1 "
                                              "go, so layer 1 was not extracted and no file list was written."))
                << extract.err;
            // SOUND is a folder of layer 1. In the first case @LAYER1 does exist, made from layer
            // 0, so the test looks for layer 1's content inside it rather than for the folder.
            EXPECT_FALSE(fs::exists(tmp / "@GAME.ISO/@LAYER1/SOUND"));
        } else {
            EXPECT_EQ(extract.exit_status, 0) << extract.err;
            // Both folders stand side by side: the layer-0 one with the longer name and the one
            // made for layer 1.
            EXPECT_TRUE(fs::exists(tmp / "@GAME.ISO/@LAYER1X/X.BIN"));
            EXPECT_TRUE(fs::exists(tmp / "@GAME.ISO/@LAYER1/SOUND/BGM.BIN"));
        }
    }
}

// Each case builds and extracts an image, edits the dump, rebuilds, and then checks the result
// from several sides: the break, layer 1's volume and placement, layer 0's extents, the contents,
// the UDF anchors and the LBA map.
TEST(DualLayer, RebuildsKeepTheBreakOrMoveItAndKeepEveryFileOnItsLayer) {
    struct Case {
        const char* name;
        uint32_t alignment;
        uint32_t break_sector;  // 0: the builder's own
        // Runs on the dump after the extraction and before the rebuild, so it stands for a user's
        // change to the files.
        std::function<void(const TempDir&)> edit;
        bool break_moves;
        // This and the next field have defaults so that the plain rows can end at break_moves. New
        // fields belong at the end, as the rows are filled by position.
        ps2test::DualUdf udf = ps2test::DualUdf::PerLayer;
        uint32_t layer1_alignment = 0;  // 0: layer 0's
    };
    constexpr ps2test::DualUdf kOneVolume = ps2test::DualUdf::OneOverBoth;
    // Makes an edit that replaces a dump file with the given number of bytes; the number is the
    // whole new size, not the growth. The path is captured as a pointer, which is sound for the
    // string literals used here.
    const auto grow = [](const char* path, size_t bytes) {
        return [=](const TempDir& tmp) { WriteBytes(tmp / path, std::vector<uint8_t>(bytes, 0x5a)); };
    };
    // The sizes decide which way the break goes. With the break at 400, 60000 bytes take 30
    // sectors and fit before it; 300000 bytes take 147 sectors and push the builder's own break
    // on.
    const Case cases[] = {
        {"unchanged, 2048", 2048, 0, [](const TempDir&) {}, false},
        {"unchanged, 32768", 32768, 0, [](const TempDir&) {}, false},
        {"unchanged, break not on a multiple of 16", 2048, 0, [](const TempDir&) {}, false},
        {"layer-0 file grown within the room before the break", 2048, 400, grow("@GAME.ISO/MOVIE.PSS", 60000), false},
        {"layer-0 file grown past the break", 2048, 0, grow("@GAME.ISO/MOVIE.PSS", 300000), true},
        {"layer-0 file grown past the break, 32768", 32768, 0, grow("@GAME.ISO/DATA/LEVEL1.BIN", 300000), true},
        {"layer-1 file grown", 2048, 0, grow("@GAME.ISO/@LAYER1/DATA/LEVEL9.BIN", 123457), false},
        {"layer-1 file grown, 32768", 32768, 0, grow("@GAME.ISO/@LAYER1/BIGMOVIE.PSS", 200000), false},
        {"one UDF volume, unchanged", 2048, 0, [](const TempDir&) {}, false, kOneVolume},
        {"one UDF volume, unchanged, 32768", 32768, 0, [](const TempDir&) {}, false, kOneVolume},
        {"one UDF volume, layer-0 file grown past the break", 2048, 0, grow("@GAME.ISO/MOVIE.PSS", 300000), true,
         kOneVolume},
        {"one UDF volume, layer-1 file grown, 32768", 32768, 0, grow("@GAME.ISO/@LAYER1/DATA2/LEVEL9.BIN", 99999),
         false, kOneVolume},
        {"layer 1 aligned to 32768, layer 0 to 2048", 2048, 0, grow("@GAME.ISO/@LAYER1/DATA/LEVEL9.BIN", 70001),
         false, ps2test::DualUdf::PerLayer, 32768},
        {"layer 1 aligned to 2048, layer 0 to 32768", 32768, 0, grow("@GAME.ISO/@LAYER1/DATA/LEVEL9.BIN", 70001),
         false, ps2test::DualUdf::PerLayer, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        ps2test::DualLayout layout = Sample(c.alignment, c.break_sector, c.udf);
        const uint32_t layer1_alignment = c.layer1_alignment != 0 ? c.layer1_alignment : c.alignment;
        layout.layer1.alignment = layer1_alignment;
        // The case is recognised by a part of its name, so renaming that row would silently turn
        // it into a plain unchanged rebuild.
        if (std::string(c.name).find("not on a multiple") != std::string::npos) {
            // A trial image tells where the builder puts the break, and 5 is added to that. A
            // break of 400 would become 405, which leaves 5 when divided by 16. The rebuild must
            // then keep this uneven break as it is.
            layout.break_sector = ps2test::BuildDualLayerImage(layout, tmp / "probe.iso").break_sector + 5;
        }
        const Extracted e = BuildAndExtract(tmp, layout);
        // Taken before the edit. Only the number of files is compared with it later, as contents
        // may change on purpose.
        const std::map<std::string, std::vector<uint8_t>> before = Layer1Files(tmp / "GAME.ISO");
        c.edit(tmp);
        const CliRun rebuild = RunCli(tmp.path(), {"rebuild", "GAME.ISO", "--lba-map", "MAP.CSV"});
        ASSERT_EQ(rebuild.exit_status, 0) << rebuild.out << rebuild.err;

        const std::vector<uint8_t> rebuilt = ReadBytes(tmp / "NEW_GAME.ISO");
        // The primary volume descriptor is at sector 16 and its volume space size at byte 80, so
        // this reads at 32848. On these images layer 0's volume size equals the break sector.
        const uint32_t new_break = Le32(rebuilt, 16 * 2048 + 80);
        if (c.break_moves) {
            // The sample's file has outgrown its room, so the break can only go up.
            EXPECT_GT(new_break, e.info.break_sector);
            // A moved break lands on a multiple of 16 sectors, the length of a DVD
            // error-correction block. A kept break is not held to this, as the uneven case shows.
            EXPECT_EQ(new_break % 16, 0u);
            EXPECT_TRUE(Contains(rebuild.out, "The layer break moved from sector " +
                                                  std::to_string(e.info.break_sector) + " to sector " +
                                                  std::to_string(new_break)))
                << rebuild.out;
        } else {
            EXPECT_EQ(new_break, e.info.break_sector);
            EXPECT_TRUE(Contains(rebuild.out, "Layer break kept at sector " + std::to_string(new_break))) << rebuild.out;
        }
        // Layer 1's volume: at the break, sized to the image's end, its files where its records say.
        Layer1Volume v;
        const auto after = Layer1Files(tmp / "NEW_GAME.ISO", &v);
        // The harness finds layer 1 by itself, so this ties its finding to the number in layer 0's
        // descriptor.
        EXPECT_EQ(v.break_sector, new_break);
        // Layer 1's volume size counts from its base, the zero of its own sector numbers, so base
        // plus size must be the image's length in sectors.
        EXPECT_EQ(uint64_t(v.base) + v.volume_space_size, rebuilt.size() / 2048);
        EXPECT_EQ(after.size(), before.size());
        for (const Layer1File& f : v.files) {
            // The image sector is used here, since the relative one starts over for layer 1 and
            // cannot be compared with the break.
            EXPECT_GE(f.image_lsn, new_break) << f.path << " stays on layer 1";
            if (layer1_alignment == 32768) {
                // Alignment holds in the layer's own numbering: 32768 bytes are 16 sectors of
                // 2048.
                EXPECT_EQ(f.relative_lsn % 16, 0u) << f.path;
            }
        }
        // Only the two cases that give layer 1 an alignment of its own come here; in the others
        // both layers share one and the message is not looked for.
        if (c.layer1_alignment != 0) {
            EXPECT_TRUE(Contains(rebuild.out, "Layer 1 alignment: " + std::to_string(c.layer1_alignment) + " bytes"))
                << rebuild.out;
            // Packed to its own alignment: the files after the grown one follow it within one alignment unit.
            uint64_t end = 0, lowest_after = UINT64_MAX;
            // The end is in bytes from layer 1's base and is not rounded up, so the gap measured
            // below includes the padding.
            for (const Layer1File& f : v.files)
                if (f.path == "DATA/LEVEL9.BIN") end = uint64_t(f.relative_lsn) * 2048 + f.size;
            // Finds the nearest file starting at or after that end. If none followed, lowest_after
            // would keep its huge starting value and the check below would fail, so the sample
            // needs a file behind LEVEL9.BIN.
            for (const Layer1File& f : v.files)
                if (uint64_t(f.relative_lsn) * 2048 >= end) lowest_after = std::min<uint64_t>(lowest_after, f.relative_lsn * 2048ull);
            // From an aligned start, 70001 bytes end 1679 bytes short of the next 2048 boundary
            // and 28303 short of the next 32768 one. A layer 1 wrongly packed to 32768 would
            // therefore exceed the 2048 limit.
            EXPECT_LE(lowest_after - end, c.layer1_alignment) << "the file after the grown one";
        }
        // Layer 0's files stay before the break.
        for (const ps2test::FileInfo& f : e.info.layer0.files) {
            // The record offsets are those of the source image. Using them on the rebuilt one
            // relies on the rebuild leaving layer 0's directory records where they were and
            // changing only their fields.
            const uint64_t record = uint64_t(f.record_offset);
            // Bytes 2 and 10 of the record are the extent's sector and its length in bytes;
            // together they give the file's end, which may touch the break but not pass it.
            const uint64_t end = uint64_t(Le32(rebuilt, record + 2)) * 2048 + Le32(rebuilt, record + 10);
            EXPECT_LE(end, uint64_t(new_break) * 2048) << f.path;
        }
        ExpectBothLayersHoldDump(tmp, tmp / "NEW_GAME.ISO");

        // The anchors: the final one tagged with its place in the volume it
        // belongs to; one per layer also keeps layer 0's at X' - 1.
        const uint64_t last = rebuilt.size() / 2048 - 1;
        // A UDF descriptor opens with its tag identifier, and 2 marks an anchor volume descriptor
        // pointer.
        EXPECT_EQ(rebuilt[last * 2048], 2);
        // Byte 12 of the tag holds the sector the descriptor believes it is in. One volume over
        // both layers counts from the start of the image; a volume of layer 1's own counts from
        // that layer's base.
        EXPECT_EQ(Le32(rebuilt, last * 2048 + 12), c.udf == kOneVolume ? last : last - v.base);
        if (c.udf == ps2test::DualUdf::PerLayer) {
            EXPECT_EQ(rebuilt[(uint64_t(new_break) - 1) * 2048], 2);
            EXPECT_EQ(Le32(rebuilt, (uint64_t(new_break) - 1) * 2048 + 12), new_break - 1);
        }

        // The LBA map: image sectors, and the layer at the end.
        const std::string map = ReadText(tmp / "MAP.CSV");
        EXPECT_TRUE(map.starts_with("path,old_lsn,old_size,new_lsn,new_size,layer\n")) << map;
        size_t layer1_rows = 0;
        // Counts the rows whose last column is 1. The header ends in ",layer" and does not match,
        // and the map uses plain LF line ends, unlike the file list.
        for (size_t at = map.find(",1\n"); at != std::string::npos; at = map.find(",1\n", at + 1)) ++layer1_rows;
        for (const ps2test::FileInfo& f : e.info.layer1.files) {
            // The old LSN is the image sector: the relative one plus the source's base.
            EXPECT_TRUE(Contains(map, f.path + "," + std::to_string(f.lsn + e.info.base) + ",")) << f.path << "\n" << map;
        }
        // With each layer-1 file found above, an equal count means that no layer-0 row is marked
        // as layer 1.
        EXPECT_EQ(layer1_rows, e.info.layer1.files.size());
    }
}

TEST(DualLayer, OutsideReadersSeeLayerZeroOfARebuild) {
    REQUIRE_READERS(Reader::Xorriso, Reader::Isoinfo);
    TempDir tmp;
    BuildAndExtract(tmp, Sample(2048));
    // This size is the one that pushes the break on in the rebuild cases above, so the readers are
    // given an image whose layout really changed.
    WriteBytes(tmp / "@GAME.ISO/MOVIE.PSS", std::vector<uint8_t>(300000, 0x33));
    ASSERT_EQ(RunCli(tmp.path(), {"rebuild", "GAME.ISO"}).exit_status, 0);
    const fs::path out = tmp / "xorriso";
    // xorriso copies files out to the disk only once -osirrox is switched on.
    const ProgramRun x = RunProgram({"xorriso", "-indev", (tmp / "NEW_GAME.ISO").string(), "-osirrox", "on",
                                     "-extract", "/", out.string()});
    ASSERT_EQ(x.status, 0) << x.output;
    for (const std::string& rel : ListFiles(tmp / "@GAME.ISO")) {
        // The volume at the start of the image describes layer 0 alone, so a plain ISO 9660 reader
        // must not find layer 1's files.
        if (rel.rfind("@LAYER1/", 0) == 0) {
            EXPECT_FALSE(fs::exists(out / rel));
            continue;
        }
        EXPECT_EQ(ReadBytes(out / rel), ReadBytes(tmp / "@GAME.ISO" / rel)) << rel;
    }
    // Only the exit status counts here: isoinfo must be able to read the volume descriptor.
    const ProgramRun isoinfo = RunProgram({"isoinfo", "-d", "-i", (tmp / "NEW_GAME.ISO").string()});
    EXPECT_EQ(isoinfo.status, 0) << isoinfo.output;
}

// One UDF volume over both layers: an outside UDF reader finds both layers'
// files in it after a rebuild that moved the break and grew a layer-1 file.
TEST(DualLayer, OutsideUdfReaderSeesBothLayersOfOneVolume) {
    REQUIRE_READERS(Reader::SevenZip);
    TempDir tmp;
    BuildAndExtract(tmp, Sample(2048, 0, ps2test::DualUdf::OneOverBoth));
    WriteBytes(tmp / "@GAME.ISO/MOVIE.PSS", std::vector<uint8_t>(300000, 0x33));
    WriteBytes(tmp / "@GAME.ISO/@LAYER1/SOUND/BGM.BIN", std::vector<uint8_t>(77777, 0x44));
    const CliRun rebuild = RunCli(tmp.path(), {"rebuild", "GAME.ISO"});
    ASSERT_EQ(rebuild.exit_status, 0) << rebuild.out << rebuild.err;
    // Fatal, since without a moved break the rest would pass without testing what it is meant to
    // test.
    ASSERT_TRUE(Contains(rebuild.out, "The layer break moved")) << rebuild.out;
    const fs::path out = tmp / "7z";
    // The -tudf switch makes 7z read the UDF volume; the image also carries an ISO 9660 one, which
    // shows layer 0 only.
    const ProgramRun x = RunProgram({"7z", "x", "-tudf", "-y", "-o" + out.string(), (tmp / "NEW_GAME.ISO").string()});
    ASSERT_EQ(x.status, 0) << x.output;
    const std::vector<std::string> dumped = ListFiles(tmp / "@GAME.ISO");
    // Equal counts, together with the content check of each dumped file below, rule out extra
    // files in the volume.
    EXPECT_EQ(ListFiles(out).size(), dumped.size());
    for (const std::string& rel : dumped) {
        // Inside the one volume layer 1's files have no @LAYER1 folder, so its 8 characters are
        // cut: "@LAYER1/SOUND/BGM.BIN" becomes "SOUND/BGM.BIN". The two trees can merge because
        // this sample names layer 1's folder DATA2.
        const std::string inside = rel.rfind("@LAYER1/", 0) == 0 ? rel.substr(8) : rel;
        EXPECT_EQ(ReadBytes(out / inside), ReadBytes(tmp / "@GAME.ISO" / rel)) << rel;
    }
}

TEST(DualLayer, DummyLinesOnBothLayersTakeTheirRoomOnTheirOwnLayer) {
    TempDir tmp;
    const Extracted e = BuildAndExtract(tmp, Sample(2048));
    const Layer1Volume source = ReadLayer1(tmp / "GAME.ISO");
    std::string list = ReadText(tmp / "GAME.ISO-FILELIST-LSN.TXT");
    // After layer 0's last line, and before layer 1's second.
    const size_t first_l1 = list.find("L1 |");
    // The search starts one character on, or it would find the first mark again.
    const size_t second_l1 = list.find("L1 |", first_l1 + 1);
    // The later place is filled first. Inserting the 10 characters of the layer-0 line first would
    // shift second_l1 and put this line in the middle of another.
    list.insert(second_l1, "L1 dummy:40\r\n");
    list.insert(first_l1, "dummy:16\r\n");
    WriteText(tmp / "GAME.ISO-FILELIST-LSN.TXT", list);
    const CliRun rebuild = RunCli(tmp.path(), {"rebuild", "GAME.ISO"});
    ASSERT_EQ(rebuild.exit_status, 0) << rebuild.out << rebuild.err;
    // 40 sectors of 2048 bytes make 81920, so this is the layer-1 block; the 16-sector one would
    // be 32768.
    EXPECT_TRUE(Contains(rebuild.out, "Inserting dummy block with a length of 81920 bytes")) << rebuild.out;
    const Layer1Volume rebuilt = ReadLayer1(tmp / "NEW_GAME.ISO");
    ASSERT_EQ(rebuilt.files.size(), source.files.size());
    // Layer 1's first file keeps its place; the ones after the block move by its 40 sectors.
    std::map<std::string, uint32_t> old_lsn;
    // Kept by path, so that the comparison does not depend on the order in which the reader
    // returns the files.
    for (const Layer1File& f : source.files) old_lsn[f.path] = f.relative_lsn;
    uint32_t lowest = UINT32_MAX;
    for (const Layer1File& f : source.files) lowest = std::min(lowest, f.relative_lsn);
    for (const Layer1File& f : rebuilt.files) {
        // The dummy stands after layer 1's first line, so the file lowest on the layer has nothing
        // new ahead of it and must not move.
        if (old_lsn[f.path] == lowest) {
            EXPECT_EQ(f.relative_lsn, lowest) << f.path;
        } else {
            // A lower bound and not an exact distance: the block must take at least its own room,
            // whatever padding is added.
            EXPECT_GE(f.relative_lsn, old_lsn[f.path] + 40) << f.path;
        }
    }
    EXPECT_EQ(rebuilt.break_sector, e.info.break_sector) << "16 sectors fit before the break";
    ExpectBothLayersHoldDump(tmp, tmp / "NEW_GAME.ISO");
}

TEST(DualLayer, InfoAndVerifyTellTheLayers) {
    TempDir tmp;
    const ps2test::DualImageInfo info = ps2test::BuildDualLayerImage(Sample(2048), tmp / "GAME.ISO");
    CliRun text = RunCli(tmp.path(), {"info", "GAME.ISO"});
    ASSERT_EQ(text.exit_status, 0) << text.err;
    std::erase(text.out, '\r');  // a Windows console's line ends
    const std::string x = std::to_string(info.break_sector);
    // Two numbers are told: the sector where layer 1 starts, and the base from which its own
    // sector numbers count. The volume space size below is measured from the base.
    EXPECT_TRUE(Contains(text.out, "Layers: dual layer, break at sector " + x + " (layer 1 numbered from sector " +
                                       std::to_string(info.base) + ")\n"))
        << text.out;
    EXPECT_TRUE(Contains(text.out, "Layer 1 volume descriptor: sector " + x + ", volume space size " +
                                       std::to_string(info.total_sectors - info.base) + " sectors\n"))
        << text.out;
    // The counts in these texts are written out, so adding a file or folder to the builder's
    // sample means changing them here, and the 12 files verify counts as well.
    EXPECT_TRUE(Contains(text.out, "Layer 0: 7 files, 2 directories, ")) << text.out;
    EXPECT_TRUE(Contains(text.out, "(at most 2084960 sectors)")) << text.out;
    EXPECT_TRUE(Contains(text.out, "Layer 1: 5 files, 2 directories\n")) << text.out;
    const CliRun json = RunCli(tmp.path(), {"info", "GAME.ISO", "--json"});
    EXPECT_TRUE(Contains(json.out, "\"layers\":{\"dual\":true,\"problem\":null,\"layer_break\":" + x)) << json.out;
    EXPECT_TRUE(Contains(json.out, "\"layer1\":{\"files\":5,\"directories\":2}")) << json.out;
    EXPECT_TRUE(Contains(json.out, "\"layer0_max_sectors\":2084960")) << json.out;

    // The untouched source is sound: its layer-0 volume size of X is right.
    const CliRun verify = RunCli(tmp.path(), {"verify", "GAME.ISO"});
    EXPECT_EQ(verify.exit_status, 0) << verify.out << verify.err;
    EXPECT_TRUE(Contains(verify.out, "12 files checked, 0 problems")) << verify.out;
}

TEST(DualLayer, DamagedLayerOneIsToldByEveryCommand) {
    struct Case {
        const char* name;
        // Changes the image in memory; the layout facts from the builder tell it where the fields
        // lie.
        std::function<void(std::vector<uint8_t>&, const ps2test::DualImageInfo&)> spoil;
        const char* message;
    };
    // Writes the little-endian form that Le32 reads. In a field stored in both byte orders only
    // the first half changes.
    const auto put32 = [](std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    };
    const Case cases[] = {
        {"volume space size", [&](std::vector<uint8_t>& b, const ps2test::DualImageInfo& i) {
             // The right value is the image's length less the base; 7 more makes the volume claim
             // sectors past the end of the image.
             put32(b, uint64_t(i.break_sector) * 2048 + 80, i.total_sectors - i.base + 7);
         }, "the layer-1 volume descriptor gives"},
        {"root record", [&](std::vector<uint8_t>& b, const ps2test::DualImageInfo& i) {
             // Byte 156 of the volume descriptor starts the root directory record, and its extent
             // is at byte 2. Sector 9999999 lies beyond even a full DVD-9.
             put32(b, uint64_t(i.break_sector) * 2048 + 156 + 2, 9999999);
         }, "its root directory record names no extent inside the image"},
        {"root's own record", [&](std::vector<uint8_t>& b, const ps2test::DualImageInfo& i) {
             // The first directory of the list is the root, and the first record in its extent is
             // ".", which must name that same extent. The volume descriptor is left as it was, so
             // only this cross-check can notice.
             put32(b, (uint64_t(i.base) + i.layer1.dirs[0].lsn) * 2048 + 2, 300);
         }, "the \".\" record of its root directory does not point at itself"},
        {"path table", [&](std::vector<uint8_t>& b, const ps2test::DualImageInfo& i) {
             // The type-L path table begins at relative sector 257 of the builder's layer 1. Its
             // first entry is the root's, with the extent at byte 2, so the table now disagrees
             // with the volume descriptor.
             put32(b, (uint64_t(i.base) + 257) * 2048 + 2, 300);
         }, "its type-L path table names another root directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const ps2test::DualImageInfo info = ps2test::BuildDualLayerImage(Sample(2048), tmp / "GAME.ISO");
        std::vector<uint8_t> bytes = ReadBytes(tmp / "GAME.ISO");
        c.spoil(bytes, info);
        WriteBytes(tmp / "GAME.ISO", bytes);

        const CliRun extract = RunCli(tmp.path(), {"extract", "GAME.ISO"});
        EXPECT_EQ(extract.exit_status, 1);
        EXPECT_TRUE(Contains(extract.err, c.message)) << extract.err;
        // Layer 0 is whole in these cases, yet none of it is extracted either: the layers are
        // checked before the first file is written.
        EXPECT_TRUE(Contains(extract.err, "No file was extracted.")) << extract.err;
        EXPECT_FALSE(fs::exists(tmp / "GAME.ISO-FILELIST-LSN.TXT"));

        const CliRun verify = RunCli(tmp.path(), {"verify", "GAME.ISO"});
        EXPECT_EQ(verify.exit_status, 1);
        EXPECT_TRUE(Contains(verify.err, c.message)) << verify.err;

        const CliRun text = RunCli(tmp.path(), {"info", "GAME.ISO"});
        // Info describes the damage as part of its normal output, so the reason is looked for
        // there, while extract and verify put it on the error stream.
        EXPECT_TRUE(Contains(text.out, "Layers: a second layer is claimed but does not hold up")) << text.out;
        EXPECT_TRUE(Contains(text.out, c.message)) << text.out;
    }
}

TEST(DualLayer, RebuildRefusesBeforeWritingWhatADvd9CannotHold) {
    TempDir tmp;
    BuildAndExtract(tmp, Sample(2048));
    // A layer-1 line in the list of a single-layer image.
    ps2test::BuildImage(ps2test::SampleLayout(2048), tmp / "ONE.ISO");
    ASSERT_EQ(RunCli(tmp.path(), {"extract", "ONE.ISO"}).exit_status, 0);
    std::string list = ReadText(tmp / "ONE.ISO-FILELIST-LSN.TXT");
    // Marks the first line, a valid layer-0 one, for layer 1 and leaves the rest of it alone.
    list.insert(0, "L1 ");
    WriteText(tmp / "ONE.ISO-FILELIST-LSN.TXT", list);
    const CliRun one = RunCli(tmp.path(), {"rebuild", "ONE.ISO"});
    EXPECT_EQ(one.exit_status, 1);
    EXPECT_TRUE(Contains(one.err, "Line 1 of the files log is marked for layer 1, but the ISO image has one layer only."))
        << one.err;
    EXPECT_FALSE(fs::exists(tmp / "NEW_ONE.ISO"));

    // A layer-1 line whose record lies on layer 0.
    list = ReadText(tmp / "GAME.ISO-FILELIST-LSN.TXT");
    // The same mark on a real dual-layer image: layer 1 exists here, but the record offset on the
    // line belongs to layer 0, so a mark cannot carry a file over to the other layer.
    WriteText(tmp / "GAME.ISO-FILELIST-LSN.TXT", "L1 " + list);
    const CliRun moved = RunCli(tmp.path(), {"rebuild", "GAME.ISO"});
    EXPECT_EQ(moved.exit_status, 1);
    EXPECT_TRUE(Contains(moved.err, "Line 1 of the files log gives the record offset")) << moved.err;
    EXPECT_TRUE(Contains(moved.err, "where layer 1 of the ISO image holds no file record")) << moved.err;
    EXPECT_FALSE(fs::exists(tmp / "NEW_GAME.ISO"));
}

// Layer 0 near and at the most a DVD-9's first layer holds: images of about
// 4.3 GB, written sparse.
TEST(DualLayer, LayerZeroAtTheMaximumRebuildsAndGrowthPastItIsRefused) {
    TempDir tmp;
    const uint32_t max = 2084960;
    // Leaves 16 sectors below the maximum, one step of the break.
    const Extracted e = BuildAndExtract(tmp, Sample(2048, max - 16));
    (void)e;
    // Within the room left: kept; past it: refused, naming the line, with nothing written.
    const CliRun info = RunCli(tmp.path(), {"info", "GAME.ISO"});
    EXPECT_TRUE(Contains(info.out, "break at sector " + std::to_string(max - 16))) << info.out;
    // 20 sectors fit easily in the free room before the break, so the break has no reason to move.
    WriteBytes(tmp / "@GAME.ISO/MOVIE.PSS", std::vector<uint8_t>(20 * 2048, 0x11));
    // Written under another name, so that NEW_GAME.ISO has never existed when its absence is
    // checked after the refusals below.
    const CliRun grown = RunCli(tmp.path(), {"rebuild", "GAME.ISO", "-o", "KEPT.ISO"});
    ASSERT_EQ(grown.exit_status, 0) << grown.out << grown.err;
    EXPECT_EQ(ReadLayer1(tmp / "KEPT.ISO").break_sector, max - 16);
    fs::remove(tmp / "KEPT.ISO");

    // Grown to nearly the whole layer (a sparse file: the plan refuses it before reading it).
    fs::resize_file(tmp / "@GAME.ISO/MOVIE.PSS", uint64_t(max - 200) * 2048);
    const CliRun refused = RunCli(tmp.path(), {"rebuild", "GAME.ISO"});
    EXPECT_EQ(refused.exit_status, 1);
    const std::vector<std::string> lines = Lines(ReadText(tmp / "GAME.ISO-FILELIST-LSN.TXT"));
    // The number of the list line that names `part`.
    const auto line_of = [&lines](const std::string& part) {
        for (size_t k = 0; k < lines.size(); ++k)
            if (Contains(lines[k], part)) return k + 1;
        return size_t{0};
    };
    // The folder in front of the name matters: "MOVIE.PSS|" alone would also match layer 1's
    // BIGMOVIE.PSS.
    EXPECT_TRUE(Contains(refused.err, "Line " + std::to_string(line_of("@GAME.ISO/MOVIE.PSS|")) +
                                          " of the files log takes layer 0 past the 2084960 sectors"))
        << refused.err;
    EXPECT_FALSE(fs::exists(tmp / "NEW_GAME.ISO"));

    // The whole image past a DVD-9's 4,173,824 sectors: refused at the layer-1 line that takes it there.
    WriteBytes(tmp / "@GAME.ISO/MOVIE.PSS", std::vector<uint8_t>(4100, 0x11));
    // MOVIE.PSS is small again, so layer 0 fits. Its 2084944 sectors are 4269965312 bytes; two
    // files of 1500000000 bring the image to about 7.27 billion, under the limit of 8547991552,
    // and the third to about 8.77 billion. The refusal must therefore name the last of them,
    // BGM.BIN.
    for (const char* grown : {"BIGMOVIE.PSS", "DATA/LEVEL9.BIN", "SOUND/BGM.BIN"})
        fs::resize_file(tmp / "@GAME.ISO/@LAYER1" / grown, uint64_t(1500) * 1000 * 1000);
    const CliRun too_big = RunCli(tmp.path(), {"rebuild", "GAME.ISO"});
    EXPECT_EQ(too_big.exit_status, 1);
    EXPECT_TRUE(Contains(too_big.err, "Line " + std::to_string(line_of("BGM.BIN")) +
                                          " of the files log takes the new image past the 8547991552 bytes"))
        << too_big.err;
    EXPECT_FALSE(fs::exists(tmp / "NEW_GAME.ISO"));

    // A source whose layer 0 is at the maximum rebuilds unchanged, keeping X.
    TempDir at;
    // Exactly the maximum is still allowed; the limit itself belongs to the valid range.
    BuildAndExtract(at, Sample(2048, max));
    const CliRun kept = RunCli(at.path(), {"rebuild", "GAME.ISO"});
    ASSERT_EQ(kept.exit_status, 0) << kept.out << kept.err;
    EXPECT_EQ(ReadLayer1(at / "NEW_GAME.ISO").break_sector, max);
    ExpectBothLayersHoldDump(at, at / "NEW_GAME.ISO");
}

#endif  // HAVE_PS2IMAGE

#ifdef HAVE_PS2IMAGE
// Both images are complete and readable, but break a rule of the two layers, which verify must
// tell by its message and an exit status of 1.
TEST(DualLayer, VerifyReportsWhatBreaksTheLayers) {
    struct Case {
        const char* name;
        // 0 leaves the break to the builder. The second case sets it 16 sectors past the maximum,
        // which is the 2084976 of its message.
        uint32_t break_sector;
        bool stretch_movie;  // MOVIE.PSS's record made to run over the break
        const char* message;
    };
    const Case cases[] = {
        {"a layer-0 file crossing the break", 0, true, "'MOVIE.PSS' crosses the layer break at sector "},
        {"layer 0 past the maximum", 2084960 + 16, false,
         "Layer 0 holds 2084976 sectors, more than the 2084960 a dual-layer DVD's first layer holds."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const ps2test::DualImageInfo info = ps2test::BuildDualLayerImage(Sample(2048, c.break_sector), tmp / "GAME.ISO");
        if (c.stretch_movie) {
            const ps2test::FileInfo* movie = info.layer0.FindFile("MOVIE.PSS");
            ASSERT_NE(movie, nullptr);
            // Opened for update, so that the few bytes are changed in place and the rest of the
            // image stays.
            std::FILE* f = std::fopen((tmp / "GAME.ISO").string().c_str(), "rb+");
            ASSERT_NE(f, nullptr);
            // Reaches from the file's start to the break and 100 bytes beyond. A start at 300 and
            // a break at 400 would give 100 * 2048 + 100 = 204900 bytes.
            const uint32_t size = (info.break_sector - movie->lsn) * 2048 + 100;
            // The length is stored in both byte orders, little-endian first, and both halves are
            // written so that they agree and the crossing is the only thing wrong.
            const uint8_t both[8] = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24),
                                     uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
            // The length field begins at byte 10 of the record. The file is on layer 0, so its
            // record offset counts from the start of the image and needs no base.
            std::fseek(f, movie->record_offset + 10, SEEK_SET);
            std::fwrite(both, 1, sizeof both, f);
            // Closing flushes the buffered bytes; verify, a separate run, would otherwise read the
            // old length.
            std::fclose(f);
        }
        const CliRun verify = RunCli(tmp.path(), {"verify", "GAME.ISO"});
        EXPECT_EQ(verify.exit_status, 1);
        EXPECT_TRUE(Contains(verify.err, c.message)) << verify.err;
    }
}
#endif  // HAVE_PS2IMAGE

#ifdef HAVE_PS2IMAGE
// The menu on a dual-layer image: extraction from piped input, the rebuild on
// a terminal, which tells the moved break before its last key.
TEST(DualLayer, TheMenuExtractsAndRebuildsBothLayers) {
    TempDir tmp;
    const ps2test::DualImageInfo info = ps2test::BuildDualLayerImage(Sample(32768), tmp / "GAME.ISO");
    // The input picks extraction and gives the image's name without its extension.
    const ToolRun extract = RunTool(tmp.path(), "eGAME\n\n");
    // The menu is expected to end with 1 even after a successful run, unlike the extract command's
    // 0.
    ASSERT_EQ(extract.exit_status, 1) << extract.output;
    const std::string extracted = WithoutCR(extract.output);
    EXPECT_TRUE(Contains(extracted, "@GAME.ISO/@LAYER1/SOUND/BGM.BIN\n")) << extracted;
    EXPECT_TRUE(Contains(extracted, "12 files has been dumped")) << extracted;
    // 400000 bytes take 196 sectors, enough to push the break on in the rebuild below.
    WriteBytes(tmp / "@GAME.ISO/DATA/LEVEL1.BIN", std::vector<uint8_t>(400000, 0x77));

    // Everything above works with piped input and is checked everywhere; only the rebuild needs a
    // terminal.
    SKIP_WITHOUT_TERMINAL();
    // Each pair holds a text to wait for and the keys that answer it, in the order the menu shows
    // them.
    const ToolRun rebuild = RunToolOnTerminal(tmp.path(), {{"'r' - Rebuild ISO", "r"},
                                                           {"Enter the ISO filename", "GAME\n"},
                                                           {"Rebuild complete!", ""},
                                                           {"a dual-layer burn needs its break at sector", " "}});
    ASSERT_FALSE(rebuild.timed_out) << rebuild.output;
    EXPECT_EQ(rebuild.exit_status, 1) << rebuild.output;
    const Layer1Volume v = ReadLayer1(tmp / "NEW_GAME.ISO");
    EXPECT_GT(v.break_sector, info.break_sector);
    ExpectBothLayersHoldDump(tmp, tmp / "NEW_GAME.ISO");
}
#endif  // HAVE_PS2IMAGE

#ifdef HAVE_PS2IMAGE
// The layer-1 mark stands ahead of the line, so the path still runs up to the
// line's last '|': a layer-1 name holding a '|' reads back whole (where the
// host's names may hold one).
#ifndef _WIN32
TEST(DualLayer, ALayerOneNameWithABarRoundTrips) {
    TempDir tmp;
    ps2test::DualLayout layout = Sample(2048);
    ps2test::Node bar = PatternFile("A|B.BIN", 3000, 21);
    // The identifier is given as it is to stand in the record, with its version number.
    bar.raw_identifier = "A|B.BIN;1";
    layout.layer1.root.children.push_back(bar);
    BuildAndExtract(tmp, layout);
    const std::string list = ReadText(tmp / "GAME.ISO-FILELIST-LSN.TXT");
    // The path runs from the double bar to the last one. Ending it at the next bar would cut the
    // name down to "A".
    EXPECT_TRUE(Contains(list, "||@GAME.ISO/@LAYER1/A|B.BIN|\r\n")) << list;
    // Another size and another content than the builder's 3000 bytes, so the rebuilt file can only
    // have come from this dump file.
    WriteBytes(tmp / "@GAME.ISO/@LAYER1/A|B.BIN", std::vector<uint8_t>(9000, 0x42));
    const CliRun rebuild = RunCli(tmp.path(), {"rebuild", "GAME.ISO"});
    ASSERT_EQ(rebuild.exit_status, 0) << rebuild.out << rebuild.err;
    // A missing file makes at() throw, which gtest reports as a failure of this test.
    EXPECT_EQ(Layer1Files(tmp / "NEW_GAME.ISO").at("A|B.BIN"), std::vector<uint8_t>(9000, 0x42));
    ExpectBothLayersHoldDump(tmp, tmp / "NEW_GAME.ISO");
}
#endif  // _WIN32

// A layer-1 file whose name, or whose folder's name, cannot stand inside the
// dump folder is passed over and told by its record; the others are extracted.
TEST(DualLayer, LayerOneNamesThatCannotBeDumpFilesArePassedOver) {
    TempDir tmp;
    ps2test::DualLayout layout = Sample(2048);
    ps2test::Node up = PatternFile("UP", 3000, 22);
    // Without its version the name is "..", the parent folder, so writing it would leave the dump
    // folder.
    up.raw_identifier = "..;1";
    ps2test::Node odd = ps2test::Dir("ODD", {PatternFile("X.BIN", 2000, 23)});
    // Here the file's own name is fine and the folder's is not: it holds a control character. The
    // file must be passed over because of its folder.
    odd.raw_identifier = std::string("B\x01");
    layout.layer1.root.children.push_back(up);
    layout.layer1.root.children.push_back(odd);
    const ps2test::DualImageInfo info = ps2test::BuildDualLayerImage(layout, tmp / "GAME.ISO");
    const CliRun extract = RunCli(tmp.path(), {"extract", "GAME.ISO"});
    // Passing over names is not an error: the extraction still ends with 0.
    ASSERT_EQ(extract.exit_status, 0) << extract.out << extract.err;
    for (const char* passed : {"UP", "ODD/X.BIN"}) {
        // The builder's facts go by the node names UP and ODD, not by the raw identifiers written
        // into the image.
        const ps2test::FileInfo* f = info.layer1.FindFile(passed);
        ASSERT_NE(f, nullptr) << passed;
        const uint64_t record = uint64_t(info.base) * 2048 + uint64_t(f->record_offset);
        EXPECT_TRUE(Contains(extract.out, "Passed over the layer-1 file record at offset " + std::to_string(record) +
                                              ": its path cannot name a file inside the dump folder."))
            << passed << "\n" << extract.out;
    }
    const std::string list = ReadText(tmp / "GAME.ISO-FILELIST-LSN.TXT");
    // A passed-over file must not be listed, or a rebuild would look for a dump file that was not
    // written. The slash and the bar hold the search to the whole file name.
    EXPECT_FALSE(Contains(list, "/X.BIN|")) << list;
    EXPECT_FALSE(Contains(list, "/UP|")) << list;
    for (const auto& [path, bytes] : Layer1Files(tmp / "GAME.ISO")) {
        // The harness reads the names as the image holds them, so the two passed-over files turn
        // up here and are skipped; the remaining ones must have been extracted in full.
        if (path == "X.BIN" || path.ends_with("/X.BIN") || path == "..") continue;
        EXPECT_EQ(ReadBytes(tmp / "@GAME.ISO/@LAYER1" / path), bytes) << path;
    }
}
#endif  // HAVE_PS2IMAGE

#ifdef HAVE_PS2IMAGE
// A dump folder and list of the script's own naming: both layers' files are
// read from it, and verify compares both layers with it.
TEST(DualLayer, AnotherDumpFolderServesBothLayers) {
    TempDir tmp;
    ps2test::BuildDualLayerImage(Sample(2048), tmp / "game.iso");
    const std::vector<std::string> places = {"--dump", "work/dump", "--list", "work/files.txt"};
    // Takes the arguments by value, so the shared options are added to a copy that is then
    // returned.
    const auto with = [&places](std::vector<std::string> args) {
        args.insert(args.end(), places.begin(), places.end());
        return args;
    };
    const CliRun extract = RunCli(tmp.path(), with({"extract", "game.iso"}));
    ASSERT_EQ(extract.exit_status, 0) << extract.out << extract.err;
    EXPECT_TRUE(fs::exists(tmp / "work/dump/@LAYER1/SOUND/BGM.BIN"));
    EXPECT_TRUE(Contains(ReadText(tmp / "work/files.txt"), "L1 |")) << "layer-1 lines carry their mark";
    // Edited before the move, so the new content goes along into work/moved.
    WriteBytes(tmp / "work/dump/@LAYER1/SOUND/BGM.BIN", std::vector<uint8_t>(50000, 0x61));
    // The list moved next to another copy of the dump: the folder given is the one read.
    fs::rename(tmp / "work/dump", tmp / "work/moved");
    // The options are written out instead of taken from places, which still names the old folder
    // work/dump.
    const CliRun rebuild = RunCli(tmp.path(), {"rebuild", "game.iso", "--dump", "work/moved", "--list",
                                               "work/files.txt", "-o", "out.iso"});
    ASSERT_EQ(rebuild.exit_status, 0) << rebuild.out << rebuild.err;
    // Shows that layer 1's files, too, come from the folder given and not from the one the list
    // was written with.
    EXPECT_EQ(Layer1Files(tmp / "out.iso").at("SOUND/BGM.BIN"), std::vector<uint8_t>(50000, 0x61));
    const CliRun verify =
        RunCli(tmp.path(), {"verify", "out.iso", "--dump", "work/moved", "--list", "work/files.txt"});
    EXPECT_EQ(verify.exit_status, 0) << verify.out << verify.err;
    // All 12 files, 7 of layer 0 and 5 of layer 1, are compared, so the edited one is checked
    // against the moved dump as well.
    EXPECT_TRUE(Contains(verify.out, "12 files checked, 0 problems")) << verify.out;
}
#endif  // HAVE_PS2IMAGE
