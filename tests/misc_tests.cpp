// Directory record decoding, the record scan and the host file helpers, on
// small byte fixtures.
#include <gtest/gtest.h>

#include <filesystem>

#include "build_iso.h"
#include "misc.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A directory record as the images carry it: 33 fixed bytes, the identifier,
// a pad byte to an even length, and a system-use area (14 bytes, or none).
std::vector<uint8_t> Record(const std::string& id, uint32_t lsn, uint32_t size, size_t system_use = 14) {
    std::vector<uint8_t> r(33, 0);
    for (int i = 0; i < 4; ++i) {
        r[2 + i] = static_cast<uint8_t>(lsn >> (8 * i));
        r[9 - i] = static_cast<uint8_t>(lsn >> (8 * i));
        r[10 + i] = static_cast<uint8_t>(size >> (8 * i));
        r[17 - i] = static_cast<uint8_t>(size >> (8 * i));
    }
    r[32] = static_cast<uint8_t>(id.size());
    for (const char c : id) r.push_back(static_cast<uint8_t>(c));
    if (r.size() % 2) r.push_back(0);
    r.resize(r.size() + system_use, 0);
    r[0] = static_cast<uint8_t>(r.size());
    return r;
}

// The record without its length byte, as the walk hands it over.
std::vector<uint8_t> Body(const std::vector<uint8_t>& record) {
    return std::vector<uint8_t>(record.begin() + 1, record.end());
}

// The extent fields the decoder gives for the record's bytes, both halves each.
void ExpectExtent(const std::vector<uint8_t>& record, int64_t lsn, uint32_t lsn_be, uint64_t size, uint32_t size_be) {
    INFOS_RECORD rec;
    Get_INFOS_Record(Body(record), &rec);
    EXPECT_EQ(rec.lsn, lsn);
    EXPECT_EQ(rec.lsn_be, lsn_be);
    EXPECT_EQ(rec.size, size);
    EXPECT_EQ(rec.size_be, size_be);
}

}  // namespace

TEST(Uint32, ReadsLittleEndianAndWritesBothOrders) {
    auto in = StreamWith({0x01, 0x02, 0x03, 0x04});
    EXPECT_EQ(ReadUint32At(in.get(), 0, 4), 0x04030201u);

    auto out = StreamWith({});
    WriteUint32LE(out.get(), 5000);
    WriteUint32BE(out.get(), 5000);
    WriteUint32LE(out.get(), 0x1'2345'6789ull);  // only the low 32 bits are written
    EXPECT_EQ(StreamBytes(out.get()),
              (std::vector<uint8_t>{0x88, 0x13, 0, 0, 0, 0, 0x13, 0x88, 0x89, 0x67, 0x45, 0x23}));
}

TEST(Uint32, ShortReadGivesZeroBytes) {
    auto in = StreamWith({0xAA, 0xBB});
    EXPECT_EQ(BoundedReader(in.get(), 2).Uint32At(0), 0xBBAAu);
}

TEST(BoundedReader, NeverReadsAtOrPastItsEnd) {
    // Ten bytes in the stream, of which the reader may see the first eight.
    auto in = StreamWith({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    const BoundedReader image(in.get(), 8);
    uint8_t out[8] = {};
    EXPECT_EQ(image.ReadAt(6, out, 4), 2u);  // stops at the end, not at the stream's
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 8);
    EXPECT_EQ(image.ReadAt(8, out, 1), 0u);
    EXPECT_EQ(image.ReadAt(-1, out, 1), 0u);

    EXPECT_TRUE(image.ReadExactly(4, out, 4));
    EXPECT_FALSE(image.ReadExactly(5, out, 4));
    EXPECT_FALSE(image.ReadExactly(-2, out, 1));
    EXPECT_TRUE(image.ReadExactly(8, out, 0));

    EXPECT_EQ(image.Uint32At(0), 0x04030201u);
    EXPECT_EQ(image.Uint32At(6), 0x0807u);  // bytes 9 and 10 lie past the end: zero
    EXPECT_EQ(image.Uint32At(8), 0u);

    // An end past the stream's own gives what the stream has.
    const BoundedReader longer(in.get(), 100);
    EXPECT_EQ(longer.ReadAt(8, out, 8), 2u);
    EXPECT_FALSE(longer.ReadExactly(8, out, 4));
}

TEST(GetInfosRecord, DecodesFilesAndDirectories) {
    struct Case {
        std::string id;
        std::string name;
        char kind;
    } cases[] = {
        {"ABC.BIN;1", "ABC.BIN", '1'},
        {"DATA", "DATA", '2'},
        {"X;Y", "X", '1'},                    // any ';' makes a file; the last two bytes go
        {"A_VERY_LONG_FILE_NAME.DAT;1", "A_VERY_LONG_FILE_NAME.DAT", '1'},  // longer than 15 characters
        {";", "", '1'},                        // shorter than its suffix: empty name
    };
    for (const auto& c : cases) {
        INFOS_RECORD rec;
        Get_INFOS_Record(Body(Record(c.id, 300, 60)), &rec);
        EXPECT_EQ(rec.name, c.name) << c.id;
        EXPECT_EQ(rec.kind, c.kind) << c.id;
        EXPECT_EQ(rec.lsn, 300) << c.id;
        EXPECT_EQ(rec.size, 60u) << c.id;
    }
}

TEST(GetInfosRecord, KeepsWhatTheTreeWalkAndTheChecksRead) {
    // The tree walk takes a record as a directory by its flags or by a
    // missing version suffix; the extraction walk's kind looks at ';' alone.
    struct Case {
        std::string id;
        uint8_t flags;
        bool is_directory;
        char kind;
    } cases[] = {
        {"DATA", 0x02, true, '2'},
        {"DATA", 0x00, true, '2'},       // no ';': a directory whatever the flags
        {"ODD;1", 0x02, true, '1'},      // flagged, though it carries a version
        {"A.BIN;1", 0x00, false, '1'},
        {"A.BIN;1", 0x01, false, '1'},   // the hidden bit is no directory bit
    };
    for (const auto& c : cases) {
        auto r = Record(c.id, 300, 60);
        r[RECORD_FLAGS_OFFSET] = c.flags;
        INFOS_RECORD rec;
        Get_INFOS_Record(Body(r), &rec);
        EXPECT_EQ(rec.is_directory, c.is_directory) << c.id << " flags " << int(c.flags);
        EXPECT_EQ(rec.kind, c.kind) << c.id;
        EXPECT_EQ(rec.flags, c.flags) << c.id;
        EXPECT_EQ(rec.identifier, c.id);
    }

    // Both halves of the both-byte-order fields, so that a check can compare them.
    auto r = Record("B.BIN;1", 0x01020304, 0x0A0B0C0D);
    r[9] = 0x05;  // the big-endian LSN's last byte disagrees
    ExpectExtent(r, 0x01020304, 0x01020305u, 0x0A0B0C0Du, 0x0A0B0C0Du);
    INFOS_RECORD rec;
    Get_INFOS_Record(Body(r), &rec);

    // Read in place, the same bytes give the same record.
    INFOS_RECORD in_place;
    Get_INFOS_Record(r.data() + 1, r.size() - 1, &in_place);
    EXPECT_EQ(in_place.identifier, rec.identifier);
    EXPECT_EQ(in_place.name, rec.name);
    EXPECT_EQ(in_place.lsn_be, rec.lsn_be);
    EXPECT_EQ(in_place.is_directory, rec.is_directory);
}

TEST(RecordExtent, WrittenInBothOrdersAndReadBackWhereTheRecordLies) {
    // Written over a record's fields, the decoder reads the same values from
    // both halves; the identifier after them is left alone.
    auto r = Record("A.BIN;1", 1, 2);
    PutRecordExtent(r.data() + RECORD_LSN_OFFSET, 0x00ABCDEF, 0xFEDCBA98u);
    ExpectExtent(r, 0x00ABCDEF, 0x00ABCDEFu, 0xFEDCBA98u, 0xFEDCBA98u);
    INFOS_RECORD rec;
    Get_INFOS_Record(Body(r), &rec);
    EXPECT_EQ(rec.identifier, "A.BIN;1");
    PutRecordSize(r.data() + RECORD_SIZE_OFFSET, 7);
    ExpectExtent(r, 0x00ABCDEF, 0x00ABCDEFu, 7u, 7u);

    // Read at its place in an image: a field the image's end cuts keeps the
    // bytes before the end, the rest count as zero.
    std::vector<uint8_t> image(100, 0);
    std::copy(r.begin(), r.end(), image.begin() + 40);
    auto in = StreamWith(image);
    const RecordExtent whole = ReadRecordExtent(BoundedReader(in.get(), 100), 40);
    EXPECT_EQ(whole.lsn, 0x00ABCDEFu);
    EXPECT_EQ(whole.size, 7u);
    const RecordExtent cut = ReadRecordExtent(BoundedReader(in.get(), 40 + RECORD_SIZE_OFFSET + 1), 40);
    EXPECT_EQ(cut.lsn, 0x00ABCDEFu);
    EXPECT_EQ(cut.size, 7u);  // its low byte lies before the end
    PutRecordSize(image.data() + 40 + RECORD_SIZE_OFFSET, 0x0102);
    auto in2 = StreamWith(image);
    EXPECT_EQ(ReadRecordExtent(BoundedReader(in2.get(), 40 + RECORD_SIZE_OFFSET + 1), 40).size, 0x02u);
}

TEST(GetInfosRecord, SizeIsUnsignedAndShortBuffersAreSafe) {
    INFOS_RECORD rec;
    Get_INFOS_Record(Body(Record("BIG.BIN;1", 7, 0xFFFFFFF0u)), &rec);
    EXPECT_EQ(rec.size, 0xFFFFFFF0u);

    // An identifier length that runs past the record keeps to the bytes there are.
    auto r = Record("AB;1", 7, 9);
    r[32] = 200;
    Get_INFOS_Record(Body(r), &rec);
    EXPECT_LE(rec.name.size(), r.size());

    Get_INFOS_Record({}, &rec);
    EXPECT_EQ(rec.lsn, 0);
    EXPECT_TRUE(rec.name.empty());
}

TEST(GetInfosRecord, FieldsEndingAtTheBuffersEndAreRead) {
    // The buffer starts at the record's byte 1: the LSN takes bytes 1-4 of it,
    // the data length bytes 9-12. A field that ends at the buffer's last byte
    // is read; one byte short, it counts as 0.
    const std::vector<uint8_t> body = Body(Record("A.BIN;1", 0x0A0B0C0D, 0x01020304));
    struct Case {
        size_t length;
        int64_t lsn;
        uint64_t size;
    } cases[] = {
        {4, 0, 0},
        {5, 0x0A0B0C0D, 0},
        {12, 0x0A0B0C0D, 0},
        {13, 0x0A0B0C0D, 0x01020304},
    };
    for (const auto& c : cases) {
        INFOS_RECORD rec;
        rec.lsn = -1;
        rec.size = 99;
        Get_INFOS_Record(std::vector<uint8_t>(body.begin(), body.begin() + long(c.length)), &rec);
        EXPECT_EQ(rec.lsn, c.lsn) << c.length << " bytes";
        EXPECT_EQ(rec.size, c.size) << c.length << " bytes";
        EXPECT_TRUE(rec.name.empty()) << c.length << " bytes";
    }
}

TEST(SeekNextRecord, AcceptsThePlainIdentifierSet) {
    struct Case {
        std::string id;
        char expected;
    } cases[] = {
        {"SYSTEM.CNF;1", '1'}, {"a-b(1).x;1", '1'}, {"_.,-@#()+~;", '1'},
        {"WITH SPACE;1", '0'}, {"BANG!;1", '0'},    {std::string("\x01", 1), '0'},
        {std::string("\x00", 1), '0'}, {"\xC3\xA9;1", '0'},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes(10, 0);  // zero fill before the record
        const auto rec = Record(c.id, 1, 1);
        bytes.insert(bytes.end(), rec.begin(), rec.end());
        auto s = StreamWith(bytes);
        EXPECT_EQ(Seek_Next_Record(s.get(), static_cast<int32_t>(bytes.size())), c.expected) << c.id;
        if (c.expected == '1') EXPECT_EQ(platform::Tell(s.get()), 10) << "left at the length byte";
        else EXPECT_EQ(platform::Tell(s.get()), static_cast<int64_t>(bytes.size())) << "left after the record";
    }
}

TEST(SeekNextRecord, IdentifierMayEndTheRecord) {
    // Without a system-use area a 48-byte record holds an identifier of up to
    // 15 bytes; its last byte is then the record's last byte.
    struct Case {
        std::string id;
        uint8_t length;  // the record's length byte
        char expected;
    } cases[] = {
        {"ENDS_AT_END.B;1", 48, '1'},      // 33 + 15 = 48: ends exactly at the end
        {"ENDS_AT_END_.B;1", 48, '0'},     // one byte past the end
        {"ENDS_AT_END_.B;1", 50, '1'},     // pad byte after it
        {"NAME_EVEN_LENGTH.BIN;1", 55, '1'},     // 33 + 22 = 55
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes(6, 0);
        auto rec = Record(c.id, 1, 1, 0);
        rec.resize(c.length, 0);
        rec[0] = c.length;
        bytes.insert(bytes.end(), rec.begin(), rec.end());
        auto s = StreamWith(bytes);
        EXPECT_EQ(Seek_Next_Record(s.get(), static_cast<int32_t>(bytes.size())), c.expected) << c.id;
        if (c.expected == '1') {
            EXPECT_EQ(platform::Tell(s.get()), 6) << c.id << ": left at the length byte";
        }
    }
}

TEST(SeekNextRecord, StopsAtTheLimitAndOnShortRecords) {
    // Limit 0 reads nothing.
    auto a = StreamWith(std::vector<uint8_t>(100, 0));
    EXPECT_EQ(Seek_Next_Record(a.get(), 0), '0');
    EXPECT_EQ(platform::Tell(a.get()), 0);

    // Zero padding up to the limit: '0', stream at the limit.
    EXPECT_EQ(Seek_Next_Record(a.get(), 64), '0');
    EXPECT_EQ(platform::Tell(a.get()), 64);

    // The last byte before the limit is a small non-zero value: it is taken as a
    // record length, but too short a record to hold its identifier.
    std::vector<uint8_t> small(40, 0);
    small[9] = 20;
    auto b = StreamWith(small);
    EXPECT_EQ(Seek_Next_Record(b.get(), 10), '0');

    // A record whose identifier length runs past its own bytes is refused.
    auto rec = Record("ABC;1", 1, 1);
    rec[32] = 40;
    rec.resize(rec.size() + 100, 'A');  // readable bytes after it must not be examined
    auto c = StreamWith(rec);
    EXPECT_EQ(Seek_Next_Record(c.get(), 4096), '0');

    // A length byte at the end of the stream is no record.
    auto d = StreamWith({0, 0, 60});
    EXPECT_EQ(Seek_Next_Record(d.get(), 4096), '0');
}

TEST(StringToUpper, OnlyAsciiLettersChange) {
    std::string s = "game.iso-filelist \xE9z";
    StringToUpper(s);
    EXPECT_EQ(s, "GAME.ISO-FILELIST \xE9Z");
    std::string short_text = "abc";
    StringToUpper(short_text);
    EXPECT_EQ(short_text, "ABC");
}

TEST(GetFilesize, ReturnsLengthAndRewinds) {
    auto s = StreamWith(std::vector<uint8_t>(5000, 1));
    platform::Seek(s.get(), 123);
    EXPECT_EQ(GetFilesize(s.get()), 5000);
    EXPECT_EQ(platform::Tell(s.get()), 0);
}

TEST(SaveFile, CopiesAcrossBufferBoundaries) {
    constexpr uint64_t MiB8 = 8u * 1024 * 1024;
    for (uint64_t length : {uint64_t{0}, uint64_t{1}, MiB8, MiB8 + 1, 2 * MiB8}) {
        std::vector<uint8_t> source(length + 3);
        for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
        auto in = StreamWith(source);
        platform::Seek(in.get(), 3);
        auto out = StreamWith({});
        EXPECT_TRUE(SaveFile(in.get(), out.get(), length)) << length;
        const auto copied = StreamBytes(out.get());
        ASSERT_EQ(copied.size(), length);
        EXPECT_TRUE(std::equal(copied.begin(), copied.end(), source.begin() + 3)) << length;
    }
}

TEST(SaveFile, ShortReadIsZeroFilledAndReported) {
    auto in = StreamWith({1, 2, 3});
    auto out = StreamWith({});
    EXPECT_FALSE(SaveFile(in.get(), out.get(), 10));
    EXPECT_EQ(StreamBytes(out.get()), (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0}));
}

// Copies below and above the size from which the kernel copies file to file:
// bytes still in either stream's buffer count, both streams go on right after
// the copied range, and a source that ends early is zero-filled and reported.
TEST(SaveFile, StreamsStayInStepAroundTheCopy) {
    constexpr uint64_t KiB = 1024;
    struct Case {
        uint64_t source_size, length;
        bool complete;
    } cases[] = {
        {200 * KiB, 64 * KiB - 1, true}, {200 * KiB, 64 * KiB, true}, {200 * KiB, 150 * KiB, true},
        {100 * KiB, 150 * KiB, false},   {5, 64 * KiB, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> source(c.source_size);
        for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 13 + 5);
        auto in = StreamWith(source);
        uint8_t head[5];
        ASSERT_EQ(std::fread(head, 1, 2, in.get()), 2u);  // the stream has read ahead into its buffer
        auto out = StreamWith({});
        ASSERT_EQ(std::fwrite("abc", 1, 3, out.get()), 3u);  // still in the stream's buffer

        EXPECT_EQ(SaveFile(in.get(), out.get(), c.length), c.complete) << c.length;
        ASSERT_EQ(std::fwrite("Z", 1, 1, out.get()), 1u);
        if (c.complete) {
            uint8_t next = 0;
            ASSERT_EQ(std::fread(&next, 1, 1, in.get()), 1u);
            EXPECT_EQ(next, source[2 + c.length]) << c.length;
        }

        const auto bytes = StreamBytes(out.get());
        ASSERT_EQ(bytes.size(), 3 + c.length + 1) << c.length;
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "abc");
        const uint64_t present = std::min(c.length, c.source_size - 2);
        EXPECT_TRUE(std::equal(bytes.begin() + 3, bytes.begin() + 3 + static_cast<long>(present), source.begin() + 2))
            << c.length;
        EXPECT_TRUE(std::all_of(bytes.begin() + 3 + static_cast<long>(present), bytes.end() - 1,
                                [](uint8_t b) { return b == 0; }))
            << c.length;
        EXPECT_EQ(bytes.back(), 'Z');
    }
}

TEST(CreateDir, CreatesEveryLevelBeforeASlash) {
    TempDir tmp;
    const auto cwd = fs::current_path();
    fs::current_path(tmp.path());
    EXPECT_TRUE(CreateDir("A/B/C.BIN"));
    EXPECT_TRUE(fs::is_directory("A/B"));
    EXPECT_FALSE(fs::exists("A/B/C.BIN"));
    EXPECT_TRUE(CreateDir("A/B/D.BIN"));  // existing levels are fine
    EXPECT_TRUE(CreateDir("PLAIN.BIN"));
    EXPECT_FALSE(fs::exists("PLAIN.BIN"));

    // A prefix longer than the path limit is refused, not overrun.
    const std::string deep = std::string(300, 'x') + "/F.BIN";
    EXPECT_FALSE(CreateDir(deep));
    std::error_code ec;
    EXPECT_FALSE(fs::exists(std::string(300, 'x'), ec));
    fs::current_path(cwd);
}

