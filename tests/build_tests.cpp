// Rebuild mode: header extent, alignment detection, record update, dummy
// blocks and the image's end on small fixtures; then Build_ISO in process and
// through the real binary on builder images, the results read back with an
// independent ISO 9660 reader (xorriso) and UDF reader (7-Zip).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "build_iso.h"
#include "main.h"
#include "copy_pool.h"
#include "misc.h"
#include "platform/platform.h"
#include "yu_gi_oh_dm_GX.h"
#include "job_terminal.h"
#include "run_tool.h"
#include "scripted_console.h"
#include "temp_dir.h"

#ifdef HAVE_PS2IMAGE
#include "dump_test_support.h"
#include "ps2_image.h"
#endif

namespace fs = std::filesystem;

// The header was once taken from one read of the image's first 16 MiB, which
// limited images to about 7,300 files and directories: the line the tests cross.
constexpr size_t OLD_HEADER_READ = 16u * 1024 * 1024;

namespace {

// Stores the low byte first: 5000 (0x1388) becomes 88 13 00 00. It overwrites in place and does
// not grow the vector, so the four bytes from `at` must already exist.
void PutLE(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLE(const std::vector<uint8_t>& bytes, size_t at) { return Get32LE(bytes.data() + at); }
// The counterpart for the big-endian half of a both-order field, as ISO 9660 records keep it
// beside the little-endian one. Each byte is widened to uint32_t before the shift, so a top byte
// of 0x80 or more does not run into the sign bit of an int.
uint32_t GetBE(const std::vector<uint8_t>& bytes, size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
}

// A list line as the reader gives it: a dummy line when the path says so.
TOC_ENTRY Entry(int32_t record, const std::string& path) {
    // A dummy line starts from what DummyEntry makes of the text, any other line from an empty
    // entry. Record offset and path are then set the same way for both, so a case can give a dummy
    // line an offset that the code under test has to ignore.
    TOC_ENTRY e = IsDummyLine(path) ? DummyEntry(path) : TOC_ENTRY{};
    e.record_offset = record;
    e.path = path;
    return e;
}

// List lines and the places a plan gave them: record offset, path, LSN, size.
struct PlacedLine {
    // A dummy line is usually written with the first two members only, so its LSN and size stay 0.
    int32_t record;
    std::string path;
    int32_t lsn = 0;
    uint64_t size = 0;
};
// Two parallel tables: places[k] belongs to toc[k], dummy lines included. The functions under test
// index both with the same line number, so an entry must be added to or taken from both.
struct PlacedLines {
    std::vector<TOC_ENTRY> toc;
    std::vector<EntryPlace> places;
};
PlacedLines Placed(const std::vector<PlacedLine>& lines) {
    PlacedLines placed;
    for (const PlacedLine& line : lines) {
        placed.toc.push_back(Entry(line.record, line.path));
        placed.places.push_back(EntryPlace{line.lsn, line.size});
    }
    return placed;
}

// A whole file, read in one call (the images of some cases are 16 MiB).
std::vector<uint8_t> FileBytes(const fs::path& file) {
    // The size is taken from the file system first and the read must deliver exactly that many
    // bytes. A short read is reported with ADD_FAILURE, which marks the test failed but goes on,
    // so the caller then compares a buffer that still holds zeros.
    std::vector<uint8_t> bytes(fs::file_size(file));
    platform::OwnedStream in = platform::OpenStream(file.string(), "rb");
    if (!in || std::fread(bytes.data(), 1, bytes.size(), in.get()) != bytes.size()) ADD_FAILURE() << "cannot read " << file;
    return bytes;
}

// Works the checksum out afresh instead of calling the program's own TagChecksum, so that both
// cannot be wrong in the same way. It is the sum of the 16 tag bytes modulo 256, with byte 4 left
// out because the checksum itself is stored there.
bool TagChecksumValid(const uint8_t* tag) {
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i) {
        if (i != 4) sum += tag[i];
    }
    return static_cast<uint8_t>(sum) == tag[4];
}

}  // namespace

// ---- header extent ---------------------------------------------------------

TEST(GetISOHeader, EndsAfterTheMarkerOfTheLastFileEntry) {
    // Five sectors with a marker at byte 269 of sectors 1, 2 and 4; sector 3 has none, so a count
    // that merely went on sector by sector would give the wrong end for N = 2.
    std::vector<uint8_t> buffer(5 * 2048, 0);
    for (int sector : {1, 2, 4}) std::memcpy(&buffer[sector * 2048 + 269], UDF_FE_MARKER.data(), UDF_FE_MARKER.size());
    auto image = StreamWith(buffer);
    const auto length = static_cast<int64_t>(buffer.size());
    // N counts files and directories without the root, so N + 1 markers are needed: N = 0 stops at
    // the marker in sector 1 and gives the end of that sector, 4096; N = 2 stops at the third
    // marker, in sector 4, and gives 10240.
    EXPECT_EQ(GetISOHeader(image.get(), length, 0), 2 * 2048) << "N = 0 still needs the root's entry";
    EXPECT_EQ(GetISOHeader(image.get(), length, 1), 3 * 2048);
    EXPECT_EQ(GetISOHeader(image.get(), length, 2), 5 * 2048);
    EXPECT_EQ(GetISOHeader(image.get(), length, 3), -1) << "too few markers";
    // The length given ends one byte before the first marker does. Its bytes are there in the
    // stream, but the limit, not the stream's end, decides what counts.
    EXPECT_EQ(GetISOHeader(image.get(), 2048 + 269 + static_cast<int64_t>(UDF_FE_MARKER.size()) - 1, 0), -1)
        << "a marker cut off by the end of the data read does not count";
    EXPECT_EQ(GetISOHeader(image.get(), length, -1), -1);
}

// The sliding window finds what one window over the whole image finds,
// wherever the markers fall against the window's edges (small windows here,
// so that every marker lies near or across one).
TEST(GetISOHeader, EqualsOneReadOfTheWholeImageForEveryWindow) {
    std::vector<uint8_t> bytes(9000, 0);
    const size_t m = UDF_FE_MARKER.size();
    // The offsets put markers on the first byte, on the last bytes and across likely window edges:
    // 512 - m + 1 leaves just the marker's last byte outside a first window of 512 bytes, and 2047
    // puts all but one byte into the second sector.
    std::vector<size_t> at = {0, 61, 100, 127, 128 + 3, 300, 512 - m + 1, 1000, 2047, 4000, 8000, 9000 - m};
    for (size_t a : at) std::memcpy(&bytes[a], UDF_FE_MARKER.data(), m);
    auto image = StreamWith(bytes);
    const auto length = static_cast<int64_t>(bytes.size());
    // From a window that holds exactly one marker up to the default one. The expected value comes
    // from the same function with a window as long as the buffer, where no marker can straddle an
    // edge.
    for (size_t window : {m, m + 1, size_t{64}, size_t{128}, size_t{512}, size_t{4096}, HEADER_SCAN_WINDOW}) {
        SCOPED_TRACE(window);
        // Starts at -1, which is refused, and ends at a count that asks for more markers than were
        // placed, so the -1 answers are compared as well as the found ones.
        for (int32_t n = -1; n <= static_cast<int32_t>(at.size()); ++n) {
            EXPECT_EQ(GetISOHeader(image.get(), length, n, window), GetISOHeader(image.get(), length, n, bytes.size()))
                << "N = " << n;
        }
    }
    // A window no longer than the marker could not carry one across its end.
    EXPECT_EQ(GetISOHeader(image.get(), length, 0, m - 1), -1);
    // Nothing past the length given is read.
    EXPECT_EQ(GetISOHeader(image.get(), 9000 - 1, static_cast<int32_t>(at.size()) - 1, 64), -1);
}

// One more File Entry past the header's end is found by reading on from that
// end: the same answer as counting every marker again from the image's start,
// wherever the further marker lies against the end of what may be read.
TEST(GetISOHeader, AFurtherMarkerPastTheHeaderIsFoundFromItsEnd) {
    std::vector<uint8_t> bytes(16000, 0);
    const size_t m = UDF_FE_MARKER.size();
    // Two markers stand back to back at 4000 and 4000 + m, so a search that resumes even one byte
    // too late loses the second. The last one ends exactly on the buffer's last byte.
    const std::vector<size_t> at = {0, 100, 2047, 4000, 4000 + m, 8000, 16000 - m};
    for (size_t a : at) std::memcpy(&bytes[a], UDF_FE_MARKER.data(), m);
    auto image = StreamWith(bytes);
    const auto length = static_cast<int64_t>(bytes.size());
    for (int32_t n = 0; n + 1 < static_cast<int32_t>(at.size()); ++n) {
        const int64_t header = GetISOHeader(image.get(), length, n);
        ASSERT_GE(header, 0) << "N = " << n;
        for (size_t next : at) {
            // For each marker the reading may stop one byte short of its end, exactly at its end,
            // or at the image's end. The first two must differ only in whether that marker counts.
            for (int64_t bound : {static_cast<int64_t>(next + m) - 1, static_cast<int64_t>(next + m), length}) {
                // A bound below the header's end would mean a header that was not itself wholly
                // readable, which is no valid starting point for the search.
                if (bound < header) continue;
                EXPECT_EQ(HasFileEntryMarkerAfter(image.get(), header, bound),
                          GetISOHeader(image.get(), bound, n + 1) >= 0)
                    << "N = " << n << ", read up to " << bound;
            }
        }
    }
    // Seven markers were placed and N = 6 needs all seven, so nothing further is left to find.
    EXPECT_FALSE(HasFileEntryMarkerAfter(image.get(), GetISOHeader(image.get(), length, 6), length)) << "the last marker";
}

// ---- alignment detection ---------------------------------------------------

namespace {

// A source image with SYSTEM.CNF's record at 1000 and the next file's at 2000.
struct AlignmentImage {
    std::vector<uint8_t> bytes;
    // Fills just the little-endian copies of two record fields: the extent's LSN at record + 2 and
    // the length at record + 10. The big-endian copies stay zero, so these cases hold only as long
    // as the detection reads the little-endian side.
    AlignmentImage(uint32_t cnf_lsn, uint32_t cnf_size, uint32_t next_lsn, size_t image_size) : bytes(image_size, 0) {
        PutLE(bytes, 1000 + 2, cnf_lsn);
        PutLE(bytes, 1000 + 10, cnf_size);
        PutLE(bytes, 2000 + 2, next_lsn);
    }
};

int32_t Decide(const AlignmentImage& image, const std::vector<TOC_ENTRY>& toc) {
    auto iso = StreamWith(image.bytes);
    // Starts as undecided, so a detection that sets nothing and one that sets ALIGNMENT_UNDECIDED
    // look the same to the cases below.
    int32_t alignment = ALIGNMENT_UNDECIDED;
    CheckISOAlignment(toc, BoundedReader(iso.get(), static_cast<int64_t>(image.bytes.size())), alignment);
    return alignment;
}

}  // namespace

// The gap is the next file's start less the end of SYSTEM.CNF's data. With 60 bytes at sector 300
// the data ends at 614460; sector 301 starts at 616448, which leaves 1988 and fits 2048. Sector
// 316 leaves 32708, which needs 32768, and sector 340 leaves 81860, more than either alignment
// explains.
TEST(CheckISOAlignment, GapAfterSystemCnfDecides) {
    const std::vector<TOC_ENTRY> toc = {Entry(1000, "@G.ISO/SYSTEM.CNF"), Entry(2000, "@G.ISO/NEXT.BIN")};
    const struct {
        uint32_t cnf_size, next_lsn;
        int32_t expected;
    } cases[] = {
        {60, 301, 2048},                  // gap 1988
        {60, 316, 32768},                 // gap 32708
        {60, 340, ALIGNMENT_UNDECIDED},   // gap 81860
        {2048, 301, 2048},                // gap 0
        {60, 300, ALIGNMENT_UNDECIDED},   // next file overlaps: the gap wraps
        {60, 299, ALIGNMENT_UNDECIDED},   // next file before SYSTEM.CNF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Decide(AlignmentImage(300, c.cnf_size, c.next_lsn, 4096), toc), c.expected)
            << c.cnf_size << " bytes, next at " << c.next_lsn;
    }
}

TEST(CheckISOAlignment, LastEntryCountsTheZerosAfterItsData) {
    // With no later file to measure against, the zeros after the data are counted instead. A
    // non-zero byte that ends them is counted too, so 30 zeros give j = 31. The limits are
    // inclusive: j = 2048 still means 2048, j = 2049 means 32768, and anything above 32768 stays
    // undecided.
    const size_t cnf_end = 300 * 2048 + 60;
    struct Case {
        size_t zeros;         // zero bytes after SYSTEM.CNF's data
        bool data_follows;    // a non-zero byte after them, else the image ends
        int32_t expected;
    } cases[] = {
        {30, true, 2048},       // j = 31
        {0, false, 2048},       // its data runs to the end of the image: j = 0
        {5000, false, 32768},   // j = 5000
        {2047, true, 2048},     // j = 2048
        {2048, true, 32768},    // j = 2049
        {32767, true, 32768},   // j = 32768
        {32768, true, ALIGNMENT_UNDECIDED},
        {200000, false, ALIGNMENT_UNDECIDED},
    };
    for (const Case& c : cases) {
        // The buffer ends right after the zeros, or one byte later when a non-zero byte is to stop
        // the count, so back() is exactly that byte.
        AlignmentImage image(300, 60, 0, cnf_end + c.zeros + (c.data_follows ? 1 : 0));
        if (c.data_follows) image.bytes.back() = 0x5A;
        // SYSTEM.CNF is the last file in both lists: once as the last line, and once with nothing
        // but a dummy line after it. A dummy line has no record to take an LSN from, so it must
        // not be used as the next file.
        for (const auto& toc : {std::vector<TOC_ENTRY>{Entry(2000, "@G.ISO/A.BIN"), Entry(1000, "@G.ISO/SYSTEM.CNF")},
                                std::vector<TOC_ENTRY>{Entry(1000, "@G.ISO/SYSTEM.CNF"), Entry(0, "dummy:16")}}) {
            EXPECT_EQ(Decide(image, toc), c.expected) << c.zeros << " zeros, " << toc.back().path;
        }
    }
}

TEST(CheckISOAlignment, NoSystemCnfEntry) {
    const AlignmentImage image(300, 60, 301, 4096);
    EXPECT_EQ(Decide(image, {Entry(2000, "@G.ISO/A.BIN")}), ALIGNMENT_NO_SYSTEM_CNF);
    EXPECT_EQ(Decide(image, {}), ALIGNMENT_NO_SYSTEM_CNF);
    // A record offset of 0 counts as no entry even though the path names SYSTEM.CNF.
    EXPECT_EQ(Decide(image, {Entry(0, "@G.ISO/SYSTEM.CNF"), Entry(2000, "@G.ISO/A.BIN")}), ALIGNMENT_NO_SYSTEM_CNF)
        << "record offset 0";
    // The first SYSTEM.CNF entry counts; a dummy line naming it is no entry.
    EXPECT_EQ(Decide(image, {Entry(0, "dummy:1 SYSTEM.CNF"), Entry(1000, "@G.ISO/SYSTEM.CNF"),
                             Entry(2000, "@G.ISO/A.BIN"), Entry(0, "@G.ISO/X/SYSTEM.CNF")}),
              2048);
}

// ---- record update ---------------------------------------------------------

TEST(UpdateIsoToc, WritesExtentAndLengthInBothOrders) {
    std::vector<uint8_t> before(400, 0xEE);
    auto iso = StreamWith(before);
    const PlacedLines one = Placed({{100, "@G.ISO/A.BIN", 7, 5000}});
    Update_ISO_TOC(iso.get(), one.toc, one.places);
    std::vector<uint8_t> expected = before;
    // LSN 7 and length 5000 (0x1388), each little-endian and then big-endian, make 16 bytes from
    // record + 2. The 0xEE filling on both sides shows any byte written outside them.
    const uint8_t fields[16] = {7, 0, 0, 0, 0, 0, 0, 7, 0x88, 0x13, 0, 0, 0, 0, 0x13, 0x88};
    std::copy(fields, fields + 16, expected.begin() + 102);
    EXPECT_EQ(StreamBytes(iso.get()), expected);
}

TEST(UpdateIsoToc, RecordsPastTheEndOrFarApartAreWrittenOneByOne) {
    // The stream has 50 bytes and the record lies at 100, so the write itself extends the file:
    // the last field ends at 100 + 2 + 16 = 118.
    const PlacedLines twice = Placed({{100, "@G.ISO/A", 7, 5000}, {100, "@G.ISO/A", 8, 6000}});
    auto short_stream = StreamWith(std::vector<uint8_t>(50, 0xEE));
    Update_ISO_TOC(short_stream.get(), twice.toc, twice.places);
    const auto bytes = StreamBytes(short_stream.get());
    ASSERT_EQ(bytes.size(), 118u);
    EXPECT_EQ(GetLE(bytes, 102), 8u) << "the later line for a record wins";
    EXPECT_EQ(GetBE(bytes, 114), 6000u);

    // The two records lie more than 16 MiB apart, so one buffer of the old header size could not
    // cover both.
    const int32_t far = static_cast<int32_t>(OLD_HEADER_READ) + 4096;
    auto big = StreamWith(std::vector<uint8_t>(static_cast<size_t>(far) + 100, 0));
    const PlacedLines apart = Placed({{100, "@G.ISO/A", 7, 1}, {far, "@G.ISO/B", 9, 2}});
    Update_ISO_TOC(big.get(), apart.toc, apart.places);
    std::fflush(big.get());
    EXPECT_EQ(ReadUint32At(big.get(), 102, far + 100), 7u);
    EXPECT_EQ(ReadUint32At(big.get(), far + 10, far + 100), 2u);
    // Both records lie inside the stream, so its length must not change.
    std::fseek(big.get(), 0, SEEK_END);
    EXPECT_EQ(std::ftell(big.get()), far + 100);
}

TEST(UpdateIsoToc, DummyLinesAreSkippedWhereverTheyStand) {
    // Dummy lines in the middle, two in a row, at the end, and at the front with text before the
    // keyword or with no count after it. Their offset of 0 would put a write at byte 2 if one of
    // them were taken for an entry.
    const std::vector<PlacedLines> tables = {
        Placed({{100, "@G.ISO/A", 10, 1}, {0, "dummy:4"}, {200, "@G.ISO/B", 20, 2}}),
        Placed({{100, "@G.ISO/A", 10, 1}, {0, "dummy:4"}, {0, "dummy: 2"}, {200, "@G.ISO/B", 20, 2}}),
        Placed({{100, "@G.ISO/A", 10, 1}, {200, "@G.ISO/B", 20, 2}, {0, "dummy:4"}}),
        Placed({{0, "xx dummy:4"}, {100, "@G.ISO/A", 10, 1}, {200, "@G.ISO/B", 20, 2}, {0, "dummy:"}}),
    };
    for (const PlacedLines& table : tables) {
        auto iso = StreamWith(std::vector<uint8_t>(300, 0xEE));
        Update_ISO_TOC(iso.get(), table.toc, table.places);
        const auto bytes = StreamBytes(iso.get());
        ASSERT_EQ(bytes.size(), 300u) << "nothing is written past the records";
        for (size_t at : {size_t{102}, size_t{202}}) {
            // A has LSN 10 and length 1, B has LSN 20 and length 2, so one factor n gives the
            // expected value of all four fields of either record.
            const uint32_t n = at == 102 ? 1 : 2;
            EXPECT_EQ(GetLE(bytes, at), 10 * n);
            EXPECT_EQ(GetBE(bytes, at + 4), 10 * n);
            EXPECT_EQ(GetLE(bytes, at + 8), n);
            EXPECT_EQ(GetBE(bytes, at + 12), n);
        }
        // No value written contains the byte 0xEE, so counting the bytes that differ from the
        // filling counts the bytes written: two records of 16 each.
        const size_t changed = static_cast<size_t>(std::count_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0xEE; }));
        EXPECT_EQ(changed, 32u) << "only the two records' 16 bytes change";
    }
}

// ---- dummy blocks ----------------------------------------------------------


// ---- the image's end -------------------------------------------------------

TEST(FinalImageLength, TheLastSectorNeverCoversData) {
    // The final sector of 65536 bytes starts at 63488. Data that ends there leaves the sector free
    // and the length stands; one byte more takes the next multiple of 32768, 98304.
    const struct {
        uint64_t padded, data_end, expected;
    } cases[] = {
        {65536, 63488, 65536},   // data ends where the final sector starts
        {65536, 40000, 65536},
        {65536, 63489, 98304},   // one byte of data in the final sector
        {65536, 65536, 98304},   // data up to the very end
        {32768, 30000, 32768},
    };
    for (const auto& c : cases) EXPECT_EQ(FinalImageLength(c.padded, c.data_end), c.expected) << c.data_end;
}

TEST(SetLastSectorLocation, OwnLsnAndAValidTagChecksum) {
    uint8_t sector[2048] = {};
    sector[0] = 2;      // anchor volume descriptor pointer
    sector[2] = 2;      // descriptor version
    // A stale checksum that must be replaced and must not enter the new sum. The expected value is
    // 2 + 2 + 0x34 + 0xAB + 1 + 2 + 3 + 4 = 237; adding the old 0x77 as well would give a
    // different byte.
    sector[4] = 0x77;   // checksum for the old location
    sector[6] = 0x34;   // serial number
    sector[8] = 0xAB;   // CRC
    SetLastSectorLocation(sector, 0x01020304);
    EXPECT_EQ(Get32LE(sector + 12), 0x01020304u);
    EXPECT_EQ(sector[4], static_cast<uint8_t>(2 + 2 + 0x34 + 0xAB + 1 + 2 + 3 + 4));
    EXPECT_TRUE(TagChecksumValid(sector));
    EXPECT_EQ(sector[0], 2);
}

TEST(SetLastSectorLocation, LocationsPastTwoToTheTwentyFourthSectors) {
    // Images of 32 GiB and more put a non-zero byte at the location's top
    // (byte 15): it is written and it counts in the checksum.
    for (const uint32_t lsn : {0x01000000u, 0x80000001u, 0xFF000000u, 0xFFFFFFFFu, 0x00FFFFFFu}) {
        uint8_t sector[2048] = {};
        // Byte 4 holds an old checksum, 0x55, which the sum below leaves out. The other eleven
        // bytes must come through unchanged, as the two comparisons around byte 4 check, and so
        // must the marker in the sector's last byte.
        const uint8_t tag[12] = {2, 0, 2, 0, 0x55, 0, 0x34, 0x12, 0xAB, 0xCD, 0xF0, 0x01};
        std::copy(std::begin(tag), std::end(tag), sector);
        sector[2047] = 0x99;
        SetLastSectorLocation(sector, lsn);
        unsigned sum = 2 + 2 + 0x34 + 0x12 + 0xAB + 0xCD + 0xF0 + 0x01;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(sector[12 + i], static_cast<uint8_t>(lsn >> (8 * i))) << std::hex << lsn << " byte " << 12 + i;
            sum += static_cast<uint8_t>(lsn >> (8 * i));
        }
        EXPECT_EQ(sector[4], static_cast<uint8_t>(sum)) << std::hex << lsn;
        EXPECT_TRUE(std::equal(std::begin(tag), std::begin(tag) + 4, sector)) << std::hex << lsn;
        EXPECT_TRUE(std::equal(std::begin(tag) + 5, std::end(tag), sector + 5)) << std::hex << lsn;
        EXPECT_EQ(sector[2047], 0x99);
    }
}

// ---- the body in chunks -----------------------------------------------------

namespace {

std::vector<uint8_t> ChunkPattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    // The term i >> 8 shifts the pattern by one every 256 bytes. Without it i * 13 would repeat
    // every 256 bytes, and a piece copied from an offset wrong by a multiple of 256 would still
    // look right.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return bytes;
}

// An image output in memory that may fail every write reaching past a byte.
class MemoryOutput final : public ImageOutput {
public:
    explicit MemoryOutput(uint64_t fail_from = UINT64_MAX) : fail_from_(fail_from) {}
    bool Allocate(uint64_t length) override {
        // Starts the image as zeros, so any byte that no write reaches compares as zero. WriteAt
        // refuses to go past this length, which means Allocate has to come first.
        bytes.assign(static_cast<size_t>(length), 0);
        return true;
    }
    bool WriteAt(const uint8_t* data, size_t n, uint64_t at) override {
        // The body may be written by several threads at once; the lock covers the counter as well
        // as the copy.
        std::lock_guard<std::mutex> lock(mutex_);
        ++writes;
        // A write that would touch a byte at or past `fail_from_` fails as a whole and copies
        // nothing. The second test catches a plan that writes beyond the allocated length, which
        // would otherwise run past the vector.
        if (at + n > fail_from_ || at + n > bytes.size()) return false;
        std::copy(data, data + n, bytes.begin() + static_cast<std::ptrdiff_t>(at));
        return true;
    }
    std::vector<uint8_t> bytes;
    int writes = 0;

private:
    uint64_t fail_from_;
    std::mutex mutex_;
};

// A source image of 10,000 bytes and three listed files, placed by hand:
// the header (its first 3000 bytes) at 0, A at 4096, a dummy block of two
// sectors at 8192, the empty file E at 12288 and B, 9000 bytes, at 12288,
// in an image of 32768 bytes.
struct HandPlan {
    explicit HandPlan(const fs::path& dir) : dir(dir) {
        source = ChunkPattern(10000, 1);
        WriteBytes(dir / "SOURCE.ISO", source);
        WriteBytes(dir / "A.BIN", ChunkPattern(700, 2));
        WriteBytes(dir / "E.BIN", {});
        WriteBytes(dir / "B.BIN", ChunkPattern(9000, 3));
        // LSNs are sectors: 2, 4 and 6 are bytes 4096, 8192 and 12288. E and B share LSN 6 because
        // an empty file takes no room, so the writer has to cope with two list lines at one place.
        PlacedLines lines = Placed({{0, (dir / "A.BIN").string(), 2, 700}, {0, "dummy:2", 4, 4096},
                                    {0, (dir / "E.BIN").string(), 6, 0}, {0, (dir / "B.BIN").string(), 6, 9000}});
        toc = std::move(lines.toc);
        layout.places = std::move(lines.places);
        using S = PlacedPiece::Source;
        // The pieces repeat the places in bytes, and their last member is the index of the list
        // line they come from. The header belongs to no line. Both descriptions must agree, so a
        // change to one place above needs the same change here.
        layout.pieces = {{S::Image, 0, 3000, 0, NO_LIST_LINE}, {S::ListedFile, 4096, 700, 0, 0},
                         {S::Zeros, 8192, 4096, 0, 1},          {S::ListedFile, 12288, 0, 0, 2},
                         {S::ListedFile, 12288, 9000, 0, 3}};
        // B ends at 12288 + 9000 = 21288, which rounded up to a sector is 22528. The rest up to
        // 32768 belongs to no piece.
        layout.body_end = 22528;
        layout.data_end = 21288;
        layout.image_length = 32768;
    }
    std::vector<uint8_t> Expected() const {
        // Built from the patterns alone and not from the layout's pieces. The gaps at 3000 to
        // 4096, after A's 700 bytes, across the dummy block and after B stay zero.
        std::vector<uint8_t> image(32768, 0);
        std::copy(source.begin(), source.begin() + 3000, image.begin());
        const auto a = ChunkPattern(700, 2), b = ChunkPattern(9000, 3);
        std::copy(a.begin(), a.end(), image.begin() + 4096);
        std::copy(b.begin(), b.end(), image.begin() + 12288);
        return image;
    }
    fs::path dir;
    std::vector<uint8_t> source;
    std::vector<TOC_ENTRY> toc;
    ImageLayout layout;
};

struct BodyRun {
    OutcomeKind result;
    std::string problem;
    std::string output;
    std::vector<uint8_t> image;
};

// Runs WriteImageBody on a real source file with the output kept in memory. The plan is used as it
// stands at the call, so a case may alter the files or the layout between building the plan and
// running it.
BodyRun WriteHandPlan(HandPlan& plan, unsigned threads, size_t chunk, uint64_t fail_from = UINT64_MAX) {
    platform::OwnedStream iso = platform::OpenStream((plan.dir / "SOURCE.ISO").string(), "rb");
    MemoryOutput out(fail_from);
    ScriptedConsole console;
    ImageBody body;
    BodyRun run;
    const Outcome written = WriteImageBody(out, iso.get(), plan.toc, plan.layout, threads, console, body, chunk);
    run.result = written.kind;
    run.problem = written.message;
    run.output = console.output;
    run.image = out.bytes;
    return run;
}

}  // namespace

// Whatever the chunk size and the thread count, the chunks put every piece in
// its place and zeros everywhere else, and the console tells the lines in order.
TEST(WriteImageBody, ChunksOfAnySizeGiveThePlannedImage) {
    TempDir tmp;
    HandPlan plan(tmp.path());
    // The dummy line, toc[1], shows up as two sentences with its 4096 bytes instead of as a path.
    // The empty file E is told like any other although it writes nothing.
    const std::string told = plan.toc[0].path + "\nInserting dummy block with a length of 4096 bytes\n"
                             "The dummy block has been inserted\n" + plan.toc[2].path + "\n" + plan.toc[3].path + "\n";
    // 1000 and 5000 do not divide into sectors, so chunk edges fall inside pieces and inside gaps;
    // 2048 and 4096 fall on sector edges; 1 MiB takes the whole image as one chunk.
    for (const size_t chunk : {size_t{1000}, size_t{2048}, size_t{4096}, size_t{5000}, size_t{1} << 20}) {
        for (const unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(std::to_string(chunk) + " bytes a chunk, " + std::to_string(threads) + " threads");
            const BodyRun run = WriteHandPlan(plan, threads, chunk);
            EXPECT_EQ(run.result, OutcomeKind::Done) << run.problem;
            EXPECT_EQ(run.output, told);
            EXPECT_TRUE(run.image == plan.Expected());
        }
    }
}

TEST(WriteImageBody, OverlappingPiecesAreRefused) {
    TempDir tmp;
    HandPlan plan(tmp.path());
    // A now starts 100 bytes before the header's 3000 bytes end. The refusal has to come before
    // any line is told, hence the empty output.
    plan.layout.pieces[1].at = 2900;  // A over the header's end
    const BodyRun run = WriteHandPlan(plan, 2, 4096);
    EXPECT_EQ(run.result, OutcomeKind::Refused);
    EXPECT_EQ(run.problem, "The new image's pieces overlap, so it was not written.");
    EXPECT_EQ(run.output, "");
}

// A write that fails, a file gone and a file grown: the run stops at the
// first failure in image order, having told the lines that came whole before
// it (a write that fails tells nothing of its chunk), the same on every thread
// count. A grown file is never read past its planned size.
TEST(WriteImageBody, TheFirstFailureInImageOrderStopsIt) {
    const std::string dummy = "Inserting dummy block with a length of 4096 bytes\nThe dummy block has been inserted\n";
    // '@A', '@E' and '@B' are placeholders for the files' full paths, which are not known until
    // the temporary folder exists; `named` fills them in for each case.
    const std::string changed = "The file '@B' changed while it was being copied: it no longer holds the 9000 bytes it had.";
    struct Case {
        const char* name;
        uint64_t fail_from;
        std::function<void(const fs::path&)> arrange;
        OutcomeKind result;
        std::string told_in_sectors;  // after A's line, with chunks of 2048 bytes
        std::string told_whole;       // with one chunk for the whole image
        std::string problem;
    };
    // In the first case the chunk from 18432 to 20480 is the first to reach past byte 20000. With
    // small chunks A, the dummy block and E were complete by then, and B was not. With one chunk
    // for everything the single write fails, so nothing at all is told.
    const std::vector<Case> cases = {
        {"a write inside B fails", 20000, nullptr, OutcomeKind::WriteFailed, "@A\n" + dummy + "@E\n", "", ""},
        {"E is gone and B grew", UINT64_MAX,
         [](const fs::path& dir) {
             // E comes before B in the image, so its absence must be the failure told even when
             // another thread notices B's new length first.
             fs::remove(dir / "E.BIN");
             WriteBytes(dir / "B.BIN", ChunkPattern(9100, 3));
         },
         OutcomeKind::FileMissing, "@A\n" + dummy, "@A\n" + dummy, "File not found '@E'!"},
        {"B grew", UINT64_MAX, [](const fs::path& dir) { WriteBytes(dir / "B.BIN", ChunkPattern(9001, 3)); },
         OutcomeKind::Refused, "@A\n" + dummy + "@E\n", "@A\n" + dummy + "@E\n", changed},
        {"B shrank", UINT64_MAX, [](const fs::path& dir) { WriteBytes(dir / "B.BIN", ChunkPattern(8000, 3)); },
         OutcomeKind::Refused, "@A\n" + dummy + "@E\n", "@A\n" + dummy + "@E\n", changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        HandPlan plan(tmp.path());
        if (c.arrange) c.arrange(tmp.path());
        const auto named = [&](std::string text) {
            for (const char* file : {"A", "E", "B"}) {
                const std::string at = std::string("@") + file;
                const std::string path = (tmp.path() / (std::string(file) + ".BIN")).string();
                // The search goes on behind the path just inserted, so a placeholder's text that
                // happens to occur inside the folder's own name is not replaced again.
                for (size_t p = text.find(at); p != std::string::npos; p = text.find(at, p + path.size()))
                    text.replace(p, at.size(), path);
            }
            return text;
        };
        for (const size_t chunk : {size_t{2048}, size_t{1} << 20}) {
            for (const unsigned threads : {1u, 4u}) {
                SCOPED_TRACE(std::to_string(chunk) + " bytes a chunk, " + std::to_string(threads) + " threads");
                const BodyRun run = WriteHandPlan(plan, threads, chunk, c.fail_from);
                EXPECT_EQ(run.result, c.result);
                EXPECT_EQ(run.problem, named(c.problem));
                EXPECT_EQ(run.output, named(chunk == 2048 ? c.told_in_sectors : c.told_whole));
            }
        }
    }
}

#ifdef HAVE_PS2IMAGE

// ---- rebuilds of builder images --------------------------------------------

namespace {

// SYSTEM.CNF's data first, so that the gap after it shows the alignment.
ps2test::Layout TestLayout(uint32_t alignment) {
    ps2test::Layout layout = ps2test::SampleLayout(alignment);
    layout.file_data_order = {"SYSTEM.CNF",     "SLUS_123.45",      "DATA/README.TXT", "DATA/LEVEL1.BIN",
                              "DATA/BLOCK.BIN", "DATA/SUB/TEX.BIN", "MOVIE.PSS"};
    return layout;
}

// One line of the file list; dummy_sectors is the block a dummy line asks for
// (0 for a line that asks for none), -1 for an entry line.
struct ListItem {
    std::string text;
    // For a dummy line this is the number of sectors the case expects, written by hand beside the
    // text and not parsed from it. The tests can thus pair "dummy:1e1" with 10 and a line without
    // a valid count with 0.
    int64_t dummy_sectors = -1;
    std::string path;  // entry lines: the path in the dump folder
};

// "|offset||path|" as the list writes it (without the line end).
std::string EntryText(int64_t offset, const std::string& path) {
    std::string line = "|";
    line += std::to_string(offset);
    line += "||";
    line += path;
    line += "|";
    return line;
}

ListItem Dummy(const std::string& text, int64_t sectors) { return {text, sectors, {}}; }

// A source image GAME.ISO in `dir` with the dump folder and the file list that
// extraction writes for it.
struct Workspace {
    fs::path dir;
    ps2test::ImageInfo info;
    std::vector<uint8_t> source;
    std::vector<ListItem> items;  // entry lines in LSN order
    int32_t count = 0;            // files + directories

    // With make_dump false only the image is written: the items are what
    // extraction is expected to list.
    Workspace(const fs::path& where, const ps2test::Layout& layout, bool make_dump = true) : dir(where) {
        info = ps2test::BuildImage(layout, dir / "GAME.ISO");
        source = ReadBytes(dir / "GAME.ISO");
        std::vector<ps2test::FileInfo> files = info.files;
        // Extraction lists files by their place on the disc. The sort is stable, so files that
        // share an LSN keep the order in which the builder gave them.
        std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.lsn < b.lsn; });
        for (const auto& f : files) {
            const std::string path = "@GAME.ISO/" + f.path;
            if (make_dump) {
                fs::create_directories((dir / path).parent_path());
                // The dump copy is cut from the image's own bytes at lsn * 2048, so dump and
                // source agree by construction. The multiplication is done in 64 bits.
                const auto first = source.begin() + static_cast<std::ptrdiff_t>(uint64_t{f.lsn} * 2048);
                WriteBytes(dir / path, std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(f.size)));
            }
            items.push_back({EntryText(f.record_offset, path), -1, path});
        }
        // The root directory is not counted, which is why 1 is taken off: 7 files and 3
        // directories with the root among them give 9. The rebuild then looks for one File Entry
        // more than the number written in the list.
        count = static_cast<int32_t>(info.files.size() + info.dirs.size() - 1);
        if (make_dump) WriteList(items);
    }

    static std::string ListText(const std::vector<ListItem>& lines, int32_t n) {
        std::string text;
        for (const auto& l : lines) text += l.text + "\r\n";
        // The lines end in CR LF and the count line ends the file without a line end. One case
        // compares the extraction's own list with this text byte for byte.
        return text + "//" + std::to_string(n);
    }
    // Without an explicit `n` the count stays that of the source image, however many lines a case
    // adds, drops or repeats: it tells how many File Entries the header holds, not how long the
    // list is.
    void WriteList(const std::vector<ListItem>& lines, std::optional<int32_t> n = std::nullopt) const {
        WriteText(dir / "GAME.ISO-FILELIST-LSN.TXT", ListText(lines, n.value_or(count)));
    }

    size_t Index(const std::string& image_path) const {
        for (size_t k = 0; k < items.size(); ++k) {
            if (items[k].path == "@GAME.ISO/" + image_path) return k;
        }
        // Throws instead of returning a sentinel: a mistyped path in a case then ends the test at
        // once and cannot be used as an index.
        throw std::runtime_error("no entry " + image_path);
    }
    // Changes just the dump copy. The source image, and with it `source`, stays as built, so
    // CheckRebuilt can still compare the two.
    void Replace(const std::string& image_path, const std::vector<uint8_t>& bytes) const {
        WriteBytes(dir / ("@GAME.ISO/" + image_path), bytes);
    }
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    // Shifts by one every 512 bytes, so two sectors or two halves of a sector swapped in the image
    // do not compare equal.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return bytes;
}

// Leaves exact multiples alone and works for any m above 0: 4096 stays 4096 for m = 2048, and 4097
// becomes 6144.
uint64_t RoundUp(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }


// Reads the rebuilt image back and checks it against the dump folder and the
// list it was made from: every file's content through independent ISO 9660
// and UDF readers, each file's place in list order, the volume size, the
// image's end and its final sector.
// Where each list line's data starts in the new image: the first file right
// after the header, each file padded to the alignment, each dummy block to a
// sector; and where the last data ends.
struct Placement {
    std::vector<uint64_t> starts;  // one per line
    std::vector<uint64_t> sizes;   // a file's length, a dummy block's bytes
    uint64_t end = 0;              // after the last line's padding
    uint64_t data_end = 0;         // end of the last header, file or dummy data
};

// Computes the expected places from the list and the sizes in the dump folder, without asking the
// program. It reads the sizes when called, so it must run after the case has replaced its files.
Placement Place(const Workspace& ws, const std::vector<ListItem>& lines, uint32_t alignment) {
    Placement p;
    uint64_t position = ws.info.header_length;
    p.data_end = position;
    for (const ListItem& item : lines) {
        const bool dummy = item.dummy_sectors >= 0;
        const uint64_t size = dummy ? uint64_t(item.dummy_sectors) * 2048 : fs::file_size(ws.dir / item.path);
        p.starts.push_back(position);
        p.sizes.push_back(size);
        // An empty file or block leaves data_end where the last real data ended. Otherwise an
        // empty last line could push the expected image over the limit of its final sector.
        if (size > 0) p.data_end = position + size;
        // After a dummy block the next file starts at the next sector and not at the alignment: a
        // block of 3 sectors at 65536 puts it at 71680 even when files are padded to 32768.
        position = RoundUp(position + size, dummy ? 2048 : alignment);
    }
    p.end = position;
    return p;
}

// Drops the leading '|'; stoll then stops by itself at the '|' that closes the number.
size_t RecordOf(const ListItem& item) { return static_cast<size_t>(std::stoll(item.text.substr(1))); }

// Expects the new image as NEW_GAME.ISO and the source as GAME.ISO in the workspace folder, so a
// case that ran under other names has to rename first. `lines` must be the list the rebuild was
// given, in its order, with the dump folder still as it was then.
void CheckRebuilt(const Workspace& ws, const std::vector<ListItem>& lines, uint32_t alignment) {
    const fs::path image = ws.dir / "NEW_GAME.ISO";
    ASSERT_TRUE(fs::exists(image));
    const std::vector<uint8_t> out = ReadBytes(image);
    EXPECT_EQ(ReadBytes(ws.dir / "GAME.ISO"), ws.source) << "the source image is only read";

    // Places, in list order.
    const Placement place = Place(ws, lines, alignment);
    std::vector<std::string> listed;
    std::vector<std::pair<size_t, size_t>> record_fields;
    for (size_t k = 0; k < lines.size(); ++k) {
        const ListItem& item = lines[k];
        if (item.dummy_sectors >= 0) continue;
        const size_t record = RecordOf(item);
        SCOPED_TRACE(item.path);
        EXPECT_EQ(GetLE(out, record + 2), place.starts[k] / 2048);
        EXPECT_EQ(GetBE(out, record + 6), place.starts[k] / 2048);
        EXPECT_EQ(GetLE(out, record + 10), place.sizes[k]);
        EXPECT_EQ(GetBE(out, record + 14), place.sizes[k]);
        // Remembers the 16 bytes that a rebuild may change in this record, so that the comparison
        // of the directory extents further down can skip exactly those.
        record_fields.emplace_back(record + 2, 16);
        listed.push_back(item.path.substr(std::string("@GAME.ISO/").size()));
    }

    // The image's end: a whole 32768, with the final sector clear of data.
    uint64_t expected_length = RoundUp(place.end, 32768);
    // If data reaches into the last sector, the image grows by another whole 32768. Data that ends
    // at the very start of that sector does not count, hence the strict comparison.
    if (place.data_end > expected_length - 2048) expected_length += 32768;
    // Stops here on a wrong length, because the offsets of the final sector below are worked out
    // from it.
    ASSERT_EQ(out.size(), expected_length);
    EXPECT_EQ(GetLE(out, PVD_VOLUME_SPACE_SIZE_AT), out.size() / 2048);
    EXPECT_EQ(GetBE(out, PVD_VOLUME_SPACE_SIZE_BE_AT), out.size() / 2048);
    const size_t last = out.size() - 2048;
    const size_t source_last = ws.source.size() - 2048;
    for (size_t i = 0; i < 2048; ++i) {
        // Byte 4 is the tag's checksum and bytes 12 to 15 its location; both have to change when
        // the sector moves. The rest of the final sector must be the source's.
        if (i == 4 || (i >= 12 && i < 16)) continue;
        ASSERT_EQ(out[last + i], ws.source[source_last + i]) << "final sector byte " << i;
    }
    EXPECT_EQ(GetLE(out, last + 12), last / 2048);
    EXPECT_TRUE(TagChecksumValid(&out[last]));

    // The directory extents are the source's but for the rewritten record fields.
    for (const auto& d : ws.info.dirs) {
        for (size_t at = size_t{d.lsn} * 2048; at < (size_t{d.lsn} + d.sectors) * 2048; ++at) {
            const bool field = std::any_of(record_fields.begin(), record_fields.end(),
                                           [at](auto f) { return at >= f.first && at < f.first + f.second; });
            if (!field) {
                ASSERT_EQ(out[at], ws.source[at]) << "directory '" << d.path << "' byte " << at;
            }
        }
    }

    // Every file, as an ISO 9660 reader and as a UDF reader find it, holds its
    // dump copy.
    REQUIRE_READERS(Reader::Xorriso, Reader::SevenZip);
    const fs::path by_iso = ws.dir / "xorriso-out";
    const fs::path by_udf = ws.dir / "7z-udf-out";
    // Output left by an earlier check in the same folder must go first, or files extracted then
    // would pass for files extracted now.
    fs::remove_all(by_iso);
    fs::remove_all(by_udf);
    ASSERT_EQ(RunProgram({"xorriso", "-osirrox", "on", "-indev", image.string(), "-extract", "/", by_iso.string()}).status, 0);
    ASSERT_EQ(RunProgram({"7z", "x", "-tudf", "-y", "-o" + by_udf.string(), image.string()}).status, 0);
    // Sorted for the comparison with the extracted names, since the list may have been reordered
    // by the case.
    std::sort(listed.begin(), listed.end());
    for (const fs::path& extracted : {by_iso, by_udf}) {
        SCOPED_TRACE(extracted.filename().string());
        EXPECT_EQ(ListFiles(extracted), listed);
        for (const std::string& path : listed) {
            EXPECT_EQ(ReadBytes(extracted / path), ReadBytes(ws.dir / ("@GAME.ISO/" + path))) << path;
        }
    }
}

struct InProcessRun {
    // Starts as Refused and stays so when the input runs out before Build_ISO returns, so a case
    // should look at `input_ended` as well before it reads anything into a refusal.
    OutcomeKind result = OutcomeKind::Refused;
    std::string output;
    int keys = 0;
    int sounds = 0;
    bool input_ended = false;
};

// Build_ISO in `dir` on GAME.ISO, typed as GAME.
// The source is opened only for reading, as the menu opens it; `before_key`
// runs whenever the rebuild waits for a key.
InProcessRun RebuildInProcess(const fs::path& dir, const std::string& keys = "k", bool colours = false,
                              std::function<void()> before_key = {}) {
    const auto cwd = fs::current_path();
    // Build_ISO is given bare names here, so it needs the workspace as its working directory. That
    // setting is shared by the whole process and is put back at the end.
    fs::current_path(dir);
    InProcessRun run;
    ScriptedConsole console(keys, colours);
    console.before_key = std::move(before_key);
    {
        // The inner scope closes the source before the function returns, so that the caller can
        // rename, compare or remove the files.
        platform::OwnedStream iso = platform::OpenStream("GAME.ISO", "rb");
        EXPECT_TRUE(iso);
        try {
            const Outcome outcome = Build_ISO(iso.get(), "GAME.ISO-FILELIST-LSN.TXT", "GAME.ISO", "GAME.ISO", console);
            run.result = outcome.kind;
            // The outcome goes through the same end-of-run step as a menu run, so `output`, `keys`
            // and `sounds` cover both the rebuild and what follows it.
            MenuRunEnds(outcome, console);
        } catch (const platform::InputEnded&) {
            run.input_ended = true;
        }
    }
    fs::current_path(cwd);
    run.output = console.output;
    run.keys = console.keys_read;
    run.sounds = console.sounds;
    return run;
}

// The real binary sees no sound card: ALSA's null device stands in for one.
// (PlaySoundA returns at once without a device.)
void QuietSound([[maybe_unused]] const fs::path& dir) {
#ifndef _WIN32
    WriteText(dir / "alsa-null.conf", "pcm.!default { type null }\n");
    // Set in this process's environment, which the binary started afterwards inherits. It stays
    // set for later tests until one of them names another configuration.
    setenv("ALSA_CONFIG_PATH", (dir / "alsa-null.conf").c_str(), 1);
#endif
}

}  // namespace

// On builder images the header's end found through the window is the one a
// single read of the first 16 MiB gives.
TEST(GetISOHeader, BuilderImagesAtBothAlignmentsAsOneReadOf16MiB) {
    for (uint32_t alignment : {2048u, 32768u}) {
        SCOPED_TRACE(alignment);
        ps2test::ImageInfo info;
        const std::vector<uint8_t> bytes = ps2test::BuildImageBytes(TestLayout(alignment), &info);
        const auto n = static_cast<int32_t>(info.files.size() + info.dirs.size() - 1);
        // The reference answer comes from one window as long as the data it may read, the way a
        // single large read would find it. The builder's own header length is the second,
        // independent reference.
        const size_t first = std::min(bytes.size(), OLD_HEADER_READ);
        auto image = StreamWith(bytes);
        const int64_t found = GetISOHeader(image.get(), static_cast<int64_t>(bytes.size()), n);
        EXPECT_EQ(found, GetISOHeader(image.get(), static_cast<int64_t>(first), n, first));
        EXPECT_EQ(found, static_cast<int64_t>(info.header_length));
        EXPECT_EQ(GetISOHeader(image.get(), static_cast<int64_t>(bytes.size()), n, 4096), found);
    }
}

TEST(BuildIso, RebuildsTheDumpAsListed) {
    for (uint32_t alignment : {2048u, 32768u}) {
        SCOPED_TRACE(alignment);
        TempDir tmp;
        Workspace ws(tmp.path(), TestLayout(alignment));
        const InProcessRun run = RebuildInProcess(tmp.path());
        EXPECT_EQ(run.result, OutcomeKind::Done) << run.output;
        EXPECT_EQ(run.keys, 0) << "the menu loop waits for the final key";
        EXPECT_EQ(run.sounds, 1);
        std::string expected;
        for (const auto& item : ws.items) expected += item.path + "\n";
        expected += "\nRebuild complete!\nDefault alignment: " + std::to_string(alignment) + " bytes\n";
        EXPECT_EQ(run.output, expected);
        CheckRebuilt(ws, ws.items, alignment);
        // Nothing changed, and where the source's first file lies right after
        // its header (always at 2048) nothing moves: up to its last file the
        // image is the source's but for the volume size and the UDF volume
        // descriptors (sectors 32 to 79), whose partition runs up to the new
        // image's final anchor.
        if (ws.info.header_length % alignment != 0) continue;
        uint64_t files_end = 0;
        for (const auto& f : ws.info.files) files_end = std::max(files_end, uint64_t{f.lsn} * 2048 + f.size);
        auto out = ReadBytes(tmp / "NEW_GAME.ISO");
        auto source = ws.source;
        for (auto* image : {&out, &source}) {
            image->resize(static_cast<size_t>(files_end));
            // Eight bytes: the volume size in little-endian and again in big-endian. Both images
            // are blanked alike, so what is left has to match exactly.
            std::fill_n(image->begin() + PVD_VOLUME_SPACE_SIZE_AT, 8, 0);
            std::fill_n(image->begin() + 32 * 2048, 48 * 2048, 0);
        }
        EXPECT_TRUE(out == source);
    }
}

TEST(BuildIso, ColoursOnlyWhereTheConsoleTakesThem) {
    TempDir tmp;
    Workspace ws(tmp.path(), TestLayout(2048));
    const InProcessRun run = RebuildInProcess(tmp.path(), "", true);
    // The green sequence opens before the empty line and is reset before the alignment line, so
    // only the completion message is coloured.
    EXPECT_NE(run.output.find("\x1b[32;1m\nRebuild complete!\n\x1b[0mDefault alignment: 2048 bytes\n"), std::string::npos)
        << run.output;
}

TEST(BuildIso, ChangedFilesDummyBlocksAndReorderedLines) {
    for (uint32_t alignment : {2048u, 32768u}) {
        SCOPED_TRACE(alignment);
        TempDir tmp;
        Workspace ws(tmp.path(), TestLayout(alignment));
        ws.Replace("DATA/LEVEL1.BIN", Pattern(70000, 3));  // grows past 32768
        ws.Replace("MOVIE.PSS", Pattern(10, 9));
        ws.Replace("DATA/README.TXT", {});
        const auto& it = ws.items;
        // Covers a count with a space before it, one in exponent form (1e1 is 10 sectors), an
        // explicit 0, and a block at the very end. The 0 is not taken as a valid count: it inserts
        // nothing, prints the complaint and waits for a key.
        std::vector<ListItem> lines = {
            it[ws.Index("SYSTEM.CNF")],      it[ws.Index("SLUS_123.45")], Dummy("dummy:16", 16),
            it[ws.Index("MOVIE.PSS")],       Dummy("dummy: 3", 3),        Dummy("dummy:1e1", 10),
            it[ws.Index("DATA/README.TXT")], it[ws.Index("DATA/SUB/TEX.BIN")], Dummy("dummy:0", 0),
            it[ws.Index("DATA/LEVEL1.BIN")], it[ws.Index("DATA/BLOCK.BIN")],   Dummy("dummy:2", 2),
        };
        ws.WriteList(lines);
        const InProcessRun run = RebuildInProcess(tmp.path(), "k");
        EXPECT_EQ(run.result, OutcomeKind::Done) << run.output;
        EXPECT_EQ(run.keys, 1) << "one key after the refused dummy line";
        EXPECT_NE(run.output.find("Inserting dummy block with a length of 32768 bytes\nThe dummy block has been inserted\n"),
                  std::string::npos);
        // The complaint has to stand between the two files around "dummy:0", which shows that it
        // is told in list order. The text is kept as Latin-1 bytes here and converted to what the
        // console receives.
        EXPECT_NE(run.output.find("@GAME.ISO/DATA/SUB/TEX.BIN\n" + platform::FromLatin1(
                                      "O tamanho do bloco dummy n\xE3o foi informado ap\xF3s a string 'dummy:'\n"
                                      "ou o tamanho informado n\xE3o \xE9 v\xE1lido!\n"
                                      "Pressione qualquer tecla para continuar\n@GAME.ISO/DATA/LEVEL1.BIN\n")),
                  std::string::npos)
            << run.output;
        CheckRebuilt(ws, lines, alignment);
    }
}

TEST(BuildIso, TheFinalSectorNeverCoversFileData) {
    // The last file is sized so that its data ends just inside, or just before,
    // the final sector of the padded image.
    for (uint32_t alignment : {2048u, 32768u}) {
        for (const bool into_last_sector : {true, false}) {
            SCOPED_TRACE(std::to_string(alignment) + (into_last_sector ? " into" : " before"));
            TempDir tmp;
            Workspace ws(tmp.path(), TestLayout(alignment));
            const size_t last = ws.Index("MOVIE.PSS");
            // The first rebuild, with one byte in the last file, serves only to learn where that
            // file starts: the start depends on the files before it and not on its own size.
            ws.Replace("MOVIE.PSS", {1});
            ASSERT_EQ(RebuildInProcess(tmp.path()).result, OutcomeKind::Done);
            const uint64_t start = uint64_t{GetLE(ReadBytes(tmp / "NEW_GAME.ISO"), static_cast<size_t>(
                                                                                        std::stoll(ws.items[last].text.substr(1))) +
                                                                                        2)} *
                                   2048;
            // With a start of 65536 the boundary is 98304 + 32768 = 131072. The size that runs
            // into the final sector is then 65535, one byte short of the boundary, and the one
            // that stops before it is 63488, ending exactly at 129024 where that sector starts.
            const uint64_t boundary = RoundUp(start + 1, 32768) + 32768;
            const uint64_t size = into_last_sector ? boundary - start - 1 : boundary - 2048 - start;
            ws.Replace("MOVIE.PSS", Pattern(static_cast<size_t>(size), 5));
            ASSERT_EQ(RebuildInProcess(tmp.path()).result, OutcomeKind::Done);
            EXPECT_EQ(fs::file_size(tmp / "NEW_GAME.ISO"), into_last_sector ? boundary + 32768 : boundary);
            CheckRebuilt(ws, ws.items, alignment);
        }
    }
}

TEST(BuildIso, ADummyBlockAtTheEndKeepsItsSectors) {
    // A dummy block that ends on the boundary is data the final sector must not take.
    TempDir tmp;
    Workspace ws(tmp.path(), TestLayout(32768));
    std::vector<ListItem> lines = ws.items;
    // The last file is padded to 32768 and the block adds 16 * 2048 = 32768 bytes, so the data
    // ends exactly on a boundary. The image must then grow by another 32768 to give the final
    // sector a place of its own.
    lines.push_back(Dummy("dummy:16", 16));
    ws.WriteList(lines);
    ASSERT_EQ(RebuildInProcess(tmp.path()).result, OutcomeKind::Done);
    CheckRebuilt(ws, lines, 32768);
}

TEST(BuildIso, UndecidedAlignmentWarnsAndUses32768) {
    TempDir tmp;
    ps2test::Layout layout = TestLayout(2048);
    // Puts the executable before SYSTEM.CNF on the disc. With the first two list lines swapped as
    // well, the file listed after SYSTEM.CNF lies before it, the gap comes out negative and
    // neither alignment fits.
    std::swap(layout.file_data_order[0], layout.file_data_order[1]);
    Workspace ws(tmp.path(), layout);
    // SYSTEM.CNF followed in the list by the file that lies before it on the disc.
    std::vector<ListItem> lines = ws.items;
    ASSERT_EQ(lines[0].path, "@GAME.ISO/SLUS_123.45");
    std::swap(lines[0], lines[1]);
    ws.WriteList(lines);
    const InProcessRun run = RebuildInProcess(tmp.path(), "k");
    EXPECT_EQ(run.result, OutcomeKind::Done);
    EXPECT_EQ(run.keys, 1);
    // rfind with position 0 can match only at the start, so the warning has to be the first thing
    // printed, ahead of any file's line.
    EXPECT_EQ(run.output.rfind("Couldn't to verify the default alignment used in this ISO image.\nMaybe this ISO is "
                               "damaged. The alignment with 32768 bytes will be used\n'Press any key to continue\n",
                               0),
              0u)
        << run.output;
    EXPECT_NE(run.output.find("Default alignment: 32768 bytes\n"), std::string::npos);
    CheckRebuilt(ws, lines, 32768);
}

namespace {

// What the builder tells of the test layout at 2048.
ps2test::ImageInfo TestLayoutInfo() {
    // Lets the table of cases quote offsets and sizes in its expected messages before any
    // workspace exists. It holds only for cases that build the same layout at 2048.
    ps2test::ImageInfo info;
    ps2test::BuildImageBytes(TestLayout(2048), &info);
    return info;
}

// The temporary files a rebuild in `dir` left behind.
std::vector<std::string> StagedLeftovers(const fs::path& dir) {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // The name part that marks an image still being written; a finished or cleaned-up run must
        // leave none.
        if (name.find(".partial-") != std::string::npos) left.push_back(name);
    }
    return left;
}

// A list whose entry for `image_path` is preceded by a dummy line with no
// valid count: the rebuild waits for a key there, halfway through the image.
void ListWithAPauseBefore(Workspace& ws, const std::string& image_path) {
    auto lines = ws.items;
    // Works on a copy of the items, so `ws.items` still describes the list without the dummy line.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(ws.Index(image_path)), Dummy("dummy:x", 0));
    ws.WriteList(lines);
}

constexpr const char* EARLIER_IMAGE = "an earlier good image";

}  // namespace

TEST(BuildIso, RefusalsLeaveTheSourceAndAnEarlierImageAlone) {
    struct Case {
        const char* name;
        std::function<void(Workspace&)> prepare;
        std::string message;
        OutcomeKind result = OutcomeKind::Refused;
        // A refusal waits for one key, a missing file for none. The cases that pause at a dummy
        // line need one more each, which gives 2 for the shrunk file and 1 for the removed one.
        int keys = 1;
        // Runs at the keys the rebuild waits for (see ListWithAPauseBefore).
        std::function<void(const fs::path&)> at_key = {};
        bool earlier_image = true;  // an earlier NEW_GAME.ISO stands there
    };
    const std::string no_image = "\n" + std::string(NO_NEW_IMAGE) + "\n";
    const std::vector<Case> cases = {
        {"no list", [](Workspace& ws) { fs::remove(ws.dir / "GAME.ISO-FILELIST-LSN.TXT"); },
         "The files log 'GAME.ISO-FILELIST-LSN.TXT' was not found!\n"},
        {"no dump folder", [](Workspace& ws) { fs::remove_all(ws.dir / "@GAME.ISO"); },
         "The directory '@GAME.ISO' with the dumped files was not found!\n"},
        {"no count line",
         [](Workspace& ws) { WriteText(ws.dir / "GAME.ISO-FILELIST-LSN.TXT", ws.items[0].text + "\r\n"); },
         "The files log 'GAME.ISO-FILELIST-LSN.TXT' does not end with a '//' count line.\n"},
        {"malformed line",
         [](Workspace& ws) { WriteText(ws.dir / "GAME.ISO-FILELIST-LSN.TXT", "|x||@GAME.ISO/A|\r\n//4"); },
         "Line 1 of the files log is not a '|record offset||path|' line with a numeric offset.\n"},
        {"count too large", [](Workspace& ws) { ws.WriteList(ws.items, ws.count + 1); },
         "The ISO image holds fewer than the 11 UDF File Entries the files log counts, so it cannot be rebuilt.\n"},
        {"no SYSTEM.CNF",
         [](Workspace& ws) {
             auto lines = ws.items;
             lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(ws.Index("SYSTEM.CNF")));
             ws.WriteList(lines);
         },
         "SYSTEM.CNF file not found in ISO. The ISO may be damaged!\n"},
        {"record outside the header",
         [](Workspace& ws) {
             auto lines = ws.items;
             // The rewritten fields reach from record + 2 to record + 17, so a record needs 18
             // bytes of the header. This offset leaves 17, one too few.
             lines.push_back({EntryText(static_cast<int64_t>(ws.info.header_length) - 17, "@GAME.ISO/SYSTEM.CNF"), -1, ""});
             ws.WriteList(lines);
         },
         "The record offset of '@GAME.ISO/SYSTEM.CNF' lies outside the ISO header.\n"},
        {"record offset inside the volume descriptor",
         [](Workspace& ws) {
             auto lines = ws.items;
             // Sector 16 starts at 32768, and byte 156 of the volume descriptor there is the root
             // directory's record. It is a real record, but a directory's, so a file must not be
             // written over it.
             lines[2].text = EntryText(32768 + 156, lines[2].path);
             ws.WriteList(lines);
         },
         "Line 3 of the files log gives the record offset 32924, where the ISO image holds no file record.\n"},
        {"record offset of a directory",
         [&](Workspace& ws) {
             auto lines = ws.items;
             lines.insert(lines.begin(), {EntryText(ws.info.FindDir("DATA")->record_offset, "@GAME.ISO/SYSTEM.CNF"), -1, ""});
             ws.WriteList(lines);
         },
         "Line 1 of the files log gives the record offset " + std::to_string(TestLayoutInfo().FindDir("DATA")->record_offset) +
             ", where the ISO image holds no file record.\n"},
        {"dummy block past a dual-layer DVD",
         [](Workspace& ws) {
             auto lines = ws.items;
             lines.insert(lines.begin() + 4, Dummy("dummy:2147483647", 2147483647));
             ws.WriteList(lines);
         },
         "Line 5 of the files log takes the new image past the 8547991552 bytes of a dual-layer DVD, so it cannot be "
         "rebuilt.\n"},
        {"dummy blocks that together pass a dual-layer DVD",
         [](Workspace& ws) {
             auto lines = ws.items;
             lines.push_back(Dummy("dummy:2000000", 2000000));
             lines.push_back(Dummy("dummy:2000000", 2000000));
             lines.push_back(Dummy("dummy:173824", 173824));
             ws.WriteList(lines);
         },
         std::string("Line ").append(std::to_string(7 + 3)) + " of the files log takes the new image past the 8547991552 bytes of a "
         "dual-layer DVD, so it cannot be rebuilt.\n"},
        {"dump file of 4 GiB",
         [](Workspace& ws) { fs::resize_file(ws.dir / "@GAME.ISO/DATA/BLOCK.BIN", (uint64_t{1} << 32) + 10); },
         "The file '@GAME.ISO/DATA/BLOCK.BIN' is 4294967306 bytes long; a directory record holds less than 4 GiB, so "
         "it cannot be rebuilt.\n"},
        {"output is a folder", [](Workspace& ws) { fs::create_directory(ws.dir / "NEW_GAME.ISO"); },
         "The new ISO 'NEW_GAME.ISO' is a folder, not a regular file or a link, so nothing was written.\n",
         OutcomeKind::Refused, 1, {}, false},
        {"output is the source",
         [](Workspace& ws) {
             fs::remove(ws.dir / "NEW_GAME.ISO");
             // A hard link gives the source a second name, so comparing names would not notice it.
             // The earlier-image setup is off for this case because the output's name is taken by
             // the link.
             fs::create_hard_link(ws.dir / "GAME.ISO", ws.dir / "NEW_GAME.ISO");
         },
         "The new ISO 'NEW_GAME.ISO' would replace the source ISO 'GAME.ISO', so nothing was written.\n",
         OutcomeKind::Refused, 1, {}, false},
        {"listed file missing", [](Workspace& ws) { fs::remove(ws.dir / "@GAME.ISO/DATA/BLOCK.BIN"); },
         "File not found '@GAME.ISO/DATA/BLOCK.BIN'!\n", OutcomeKind::FileMissing, 0},
        {"listed file is a folder",
         [](Workspace& ws) {
             fs::remove(ws.dir / "@GAME.ISO/DATA/BLOCK.BIN");
             fs::create_directory(ws.dir / "@GAME.ISO/DATA/BLOCK.BIN");
         },
         "The listed path '@GAME.ISO/DATA/BLOCK.BIN' is not a regular file, so it cannot be copied into the image.\n"},
        {"two listed files at fault: the earlier line is told, with no earlier image",
         [](Workspace& ws) {
             // BLOCK.BIN comes before MOVIE.PSS in the list, so its fault is the one reported even
             // though the other is a missing file, which alone would end in FileMissing.
             fs::remove(ws.dir / "@GAME.ISO/MOVIE.PSS");
             fs::remove(ws.dir / "@GAME.ISO/DATA/BLOCK.BIN");
             fs::create_directory(ws.dir / "@GAME.ISO/DATA/BLOCK.BIN");
         },
         "The listed path '@GAME.ISO/DATA/BLOCK.BIN' is not a regular file, so it cannot be copied into the image.\n",
         OutcomeKind::Refused, 1, {}, false},
        // While the image is being written.
        {"listed file shrinks", [](Workspace& ws) { ListWithAPauseBefore(ws, "DATA/LEVEL1.BIN"); },
         "The file '@GAME.ISO/DATA/LEVEL1.BIN' changed while it was being copied: it no longer holds the 5000 bytes "
         "it had." + no_image,
         OutcomeKind::Refused, 2,
         [](const fs::path& dir) { fs::resize_file(dir / "@GAME.ISO/DATA/LEVEL1.BIN", 4000); }},
        {"listed file removed", [](Workspace& ws) { ListWithAPauseBefore(ws, "DATA/LEVEL1.BIN"); },
         "File not found '@GAME.ISO/DATA/LEVEL1.BIN'!" + no_image, OutcomeKind::FileMissing, 1,
         [](const fs::path& dir) { fs::remove(dir / "@GAME.ISO/DATA/LEVEL1.BIN"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Workspace ws(tmp.path(), TestLayout(2048));
        // Written before `prepare`, so that a case sees the folder as it would be after an earlier
        // rebuild.
        if (c.earlier_image) WriteText(tmp / "NEW_GAME.ISO", EARLIER_IMAGE);
        c.prepare(ws);
        const fs::path dir = tmp.path();
        bool acted = false;
        std::function<void()> at_key;
        if (c.at_key) {
            at_key = [&] {
                // The hook runs at every wait for a key. Only the first is the pause inside the
                // image; by the time a refusal waits for its key the temporary file may be gone,
                // and the count of 1 would fail.
                if (acted) return;
                acted = true;
                EXPECT_EQ(StagedLeftovers(dir).size(), 1u) << "the new image is being written";
                c.at_key(dir);
            };
        }
        const InProcessRun run = RebuildInProcess(tmp.path(), "kk", false, at_key);
        EXPECT_EQ(run.result, c.result);
        EXPECT_FALSE(run.input_ended);
        const std::string& out = run.output;
        ASSERT_GE(out.size(), c.message.size()) << out;
        // Compares the end of the output only, because the cases that fail while writing have
        // already told the files before the fault.
        EXPECT_EQ(out.substr(out.size() - c.message.size()), c.message) << out;
        EXPECT_EQ(run.keys, c.keys);
        EXPECT_EQ(run.sounds, 0);
        EXPECT_EQ(ReadBytes(tmp / "GAME.ISO"), ws.source);
        if (c.earlier_image) {
            // The size first: a refusal that is missing leaves an image far too large to read in.
            ASSERT_EQ(fs::file_size(tmp / "NEW_GAME.ISO"), std::string(EARLIER_IMAGE).size());
            EXPECT_EQ(ReadText(tmp / "NEW_GAME.ISO"), EARLIER_IMAGE);
        }
        EXPECT_EQ(StagedLeftovers(dir), std::vector<std::string>{});
    }
}

namespace {

// Sets SECTORSMITH_THREADS for as long as it lives.
class CopyThreadsSetting {
public:
    explicit CopyThreadsSetting(const char* threads) {
        const char* before = std::getenv("SECTORSMITH_THREADS");
        // Copied into a string at once, since the pointer from getenv need not stay valid when the
        // variable is changed.
        if (before) before_ = before;
        Set(threads);
    }
    // Restores the earlier value, or removes the variable if there was none. The setting belongs
    // to the whole process, so two objects may nest but must end in reverse order.
    ~CopyThreadsSetting() { Set(before_ ? before_->c_str() : nullptr); }

private:
    static void Set(const char* value) {
#ifdef _WIN32
        // On Windows an empty value removes the variable, which matches unsetenv in the other
        // branch.
        _putenv_s("SECTORSMITH_THREADS", value ? value : "");
#else
        if (value) {
            setenv("SECTORSMITH_THREADS", value, 1);
        } else {
            unsetenv("SECTORSMITH_THREADS");
        }
#endif
    }
    std::optional<std::string> before_;
};

}  // namespace

// The copies on several threads give what the one-thread run gives: the
// image, the console's lines in their order, and the failure told first.
TEST(BuildIso, ParallelCopiesGiveWhatTheSerialRunGives) {
    struct Case {
        const char* name;
        std::function<void(Workspace&)> prepare;
        std::function<void(const fs::path&)> at_key = {};
        std::string ends_with = "\nRebuild complete!\nDefault alignment: 2048 bytes\n";
    };
    const std::string no_image = "\n" + std::string(NO_NEW_IMAGE) + "\n";
    const auto changed_and_dummies = [](Workspace& ws) {
        ws.Replace("MOVIE.PSS", Pattern(3u << 20, 5));  // large enough for the kernel's copy
        ws.Replace("DATA/README.TXT", Pattern(70000, 6));
        ws.Replace("DATA/SUB/TEX.BIN", {});
        auto lines = ws.items;
        // Places a valid block between files, then a line without a count two places further on,
        // then a block at the end. The pause at the second one falls between copies, where several
        // threads are most likely to get ahead of the console.
        lines.insert(lines.begin() + 3, Dummy("dummy:16", 16));
        lines.insert(lines.begin() + 5, Dummy("dummy:x", 0));
        lines.push_back(Dummy("dummy:5", 5));
        ws.WriteList(lines);
    };
    const std::vector<Case> cases = {
        {"changed files and dummy lines", changed_and_dummies},
        {"a file removed, and one after it shrunk, while writing",
         [](Workspace& ws) { ListWithAPauseBefore(ws, "DATA/LEVEL1.BIN"); },
         [](const fs::path& dir) {
             // Two files are spoiled during the pause. Several threads may meet the later fault
             // first, yet the one that comes first in the list must be the one told; the next case
             // has the two faults the other way round.
             fs::remove(dir / "@GAME.ISO/DATA/BLOCK.BIN");
             fs::resize_file(dir / "@GAME.ISO/MOVIE.PSS", 10);
         },
         "@GAME.ISO/DATA/LEVEL1.BIN\nFile not found '@GAME.ISO/DATA/BLOCK.BIN'!" + no_image},
        {"a file shrunk, and one after it removed, while writing",
         [](Workspace& ws) { ListWithAPauseBefore(ws, "DATA/LEVEL1.BIN"); },
         [](const fs::path& dir) {
             fs::resize_file(dir / "@GAME.ISO/DATA/BLOCK.BIN", 1);
             fs::remove(dir / "@GAME.ISO/MOVIE.PSS");
         },
         "@GAME.ISO/DATA/LEVEL1.BIN\nThe file '@GAME.ISO/DATA/BLOCK.BIN' changed while it was being copied" +
             std::string(": it no longer holds the ") + std::to_string(TestLayoutInfo().FindFile("DATA/BLOCK.BIN")->size) +
             " bytes it had." + no_image},
        // Its planned bytes are all there is room for: a grown file stops the run.
        {"a file grown while writing",
         [](Workspace& ws) { ListWithAPauseBefore(ws, "DATA/LEVEL1.BIN"); },
         [](const fs::path& dir) {
             const fs::path block = dir / "@GAME.ISO/DATA/BLOCK.BIN";
             std::vector<uint8_t> grown = ReadBytes(block);
             grown.resize(grown.size() + 70000, 0xEE);
             WriteBytes(block, grown);
         },
         "@GAME.ISO/DATA/LEVEL1.BIN\nThe file '@GAME.ISO/DATA/BLOCK.BIN' changed while it was being copied" +
             std::string(": it no longer holds the ") + std::to_string(TestLayoutInfo().FindFile("DATA/BLOCK.BIN")->size) +
             " bytes it had." + no_image},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Result {
            InProcessRun run;
            std::optional<std::vector<uint8_t>> image;
        };
        std::vector<Result> results;
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(threads);
            // Lives for one round of the loop, so the first run uses one thread, the second four,
            // and the earlier setting is back afterwards.
            const CopyThreadsSetting setting(threads);
            TempDir tmp;
            Workspace ws(tmp.path(), TestLayout(2048));
            c.prepare(ws);
            const fs::path dir = tmp.path();
            std::function<void()> at_key;
            // Unlike the refusal cases this has no guard against a second call: at the key after a
            // refusal the writing is over, and changing the dump files once more alters nothing
            // that is compared.
            if (c.at_key) at_key = [&] { c.at_key(dir); };
            Result r;
            r.run = RebuildInProcess(dir, "kkk", false, at_key);
            const std::string& out = r.run.output;
            EXPECT_TRUE(out.size() >= c.ends_with.size() && out.substr(out.size() - c.ends_with.size()) == c.ends_with)
                << out;
            if (fs::exists(dir / "NEW_GAME.ISO")) r.image = ReadBytes(dir / "NEW_GAME.ISO");
            EXPECT_EQ(StagedLeftovers(dir), std::vector<std::string>{});
            results.push_back(std::move(r));
        }
        EXPECT_EQ(results[0].run.output, results[1].run.output);
        EXPECT_EQ(results[0].run.result, results[1].run.result);
        EXPECT_EQ(results[0].run.keys, results[1].run.keys);
        // Checks first that both runs made an image or neither did; the bytes are compared only
        // when there are two.
        EXPECT_EQ(results[0].image.has_value(), results[1].image.has_value());
        if (results[0].image && results[1].image) {
            EXPECT_TRUE(*results[0].image == *results[1].image);
        }
    }
}

#ifndef _WIN32
// A link at the output's name is replaced by the new image; what it pointed at
// stays as it was.
TEST(BuildIso, ALinkAtTheOutputIsReplacedNotWrittenThrough) {
    for (const bool to_source : {true, false}) {
        SCOPED_TRACE(to_source ? "link to the source" : "link to another file");
        TempDir tmp;
        Workspace ws(tmp.path(), TestLayout(2048));
        WriteText(tmp / "OTHER", "other");
        // A relative link, resolved in the folder where it stands. Written through, it would
        // destroy the source or OTHER; CheckRebuilt compares the source's bytes and the line above
        // it OTHER's.
        fs::create_symlink(to_source ? "GAME.ISO" : "OTHER", tmp / "NEW_GAME.ISO");
        const InProcessRun run = RebuildInProcess(tmp.path());
        EXPECT_EQ(run.result, OutcomeKind::Done) << run.output;
        EXPECT_FALSE(fs::is_symlink(tmp / "NEW_GAME.ISO"));
        EXPECT_EQ(ReadText(tmp / "OTHER"), "other");
        CheckRebuilt(ws, ws.items, 2048);
    }
}
#endif

TEST(BuildIso, DamagedImagesAreRefused) {
    const struct {
        const char* name;
        size_t image_size;
        std::vector<size_t> markers;  // offsets of "*UDF DVD CGMS Info"
        std::string message;
    } cases[] = {
        {"shorter than a sector", 2000, {}, "The ISO image is shorter than one sector.\n"},
        {"no File Entry at all", 40000, {},
         "The ISO image holds fewer than the 1 UDF File Entries the files log counts, so it cannot be rebuilt.\n"},
        {"header past the image's end", 40000, {39000},
         "The ISO header runs past the end of the image, so this image cannot be rebuilt.\n"},
        // Headers longer than 16 MiB are taken: these fail only later, at the list.
        {"header past 16 MiB", OLD_HEADER_READ + 8192, {OLD_HEADER_READ - 100},
         "SYSTEM.CNF file not found in ISO. The ISO may be damaged!\n"},
        {"marker across 16 MiB", OLD_HEADER_READ + 8192, {OLD_HEADER_READ - 10},
         "SYSTEM.CNF file not found in ISO. The ISO may be damaged!\n"},
        {"header before the volume descriptor", 40000, {269},
         "The ISO header ends before its volume descriptor, so this image cannot be rebuilt.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        {
            platform::OwnedStream image = platform::OpenStream((tmp / "GAME.ISO").string(), "wb");
            // Writing a single byte at the last position gives the file its length, and what lies
            // before it reads as zeros, so the large images need no buffer.
            platform::Seek(image.get(), static_cast<int64_t>(c.image_size) - 1);
            std::fputc(0, image.get());
            for (size_t at : c.markers) {
                platform::Seek(image.get(), static_cast<int64_t>(at));
                std::fwrite(UDF_FE_MARKER.data(), 1, UDF_FE_MARKER.size(), image.get());
            }
        }
        const auto source = FileBytes(tmp / "GAME.ISO");
        fs::create_directory(tmp / "@GAME.ISO");
        // A list of no files. One File Entry, the root's, is still required, which is the 1 in the
        // message for the image without markers.
        WriteText(tmp / "GAME.ISO-FILELIST-LSN.TXT", "//0");
        const InProcessRun run = RebuildInProcess(tmp.path(), "k");
        EXPECT_EQ(run.result, OutcomeKind::Refused);
        EXPECT_EQ(run.output, c.message);
        EXPECT_EQ(run.keys, 1);
        EXPECT_FALSE(fs::exists(tmp / "NEW_GAME.ISO"));
        EXPECT_TRUE(FileBytes(tmp / "GAME.ISO") == source);
    }
}

TEST(BuildIso, ListAndDumpFolderFoundUpperCased) {
    TempDir tmp;
    Workspace ws(tmp.path(), TestLayout(2048));
    // Only the image is renamed; the list and the dump folder keep their upper-case names, so the
    // rebuild has to find them under a spelling other than the one it is given.
    fs::rename(tmp / "GAME.ISO", tmp / "game.ISO");
    const auto cwd = fs::current_path();
    fs::current_path(tmp.path());
    ScriptedConsole console;
    Outcome result;
    {
        platform::OwnedStream iso = platform::OpenStream("game.ISO", "rb+");
        result = Build_ISO(iso.get(), "game.ISO-FILELIST-LSN.TXT", "game.ISO", "game.ISO", console);
        MenuRunEnds(result, console);
    }
    fs::current_path(cwd);
    EXPECT_EQ(result.kind, OutcomeKind::Done) << console.output;
    // The new image is named after the name that was passed in. Both files go back to upper case
    // because CheckRebuilt looks for fixed names.
    fs::rename(tmp / "game.ISO", tmp / "GAME.ISO");
    fs::rename(tmp / "NEW_game.ISO", tmp / "NEW_GAME.ISO");
    CheckRebuilt(ws, ws.items, 2048);
}

TEST(BuildIso, PatchesTheExecutablesFileTable) {
    // A tree with the edition's executable and enough files for its table.
    struct Edition {
        std::string executable;
        std::span<const ElfTableRun> runs;
    };
    for (const Edition& edition : {Edition{"SLPM_669.15", JapanElfTableRuns()}, Edition{"SLES_550.17", PalElfTableRuns()}}) {
        SCOPED_TRACE(edition.executable);
        int64_t table_end = 0;
        size_t entries = 0;
        for (const ElfTableRun& run : edition.runs) {
            table_end = std::max<int64_t>(table_end, run.offset + 16 * static_cast<int64_t>(run.count));
            // One more than the highest list entry taken: 214 for the NTSC-J runs and 271 for the
            // PAL ones. SYSTEM.CNF and the executable come on top of that many data files, so the
            // list is long enough.
            entries = std::max(entries, run.first + run.count);
        }
        ps2test::Layout layout;
        std::vector<ps2test::Node> data;
        for (size_t i = 0; i < entries; ++i) {
            // Each file has a length of its own, 100 + i, so a table entry filled from a
            // neighbouring list line shows in the length as well as in the LSN. Numbers from 1000
            // keep the names equally long.
            data.push_back(ps2test::PatternFile("F" + std::to_string(1000 + i) + ".BIN", 100 + i, 7));
        }
        layout.root = ps2test::Dir("", {ps2test::File("SYSTEM.CNF", ps2test::SystemCnfText(edition.executable)),
                                        ps2test::PatternFile(edition.executable, uint64_t(table_end) + 5000, 3),
                                        ps2test::Dir("DATA", data)});
        layout.file_data_order = {"SYSTEM.CNF", edition.executable};
        for (const auto& f : data) layout.file_data_order.push_back("DATA/" + f.name);
        TempDir tmp;
        Workspace ws(tmp.path(), layout);
        // From 110 bytes to 9000 the file goes from one sector to five, so the LSNs after it
        // differ from those in the source.
        ws.Replace("DATA/F1010.BIN", Pattern(9000, 1));  // grows: the files after it move
        // The executable listed a second time, at the end: only its first copy is patched.
        std::vector<ListItem> lines = ws.items;
        const size_t exe = ws.Index(edition.executable);
        lines.push_back(lines[exe]);
        ws.WriteList(lines);
        const InProcessRun run = RebuildInProcess(tmp.path());
        ASSERT_EQ(run.result, OutcomeKind::Done) << run.output;

        const auto out = ReadBytes(tmp / "NEW_GAME.ISO");
        const Placement place = Place(ws, lines, 2048);
        const size_t elf = static_cast<size_t>(place.starts[exe]);
        size_t checked = 0;
        for (const ElfTableRun& run : edition.runs) {
            for (size_t i = 0; i < run.count; ++i) {
                // Worked out from the run and the place of the executable's first copy, without
                // the program's own field functions, so the layout of 16 bytes with the LSN at 4
                // and the length at 12 is checked independently.
                const size_t entry = elf + static_cast<size_t>(run.offset) + 16 * i;
                ASSERT_EQ(GetLE(out, entry + 4), place.starts[run.first + i] / 2048) << "list entry " << run.first + i;
                ASSERT_EQ(GetLE(out, entry + 12), place.sizes[run.first + i]);
                ++checked;
            }
        }
        // Guards against runs that come back empty or cut short, which would let the loops above
        // pass without looking at anything. The NTSC-J table has 211 entries, the PAL one 271.
        EXPECT_GT(checked, 200u);
        const auto dump = ReadBytes(tmp / lines[exe].path);
        const auto second = out.begin() + static_cast<std::ptrdiff_t>(place.starts.back());
        EXPECT_TRUE(std::equal(dump.begin(), dump.end(), second)) << "the second copy is left as it was";
    }
}

// ---- through the real binary ------------------------------------------------

TEST(BuildBinary, RoundTripWithChangedFilesAtBothAlignments) {
    for (uint32_t alignment : {2048u, 32768u}) {
        SCOPED_TRACE(alignment);
        TempDir tmp;
        QuietSound(tmp.path());
        Workspace ws(tmp.path(), TestLayout(alignment));
        ws.Replace("SLUS_123.45", Pattern(100000, 1));
        ws.Replace("DATA/BLOCK.BIN", Pattern(100, 2));
        ws.Replace("DATA/SUB/TEX.BIN", {});
        const auto& it = ws.items;
        std::vector<ListItem> lines = {
            it[ws.Index("SYSTEM.CNF")],      it[ws.Index("SLUS_123.45")],      it[ws.Index("DATA/SUB/TEX.BIN")],
            Dummy("dummy:16", 16),           it[ws.Index("MOVIE.PSS")],        Dummy("dummy:x", 0),
            it[ws.Index("DATA/README.TXT")], it[ws.Index("DATA/LEVEL1.BIN")],  it[ws.Index("DATA/BLOCK.BIN")],
            Dummy("dummy:5", 5),
        };
        ws.WriteList(lines);
        // The keys are typed ahead: 'r' for the rebuild, the name, one key for the dummy line
        // without a count and one for the end of the run.
        const ToolRun run = RunTool(tmp.path(), "rGAME\nkk");
        ASSERT_FALSE(run.timed_out) << run.output;
        // A completed run ends with status 1, not 0. A run that stops at a missing file ends the
        // same way, so the status alone does not show success and the output has to be checked
        // too.
        EXPECT_EQ(run.exit_status, 1) << run.output;
        const std::string out = WithoutCR(run.output);
        EXPECT_NE(out.find(platform::FromLatin1("ou o tamanho informado n\xE3o \xE9 v\xE1lido!\n")), std::string::npos);
        EXPECT_NE(out.find("@GAME.ISO/DATA/BLOCK.BIN\nInserting dummy block with a length of 10240 bytes\n"
                           "The dummy block has been inserted\n\nRebuild complete!\nDefault alignment: " +
                           std::to_string(alignment) + " bytes\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("\x1b[32"), std::string::npos) << "no colours on a pipe";
        EXPECT_EQ(out.find("ALSA"), std::string::npos);
        CheckRebuilt(ws, lines, alignment);
    }
}

TEST(BuildBinary, GreenLineOnATerminalAndNoSoundCardNeeded) {
    SKIP_WITHOUT_TERMINAL();
    TempDir tmp;
    Workspace ws(tmp.path(), TestLayout(2048));
    // No sound device at all (the configuration names none): the run goes on at once.
#ifndef _WIN32
    WriteText(tmp / "alsa-none.conf", "\n");
    setenv("ALSA_CONFIG_PATH", (tmp / "alsa-none.conf").c_str(), 1);
#endif
    // Each answer is paired with the text it has to wait for, so nothing is typed before the
    // program asks. On a terminal the colours must appear, which the runs on a pipe check the
    // other way round.
    const ToolRun run = RunToolOnTerminal(tmp.path(), {{"'r' - Rebuild ISO", "r"},
                                                       {"Enter the ISO filename and then press 'Enter'", "GAME\n"},
                                                       {"Default alignment: 2048 bytes", "k"}});
    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_EQ(run.exit_status, 1);
    const std::string out = WithoutCR(run.output);
    EXPECT_NE(out.find("\x1b[32;1m\nRebuild complete!\n\x1b[0mDefault alignment: 2048 bytes\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("ALSA"), std::string::npos) << "ALSA's own diagnostics stay quiet";
    CheckRebuilt(ws, ws.items, 2048);
}

TEST(BuildBinary, MissingListedFileEndsTheRunWithStatusOneAndNoImage) {
    TempDir tmp;
    Workspace ws(tmp.path(), TestLayout(2048));
    // The last listed file is gone before the rebuild starts, so the run has to end with neither
    // an image nor a temporary file, whatever came before it in the list.
    fs::remove(tmp / "@GAME.ISO/MOVIE.PSS");
    const ToolRun run = RunTool(tmp.path(), "rGAME\nk");
    EXPECT_EQ(run.exit_status, 1) << run.output;
    EXPECT_NE(WithoutCR(run.output).find("File not found '@GAME.ISO/MOVIE.PSS'!\n"), std::string::npos);
    EXPECT_EQ(ReadBytes(tmp / "GAME.ISO"), ws.source);
    EXPECT_FALSE(fs::exists(tmp / "NEW_GAME.ISO")) << "no partial image is left";
    EXPECT_EQ(StagedLeftovers(tmp.path()), std::vector<std::string>{});
}

#ifdef __linux__
// A rebuild ended by a signal while the new image is being written leaves no
// temporary file, and an earlier image under the output's name stays.
TEST(BuildBinary, AnEndingSignalWhileWritingLeavesNoImage) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir tmp;
        QuietSound(tmp.path());
        Workspace ws(tmp.path(), TestLayout(2048));
        WriteText(tmp / "NEW_GAME.ISO", EARLIER_IMAGE);
        ListWithAPauseBefore(ws, "DATA/LEVEL1.BIN");
        JobTerminal job(tmp.path());
        ASSERT_TRUE(job.started());
        ASSERT_TRUE(job.WaitFor("'r' - Rebuild ISO", 10000)) << job.output();
        job.Type("r");
        ASSERT_TRUE(job.WaitFor("Enter the ISO filename", 10000)) << job.output();
        job.Type("GAME\n");
        // The rebuild waits for a key at the dummy line, halfway through the image.
        ASSERT_TRUE(job.WaitFor("Pressione qualquer tecla para continuar", 10000)) << job.output();
        EXPECT_EQ(StagedLeftovers(tmp.path()).size(), 1u);
        job.Signal(sig);
        // The signal is handled in another process, so the clean-up is polled for: up to 100 waits
        // of 50 ms, 5 seconds in all, ending as soon as the folder is clear.
        for (int waited = 0; waited < 100 && !StagedLeftovers(tmp.path()).empty(); ++waited) {
            struct timespec t {0, 50 * 1000 * 1000};
            nanosleep(&t, nullptr);
        }
        EXPECT_EQ(StagedLeftovers(tmp.path()), std::vector<std::string>{});
        EXPECT_EQ(ReadText(tmp / "NEW_GAME.ISO"), EARLIER_IMAGE);
        EXPECT_EQ(ReadBytes(tmp / "GAME.ISO"), ws.source);
    }
}
#endif

// A tree of about 8,000 files: its header (one 2048-byte UDF File Entry per
// file and folder) passes 16 MiB.
ps2test::Layout ManyFilesLayout() {
    ps2test::Layout layout;
    std::vector<ps2test::Node> top = {ps2test::File("SYSTEM.CNF", ps2test::SystemCnfText("SLUS_123.45")),
                                      ps2test::PatternFile("SLUS_123.45", 3000, 1)};
    // 8,002 files, 40 folders and the root make 8,043 sectors of File Entries, against 8,192
    // sectors in 16 MiB. The descriptors and directories have to supply the rest, so the round
    // trip asserts the length before relying on it; fewer files here could drop it below the line.
    for (int d = 0; d < 40; ++d) {
        std::vector<ps2test::Node> files;
        for (int f = 0; f < 200; ++f) {
            files.push_back(ps2test::PatternFile(std::string("F").append(std::to_string(1000 + f)).append(".BIN"), 1 + (d * 200 + f) % 700,
                                                 static_cast<uint8_t>(d + f)));
        }
        top.push_back(ps2test::Dir(std::string("D").append(std::to_string(10 + d)), files));
    }
    layout.root = ps2test::Dir("", top);
    layout.file_data_first = {"SYSTEM.CNF", "SLUS_123.45"};
    return layout;
}

// Extract, change a file, rebuild, read back with the independent readers, on
// an image whose header passes 16 MiB.
TEST(BuildBinary, RoundTripWithAHeaderPast16MiB) {
    TempDir tmp;
    QuietSound(tmp.path());
    // Builds the image alone. The dump folder and the list come from the binary's own extraction,
    // so the whole path through a long header is exercised, not just the rebuild.
    Workspace ws(tmp.path(), ManyFilesLayout(), false);
    ASSERT_GT(ws.info.header_length, OLD_HEADER_READ);
    const ToolRun extraction = RunTool(tmp.path(), "eGAME\n\n", 120);
    ASSERT_EQ(extraction.exit_status, 1) << WithoutCR(extraction.output).substr(0, 2000);
    const std::vector<uint8_t> changed = Pattern(70000, 9);
    ws.Replace("D25/F1100.BIN", changed);

    const ToolRun run = RunTool(tmp.path(), "rGAME\nk", 120);
    ASSERT_EQ(run.exit_status, 1) << WithoutCR(run.output).substr(0, 2000);
    const std::string out = WithoutCR(run.output);
    ASSERT_NE(out.find("\nRebuild complete!\nDefault alignment: 2048 bytes\n"), std::string::npos) << out.substr(0, 2000);
    EXPECT_EQ(ReadBytes(tmp / "GAME.ISO"), ws.source);

    const fs::path image = tmp / "NEW_GAME.ISO";
    const std::vector<uint8_t> rebuilt = ReadBytes(image);
    // The header is the source's, but for the rewritten records and the volume size.
    EXPECT_EQ(std::memcmp(rebuilt.data(), ws.source.data(), 32768 + 80), 0);
    const ps2test::FileInfo& moved = *ws.info.FindFile("D25/F1100.BIN");
    EXPECT_EQ(GetLE(rebuilt, static_cast<size_t>(moved.record_offset) + 10), changed.size());

    REQUIRE_READERS(Reader::Xorriso, Reader::SevenZip);
    const fs::path by_iso = tmp / "xorriso-out";
    const fs::path by_udf = tmp / "7z-udf-out";
    ASSERT_EQ(RunProgram({"xorriso", "-osirrox", "on", "-indev", image.string(), "-extract", "/", by_iso.string()}).status, 0);
    ASSERT_EQ(RunProgram({"7z", "x", "-tudf", "-y", "-o" + by_udf.string(), image.string()}).status, 0);
    for (const fs::path& extracted : {by_iso, by_udf}) {
        SCOPED_TRACE(extracted.filename().string());
        size_t checked = 0;
        for (const auto& f : ws.info.files) {
            const auto first = ws.source.begin() + static_cast<std::ptrdiff_t>(uint64_t{f.lsn} * 2048);
            // One file was replaced after the extraction; the others are expected as they lie in
            // the source image, so an error of the extraction would show here too.
            const std::vector<uint8_t> expected =
                f.path == moved.path ? changed : std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(f.size));
            ASSERT_EQ(ReadBytes(extracted / f.path), expected) << f.path;
            ++checked;
        }
        EXPECT_EQ(checked, ws.info.files.size());
        // The loop proves that each known file is there, and the count that the reader found no
        // others.
        EXPECT_EQ(ListFiles(extracted).size(), ws.info.files.size());
    }
}

TEST(BuildBinary, ExtractChangeAndRebuild) {
    // Typed in lower case: extraction names the dump folder and the list in
    // upper case, and the rebuild finds them.
    for (uint32_t alignment : {2048u, 32768u}) {
        SCOPED_TRACE(alignment);
        TempDir tmp;
        QuietSound(tmp.path());
        Workspace ws(tmp.path(), TestLayout(alignment), false);
        const ToolRun extraction = RunTool(tmp.path(), "egame\nk");
        ASSERT_EQ(extraction.exit_status, 1) << extraction.output;
        // The items were worked out from the builder's own record offsets, so this compares the
        // extracted list with an independent expectation, line ends and count included.
        ASSERT_EQ(ReadText(tmp / "GAME.ISO-FILELIST-LSN.TXT"), Workspace::ListText(ws.items, ws.count));
        for (const auto& f : ws.info.files) {
            const auto first = ws.source.begin() + static_cast<std::ptrdiff_t>(uint64_t{f.lsn} * 2048);
            ASSERT_EQ(ReadBytes(tmp / ("@GAME.ISO/" + f.path)),
                      std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(f.size)));
        }

        ws.Replace("DATA/LEVEL1.BIN", Pattern(40000, 4));
        // An empty SYSTEM.CNF in the dump must not disturb the alignment, which is measured on the
        // source image where the file still has its data.
        ws.Replace("SYSTEM.CNF", {});
        ws.Replace("DATA/SUB/TEX.BIN", Pattern(1, 6));
        const auto& it = ws.items;
        std::vector<ListItem> lines = {
            it[ws.Index("SYSTEM.CNF")],  it[ws.Index("SLUS_123.45")],      Dummy("dummy:2", 2),
            it[ws.Index("MOVIE.PSS")],   it[ws.Index("DATA/SUB/TEX.BIN")], it[ws.Index("DATA/README.TXT")],
            Dummy("dummy: 20", 20),      it[ws.Index("DATA/BLOCK.BIN")],   it[ws.Index("DATA/LEVEL1.BIN")],
        };
        ws.WriteList(lines);
        const ToolRun rebuild = RunTool(tmp.path(), "rgame\nk");
        ASSERT_EQ(rebuild.exit_status, 1) << rebuild.output;
        EXPECT_NE(WithoutCR(rebuild.output).find("\nRebuild complete!\nDefault alignment: " + std::to_string(alignment)),
                  std::string::npos)
            << rebuild.output;
        // The list and the dump folder are in upper case, but the new image keeps the name as
        // typed, so it is renamed to what CheckRebuilt opens.
        fs::rename(tmp / "NEW_game.ISO", tmp / "NEW_GAME.ISO");
        CheckRebuilt(ws, lines, alignment);
    }
}

TEST(BuildBinary, ForeignImagesAreRebuiltOrRefusedCleanly) {
    // Images of other tools: whatever extraction made of them, the rebuild
    // ends (completed, or refused and the prompt again until input ends) and
    // never changes the source.
    TempDir scratch;
    const auto images = dumptest::PeerImages(scratch.path());
    if (images.empty()) GTEST_SKIP() << "no foreign images at " << PEER_IMAGES_DIR;
    for (const auto& source : images) {
        const std::string name = source.filename().string();
        TempDir tmp;
        QuietSound(tmp.path());
        fs::copy_file(source, tmp / "PEER.ISO");
        const ToolRun extraction = RunTool(tmp.path(), "ePEER\n\n");
        ASSERT_FALSE(extraction.timed_out) << name;
        // Extraction may end without a list for an image it cannot read. An empty one is supplied
        // then, so that the rebuild gets as far as judging the image itself.
        if (!fs::exists(tmp / "PEER.ISO-FILELIST-LSN.TXT")) {  // a list of no files, then
            fs::create_directories(tmp / "@PEER.ISO");
            WriteText(tmp / "PEER.ISO-FILELIST-LSN.TXT", "//0");
        }
        const ToolRun rebuild = RunTool(tmp.path(), "rPEER\nkkk");
        ASSERT_FALSE(rebuild.timed_out) << name;
        const std::string out = WithoutCR(rebuild.output);
        // Status 1 goes with a completed rebuild or a missing listed file. A refusal brings the
        // prompt back, and the typed input then runs out, which ends the run with status 2.
        if (rebuild.exit_status == 1) {
            EXPECT_TRUE(out.find("Rebuild complete!") != std::string::npos || out.find("File not found") != std::string::npos)
                << name << out;
        } else {
            EXPECT_EQ(rebuild.exit_status, 2) << name << out;
        }
        EXPECT_TRUE(FileBytes(tmp / "PEER.ISO") == FileBytes(source)) << name;
    }
}

#endif  // HAVE_PS2IMAGE
