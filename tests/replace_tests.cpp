// Files replaced in place through the real binary: the bytes the new image
// holds compared sector by sector with what was computed by hand, the
// refusals, the dump form, the title table, and the journal that survives a
// kill at any step of an in-place change.
#ifdef HAVE_PS2IMAGE
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bytes.h"
#include "journal.h"
#include "misc.h"
#include "ps2_image.h"
#include "replace.h"
#include "run_cli.h"
#include "run_program.h"
#include "run_tool.h"
#include "scripted_console.h"
#include "temp_dir.h"
#include "udf.h"
#include "dump_test_support.h"
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "udf_readers.h"
#endif

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
// 64 bits wide, so that a 32-bit sector number multiplied by it gives a 64-bit byte offset instead
// of wrapping at 4 GiB.
constexpr uint64_t kSector = 2048;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    ps2test::FillPattern(seed, 0, b.data(), n);
    return b;
}

// The sample tree with a few more files: an empty one, one of many sectors,
// and one that takes the data of another (same extent).
ps2test::Layout TestLayout(uint32_t alignment) {
    ps2test::Layout l = ps2test::SampleLayout(alignment);
    l.root.children.push_back(ps2test::File("EMPTY.BIN", Bytes{}));
    l.root.children.push_back(ps2test::PatternFile("BIG.BIN", 300000, 10));
    return l;
}

// The same with TWIN.BIN taking the data of MOVIE.PSS (same extent).
ps2test::Layout TwinLayout() {
    // The twin's record leads to the sectors of MOVIE.PSS, so writing through either name would
    // change the other file too. The refusal test uses this layout to check both directions.
    ps2test::Layout l = TestLayout(2048);
    ps2test::Node twin = ps2test::PatternFile("TWIN.BIN", 100, 11);
    twin.share_lsn_with = "MOVIE.PSS";
    l.root.children.push_back(twin);
    return l;
}

// The room of a file as the builder laid it out: up to the next file's data,
// or the image's final sector.
uint64_t RoomOf(const ps2test::ImageInfo& info, const ps2test::FileInfo& file) {
    // The final sector is never part of a file's room, so the search starts there and moves down
    // to the nearest data behind the file. Empty files are passed over because they occupy no
    // sectors. A file at sector 300 with the next data at 303 has 3 * 2048 = 6144 bytes.
    uint64_t next = info.total_sectors - 1;
    for (const auto& f : info.files)
        if (f.size > 0 && f.lsn > file.lsn) next = std::min<uint64_t>(next, f.lsn);
    return (next - file.lsn) * kSector;
}

// The image as a replace of `file` by `data` must leave it, computed by hand:
// the data and zeros to the end of the sectors it used or uses; the record's
// data length in both byte orders; the File Entry's information length,
// blocks recorded, extent length, body CRC and tag checksum.
void ApplyByHand(Bytes& image, const ps2test::FileInfo& file, const Bytes& data) {
    // The span covers whichever is longer, the old data or the new. A 5000-byte file replaced by
    // 1000 bytes has all three of its old sectors cleared and then the first one partly filled, so
    // no old bytes stay behind the new end.
    const uint64_t start = uint64_t{file.lsn} * kSector;
    const uint64_t end = start + SectorsFor(std::max<uint64_t>(file.size, data.size())) * kSector;
    std::fill(image.begin() + long(start), image.begin() + long(end), 0);
    std::copy(data.begin(), data.end(), image.begin() + long(start));
    // In an ISO 9660 directory record the data length stands at byte 10, first little endian and
    // then big endian, and the two copies have to agree.
    PutBoth32(image.data() + file.record_offset + 10, uint32_t(data.size()));

    uint8_t* fe = image.data() + uint64_t{file.udf_fe_lsn} * kSector;
    Put64LE(fe + 56, data.size());
    Put64LE(fe + 64, SectorsFor(data.size()));
    // The fixed part of a UDF File Entry is 176 bytes long. The extended attributes follow, with
    // their length at byte 168, and only after them come the allocation descriptors, so the place
    // has to be computed.
    const uint32_t ads_at = 176 + Get32LE(fe + 168);
    const uint32_t ad = Get32LE(fe + ads_at);
    // The top two bits of an extent length hold the extent's type and the lower 30 the byte count.
    // The type is kept and only the count is replaced.
    Put32LE(fe + ads_at, (ad & 0xC0000000u) | uint32_t(data.size()));
    // The order matters: the CRC covers the entry's body from byte 16 on, so it comes after the
    // edits above, and the tag checksum covers the CRC's own bytes, so it comes last.
    const uint16_t crc_length = Get16LE(fe + 10);
    Put16LE(fe + 8, udf::Crc(fe + 16, crc_length));
    fe[4] = TagChecksum(fe);
}

// The sectors of `after` that differ from `before`.
std::set<uint64_t> ChangedSectors(const Bytes& before, const Bytes& after) {
    std::set<uint64_t> changed;
    for (uint64_t s = 0; s * kSector < std::max(before.size(), after.size()); ++s) {
        const uint64_t at = s * kSector;
        // A sector that either image lacks, or holds only in part, counts as changed. An image
        // that grew or shrank is therefore reported even when all the common bytes agree.
        if (at + kSector > before.size() || at + kSector > after.size() ||
            !std::equal(before.begin() + long(at), before.begin() + long(at + kSector), after.begin() + long(at)))
            changed.insert(s);
    }
    return changed;
}

// The sectors a replace of `file` by `size` bytes may change.
std::set<uint64_t> AllowedSectors(const ps2test::FileInfo& file, uint64_t size) {
    // Besides the data, two sectors describe the file: the one with its directory record and the
    // one with its UDF File Entry. The data part is counted from the longer of the two sizes,
    // since the old tail is cleared.
    std::set<uint64_t> allowed{uint64_t(file.record_offset) / kSector, file.udf_fe_lsn};
    for (uint64_t s = 0; s < SectorsFor(std::max<uint64_t>(file.size, size)); ++s) allowed.insert(file.lsn + s);
    return allowed;
}

// Looks in one direction only. An allowed sector may stay as it was, for example when old and new
// bytes happen to agree; that the right bytes were written is shown by the full comparison against
// the image computed by hand.
void ExpectWithin(const std::set<uint64_t>& changed, const std::set<uint64_t>& allowed) {
    for (uint64_t s : changed) EXPECT_TRUE(allowed.count(s)) << "sector " << s << " changed";
}

CliRun Replace(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "replace");
    return RunCli(dir, args);
}

// Sets an environment variable for the programs the test starts.
class ScopedEnv {
public:
    // The pointer to the name is kept, not a copy, so the name has to outlive the object; the
    // tests pass string literals. The destructor removes the variable and does not bring back a
    // value it may have had before.
    ScopedEnv(const char* name, const std::string& value) : name_(name) { Set(value.c_str()); }
    ~ScopedEnv() { Set(nullptr); }

private:
    void Set(const char* value) {
#ifdef _WIN32
        // On Windows, setting a variable to an empty string removes it, which is how the null case
        // is expressed here.
        _putenv_s(name_, value ? value : "");
#else
        if (value) setenv(name_, value, 1);
        else unsetenv(name_);
#endif
    }
    const char* name_;
};

// The file whose data come last on the disc.
const ps2test::FileInfo* LastFileWithData(const ps2test::ImageInfo& info) {
    // Needs at least one file in the list. The search starts from the first one and moves on only
    // to a file that has data and lies further back.
    const ps2test::FileInfo* last = &info.files.front();
    for (const auto& f : info.files)
        if (f.size > 0 && f.lsn > last->lsn) last = &f;
    return last;
}

// What the builder says about the image, with the image's bytes as they were before any command
// ran. Tests compare against these bytes instead of reading the source again.
struct Built {
    ps2test::ImageInfo info;
    Bytes bytes;
};
Built BuildInto(const ps2test::Layout& layout, const fs::path& image) {
    Built b;
    b.info = ps2test::BuildImage(layout, image);
    b.bytes = ReadBytes(image);
    return b;
}

}  // namespace

// ---- the bytes of the new image ---------------------------------------------------

TEST(Replace, RoundTripsAtBothAlignmentsChangeOnlyWhatDescribesTheFile) {
    // For each size, three results are held against one another: the new image, the image changed
    // in place, and the bytes computed by hand. The sizes run from one that frees sectors up to
    // one that fills the whole room.
    for (const uint32_t alignment : {2048u, 32768u}) {
        TempDir tmp;
        const Built image = BuildInto(TestLayout(alignment), tmp / "GAME.ISO");
        const ps2test::FileInfo& level = *image.info.FindFile("DATA/LEVEL1.BIN");
        const uint64_t room = RoomOf(image.info, level);
        struct Case {
            const char* name;
            uint64_t size;
        } cases[] = {
            {"smaller, by sectors", 1000},
            {"equal", level.size},
            {"filling its last sector", SectorsFor(level.size) * kSector},
            {"filling its room", room},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(alignment) + ", " + c.name);
            const Bytes data = Pattern(size_t(c.size), 77);
            WriteBytes(tmp / "new.bin", data);
            // The output of the previous size is removed first, so what is read below was written
            // by this run.
            fs::remove(tmp / "NEW_GAME.ISO");
            const CliRun run = Replace(tmp.path(), {"GAME.ISO", "DATA/LEVEL1.BIN=new.bin"});
            ASSERT_EQ(run.exit_status, 0) << run.err;
            EXPECT_EQ(WithoutCR(run.out), "Replaced DATA/LEVEL1.BIN: " + std::to_string(c.size) +
                                              " bytes (its room: " + std::to_string(room) + " bytes).\n" +
                                              "1 file replaced in 'NEW_GAME.ISO'.\n");
            const Bytes out = ReadBytes(tmp / "NEW_GAME.ISO");
            // Checked before the full comparison because it names the sectors that strayed, where
            // the comparison below can only say that something differs.
            ExpectWithin(ChangedSectors(image.bytes, out), AllowedSectors(level, c.size));
            Bytes expected = image.bytes;
            ApplyByHand(expected, level, data);
            EXPECT_TRUE(out == expected);

            // In place: the same bytes, and no journal left beside the image.
            WriteBytes(tmp / "COPY.ISO", image.bytes);
            // The source's bytes go through the other way of writing. With -q the command must
            // print nothing, and the result has to be the same image as the one written beside the
            // source.
            const CliRun in_place = Replace(tmp.path(), {"COPY.ISO", "DATA/LEVEL1.BIN=new.bin", "--in-place", "-q"});
            ASSERT_EQ(in_place.exit_status, 0) << in_place.err;
            EXPECT_EQ(in_place.out, "");
            EXPECT_TRUE(ReadBytes(tmp / "COPY.ISO") == out);
            EXPECT_FALSE(fs::exists(tmp / ("COPY.ISO" + std::string(JOURNAL_SUFFIX))));

            const CliRun verify = RunCli(tmp.path(), {"verify", "NEW_GAME.ISO"});
            EXPECT_EQ(verify.exit_status, 0) << verify.out << verify.err;
            // The summary is expected to be the same for both images, since a replacement within
            // the room moves no file and leaves the image's length alone.
            EXPECT_EQ(RunCli(tmp.path(), {"info", "NEW_GAME.ISO", "--json"}).out,
                      RunCli(tmp.path(), {"info", "GAME.ISO", "--json"}).out);
            EXPECT_TRUE(ReadBytes(tmp / "GAME.ISO") == image.bytes) << "the source is only read";
        }

        // One byte more than its room: refused, with nothing written.
        SCOPED_TRACE(std::to_string(alignment) + ", larger than its room");
        // The largest size that fits was accepted in the loop above; a single byte more has to be
        // refused, which fixes the limit exactly.
        WriteBytes(tmp / "new.bin", Pattern(size_t(room + 1), 78));
        fs::remove(tmp / "NEW_GAME.ISO");
        const CliRun big = Replace(tmp.path(), {"GAME.ISO", "DATA/LEVEL1.BIN=new.bin"});
        EXPECT_EQ(big.exit_status, 1);
        EXPECT_EQ(WithoutCR(big.err), "'DATA/LEVEL1.BIN' is " + std::to_string(room + 1) +
                                          " bytes long, more than its room of " + std::to_string(room) +
                                          " bytes in the image (up to the next thing the image uses); a rebuild "
                                          "moves files to make space.\nNothing was replaced.\n");
        EXPECT_FALSE(fs::exists(tmp / "NEW_GAME.ISO"));
        const CliRun big_in_place = Replace(tmp.path(), {"GAME.ISO", "DATA/LEVEL1.BIN=new.bin", "--in-place"});
        // The size is judged before the first write, so in-place mode too leaves the image byte
        // for byte as it was and no journal behind.
        EXPECT_EQ(big_in_place.exit_status, 1);
        EXPECT_TRUE(ReadBytes(tmp / "GAME.ISO") == image.bytes);
        EXPECT_FALSE(fs::exists(tmp / ("GAME.ISO" + std::string(JOURNAL_SUFFIX))));
    }
}

TEST(Replace, SeveralFilesAtOnceAndTheOutputNamedWithO) {
    TempDir tmp;
    const Built image = BuildInto(TestLayout(2048), tmp / "GAME.ISO");
    // The map hands out its paths in sorted order, so BIG.BIN becomes file0. The arguments
    // therefore do not follow the order of the files in the image.
    const std::map<std::string, Bytes> changes = {
        {"DATA/README.TXT", Pattern(3, 1)},           // shrinks within its sector
        {"DATA/SUB/TEX.BIN", Pattern(4096, 2)},       // grows to fill its sectors
        {"BIG.BIN", Pattern(200000, 3)},              // shrinks by many sectors
        {"EMPTY.BIN", Bytes{}},                       // stays empty
    };
    std::vector<std::string> args = {"GAME.ISO", "-o", "out/EN.ISO"};
    Bytes expected = image.bytes;
    std::set<uint64_t> allowed;
    int n = 0;
    for (const auto& [path, data] : changes) {
        const std::string host = "file" + std::to_string(n++);
        WriteBytes(tmp / host, data);
        args.push_back(path + "=" + host);
        const ps2test::FileInfo& f = *image.info.FindFile(path);
        // All changes are applied to one expected image. Records or entries that share a sector
        // are edited one after the other and must all survive, which separate copies would not
        // show.
        ApplyByHand(expected, f, data);
        const std::set<uint64_t> sectors = AllowedSectors(f, data.size());
        allowed.insert(sectors.begin(), sectors.end());
    }
    fs::create_directories(tmp / "out");
    const CliRun run = Replace(tmp.path(), args);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(Contains(WithoutCR(run.out), "4 files replaced in 'out/EN.ISO'.\n")) << run.out;
    const Bytes out = ReadBytes(tmp / "out/EN.ISO");
    ExpectWithin(ChangedSectors(image.bytes, out), allowed);
    EXPECT_TRUE(out == expected);
    // Naming an output with -o replaces the default name; nothing may be written under the default
    // one as well.
    EXPECT_FALSE(fs::exists(tmp / "NEW_GAME.ISO"));
    EXPECT_EQ(RunCli(tmp.path(), {"verify", "out/EN.ISO"}).exit_status, 0);

    // The paths may be given as a user types them.
    WriteBytes(tmp / "readme", Pattern(10, 4));
    const CliRun typed = Replace(tmp.path(), {"GAME.ISO", "/data/readme.txt;1=readme", "-o", "TYPED.ISO"});
    // A leading slash, lower case letters and the ISO version suffix are all accepted, and the
    // report gives the path as the image spells it.
    EXPECT_EQ(typed.exit_status, 0) << typed.err;
    EXPECT_TRUE(Contains(WithoutCR(typed.out), "Replaced DATA/README.TXT: 10 bytes")) << typed.out;
}

// ---- the dump form --------------------------------------------------------------

TEST(Replace, DumpFormTakesExactlyTheChangedFiles) {
    // The dump is compared with the image in two ways: through the list written by the extraction,
    // and without it, by the image's own paths. Both must choose the same files.
    for (const bool with_list : {true, false}) {
        SCOPED_TRACE(with_list ? "with the list" : "the image's own paths");
        TempDir tmp;
        const Built image = BuildInto(TestLayout(32768), tmp / "GAME.ISO");
        ASSERT_EQ(RunCli(tmp.path(), {"extract", "GAME.ISO", "--dump", "work", "--list", "work.txt", "-q"}).exit_status,
                  0);
        // Shared by all the runs below; each copies it and adds its own output option.
        std::vector<std::string> dump_args = {"GAME.ISO", "--dump", "work"};
        if (with_list) dump_args.insert(dump_args.end(), {"--list", "work.txt"});

        // Nothing changed yet (a file written again with the same bytes is no change).
        WriteBytes(tmp / "work/DATA/BLOCK.BIN", ReadBytes(tmp / "work/DATA/BLOCK.BIN"));
        std::vector<std::string> none = dump_args;
        none.insert(none.end(), {"-o", "SAME.ISO"});
        const CliRun unchanged = Replace(tmp.path(), none);
        EXPECT_EQ(unchanged.exit_status, 0) << unchanged.err;
        EXPECT_TRUE(Contains(WithoutCR(unchanged.out), "No file of the dump differs from the image's copy.\n"))
            << unchanged.out;
        // With nothing to replace, an output that was asked for is still written, as an exact
        // copy.
        EXPECT_TRUE(ReadBytes(tmp / "SAME.ISO") == image.bytes);

        // A changed byte in a file of equal length can be found only by comparing contents, not
        // sizes. The second file, given new contents of 9000 bytes below, is the plainer case.
        Bytes movie = ReadBytes(tmp / "work/MOVIE.PSS");
        movie[7] ^= 0xFF;  // same length, one byte changed
        WriteBytes(tmp / "work/MOVIE.PSS", movie);
        WriteBytes(tmp / "work/DATA/SUB/TEX.BIN", Pattern(9000, 5));
        std::vector<std::string> args = dump_args;
        args.insert(args.end(), {"-o", "DUMP.ISO"});
        const CliRun run = Replace(tmp.path(), args);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        const std::string out = WithoutCR(run.out);
        // The order in which the changed files are listed is left open, so both orders are
        // accepted.
        EXPECT_TRUE(Contains(out, "Taken from the dump (2 changed): DATA/SUB/TEX.BIN, MOVIE.PSS\n") ||
                    Contains(out, "Taken from the dump (2 changed): MOVIE.PSS, DATA/SUB/TEX.BIN\n"))
            << out;

        // The same as naming the two files.
        const CliRun named = Replace(tmp.path(), {"GAME.ISO", "MOVIE.PSS=work/MOVIE.PSS",
                                                  "DATA/SUB/TEX.BIN=work/DATA/SUB/TEX.BIN", "-o", "NAMED.ISO"});
        ASSERT_EQ(named.exit_status, 0) << named.err;
        // Choosing files through the dump is only another way to name them: the two images must be
        // identical.
        EXPECT_TRUE(ReadBytes(tmp / "DUMP.ISO") == ReadBytes(tmp / "NAMED.ISO"));

        // A dump file gone is named, and nothing is written.
        fs::remove(tmp / "work/DATA/README.TXT");
        std::vector<std::string> gone = dump_args;
        gone.insert(gone.end(), {"--in-place"});
        // Run in place, where a late refusal would do the most harm. A missing file is not taken
        // as a wish to delete or to skip it; the whole replacement is refused and the image stays
        // untouched.
        const CliRun missing = Replace(tmp.path(), gone);
        EXPECT_EQ(missing.exit_status, 1);
        EXPECT_TRUE(Contains(missing.err, "work/DATA/README.TXT' was not found.")) << missing.err;
        EXPECT_TRUE(ReadBytes(tmp / "GAME.ISO") == image.bytes);
    }
}

// ---- refusals ---------------------------------------------------------------------

TEST(Replace, RefusalsNameTheCauseAndWriteNothing) {
    TempDir tmp;
    const Built image = BuildInto(TwinLayout(), tmp / "GAME.ISO");
    WriteBytes(tmp / "small.bin", Pattern(10, 1));
    fs::create_directories(tmp / "folder");
    // The arguments are what follows the image's name on the command line. Cases about the output
    // carry their own -o.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"a path the image does not hold", {"DATA/NONE.BIN=small.bin"}, "The image holds no file 'DATA/NONE.BIN'."},
        {"a directory", {"DATA/SUB=small.bin"}, "'DATA/SUB' is a directory in the image; only files can be replaced."},
        {"a missing file", {"MOVIE.PSS=absent.bin"}, "The file 'absent.bin' was not found."},
        {"a file that is a folder", {"MOVIE.PSS=folder"},
         "'folder' is not a regular file, so it cannot be put into the image."},
        {"an extent shared with another record", {"TWIN.BIN=small.bin"},
         "'TWIN.BIN' shares its data with 'MOVIE.PSS' in the image, so it cannot be replaced alone."},
        {"the other record sharing it", {"MOVIE.PSS=small.bin"},
         "'MOVIE.PSS' shares its data with 'TWIN.BIN' in the image, so it cannot be replaced alone."},
        {"the same file twice", {"DATA/BLOCK.BIN=small.bin", "data/block.bin=small.bin"},
         "'DATA/BLOCK.BIN' is named more than once."},
        {"the output is the image", {"DATA/README.TXT=small.bin", "-o", "GAME.ISO"},
         "The output 'GAME.ISO' is the image itself; give another name, or --in-place to change the image."},
        {"the output is the file put in", {"DATA/README.TXT=small.bin", "-o", "small.bin"},
         "The new ISO 'small.bin' would replace the file put in 'small.bin', so nothing was replaced."},
        {"the output is a folder", {"DATA/README.TXT=small.bin", "-o", "folder"},
         "The new ISO 'folder' is a folder, not a regular file or a link, so nothing was replaced."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool in_place : {false, true}) {
            // A pair alone makes one argument and the repeated file makes two; the cases with -o
            // have three. Adding --in-place to those would give the usage error for two outputs
            // and hide the refusal meant here.
            if (in_place && c.args.size() > 2) continue;
            std::vector<std::string> args = {"GAME.ISO"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (in_place) args.push_back("--in-place");
            const CliRun run = Replace(tmp.path(), args);
            EXPECT_EQ(run.exit_status, 1);
            // The cause has to be followed by the line that says nothing was done, so a reader of
            // the message need not check the image.
            EXPECT_TRUE(Contains(WithoutCR(run.err), c.message + "\nNothing was replaced.\n")) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_FALSE(fs::exists(tmp / "NEW_GAME.ISO"));
            EXPECT_FALSE(fs::exists(tmp / ("GAME.ISO" + std::string(JOURNAL_SUFFIX))));
            // The image is compared after each refusal, so the first case that writes something is
            // the one that fails.
            EXPECT_TRUE(ReadBytes(tmp / "GAME.ISO") == image.bytes);
        }
    }

    // The image put into itself in place.
    const CliRun itself = Replace(tmp.path(), {"GAME.ISO", "DATA/README.TXT=GAME.ISO", "--in-place"});
    EXPECT_EQ(itself.exit_status, 1);
    // Reading the replacement from the file being written would feed changed bytes back into it,
    // so this is turned down although the image is a regular file that exists.
    EXPECT_TRUE(Contains(itself.err, "'GAME.ISO' is the image itself, so it cannot be put into it.")) << itself.err;
    EXPECT_TRUE(ReadBytes(tmp / "GAME.ISO") == image.bytes);

    // A read-only image is refused before anything is written; -o still reads it.
    fs::permissions(tmp / "GAME.ISO", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const CliRun read_only = Replace(tmp.path(), {"GAME.ISO", "MOVIE.PSS=small.bin", "--in-place"});
    EXPECT_EQ(read_only.exit_status, 1);
    EXPECT_EQ(WithoutCR(read_only.err), "The image 'GAME.ISO' is read-only, so nothing was replaced: make it writable "
                                        "to replace files in place, or write a new image with -o.\n");
    // No journal may appear either: the check for writing comes before the journal is begun.
    EXPECT_FALSE(fs::exists(tmp / ("GAME.ISO" + std::string(JOURNAL_SUFFIX))));
    // Writing a new image needs only to read the source, so the same read-only file works without
    // --in-place.
    EXPECT_EQ(Replace(tmp.path(), {"GAME.ISO", "DATA/README.TXT=small.bin"}).exit_status, 0);
    fs::permissions(tmp / "GAME.ISO", fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(ReadBytes(tmp / "GAME.ISO") == image.bytes);

#ifndef _WIN32
    // A FIFO is no regular file: refused, never opened (which would wait for a writer).
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    const CliRun fifo = Replace(tmp.path(), {"GAME.ISO", "MOVIE.PSS=fifo"});
    // Opening a FIFO for reading waits until someone opens it for writing. A run that got that far
    // would end at the time limit, so this is checked apart from the message.
    EXPECT_FALSE(fifo.timed_out);
    EXPECT_EQ(fifo.exit_status, 1);
    EXPECT_TRUE(Contains(fifo.err, "'fifo' is not a regular file")) << fifo.err;
#endif
}

TEST(Replace, UsageErrorsExitTwo) {
    TempDir tmp;
    // No image is created in this test, so these messages must come from looking at the arguments
    // alone. Exit status 2 marks a command line that makes no sense, against 1 for a request that
    // was understood and refused.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"replace", "GAME.ISO"}, "The replace command needs PATH=FILE pairs or --dump DIR."},
        {{"replace", "GAME.ISO", "A=b", "--dump", "d"}, "The replace command takes either PATH=FILE pairs or --dump, not both."},
        {{"replace", "GAME.ISO", "A=b", "-o", "X.ISO", "--in-place"}, "Give either -o or --in-place, not both."},
        {{"replace", "GAME.ISO", "A=b", "--list", "l.txt"}, "The option --list goes with --dump."},
        {{"replace", "GAME.ISO", "DATA/X.BIN"}, "'DATA/X.BIN' is not PATH=FILE"},
        {{"replace", "GAME.ISO", "=b"}, "'=b' is not PATH=FILE"},
        {{"replace"}, "The replace command needs an IMAGE."},
        {{"replace", "GAME.ISO", "A=b", "--json"}, "Unknown option '--json' for replace."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const CliRun run = RunCli(tmp.path(), c.args);
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    }
}

// Dual-layer images, both UDF forms: a layer-1 file is replaced in its own
// place, bytes computed by hand; the last file of layer 0 may not grow across
// the break, and the refusal says so.
TEST(Replace, DualLayerFilesStayOnTheirLayer) {
    // The two forms differ in how the second layer's files are described in UDF, which decides how
    // much of the result can be computed by hand below.
    for (const ps2test::DualUdf form : {ps2test::DualUdf::PerLayer, ps2test::DualUdf::OneOverBoth}) {
        const bool per_layer = form == ps2test::DualUdf::PerLayer;
        SCOPED_TRACE(per_layer ? "a UDF volume per layer" : "one UDF volume over both");
        TempDir tmp;
        ps2test::DualLayout layout;
        layout.udf = form;
        layout.layer0 = TestLayout(2048);
        layout.layer1.root = ps2test::Dir("", {ps2test::PatternFile("BIGMOVIE.PSS", 70000, 11),
                                               ps2test::Dir(per_layer ? "DATA" : "DATA2",
                                                            {ps2test::PatternFile("LEVEL9.BIN", 5000, 12),
                                                             ps2test::PatternFile("VOICE.BIN", 4096, 13)})});
        const ps2test::DualImageInfo info = ps2test::BuildDualLayerImage(layout, tmp / "GAME.ISO");
        const Bytes before = ReadBytes(tmp / "GAME.ISO");

        // A layer-1 file, its place made absolute.
        const std::string dir = per_layer ? "DATA" : "DATA2";
        // A copy of the builder's entry, which counts sectors from the start of layer 1. Adding
        // the layer's base sector, and the same distance in bytes for the directory record, gives
        // places in the whole image.
        ps2test::FileInfo level = *info.layer1.FindFile(dir + "/LEVEL9.BIN");
        level.lsn += info.base;
        level.record_offset += int32_t(uint64_t{info.base} * kSector);
        const Bytes data = Pattern(3000, 21);
        WriteBytes(tmp / "level.bin", data);
        // Files on the second layer are addressed with the @LAYER1/ prefix, on the command line as
        // well as in the list and the dump folder.
        const std::string path = "@LAYER1/" + dir + "/LEVEL9.BIN";
        const CliRun run = Replace(tmp.path(), {"GAME.ISO", path + "=level.bin", "-o", "OUT.ISO"});
        ASSERT_EQ(run.exit_status, 0) << run.err;
        const Bytes out = ReadBytes(tmp / "OUT.ISO");
        // With a volume per layer the File Entry's sector also counts from the layer's start, so
        // it is moved too and the complete image can be computed.
        if (per_layer) {
            level.udf_fe_lsn += info.base;
            Bytes expected = before;
            ApplyByHand(expected, level, data);
            ExpectWithin(ChangedSectors(before, out), AllowedSectors(level, data.size()));
            EXPECT_TRUE(out == expected);
        } else {
            // For one volume over both layers only the data and the length in the directory record
            // are checked by hand; the verify run below looks at the image as a whole.
            EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + long(uint64_t{level.lsn} * kSector)));
            EXPECT_EQ(Get32LE(out.data() + level.record_offset + 10), data.size());
        }
        const CliRun verify = RunCli(tmp.path(), {"verify", "OUT.ISO"});
        EXPECT_EQ(verify.exit_status, 0) << verify.out << verify.err;
        WriteBytes(tmp / "COPY.ISO", before);
        ASSERT_EQ(Replace(tmp.path(), {"COPY.ISO", path + "=level.bin", "--in-place"}).exit_status, 0);
        // The in-place way must give the same bytes as the new image, in both UDF forms.
        EXPECT_TRUE(ReadBytes(tmp / "COPY.ISO") == out);
        // The dump form finds the changed layer-1 file through the list's marked line.
        ASSERT_EQ(RunCli(tmp.path(), {"extract", "GAME.ISO", "-q"}).exit_status, 0);
        // The extraction put the layer-1 file under its prefixed path in the dump folder. It is
        // overwritten with the same data as above, so the dump form must arrive at the same image.
        WriteBytes(tmp / ("@GAME.ISO/" + path), data);
        const CliRun dump = Replace(tmp.path(), {"GAME.ISO", "--dump", "@GAME.ISO", "--list",
                                                 "GAME.ISO-FILELIST-LSN.TXT", "-o", "DUMP.ISO"});
        ASSERT_EQ(dump.exit_status, 0) << dump.err;
        EXPECT_TRUE(Contains(WithoutCR(dump.out), "Taken from the dump (1 changed): " + path + "\n")) << dump.out;
        EXPECT_TRUE(ReadBytes(tmp / "DUMP.ISO") == out);

        // Layer 0's last file up to the break (with a UDF volume of its own,
        // up to its final anchor just before), and one byte more.
        const ps2test::FileInfo* last = LastFileWithData(info.layer0);
        // Counted from the file's first sector up to the break, less one sector for the anchor
        // where layer 0 has its own volume. With the break at 1000 and the file at 990 that is 9
        // sectors, 18432 bytes, or 10 sectors, 20480 bytes, without the anchor.
        const uint64_t room = uint64_t(info.break_sector - (per_layer ? 1 : 0) - last->lsn) * kSector;
        WriteBytes(tmp / "fits.bin", Pattern(size_t(room), 1));
        const CliRun fits = Replace(tmp.path(), {"GAME.ISO", last->path + "=fits.bin", "-o", "FITS.ISO"});
        EXPECT_EQ(fits.exit_status, 0) << fits.err;
        WriteBytes(tmp / "across.bin", Pattern(size_t(room + 1), 2));
        const CliRun across = Replace(tmp.path(), {"GAME.ISO", last->path + "=across.bin", "--in-place"});
        // One byte more would need a sector beyond the room. The message names the break as the
        // cause, where a file inside a layer is told about the next thing the image uses.
        EXPECT_EQ(across.exit_status, 1);
        EXPECT_EQ(WithoutCR(across.err), "'" + last->path + "' is " + std::to_string(room + 1) +
                                             " bytes long, but its room of " + std::to_string(room) +
                                             " bytes ends at the layer break (sector " +
                                             std::to_string(info.break_sector) +
                                             ") and a file never crosses the break; a rebuild moves files to make "
                                             "space.\nNothing was replaced.\n");
        EXPECT_TRUE(ReadBytes(tmp / "GAME.ISO") == before);
    }
}

// A record whose old length runs past the file's room (into the image's
// final sector): the zeros over its old sectors stop at the room's end.
TEST(Replace, ZerosNeverReachPastTheRoom) {
    TempDir tmp;
    Built image = BuildInto(TestLayout(2048), tmp / "GAME.ISO");
    const ps2test::FileInfo* last = LastFileWithData(image.info);
    const uint64_t room = RoomOf(image.info, *last);
    // The record now claims one sector more than the room, so clearing the old length in full
    // would run into the image's final sector. Both byte orders are changed so that the record
    // stays consistent.
    PutBoth32(image.bytes.data() + last->record_offset + 10, uint32_t(room + kSector));
    WriteBytes(tmp / "GAME.ISO", image.bytes);
    WriteBytes(tmp / "small.bin", Pattern(10, 1));
    ASSERT_EQ(Replace(tmp.path(), {"GAME.ISO", last->path + "=small.bin", "-o", "OUT.ISO"}).exit_status, 0);
    const Bytes out = ReadBytes(tmp / "OUT.ISO");
    const uint64_t final_sector = (image.info.total_sectors - 1) * kSector;
    // The final sector has to equal the one in the altered source, byte for byte.
    EXPECT_TRUE(std::equal(out.begin() + long(final_sector), out.end(), image.bytes.begin() + long(final_sector)));
    // The overlong length is replaced by the real one, so the record is right again after the
    // replacement.
    EXPECT_EQ(Get32LE(out.data() + last->record_offset + 10), 10u);
}

// A UDF anchor 256 sectors before the image's last (ECMA-167 3/8.4.2.1) is one
// of the structures a file's new data may not grow into, as the one at 256 is.
TEST(Replace, AnAnchor256SectorsBeforeTheLastIsKeptClearOf) {
    ps2test::Layout layout = TestLayout(2048);
    // Adds 600 sectors, which makes the image long enough for the place 256 sectors before the
    // last to be clear of the anchor at sector 256.
    layout.root.children.push_back(ps2test::PatternFile("PADDING.BIN", 600 * kSector, 7));
    ps2test::ImageInfo info;
    const Bytes built = ps2test::BuildImageBytes(layout, &info);
    // More than 513 sectors means that the place computed below lies above 256. Otherwise the
    // copied anchor could land on the original and the two runs of the loop would not differ.
    ASSERT_GT(info.total_sectors, 2 * 256u + 1);
    // For an image of 1000 sectors the last one is 999, and the anchor belongs at 743.
    const uint64_t n = info.total_sectors - 1 - 256;
    for (const bool anchor : {false, true}) {
        SCOPED_TRACE(anchor ? "an anchor there" : "no anchor there");
        Bytes bytes = built;
        if (anchor) {
            std::copy_n(bytes.begin() + long(256 * kSector), kSector, bytes.begin() + long(n * kSector));
            uint8_t* tag = bytes.data() + n * kSector;
            // A descriptor's tag records the sector it stands in, so a plain copy of the anchor
            // from 256 would name the wrong place. The checksum covers that field and is computed
            // again after it; the CRC covers only the body behind the tag and stays right.
            Put32LE(tag + 12, uint32_t(n));  // its own place
            tag[4] = TagChecksum(tag);
        }
        TestStream stream = StreamWith(bytes);
        const SourceImage source = ReadSourceImage(stream.get());
        // Zero stands for no anchor found there.
        EXPECT_EQ(source.udf.anchor_before_last, anchor ? n : 0u);
        ImageUse use;
        ASSERT_TRUE(use.Read(source).done());
        EXPECT_EQ(use.InStructures(uint32_t(n)), anchor);
        // The sector just before must stay free in both runs: an anchor takes one sector and does
        // not block those around it.
        EXPECT_FALSE(use.InStructures(uint32_t(n - 1)));
    }
}

// ---- the executable's file table -------------------------------------------------

TEST(Replace, TheTitleTableEntryGetsTheNewLength) {
    // An NTSC-J executable whose table (0xD3B40 to 0xD4870) holds, among
    // entries of other files, the LSN and length of DATA/F05.BIN.
    constexpr uint64_t kTableAt = 0xD3DE0;  // the entry of list line 1
    TempDir tmp;
    ps2test::Layout layout = ps2test::SampleLayout(2048, "SLPM_669.15");
    // These pointers lead into the vector of the root's children. Nothing may be added to that
    // vector while they are in use; the files added below go into the DATA directory's own list.
    ps2test::Node* exe = nullptr;
    for (ps2test::Node& n : layout.root.children)
        if (n.name == "SLPM_669.15") exe = &n;
    ASSERT_NE(exe, nullptr);
    ps2test::Node* data = nullptr;
    for (ps2test::Node& n : layout.root.children)
        if (n.name == "DATA") data = &n;
    for (int i = 0; i < 8; ++i) data->children.push_back(ps2test::PatternFile("F0" + std::to_string(i) + ".BIN", 3000 + i, i));
    *exe = ps2test::File("SLPM_669.15", Pattern(0xD5000, 55));
    // The first build only serves to learn where the files land. Their sectors are then written
    // into the executable's table and the image is built again; the executable keeps its length,
    // so the files should land in the same places.
    const ps2test::ImageInfo first = ps2test::BuildImage(layout, tmp / "GAME.ISO");
    const ps2test::FileInfo& target = *first.FindFile("DATA/F05.BIN");
    const ps2test::FileInfo& other = *first.FindFile("DATA/F06.BIN");
    // The table names the file's LSN and length; a second entry names another file.
    Put32LE(exe->data.data() + kTableAt + 4, target.lsn);
    // An entry is 16 bytes long, with the file's sector at byte 4 and its length at byte 12.
    Put32LE(exe->data.data() + kTableAt + 12, uint32_t(target.size));
    Put32LE(exe->data.data() + kTableAt + 16 + 4, other.lsn);
    Put32LE(exe->data.data() + kTableAt + 16 + 12, uint32_t(other.size));
    const Built image = BuildInto(layout, tmp / "GAME.ISO");
    // If the second build had moved the file, the table would name a sector where it no longer
    // lies, and the rest of the test would mean nothing.
    ASSERT_EQ(image.info.FindFile("DATA/F05.BIN")->lsn, target.lsn);

    const Bytes data_new = Pattern(1234, 9);
    WriteBytes(tmp / "f05", data_new);
    const CliRun run = Replace(tmp.path(), {"GAME.ISO", "DATA/F05.BIN=f05"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const Bytes out = ReadBytes(tmp / "NEW_GAME.ISO");
    // The entry's place in the image: the start of the executable's data plus the entry's offset
    // inside the executable.
    const uint64_t entry = uint64_t{image.info.FindFile("SLPM_669.15")->lsn} * kSector + kTableAt;
    Bytes expected = image.bytes;
    ApplyByHand(expected, target, data_new);
    Put32LE(expected.data() + entry + 12, uint32_t(data_new.size()));
    std::set<uint64_t> allowed = AllowedSectors(target, data_new.size());
    // One more sector than usual may change, namely the one that holds the length field of the
    // table entry.
    allowed.insert((entry + 12) / kSector);
    ExpectWithin(ChangedSectors(image.bytes, out), allowed);
    EXPECT_TRUE(out == expected);
    EXPECT_EQ(Get32LE(out.data() + entry + 16 + 12), other.size) << "the other file's entry stays";

    // The executable itself replaced: its new table is the one brought up to date.
    Bytes exe_new = exe->data;
    // The new executable keeps the two old entries and gets a third, 32 bytes after the first, for
    // the same file. An update based on the table still in the image would not know of it.
    Put32LE(exe_new.data() + kTableAt + 32 + 4, target.lsn);
    Put32LE(exe_new.data() + kTableAt + 32 + 12, uint32_t(target.size));
    WriteBytes(tmp / "exe", exe_new);
    const CliRun both = Replace(tmp.path(), {"GAME.ISO", "DATA/F05.BIN=f05", "SLPM_669.15=exe", "-o", "BOTH.ISO"});
    ASSERT_EQ(both.exit_status, 0) << both.err;
    const Bytes both_out = ReadBytes(tmp / "BOTH.ISO");
    // Both entries for the file must carry the new length. The executable is written in the same
    // run, so its table has to be corrected in the new contents, not in the ones being
    // overwritten.
    EXPECT_EQ(Get32LE(both_out.data() + entry + 12), data_new.size());
    EXPECT_EQ(Get32LE(both_out.data() + entry + 32 + 12), data_new.size());
}

// ---- the journal --------------------------------------------------------------------

// Kills the in-place replace at every step it takes, then runs the next
// command on the image: the image is then byte for byte the old one or the new one.
TEST(ReplaceJournal, AKillAtAnyStepLeavesTheOldImageOrTheNewOne) {
    TempDir tmp;
    const Built image = BuildInto(TestLayout(2048), tmp / "SOURCE.ISO");
    WriteBytes(tmp / "big.bin", Pattern(250000, 3));
    WriteBytes(tmp / "tex.bin", Pattern(100, 4));
    const std::vector<std::string> args = {"GAME.ISO", "BIG.BIN=big.bin", "DATA/SUB/TEX.BIN=tex.bin", "--in-place"};
    const std::string journal = "GAME.ISO" + std::string(JOURNAL_SUFFIX);
    // The result of a run that nobody stopped. Each stopped run is later compared with this and
    // with the source.
    Bytes finished;
    {
        WriteBytes(tmp / "GAME.ISO", image.bytes);
        ASSERT_EQ(Replace(tmp.path(), args).exit_status, 0);
        finished = ReadBytes(tmp / "GAME.ISO");
    }
    ASSERT_FALSE(finished == image.bytes);

    int old_seen = 0, new_seen = 0, restored = 0, discarded = 0;
    bool completed = false;
    // The step to stop at rises by one until a run gets through without reaching it. The limit of
    // 100 ends the loop if that never happens, and the check of completed after the loop then
    // fails.
    for (int step = 1; step < 100 && !completed; ++step) {
        SCOPED_TRACE("stopped at step " + std::to_string(step));
        WriteBytes(tmp / "GAME.ISO", image.bytes);
        CliRun stopped;
        {
            // Set for the replace alone. The command that follows must run without it, or the
            // recovery itself would be stopped.
            ScopedEnv stop("SECTORSMITH_STOP_AT", std::to_string(step));
            stopped = Replace(tmp.path(), args);
        }
        completed = stopped.exit_status == 0;
        if (!completed) {
            // Status 1 is a refusal and 2 a usage error. Either would mean that the run ended by
            // its own decision and not at the step, so the recovery below would prove nothing.
            ASSERT_NE(stopped.exit_status, 1) << stopped.err;
            ASSERT_NE(stopped.exit_status, 2) << stopped.err;
        }
        // The next command puts the image back, and says so.
        const CliRun next = RunCli(tmp.path(), {"info", "GAME.ISO"});
        EXPECT_EQ(next.exit_status, 0) << next.err;
        // The two messages tell the two kinds of stop apart: with the image already being written,
        // the old bytes are put back from the journal; with only the journal begun, it is thrown
        // away.
        if (Contains(next.err, "was put back as it was")) ++restored;
        if (Contains(next.err, "was stopped before it began to write the image")) ++discarded;
        EXPECT_FALSE(fs::exists(tmp / journal));
        const Bytes after = ReadBytes(tmp / "GAME.ISO");
        const bool is_old = after == image.bytes, is_new = after == finished;
        // A mixture of old and new sectors is what the journal exists to prevent, so only these
        // two images are accepted.
        EXPECT_TRUE(is_old || is_new);
        old_seen += is_old;
        new_seen += is_new;
    }
    EXPECT_TRUE(completed);
    // These counts guard the test itself: they show that the stops were spread over the journal's
    // writing and the image's, and that the loop did not simply finish at its first step.
    EXPECT_GT(old_seen, 3);
    EXPECT_GE(new_seen, 1);
    EXPECT_GT(restored, 3) << "stops while the image was being written";
    EXPECT_GE(discarded, 1) << "stops while the journal was being written";
}

TEST(ReplaceJournal, AStopDuringThePuttingBackIsPutBackAgain) {
    TempDir tmp;
    const Built image = BuildInto(TestLayout(2048), tmp / "GAME.ISO");
    WriteBytes(tmp / "big.bin", Pattern(250000, 3));
    const std::string journal = "GAME.ISO" + std::string(JOURNAL_SUFFIX);
    // Stopped half-way through the image's writes: the journal stays.
    int step = 1;
    // Looks for a step that leaves both signs of a half-done change, a journal and an image that
    // is no longer the original. Steps before the first write to the image lack the second sign.
    for (; step < 50; ++step) {
        WriteBytes(tmp / "GAME.ISO", image.bytes);
        // A journal left by the previous step has to go, as the next replace would otherwise begin
        // by dealing with it.
        fs::remove(tmp / journal);
        {
            ScopedEnv stop("SECTORSMITH_STOP_AT", std::to_string(step));
            Replace(tmp.path(), {"GAME.ISO", "BIG.BIN=big.bin", "--in-place"});
        }
        if (fs::exists(tmp / journal) && ReadBytes(tmp / "GAME.ISO") != image.bytes) break;
    }
    ASSERT_TRUE(fs::exists(tmp / journal));
    // Kept so that the test can return to exactly this state after each attempt that must not
    // change it.
    const Bytes half = ReadBytes(tmp / "GAME.ISO");

    // The image cannot be written: refused, with what to do, and left as it is.
    fs::permissions(tmp / "GAME.ISO", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // Any command on the image, even one that only reads, has to deal with the journal first. The
    // write permission is given back before the checks, so that the steps after this can write the
    // file.
    const CliRun refused = RunCli(tmp.path(), {"verify", "GAME.ISO"});
    fs::permissions(tmp / "GAME.ISO", fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_TRUE(Contains(refused.err, "make it writable")) << refused.err;
    EXPECT_TRUE(ReadBytes(tmp / "GAME.ISO") == half);
    ASSERT_TRUE(fs::exists(tmp / journal));

    // The image's length changed since: not put back over what may be another image.
    Bytes longer = half;
    // One byte is enough to show that the file is not the one the journal describes. Putting old
    // sectors into it could damage another image, so the command refuses and keeps the journal.
    longer.push_back(0);
    WriteBytes(tmp / "GAME.ISO", longer);
    const CliRun other_length = RunCli(tmp.path(), {"info", "GAME.ISO"});
    EXPECT_EQ(other_length.exit_status, 1);
    EXPECT_TRUE(Contains(other_length.err, "The image's length is no longer the one the journal was written for"))
        << other_length.err;
    EXPECT_TRUE(ReadBytes(tmp / "GAME.ISO") == longer);
    ASSERT_TRUE(fs::exists(tmp / journal));
    // With the half-written image and its journal together again, the recovery can go ahead.
    WriteBytes(tmp / "GAME.ISO", half);

    // Stopped while putting back, then put back by the next command.
    {
        // The steps of putting back are counted by the same variable, so the first of them can be
        // interrupted like a step of the replace.
        ScopedEnv stop("SECTORSMITH_STOP_AT", "1");
        const CliRun stopped = RunCli(tmp.path(), {"info", "GAME.ISO"});
        EXPECT_NE(stopped.exit_status, 0);
    }
    // The journal must outlast an interrupted recovery, as it still holds the old bytes that the
    // next attempt needs.
    EXPECT_TRUE(fs::exists(tmp / journal));
    const CliRun again = RunCli(tmp.path(), {"extract", "GAME.ISO", "-q"});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_TRUE(Contains(again.err, "was put back as it was")) << again.err;
    // Repeating the recovery from its beginning gives the original image, whatever the interrupted
    // attempt had already written.
    EXPECT_TRUE(ReadBytes(tmp / "GAME.ISO") == image.bytes);
    EXPECT_FALSE(fs::exists(tmp / journal));
}

#ifndef _WIN32
// The same with a real kill from outside, at times spread over one run's length.
TEST(ReplaceJournal, AKillFromOutsideAtAnyMomentLeavesTheOldImageOrTheNewOne) {
    TempDir tmp;
    ps2test::Layout layout = TestLayout(2048);
    // 24 MiB of data to write give the kills a longer stretch of the run in which to fall.
    layout.root.children.push_back(ps2test::PatternFile("HUGE.BIN", 24u << 20, 12));
    const Built image = BuildInto(layout, tmp / "SOURCE.ISO");
    WriteBytes(tmp / "huge.bin", Pattern(24u << 20, 13));
    const std::vector<std::string> args = {ToolPath(), "replace", "GAME.ISO", "HUGE.BIN=huge.bin", "--in-place", "-q"};
    // Starts the replace and kills it after `delay` (none: waits for it).
    auto run = [&](std::optional<std::chrono::microseconds> delay) {
        const pid_t pid = fork();
        if (pid == 0) {
            // The child leaves with _exit, which skips the destructors and exit handlers of the
            // test program it was copied from. Otherwise it could clear away the parent's
            // temporary folder or flush its output twice.
            if (chdir(tmp.path().c_str()) != 0) _exit(127);
            std::vector<char*> argv;
            // execv takes pointers to non-const characters. The strings belong to args, which
            // outlives the call.
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // Returns only if the program could not be started; the child then ends with 127,
            // which the timing run would show as a nonzero status.
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (delay) {
            std::this_thread::sleep_for(*delay);
            // The child may have finished by now, but its process number stays reserved until
            // waitpid has collected it, so the signal cannot reach another process.
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    };
    WriteBytes(tmp / "GAME.ISO", image.bytes);
    const auto start = std::chrono::steady_clock::now();
    // An undisturbed run, which gives both the time to spread the kills over and the finished
    // image to compare with.
    ASSERT_EQ(run(std::nullopt), 0);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const Bytes finished = ReadBytes(tmp / "GAME.ISO");
    constexpr int kKills = 24;
    for (int i = 0; i < kKills; ++i) {
        SCOPED_TRACE("killed after " + std::to_string(i) + "/" + std::to_string(kKills) + " of a run");
        WriteBytes(tmp / "GAME.ISO", image.bytes);
        // The delays go from none at all to 23/24 of the measured time: for a run of 240 ms, 10 ms
        // apart. The status is not looked at, as a run that is quicker than the first may finish
        // before its kill.
        run(took * i / kKills);
        // This command does the recovery, so it has to come before the image is read and compared.
        EXPECT_EQ(RunCli(tmp.path(), {"info", "GAME.ISO"}).exit_status, 0);
        const Bytes after = ReadBytes(tmp / "GAME.ISO");
        EXPECT_TRUE(after == image.bytes || after == finished);
        EXPECT_FALSE(fs::exists(tmp / ("GAME.ISO" + std::string(JOURNAL_SUFFIX))));
    }
}
#endif

// Only a journal this program began is taken for one: a file of the user's at
// its name stops every command on the image, and is left alone.
TEST(ReplaceJournal, AForeignFileAtTheJournalsNameIsLeftAlone) {
    TempDir tmp;
    const Built image = BuildInto(TestLayout(2048), tmp / "GAME.ISO");
    const fs::path journal = tmp / ("GAME.ISO" + std::string(JOURNAL_SUFFIX));
    WriteText(journal, "notes of mine");
    const CliRun info = RunCli(tmp.path(), {"info", "GAME.ISO"});
    // The command refuses instead of carrying on without a journal or deleting the file. Both the
    // file and the image are compared afterwards, to show that the refusal changed neither.
    EXPECT_EQ(info.exit_status, 1);
    EXPECT_TRUE(Contains(info.err, "stands where the journal of 'GAME.ISO' would be but is no journal file")) << info.err;
    EXPECT_EQ(ReadText(journal), "notes of mine");
    EXPECT_TRUE(ReadBytes(tmp / "GAME.ISO") == image.bytes);
}

// The Great Escape's marked files go through the same journal.
TEST(ReplaceJournal, TheGreatEscapeInsertionSurvivesAKill) {
    TempDir tmp;
    const Built image = BuildInto(ps2test::GreatEscapeLayout(), tmp / "GAME.ISO");
    // Writes the list and the dump folder, which are edited next to mark one file and to give it
    // new contents.
    ASSERT_EQ(RunCli(tmp.path(), {"extract", "GAME.ISO", "-q"}).exit_status, 0);
    const ps2test::FileInfo& video = *image.info.FindFile("VIDEO.PSS");
    std::string list = ReadText(tmp / "GAME.ISO-FILELIST-LSN.TXT");
    const std::string line = "@GAME.ISO/VIDEO.PSS|";
    ASSERT_NE(list.find(line), std::string::npos);
    // The star goes directly before the closing bar, so the entry reads VIDEO.PSS*|. The search
    // text ends with that bar, which is why one is taken off its length.
    list.insert(list.find(line) + line.size() - 1, "*");
    WriteText(tmp / "GAME.ISO-FILELIST-LSN.TXT", list);
    // Half the old length, so the new contents fit where the file lies.
    WriteBytes(tmp / "@GAME.ISO/VIDEO.PSS", Pattern(size_t(video.size / 2), 6));

    const std::vector<std::string> args = {"rebuild", "GAME.ISO", "--in-place", "-q"};
    ASSERT_EQ(RunCli(tmp.path(), args).exit_status, 0);
    const Bytes finished = ReadBytes(tmp / "GAME.ISO");
    // Without a visible change, the check for the old or the new image in the loop would pass
    // whatever the rebuild did.
    ASSERT_FALSE(finished == image.bytes);
    bool completed = false;
    int restored = 0;
    for (int step = 1; step < 40 && !completed; ++step) {
        WriteBytes(tmp / "GAME.ISO", image.bytes);
        CliRun run;
        {
            ScopedEnv stop("SECTORSMITH_STOP_AT", std::to_string(step));
            run = RunCli(tmp.path(), args);
        }
        completed = run.exit_status == 0;
        const CliRun next = RunCli(tmp.path(), {"info", "GAME.ISO"});
        // The message is counted only over the whole loop, since stops before the first write to
        // the image, and the run that completes, have nothing to put back.
        restored += Contains(next.err, "was put back as it was");
        const Bytes after = ReadBytes(tmp / "GAME.ISO");
        EXPECT_TRUE(after == image.bytes || after == finished) << "step " << step;
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(restored, 0);
}

// ---- outside readers on both sides --------------------------------------------------
#ifndef _WIN32
TEST(ReplaceReaders, ReplacedImagesReadRightOnTheIsoAndTheUdfSide) {
    REQUIRE_READERS(Reader::SevenZip, Reader::Pycdlib, Reader::Udfinfo);
    for (const uint32_t alignment : {2048u, 32768u}) {
        SCOPED_TRACE(alignment);
        TempDir tmp;
        const Built image = BuildInto(TestLayout(alignment), tmp / "GAME.ISO");
        // What the outside readers should find: at first the contents of each file cut out of the
        // source image by its sector and size, then the three entries that are replaced.
        udfread::Files expected;
        for (const auto& f : image.info.files)
            expected[f.path] = Bytes(image.bytes.begin() + long(uint64_t{f.lsn} * kSector),
                                     image.bytes.begin() + long(uint64_t{f.lsn} * kSector + f.size));
        const ps2test::FileInfo& level = *image.info.FindFile("DATA/LEVEL1.BIN");
        expected["DATA/LEVEL1.BIN"] = Pattern(size_t(RoomOf(image.info, level)), 1);  // grows into its room
        expected["BIG.BIN"] = Pattern(10, 2);                                          // shrinks
        expected["DATA/README.TXT"] = Bytes{};                                         // becomes empty
        std::vector<std::string> args = {"GAME.ISO", "--in-place"};
        for (const char* path : {"DATA/LEVEL1.BIN", "BIG.BIN", "DATA/README.TXT"}) {
            // The list of arguments grows by one with each file, so its length gives each host
            // file a name of its own: h2, h3 and h4.
            const std::string host = std::string("h") + std::to_string(args.size());
            WriteBytes(tmp / host, expected[path]);
            args.push_back(std::string(path) + "=" + host);
        }
        ASSERT_EQ(Replace(tmp.path(), args).exit_status, 0);
        // The same image is read once through its UDF structures and once through its ISO 9660
        // ones. A length brought up to date on one side only would make one of the two readings
        // differ.
        for (const char* type : {"udf", "iso"}) {
            udfread::Files files;
            ASSERT_TRUE(udfread::ReadWith7z(tmp / "GAME.ISO", tmp / (std::string("7z-") + type), type, files));
            EXPECT_EQ(files, expected) << "7z -t" << type;
        }
        udfread::Files files;
        ASSERT_TRUE(udfread::ReadWithPycdlib(tmp / "GAME.ISO", tmp / "pycdlib", files));
        EXPECT_EQ(files, expected) << "pycdlib";
        // The length handed over runs from the partition's start up to the image's final sector,
        // which is left out.
        EXPECT_TRUE(udfread::UdfinfoFindsVolumeValid(tmp / "GAME.ISO", image.info.udf_partition_start,
                                                     image.info.total_sectors - 1 - image.info.udf_partition_start));
        // pycdlib's ISO side.
        const fs::path script = tmp / "iso.py";
        WriteText(script, "import sys, io, pycdlib\niso = pycdlib.PyCdlib()\niso.open(sys.argv[1])\n"
                          "out = io.BytesIO()\niso.get_file_from_iso_fp(out, iso_path='/DATA/LEVEL1.BIN;1')\n"
                          "sys.stdout.write(str(len(out.getvalue())))\n");
        // The script prints only the length of the file as read through the ISO path. The file was
        // grown to fill its room, so a stale directory record would give a smaller number.
        const ProgramRun iso_side = RunProgram({kPython, script.string(), (tmp / "GAME.ISO").string()});
        EXPECT_EQ(iso_side.output, std::to_string(expected["DATA/LEVEL1.BIN"].size()));
    }
}
#endif

// ---- images made by other tools --------------------------------------------------------
TEST(Replace, PeerImagesGetAClearAnswer) {
    TempDir scratch;
    const auto images = dumptest::PeerImages(scratch.path());
    // These images come from outside the test program, so their absence skips the test instead of
    // failing it.
    if (images.empty()) GTEST_SKIP() << "no foreign images at " << PEER_IMAGES_DIR;
    WriteBytes(scratch / "one.bin", Bytes{'x'});
    for (const auto& image : images) {
        const std::string name = image.filename().string();
        const Bytes before = ReadBytes(image);
        platform::OwnedStream iso = platform::OpenStream(image.string(), "rb");
        ASSERT_TRUE(iso);
        const ImageRecords walk = ReadImageRecords(iso.get(), GetFilesize(iso.get()));
        // Closes the image before ReplaceFiles opens it by name.
        iso.reset();
        size_t tried = 0;
        for (const ImageRecord& r : walk.records) {
            // At most eight files are tried for each image. Directories are skipped before the
            // counter is raised, so they do not use up any of the eight tries.
            if (r.is_directory || ++tried > 8) continue;
            ReplaceRequest request;
            request.image = image.string();
            request.files = {{r.path, (scratch / "one.bin").string()}};
            request.output = (scratch / "OUT.ISO").string();
            ScriptedConsole console;
            const Outcome outcome = ReplaceFiles(request, console);
            // Other tools may lay out an image so that a file cannot be replaced, and that is
            // accepted as long as a reason is given. A success must leave an output as long as the
            // source, since files are replaced where they lie.
            if (outcome.done()) {
                EXPECT_TRUE(fs::exists(scratch / "OUT.ISO")) << name << " " << r.path;
                EXPECT_EQ(fs::file_size(scratch / "OUT.ISO"), before.size()) << name;
            } else {
                EXPECT_FALSE(outcome.message.empty()) << name << " " << r.path;
            }
            // Removed after each try, so that the check for an output cannot be met by the one
            // before.
            fs::remove(scratch / "OUT.ISO");
        }
        // The foreign images are used where they are and not as copies, so this also shows that
        // the tests left them unharmed.
        EXPECT_TRUE(ReadBytes(image) == before) << name;
    }
}

#endif  // HAVE_PS2IMAGE
