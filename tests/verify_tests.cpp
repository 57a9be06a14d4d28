// verify through the real binary: every fault planted into a builder image is
// found and named by its path or place with its kind, and sound images (builder
// images at both alignments, hard links, empty files, rebuilt images, marked
// files, The Great Escape's in-place mode, the two editions' patched
// executables, plain ISO images) pass with nothing found.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bytes.h"
#include "image_report.h"
#include "iso9660.h"
#include "run_cli.h"
#include "run_program.h"
#include "run_tool.h"
#include "temp_dir.h"
#include "udf.h"
#ifdef HAVE_PS2IMAGE
#include "dump_test_support.h"
#include "ps2_image.h"
#endif

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

#ifdef HAVE_PS2IMAGE

namespace {

using Bytes = std::vector<uint8_t>;
// Sector numbers in this file become byte offsets by multiplying with this size. The two
// alignments the tests use, 2048 and 32768, are one and sixteen such sectors.
constexpr size_t kSector = 2048;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- planting faults: each a small change to an image's bytes -------------------

void PutBoth(Bytes& b, size_t at, uint32_t v) { PutBoth32(b.data() + at, v); }

// Makes a UDF descriptor's tag hold again after its bytes were changed.
void Reseal(Bytes& b, size_t sector) {
    // The order matters: the CRC covers the body behind the tag, over the length the tag itself
    // states, and is stored inside the tag. The checksum covers the tag bytes, the CRC among them,
    // so it must come last. Faults in a descriptor's fields call this so that the changed field is
    // what verify meets, not a broken tag.
    uint8_t* d = b.data() + sector * kSector;
    const size_t crc_length = Get16LE(d + TAG_CRC_LENGTH_OFFSET);
    Put16LE(d + TAG_CRC_OFFSET, udf::Crc(d + TAG_LENGTH, crc_length));
    d[TAG_CHECKSUM_OFFSET] = TagChecksum(d);
}

// The sectors of the UDF descriptors with tag `id` among the volume descriptor sequences (32 to 63).
std::vector<size_t> DescriptorSectors(const Bytes& b, uint16_t id) {
    // Both sequences are scanned in ascending order, so a descriptor kept in each appears twice:
    // front() is the copy in the main sequence, back() the one in the reserve sequence. The image
    // must have at least 64 sectors, since the reads are not checked against its size.
    std::vector<size_t> found;
    for (size_t s = 32; s < 64; ++s)
        if (Get16LE(b.data() + s * kSector) == id) found.push_back(s);
    return found;
}

// Numbered from zero: an image of 1000 sectors gives 999. An image shorter than one sector would
// wrap round to a huge number.
size_t LastSector(const Bytes& b) { return b.size() / kSector - 1; }

// The first allocation descriptor of a file's File Entry (short_ad after the EAs).
size_t FirstAllocationDescriptor(const Bytes& b, uint32_t fe_sector) {
    // A File Entry has 176 fixed bytes, and the field at 168 gives the length of the extended
    // attributes that follow them. With no attributes, sector 300 gives 300 * 2048 + 176 = 614576.
    // The sector is widened before multiplying, because a 32-bit product would wrap from 4 GiB on.
    // In the returned descriptor, bytes 0 to 3 are the length and bytes 4 to 7 the position.
    const uint8_t* d = b.data() + size_t{fe_sector} * kSector;
    return size_t{fe_sector} * kSector + 176 + Get32LE(d + 168);
}

// One row of the fault table. `plant` gets a copy of the sound image and the builder's record of
// where things lie in it, so its offsets hold only for bytes that have not been shifted. `path`
// and `kind` are compared with the JSON output, `fault` just labels a failure.
struct Planted {
    const char* fault;
    std::function<void(Bytes&, const ps2test::ImageInfo&)> plant;
    std::string path;  // the path or place verify names
    std::string kind;
};

// Throws instead of handing on a null pointer, so a wrong path in the table ends the test with the
// path in the message.
const ps2test::FileInfo& FileOf(const ps2test::ImageInfo& info, const std::string& path) {
    const ps2test::FileInfo* f = info.FindFile(path);
    if (!f) throw std::runtime_error("no file " + path);
    return *f;
}
// The empty path stands for the root directory, as in the first planted fault.
const ps2test::DirInfo& DirOf(const ps2test::ImageInfo& info, const std::string& path) {
    const ps2test::DirInfo* d = info.FindDir(path);
    if (!d) throw std::runtime_error("no directory " + path);
    return *d;
}

// Taken from the sound image. A fault that lengthens the image cannot use it, because the last
// sector then has another number.
std::string LastSectorPlace(const ps2test::ImageInfo& info) { return "sector " + std::to_string(info.total_sectors - 1); }

// The expected places are worked out here from the sound image, while the lambdas run later on
// copies. They capture nothing and are handed the image info again, so the returned rows hold no
// reference to `info`.
std::vector<Planted> PlantedFaults(const ps2test::ImageInfo& info) {
    const std::string last = LastSectorPlace(info);
    return {
        {"a directory pointing at the root",
         [](Bytes& b, const ps2test::ImageInfo& i) {
             // Both byte orders are written, so the record agrees with itself and the loop is what
             // is wrong: entering DATA would read the root again and meet DATA once more.
             PutBoth(b, size_t(DirOf(i, "DATA").record_offset) + RECORD_LSN_OFFSET, DirOf(i, "").lsn);
         },
         "DATA", "directory-loop"},
        {"a directory pointing at its parent",
         [](Bytes& b, const ps2test::ImageInfo& i) {
             // This cycle does not touch the root, so it cannot be found by comparing with the
             // root's sector alone; the directories on the way down count too.
             PutBoth(b, size_t(DirOf(i, "DATA/SUB").record_offset) + RECORD_LSN_OFFSET, DirOf(i, "DATA").lsn);
         },
         "DATA/SUB", "directory-loop"},
        {"the final anchor zeroed",
         [](Bytes& b, const ps2test::ImageInfo&) { std::fill_n(b.begin() + LastSector(b) * kSector, kSector, 0); }, last,
         "final-anchor"},
        {"the final anchor with a wrong tag location",
         [](Bytes& b, const ps2test::ImageInfo&) {
             // The location is one too low, for example 998 in sector 999. The tag is then
             // resealed, so its checksum and CRC hold and only the location tells the anchor is
             // wrong.
             Put32LE(b.data() + LastSector(b) * kSector + TAG_LOCATION_OFFSET, uint32_t(LastSector(b) - 1));
             Reseal(b, LastSector(b));
         },
         last, "final-anchor"},
        {"the final anchor not in the last sector",
         [](Bytes& b, const ps2test::ImageInfo&) {
             // With 1000 sectors the anchor stays in sector 999 while the new last sector, 1000,
             // is zero. That is why the expected place is the old sector count. The volume size is
             // raised as well, so that it still matches the image.
             b.resize(b.size() + kSector, 0);
             PutBoth(b, PVD_VOLUME_SPACE_SIZE_AT, uint32_t(b.size() / kSector));
         },
         "sector " + std::to_string(info.total_sectors), "final-anchor"},
        {"a big-endian LSN differing from the little-endian one",
         [](Bytes& b, const ps2test::ImageInfo& i) { b[size_t(FileOf(i, "DATA/BLOCK.BIN").record_offset) + 6 + 3] ^= 1; },
         "DATA/BLOCK.BIN", "byte-order"},
        {"a big-endian size differing from the little-endian one",
         [](Bytes& b, const ps2test::ImageInfo& i) { b[size_t(FileOf(i, "MOVIE.PSS").record_offset) + 14 + 3] ^= 1; },
         "MOVIE.PSS", "byte-order"},
        {"a directory's big-endian LSN differing",
         [](Bytes& b, const ps2test::ImageInfo& i) { b[size_t(DirOf(i, "DATA/SUB").record_offset) + 6 + 3] ^= 1; },
         "DATA/SUB", "byte-order"},
        {"an allocation descriptor's length differing from the information length",
         [](Bytes& b, const ps2test::ImageInfo& i) {
             const uint32_t fe = FileOf(i, "DATA/LEVEL1.BIN").udf_fe_lsn;
             const size_t ad = FirstAllocationDescriptor(b, fe);
             // The descriptor now covers 2048 bytes more than the information length in the same
             // File Entry. The two top bits of this field are the extent's type; adding 2048 to a
             // small length leaves them alone.
             Put32LE(b.data() + ad, Get32LE(b.data() + ad) + 2048);
             Reseal(b, fe);
         },
         "DATA/LEVEL1.BIN", "udf-allocation"},
        {"the UDF partition 10 sectors short",
         [](Bytes& b, const ps2test::ImageInfo&) {
             // Both the main and the reserve copy are shortened, so the two sequences still agree
             // with each other.
             for (size_t pd : DescriptorSectors(b, TAG_PARTITION)) {
                 // Offset 192 of a Partition Descriptor is the partition's length in sectors.
                 Put32LE(b.data() + pd * kSector + 192, Get32LE(b.data() + pd * kSector + 192) - 10);
                 Reseal(b, pd);
             }
         },
         "UDF partition", "udf-partition"},
        {"the UDF partition 10 sectors short, its size in the integrity descriptor too",
         [](Bytes& b, const ps2test::ImageInfo&) {
             // The same shortening as above, but followed by the integrity descriptor, so
             // comparing these two descriptors with each other would show nothing. The partition
             // has to be judged by what else the image holds.
             for (size_t pd : DescriptorSectors(b, TAG_PARTITION)) {
                 Put32LE(b.data() + pd * kSector + 192, Get32LE(b.data() + pd * kSector + 192) - 10);
                 Reseal(b, pd);
             }
             // The integrity descriptor in sector 64 states its number of partitions at offset 72.
             // From offset 80 come two tables with four bytes a partition: free space, then size.
             // With one partition the size table therefore starts at 80 + 4 * 1 = 84.
             const size_t size_table = 64 * kSector + 80 + 4 * Get32LE(b.data() + 64 * kSector + 72);
             Put32LE(b.data() + size_table, Get32LE(b.data() + size_table) - 10);
             Reseal(b, 64);
         },
         "UDF partition", "udf-partition"},
        {"a record pointing outside the image",
         [](Bytes& b, const ps2test::ImageInfo& i) {
             // The smallest LSN that is outside: in an image of 1000 sectors the last one is 999,
             // and the record says 1000.
             PutBoth(b, size_t(FileOf(i, "DATA/README.TXT").record_offset) + RECORD_LSN_OFFSET, uint32_t(b.size() / kSector));
         },
         "DATA/README.TXT", "outside-image"},
        {"a record whose length runs past the image",
         [](Bytes& b, const ps2test::ImageInfo& i) {
             // The start stays inside the image and only the end lies past it. The length also
             // tempts 32-bit arithmetic to wrap: from LSN 300, 614400 + 4294963200 would come out
             // as 610304, which looks like an end inside a larger image.
             PutBoth(b, size_t(FileOf(i, "DATA/BLOCK.BIN").record_offset) + RECORD_SIZE_OFFSET, 0xFFFFF000u);
         },
         "DATA/BLOCK.BIN", "outside-image"},
        {"two files whose data overlap",
         [](Bytes& b, const ps2test::ImageInfo& i) {
             const ps2test::FileInfo& block = FileOf(i, "DATA/BLOCK.BIN");
             const size_t movie = size_t(FileOf(i, "MOVIE.PSS").record_offset);
             PutBoth(b, movie + RECORD_LSN_OFFSET, block.lsn + 0);
             // The extra byte matters. The same start with the same length is a hard link, which
             // the sound images below contain and verify accepts; a differing length makes it an
             // overlap.
             PutBoth(b, movie + RECORD_SIZE_OFFSET, uint32_t(block.size + 1));
         },
         "MOVIE.PSS", "overlap"},
        {"a file's data over a directory's extent",
         [](Bytes& b, const ps2test::ImageInfo& i) {
             // The directory hit is DATA, not the file's own parent SUB, so directory extents in
             // general have to count as occupied.
             PutBoth(b, size_t(FileOf(i, "DATA/SUB/TEX.BIN").record_offset) + RECORD_LSN_OFFSET, DirOf(i, "DATA").lsn);
         },
         "DATA/SUB/TEX.BIN", "overlap"},
        {"a file's data over the path tables",
         [](Bytes& b, const ps2test::ImageInfo& i) {
             // Sector 257 belongs to the path tables in the builder's images.
             PutBoth(b, size_t(FileOf(i, "MOVIE.PSS").record_offset) + RECORD_LSN_OFFSET, 257);
         },
         "MOVIE.PSS", "overlap"},
        {"a file's data over a UDF File Entry",
         [](Bytes& b, const ps2test::ImageInfo& i) {
             // The File Entry belongs to BLOCK.BIN, but the expected path is README.TXT: the
             // problem is named by the file whose data lies in the wrong place.
             PutBoth(b, size_t(FileOf(i, "DATA/README.TXT").record_offset) + RECORD_LSN_OFFSET,
                     FileOf(i, "DATA/BLOCK.BIN").udf_fe_lsn);
         },
         "DATA/README.TXT", "overlap"},
        {"a File Entry's tag checksum wrong",
         [](Bytes& b, const ps2test::ImageInfo& i) { b[size_t(FileOf(i, "DATA/README.TXT").udf_fe_lsn) * kSector + 4] ^= 1; },
         "DATA/README.TXT", "udf-file-entry"},
        {"a File Entry's CRC wrong",
         [](Bytes& b, const ps2test::ImageInfo& i) { b[size_t(FileOf(i, "MOVIE.PSS").udf_fe_lsn) * kSector + 60] ^= 1; },
         "MOVIE.PSS", "udf-file-entry"},
        {"a Logical Volume Descriptor's CRC wrong in the main sequence",
         [](Bytes& b, const ps2test::ImageInfo&) { b[DescriptorSectors(b, TAG_LOGICAL_VOLUME).front() * kSector + 300] ^= 1; },
         "sector " + std::to_string(32 + 3), "udf-descriptor"},
        {"a Partition Descriptor's tag checksum wrong in the reserve sequence",
         [](Bytes& b, const ps2test::ImageInfo&) { b[DescriptorSectors(b, TAG_PARTITION).back() * kSector + 4] ^= 1; },
         "sector " + std::to_string(48 + 2), "udf-descriptor"},
        {"an integrity sequence that leads to itself",
         [](Bytes& b, const ps2test::ImageInfo&) {
             // Bytes 32 to 39 of the integrity descriptor link to the next integrity extent,
             // length first and sector second. Here it points to its own sector 64, so a reader
             // that follows the link without a stop would run until the time limit.
             Put32LE(b.data() + 64 * kSector + 32, 2048);
             Put32LE(b.data() + 64 * kSector + 36, 64);
             Reseal(b, 64);
         },
         "sector 64", "udf-descriptor"},
        {"a File Entry whose length disagrees with its ISO record",
         [](Bytes& b, const ps2test::ImageInfo& i) {
             // The ISO record is what changes here, in both byte orders, so the File Entry keeps a
             // valid tag and the two lengths simply disagree.
             PutBoth(b, size_t(FileOf(i, "DATA/BLOCK.BIN").record_offset) + RECORD_SIZE_OFFSET, 2047);
         },
         "DATA/BLOCK.BIN", "udf-length"},
        {"a File Entry whose extent disagrees with its ISO record",
         [](Bytes& b, const ps2test::ImageInfo& i) {
             const uint32_t fe = FileOf(i, "DATA/SUB/TEX.BIN").udf_fe_lsn;
             const size_t ad = FirstAllocationDescriptor(b, fe);
             // The second field of the descriptor is the extent's position. It moves by one sector
             // while the length stays, so the lengths still agree and the start is what differs.
             Put32LE(b.data() + ad + 4, Get32LE(b.data() + ad + 4) + 1);
             Reseal(b, fe);
         },
         "DATA/SUB/TEX.BIN", "udf-extent"},
        {"a SYSTEM.CNF whose BOOT2 names no file",
         [](Bytes& b, const ps2test::ImageInfo& i) { b[size_t(FileOf(i, "SYSTEM.CNF").lsn) * kSector + 16] = 'X'; },
         "XLUS_123.45", "boot-file-missing"},
        {"a volume size larger than the image",
         [](Bytes& b, const ps2test::ImageInfo&) { PutBoth(b, PVD_VOLUME_SPACE_SIZE_AT, uint32_t(b.size() / kSector + 1)); },
         "volume descriptor", "volume-size"},
        {"a volume size smaller than the image",
         [](Bytes& b, const ps2test::ImageInfo&) { PutBoth(b, PVD_VOLUME_SPACE_SIZE_AT, uint32_t(b.size() / kSector - 16)); },
         "volume descriptor", "volume-size"},
        {"a volume size differing between its byte orders",
         [](Bytes& b, const ps2test::ImageInfo&) { b[PVD_VOLUME_SPACE_SIZE_BE_AT + 3] ^= 1; }, "volume descriptor",
         "byte-order"},
    };
}

// The "path" and "kind" of one problem as verify --json writes them.
std::string JsonProblem(const std::string& path, const std::string& kind) {
    // The text runs from the opening brace to the comma after the kind, so a match proves that
    // path and kind stand in the same problem, not in two different ones. The message is left
    // open.
    return "{\"path\":" + JsonString(path) + ",\"kind\":" + JsonString(kind) + ",";
}

// Every line of a text ends in a full stop: one plain sentence a line.
void ExpectSentences(const std::string& text, const std::string& what) {
    // An empty line counts as a failure. Text after the last line break is not looked at, and an
    // empty text passes, which is why the caller checks first that there is output.
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start)) {
        const std::string line = text.substr(start, nl - start);
        EXPECT_TRUE(!line.empty() && line.back() == '.') << what << ": " << line;
    }
}

}  // namespace

// Each fault goes into its own copy of the sound image, so one cannot hide another, and the whole
// table runs at both alignments because the layout of sectors differs between them.
TEST(VerifyFaults, EveryPlantedFaultIsFoundAndNamed) {
    for (const uint32_t alignment : {2048u, 32768u}) {
        TempDir tmp;
        ps2test::ImageInfo info;
        const Bytes sound = ps2test::BuildImageBytes(ps2test::SampleLayout(alignment), &info);
        for (const Planted& p : PlantedFaults(info)) {
            SCOPED_TRACE(std::string(p.fault) + ", alignment " + std::to_string(alignment));
            Bytes bytes = sound;
            p.plant(bytes, info);
            // Guards the test itself: if a fault changed nothing, for instance because no
            // descriptor with the wanted tag was found, the failure would otherwise look like
            // verify missing it.
            ASSERT_NE(bytes, sound);
            WriteBytes(tmp / "faulty.iso", bytes);

            // With --json the problems go to standard output, and standard error has to stay
            // empty.
            const CliRun json = RunCli(tmp.path(), {"verify", "faulty.iso", "--json"});
            // Some faults form loops, so a run that does not end is a result to expect from a
            // broken check; the rest of the test is pointless then.
            ASSERT_FALSE(json.timed_out);
            EXPECT_EQ(json.exit_status, 1) << json.out << json.err;
            // A search, not a comparison of the whole output: one change can break several rules.
            // Moving MOVIE.PSS, for example, also makes its record disagree with its File Entry.
            EXPECT_TRUE(Contains(json.out, JsonProblem(p.path, p.kind))) << json.out;
            EXPECT_EQ(json.err, "");

            // Without --json the problems are sentences on standard error, and the summary line
            // stays on standard output.
            const CliRun text = RunCli(tmp.path(), {"verify", "faulty.iso"});
            EXPECT_EQ(text.exit_status, 1);
            EXPECT_FALSE(text.err.empty());
            ExpectSentences(WithoutCR(text.err), p.fault);
            EXPECT_TRUE(Contains(WithoutCR(text.out), " files checked, ")) << text.out;
        }
    }
}

// Compares the whole JSON text, so the order of the fields, the counts and the message are fixed
// here. It needs a fault that yields exactly one problem.
TEST(VerifyFaults, JsonCarriesTheCountsAndEachProblemWhole) {
    TempDir tmp;
    ps2test::ImageInfo info;
    Bytes bytes = ps2test::BuildImageBytes(ps2test::SampleLayout(), &info);
    // Byte 16 of SYSTEM.CNF is the first letter of the boot file's name, so SLUS_123.45 becomes
    // XLUS_123.45. File contents carry no checksum in the image, so nothing else breaks.
    bytes[size_t(FileOf(info, "SYSTEM.CNF").lsn) * kSector + 16] = 'X';
    WriteBytes(tmp / "faulty.iso", bytes);
    const CliRun run = RunCli(tmp.path(), {"verify", "faulty.iso", "--json"});
    EXPECT_EQ(run.exit_status, 1);
    // The builder's list of directories includes the root, which verify does not count, hence the
    // subtraction of one. No dump was given, so no dump files were compared.
    EXPECT_EQ(WithoutCR(run.out),
              "{\"image_kind\":null,\"files_checked\":" + std::to_string(info.files.size()) +
                  ",\"directories_checked\":" + std::to_string(info.dirs.size() - 1) +
                  ",\"dump_files_compared\":0,\"problem_count\":1,\"unlisted_problems\":0,\"problems\":[{\"path\":\"XLUS_123.45\",\"kind\":"
                  "\"boot-file-missing\",\"message\":\"'XLUS_123.45', the boot file SYSTEM.CNF names, is not in the "
                  "image.\"}]}\n");
}

TEST(VerifyFaults, AHugeCountOfProblemsIsListedUpToItsLimitAndCounted) {
    // Every file record's big-endian LSN damaged: one problem each.
    ps2test::Layout layout = ps2test::SampleLayout();
    std::vector<ps2test::Node> many;
    // Well above the limit by itself; the sample's own files come on top, so the tests below count
    // with info.files.size() and not with this number.
    const size_t extra = MAX_LISTED_PROBLEMS + 200;
    for (size_t i = 0; i < extra; ++i) {
        std::string name = "F";
        // Skipping the leading 1 of 10000 + i leaves four digits padded with zeros: i = 37 gives
        // "10037" and the name F0037.BIN. Names stay distinct up to i = 9999.
        name.append(std::to_string(10000 + i), 1, 4).append(".BIN");
        many.push_back(ps2test::File(name, std::string_view("x")));
    }
    layout.root.children.push_back(ps2test::Dir("MANY", std::move(many)));
    ps2test::ImageInfo info;
    Bytes bytes = ps2test::BuildImageBytes(layout, &info);
    // Byte 6 is the highest byte of the big-endian LSN. The little-endian one stays right, so the
    // files can still be located and the damage adds one problem a file. Directory records are
    // left alone.
    for (const ps2test::FileInfo& f : info.files) bytes[size_t(f.record_offset) + 6] ^= 0x80;
    TempDir tmp;
    WriteBytes(tmp / "faulty.iso", bytes);
    const CliRun run = RunCli(tmp.path(), {"verify", "faulty.iso"});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 1);
    const std::string err = WithoutCR(run.err);
    // One line for each listed problem and one last line that counts the rest.
    EXPECT_EQ(size_t(std::count(err.begin(), err.end(), '\n')), MAX_LISTED_PROBLEMS + 1);
    // Cannot wrap below zero, because the added files alone exceed the limit.
    const size_t unlisted = info.files.size() - MAX_LISTED_PROBLEMS;
    EXPECT_TRUE(Contains(err, std::to_string(unlisted) + " more problems were found and are not listed.\n")) << err;
    // The summary counts the unlisted problems too, so with one problem a file both numbers are
    // the same.
    EXPECT_EQ(WithoutCR(run.out), std::to_string(info.files.size()) + " files checked, " +
                                      std::to_string(info.files.size()) + " problems\n");
    const CliRun json = RunCli(tmp.path(), {"verify", "faulty.iso", "--json"});
    // The JSON form cuts its list at the same limit and gives the total and the remainder as
    // separate fields.
    EXPECT_TRUE(Contains(json.out, "\"problem_count\":" + std::to_string(info.files.size()) +
                                       ",\"unlisted_problems\":" + std::to_string(unlisted) + ","))
        << json.out.substr(0, 300);
}

// ---- sound images -------------------------------------------------------------------

namespace {

// Runs the tool in `dir` and expects it to succeed.
CliRun Succeeds(const fs::path& dir, const std::vector<std::string>& args) {
    // Needs at least two arguments, since the failure message prints the first two. A failure is
    // recorded but does not stop the test, so later steps may fail as a consequence; the first
    // message is the one to read.
    CliRun run = RunCli(dir, args);
    EXPECT_EQ(run.exit_status, 0) << args[0] << " " << args[1] << ":\n" << run.err << run.out;
    return run;
}

// verify finds nothing: exit 0, no error, "N files checked, 0 problems".
void ExpectSound(const fs::path& dir, std::vector<std::string> args, const std::string& what) {
    // `args` starts with the image and is taken by value, because "verify" is put in front of it.
    SCOPED_TRACE(what);
    args.insert(args.begin(), "verify");
    const CliRun run = RunCli(dir, args);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0) << run.err << run.out;
    EXPECT_EQ(run.err, "");
    // The match may start in the middle of the line: some kinds of image get a description before
    // the count.
    EXPECT_TRUE(Contains(WithoutCR(run.out), " files checked, 0 problems\n")) << run.out;
}

// The new files go behind the root's existing children. Both arguments are copies, so the nodes
// can be moved out of the list.
ps2test::Layout WithFiles(ps2test::Layout layout, std::vector<ps2test::Node> more) {
    for (ps2test::Node& n : more) layout.root.children.push_back(std::move(n));
    return layout;
}

// `path` is written as inside the image and names another file of the same layout, such as
// MOVIE.PSS.
ps2test::Node SharingWith(ps2test::Node node, const std::string& path) {
    node.share_lsn_with = path;
    return node;
}

// Used for an empty file, which occupies no sector, so its LSN does not claim the start of the
// image.
ps2test::Node AtLsnZero(ps2test::Node node) {
    node.lsn_zero = true;
    return node;
}

}  // namespace

// These cases look like faults planted above but are legitimate: shared extents of equal length,
// and empty files whose LSN is shared, zero or far outside. They keep the overlap and range checks
// from becoming too strict.
TEST(VerifySound, BuilderImagesHardLinksAndEmptyFilesPass) {
    struct Case {
        const char* what;
        ps2test::Layout layout;
        // Has to be tested before the call, because calling an empty std::function throws.
        std::function<void(Bytes&, const ps2test::ImageInfo&)> change;  // after building; may be empty
    };
    const std::vector<Case> cases = {
        {"sample at 2048", ps2test::SampleLayout(2048), {}},
        {"sample at 32768", ps2test::SampleLayout(32768), {}},
        {"sector-rounded directory lengths",
         [] {
             // A lambda called on the spot, since a single field cannot be changed inside the
             // initializer list.
             ps2test::Layout l = ps2test::SampleLayout();
             l.sector_rounded_dir_lengths = true;
             return l;
         }(),
         {}},
        {"a hard link: two records, one extent, one length",
         WithFiles(ps2test::SampleLayout(), {SharingWith(ps2test::PatternFile("LINK.PSS", 4100, 5), "MOVIE.PSS")}),
         {}},
        {"empty files, one sharing the LSN of an earlier file",
         WithFiles(ps2test::SampleLayout(32768), {SharingWith(ps2test::File("EMPTY1.BIN", Bytes{}), "MOVIE.PSS"),
                                                  ps2test::File("EMPTY2.BIN", Bytes{})}),
         {}},
        {"an empty file at LSN 0", WithFiles(ps2test::SampleLayout(), {AtLsnZero(ps2test::File("ZERO.BIN", Bytes{}))}), {}},
        {"an empty file at an LSN past the image's end",
         WithFiles(ps2test::SampleLayout(), {ps2test::File("FAR.BIN", Bytes{})}),
         [](Bytes& b, const ps2test::ImageInfo& i) {
             // Sector 16777215 lies about 32 GiB into the disc. With data this would be the
             // outside-image fault; a file of length zero reads nothing there and is sound.
             PutBoth(b, size_t(FileOf(i, "FAR.BIN").record_offset) + RECORD_LSN_OFFSET, 0x00FFFFFFu);
         }},
        {"The Great Escape", ps2test::GreatEscapeLayout(), {}},
        {"a PS2 CD image: ISO 9660 and SYSTEM.CNF, no UDF side at all", ps2test::SampleLayout(),
         [](Bytes& b, const ps2test::ImageInfo&) {
             // Sectors 18 to 20 hold the UDF recognition descriptors, 256 and the last sector the
             // anchors. The descriptors from sector 32 on stay in the image, but without an anchor
             // nothing leads to them.
             for (size_t sector : {size_t{18}, size_t{19}, size_t{20}, size_t{256}, LastSector(b)})
                 std::fill_n(b.begin() + sector * kSector, kSector, 0);
         }},
    };
    TempDir tmp;
    for (const Case& c : cases) {
        ps2test::ImageInfo info;
        Bytes bytes = ps2test::BuildImageBytes(c.layout, &info);
        if (c.change) c.change(bytes, info);
        WriteBytes(tmp / "sound.iso", bytes);
        ExpectSound(tmp.path(), {"sound.iso"}, c.what);
    }
}

// The steps build on each other: the extraction makes the dump and the list, the first rebuild
// must run before any dump file is changed, and the last one starts from the image the changed
// files went into.
TEST(VerifySound, RebuiltImagesPassAgainstTheirDump) {
    for (const uint32_t alignment : {2048u, 32768u}) {
        SCOPED_TRACE(alignment);
        TempDir tmp;
        ps2test::BuildImage(ps2test::SampleLayout(alignment), tmp / "GAME.ISO");
        Succeeds(tmp.path(), {"extract", "GAME.ISO", "--dump", "work/dump", "--list", "work/files.txt", "-q"});
        ExpectSound(tmp.path(), {"GAME.ISO", "--dump", "work/dump", "--list", "work/files.txt"}, "the source");

        // Unchanged, grown and shrunk files; then the rebuilt image rebuilt once more.
        Succeeds(tmp.path(), {"rebuild", "GAME.ISO", "--dump", "work/dump", "--list", "work/files.txt", "-o", "SAME.ISO", "-q"});
        ExpectSound(tmp.path(), {"SAME.ISO", "--dump", "work/dump", "--list", "work/files.txt"}, "rebuilt unchanged");
        // 70000 bytes need 35 sectors, or three blocks at the alignment of 32768, so the files
        // behind it may have to move.
        WriteBytes(tmp / "work/dump/DATA/LEVEL1.BIN", Bytes(70000, 0x5A));
        WriteBytes(tmp / "work/dump/MOVIE.PSS", Bytes(10, 0x33));
        std::string list = ReadText(tmp / "work/files.txt");  // three zero sectors after the first file
        // Goes in as the second line, with the line end CR LF. Three sectors are 6144 bytes, which
        // shift what follows without belonging to a file.
        list.insert(list.find('\n') + 1, "dummy:3\r\n");
        WriteText(tmp / "work/files.txt", list);
        Succeeds(tmp.path(), {"rebuild", "GAME.ISO", "--dump", "work/dump", "--list", "work/files.txt", "-o", "NEW.ISO", "-q"});
        // The dump now holds the new contents, so this compares the image with the changed files,
        // not with the original ones.
        ExpectSound(tmp.path(), {"NEW.ISO", "--dump", "work/dump", "--list", "work/files.txt"}, "rebuilt changed");
        // A separate folder keeps the second extraction apart from the first dump, which still has
        // its own list.
        Succeeds(tmp.path(), {"extract", "NEW.ISO", "--dump", "again/dump", "--list", "again/files.txt", "-q"});
        Succeeds(tmp.path(), {"rebuild", "NEW.ISO", "--dump", "again/dump", "--list", "again/files.txt", "-o", "AGAIN.ISO", "-q"});
        ExpectSound(tmp.path(), {"AGAIN.ISO", "--dump", "again/dump", "--list", "again/files.txt"}, "rebuilt twice");
    }
}

// A list line ending in '*' names its file without the '*': a rebuild takes
// that file and brings its UDF entry up to date; The Great Escape's in-place
// mode writes it over the original.
TEST(VerifySound, MarkedLinesRebuiltOrReplacedInPlacePass) {
    struct Case {
        const char* what;
        ps2test::Layout layout;
        std::string marked;       // the marked file's path inside the image
        size_t new_size;          // its new length
        // The two modes differ in where the result goes: "-o NEW.ISO" leaves the source alone,
        // "--in-place" writes into GAME.ISO itself. `verified` has to name the matching image.
        std::vector<std::string> rebuild;  // after "rebuild IMAGE --dump dump --list files.txt"
        std::string verified;     // the image verified against the dump afterwards
    };
    const Case cases[] = {
        {"rebuilt with a marked, grown file", ps2test::SampleLayout(), "DATA/README.TXT", 5000, {"-o", "NEW.ISO"}, "NEW.ISO"},
        {"The Great Escape, replaced in place", ps2test::GreatEscapeLayout(), "VIDEO.PSS", 100, {"--in-place"}, "GAME.ISO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        ps2test::BuildImage(c.layout, tmp / "GAME.ISO");
        Succeeds(tmp.path(), {"extract", "GAME.ISO", "--dump", "dump", "--list", "files.txt", "-q"});
        std::string list = ReadText(tmp / "files.txt");
        // The separator is part of the search, so a longer name that merely begins with the marked
        // one does not match.
        const size_t at = list.find(c.marked + "|");
        ASSERT_NE(at, std::string::npos) << list;
        // The mark goes between path and separator: "VIDEO.PSS|" becomes "VIDEO.PSS*|".
        list.insert(at + c.marked.size(), 1, '*');
        WriteText(tmp / "files.txt", list);
        // The dump file keeps its plain name; the mark exists in the list alone.
        WriteBytes(tmp / ("dump/" + c.marked), Bytes(c.new_size, 'm'));
        std::vector<std::string> rebuild = {"rebuild", "GAME.ISO", "--dump", "dump", "--list", "files.txt", "-q"};
        rebuild.insert(rebuild.end(), c.rebuild.begin(), c.rebuild.end());
        Succeeds(tmp.path(), rebuild);
        ExpectSound(tmp.path(), {c.verified, "--dump", "dump", "--list", "files.txt"}, c.what);
    }
}

TEST(VerifySound, ReplacedImagesPass) {
    for (const uint32_t alignment : {2048u, 32768u}) {
        SCOPED_TRACE(alignment);
        TempDir tmp;
        ps2test::BuildImage(ps2test::SampleLayout(alignment), tmp / "GAME.ISO");
        Succeeds(tmp.path(), {"extract", "GAME.ISO", "--dump", "dump", "--list", "files.txt", "-q"});
        WriteBytes(tmp / "dump/DATA/LEVEL1.BIN", Bytes(4000, 0x11));  // shorter: it keeps its place
        WriteBytes(tmp / "TEXT.TXT", Bytes(30, 't'));
        // The first replacement takes its files from the dump and writes a new image, the second
        // below changes that image in place with a single file from outside the dump.
        Succeeds(tmp.path(), {"replace", "GAME.ISO", "--dump", "dump", "--list", "files.txt", "-o", "FROM_DUMP.ISO", "-q"});
        ExpectSound(tmp.path(), {"FROM_DUMP.ISO", "--dump", "dump", "--list", "files.txt"}, "replaced from the dump");
        Succeeds(tmp.path(), {"replace", "FROM_DUMP.ISO", "DATA/README.TXT=TEXT.TXT", "--in-place", "-q"});
        // Checked without the dump: README.TXT in the image now comes from TEXT.TXT, while the
        // dump still has the old one, so a comparison would report a difference.
        ExpectSound(tmp.path(), {"FROM_DUMP.ISO"}, "replaced in place");
    }
}

TEST(VerifySound, PlainIsoImagesGetOneLineSayingWhatTheyAre) {
    TempDir scratch;
    const auto images = dumptest::PeerImages(scratch.path());
    // The images are not built by the test, so a machine without them skips it instead of failing.
    if (images.empty()) GTEST_SKIP() << "no foreign images at " << PEER_IMAGES_DIR;
    for (const auto& image : images) {
        SCOPED_TRACE(image.filename().string());
        const CliRun run = RunCli(scratch.path(), {"verify", image.string()});
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const std::string out = WithoutCR(run.out);
        // rfind with position 0 tries the start of the text alone, so this asks whether the output
        // begins with these words.
        EXPECT_EQ(out.rfind("A plain ISO 9660 image (no UDF side, no SYSTEM.CNF): ", 0), 0u) << out;
        EXPECT_TRUE(Contains(out, " files checked, 0 problems\n") && std::count(out.begin(), out.end(), '\n') == 1) << out;
    }
}

// Guards against checks that fit just the builder's layout: other programs place directories,
// descriptors and the UDF partition in their own way.
TEST(VerifySound, ImagesWrittenByGeneralToolsPass) {
    REQUIRE_READERS(Reader::Xorriso, Reader::Isoinfo);  // genisoimage comes with isoinfo
    TempDir tmp;
    // Three files in all, which is the count the UDF case below expects at the start of its line.
    fs::create_directories(tmp / "tree/DATA");
    WriteText(tmp / "tree/SYSTEM.CNF", ps2test::SystemCnfText("SLUS_123.45"));
    WriteBytes(tmp / "tree/SLUS_123.45", Bytes(6000, 0x7F));
    WriteBytes(tmp / "tree/DATA/LEVEL.BIN", Bytes(5000, 0x01));
    struct Case {
        std::vector<std::string> writer;  // writes the image "out.iso" from "tree"
        std::string first_words;          // verify's line begins so
    };
    const Case cases[] = {
        {{"genisoimage", "-quiet", "-o", "out.iso", "tree"}, "A PS2 CD image (ISO 9660 with SYSTEM.CNF, no UDF side): "},
        // A UDF bridge whose partition ends well before the final anchor.
        {{"genisoimage", "-quiet", "-udf", "-o", "out.iso", "tree"}, "3 files checked"},
        {{"xorriso", "-as", "mkisofs", "-quiet", "-o", "out.iso", "tree"}, "A PS2 CD image"},
    };
    for (const Case& c : cases) {
        // The third argument tells the two genisoimage cases apart: "-o" in one, "-udf" in the
        // other.
        SCOPED_TRACE(c.writer[0] + " " + c.writer[2]);
        // Without this, a writer that produced nothing would leave the previous case's image to be
        // checked again.
        fs::remove(tmp / "out.iso");
        std::vector<std::string> writer = c.writer;
        // The writer is started without a working folder, unlike the tool, so its two file names
        // are made into full paths. This happens in a copy, as the cases are constant.
        for (std::string& arg : writer)
            if (arg == "out.iso" || arg == "tree") arg = (tmp / arg).string();
        ASSERT_EQ(RunProgram(writer).status, 0);
        ExpectSound(tmp.path(), {"out.iso"}, c.writer[0]);
        // ExpectSound does not return the output, so verify runs once more to look at how its line
        // begins.
        const CliRun run = RunCli(tmp.path(), {"verify", "out.iso"});
        EXPECT_EQ(WithoutCR(run.out).rfind(c.first_words, 0), 0u) << run.out;
    }
}

#ifndef _WIN32
TEST(VerifyDump, ADumpFileThatIsNoRegularFileIsNamedAndNeverOpened) {
    TempDir tmp;
    ps2test::BuildImage(ps2test::SampleLayout(), tmp / "GAME.ISO");
    Succeeds(tmp.path(), {"extract", "GAME.ISO", "--dump", "dump", "--list", "files.txt", "-q"});
    // The name has to be free first, because mkfifo fails on an existing path.
    fs::remove(tmp / "dump/MOVIE.PSS");
    ASSERT_EQ(mkfifo((tmp / "dump/MOVIE.PSS").c_str(), 0600), 0);
    // Opening the FIFO for reading would wait for a writer that never comes.
    const CliRun run = RunCli(tmp.path(), {"verify", "GAME.ISO", "--dump", "dump", "--list", "files.txt"}, 20);
    // Reaching the time limit of 20 is how an attempt to open the FIFO would show.
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 1);
    // An exact match: the odd file gives this one problem, and the other dump files give none.
    EXPECT_EQ(WithoutCR(run.err), "'MOVIE.PSS' in the dump folder is not a regular file, so it was not compared.\n");
}
#endif

// ---- the two editions whose executable carries a file table -------------------------

namespace {

// SYSTEM.CNF, the executable (long enough for its table) and small files in a
// folder DATA that come first on the disc, `list_size` files in all, as
// extraction finds these editions.
ps2test::Layout EditionLayout(const std::string& executable, size_t list_size) {
    // SYSTEM.CNF and the executable are the two files not made here, so a list size of 214 gives
    // 212 files in DATA. Writing i + 2 on the left avoids a wrap for tiny sizes, but `list_size`
    // must be at least 3, as files.back() below needs an element.
    std::vector<ps2test::Node> files;
    for (size_t i = 0; i + 2 < list_size; ++i) {
        std::string name = "F";
        // The same padding as above with three digits: i = 7 gives F007.BIN. It is unique up to i
        // = 999, and the larger edition needs 269 names.
        name.append(std::to_string(1000 + i), 1, 3).append(".BIN");
        // Sizes run from 16 to 22 bytes and the seed changes with i, so neighbouring files differ
        // in length and a mix-up between them can be noticed.
        files.push_back(ps2test::PatternFile(name, 16 + i % 7, static_cast<uint32_t>(i)));
    }
    ps2test::Layout layout;
    layout.root = ps2test::Dir("", {});
    layout.root.children.push_back(ps2test::File("SYSTEM.CNF", ps2test::SystemCnfText(executable)));
    // 0xD5000 is 872448 bytes, exactly 426 sectors.
    layout.root.children.push_back(ps2test::PatternFile(executable, 0xD5000, 55));
    // Must come before the next line, which moves the list away. The last file is renamed, so the
    // count stays as asked.
    files.back().name = "SCRIPT.BIN";  // what the README's script changes
    layout.root.children.push_back(ps2test::Dir("DATA", std::move(files)));
    return layout;
}

// The README's script for a whole cycle: the indented lines from "set -e" on.
std::string ReadmeScript() {
    const std::string readme = ReadText(README_PATH);
    // Without this line the result is empty, and the caller's check for the verify command then
    // fails.
    const size_t start = readme.find("    set -e\n");
    if (start == std::string::npos) return {};
    std::string script;
    for (size_t at = start; at < readme.size();) {
        // The last line may lack a line break; find then returns npos, and the minimum turns it
        // into the end of the text.
        const size_t end = std::min(readme.find('\n', at), readme.size());
        const std::string line = readme.substr(at, end - at);
        // The first line not indented by four spaces ends the script, and that includes a fully
        // empty line. Blank lines inside the README's script would therefore cut it short.
        if (line.rfind("    ", 0) != 0) break;
        // Removes exactly four spaces, so deeper indentation inside the script survives.
        script.append(line, 4, std::string::npos).append("\n");
        at = end + 1;
    }
    return script;
}

}  // namespace

// Runs the documented cycle on both editions, then a second cycle on its result, and at the end
// checks that accepting a patched table does not hide other changes in the executable.
TEST(VerifySound, TheReadmeScriptPassesOnBothEditionsWithATable) {
    struct Edition {
        const char* executable;
        size_t list_size;
    };
    for (const Edition& e : {Edition{"SLPM_669.15", 214}, Edition{"SLES_550.17", 271}}) {
        SCOPED_TRACE(e.executable);
        TempDir tmp;
        ps2test::BuildImage(EditionLayout(e.executable, e.list_size), tmp / "GAME.ISO");
        fs::create_directories(tmp / "translated");
        WriteBytes(tmp / "translated/SCRIPT.BIN", Bytes(3000, 0x42));
        // Both branches must leave the same files behind, since the checks after them read
        // work/dump, work/files.txt, work/lba.csv and GAME-EN.ISO.
        if (kReadersReachable) {
            // The README's own script, run by bash with the tool on the PATH.
            const std::string script = ReadmeScript();
            // Stops before anything runs if the script was not found or was cut off ahead of its
            // verify command.
            ASSERT_TRUE(Contains(script, "sectorsmith verify GAME-EN.ISO")) << script;
            WriteText(tmp / "cycle.sh", script);
            const std::string tool_folder = fs::path(ToolPath()).parent_path().string();
            // The two folders are passed as $0 and $1 instead of being pasted into the command, so
            // spaces or quotes in a path do no harm. The tool's folder goes to the front of PATH
            // so that the script finds this build first.
            const ProgramRun cycle = RunProgram(
                {"bash", "-c", "cd \"$0\" && PATH=\"$1:$PATH\" bash cycle.sh", tmp.path().string(), tool_folder});
            ASSERT_EQ(cycle.status, 0) << script << cycle.output;
            // The exit status alone is not enough here: the output must also not say that
            // something was left unpatched.
            EXPECT_FALSE(Contains(cycle.output, "not patched")) << cycle.output;
            EXPECT_TRUE(Contains(cycle.output, " files checked, 0 problems")) << cycle.output;
        } else {
            // No bash beside the Windows build: its commands one by one.
            Succeeds(tmp.path(), {"extract", "GAME.ISO", "--dump", "work/dump", "--list", "work/files.txt", "-q"});
            // The translated file replaces the dumped one after the extraction and before the
            // rebuild, which reads it from the dump.
            WriteBytes(tmp / "work/dump/DATA/SCRIPT.BIN", ReadBytes(tmp / "translated/SCRIPT.BIN"));
            Succeeds(tmp.path(), {"rebuild", "GAME.ISO", "--dump", "work/dump", "--list", "work/files.txt", "-o",
                                  "GAME-EN.ISO", "--lba-map", "work/lba.csv", "-q"});
        }
        EXPECT_EQ(ReadBytes(tmp / "work/dump/DATA/SCRIPT.BIN"), Bytes(3000, 0x42));
        // The executable in the new image may differ from the dump file in its patched table, and
        // verify has to accept that difference.
        ExpectSound(tmp.path(), {"GAME-EN.ISO", "--dump", "work/dump", "--list", "work/files.txt"}, "the new image");

        // The rebuilt image extracted and rebuilt unchanged passes as well.
        Succeeds(tmp.path(), {"extract", "GAME-EN.ISO", "--dump", "again/dump", "--list", "again/files.txt", "-q"});
        Succeeds(tmp.path(), {"rebuild", "GAME-EN.ISO", "--dump", "again/dump", "--list", "again/files.txt", "-o",
                              "AGAIN.ISO", "-q"});
        ExpectSound(tmp.path(), {"AGAIN.ISO", "--dump", "again/dump", "--list", "again/files.txt"}, "rebuilt again");

        // One byte of the executable outside its table: named.
        std::string lba = ReadText(tmp / "work/lba.csv");
        // The file's position in the rebuilt image is read from the LBA map, since the rebuild
        // decides where it goes.
        const size_t row = lba.find(std::string(e.executable) + ",");
        ASSERT_NE(row, std::string::npos) << lba;
        // path,old_lsn,old_size,new_lsn,new_size
        std::vector<std::string> fields;
        // `comma` is set in the body before the loop's step reads it. The line end also counts as
        // a separator, so the fifth field stops there: "SLPM_669.15,300,872448,310,872448" gives
        // "310" as fields[3].
        for (size_t from = row, comma; fields.size() < 5; from = comma + 1) {
            comma = lba.find_first_of(",\r\n", from);
            fields.push_back(lba.substr(from, comma - from));
        }
        Bytes image = ReadBytes(tmp / "GAME-EN.ISO");
        // With a new LSN of 310 this is byte 310 * 2048 + 100 = 634980 of the image, 100 bytes
        // into the executable. One flipped bit is enough.
        image[std::stoull(fields[3]) * kSector + 100] ^= 1;
        WriteBytes(tmp / "GAME-EN.ISO", image);
        const CliRun changed = RunCli(tmp.path(), {"verify", "GAME-EN.ISO", "--dump", "work/dump", "--list", "work/files.txt"});
        EXPECT_EQ(changed.exit_status, 1);
        std::string expected = "'";
        // The whole error output is compared, so this must be the one problem found. Its wording
        // shows that verify tried the patched table before it reported the difference.
        expected.append(e.executable).append("': its bytes in the image differ from the dump file, also with its file "
                                             "table patched.\n");
        EXPECT_EQ(WithoutCR(changed.err), expected);
    }
}

#endif  // HAVE_PS2IMAGE
