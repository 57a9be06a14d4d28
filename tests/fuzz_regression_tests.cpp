// Inputs the fuzz targets (fuzz/) found faults with, reduced to what shows
// each fault, kept so that the ordinary suite guards them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dump_isofiles.h"
#include "misc.h"
#include "platform/platform.h"
#include "ps2_image.h"
#include "scripted_console.h"
#include "temp_dir.h"
#include "udf.h"

namespace {

// An empty record buffer (a length byte of 1 leaves nothing after it) has no
// storage: decoding must not form a pointer into it. Clang's undefined
// behaviour check (the fuzz build) reports such a pointer; GCC's does not, so
// here the decoded fields are checked.
TEST(FuzzRegression, EmptyRecordBufferDecodesAsNamelessDirectory) {
    INFOS_RECORD record;
    record.name = "OLD";
    ASSERT_EQ(Get_INFOS_Record({}, &record), &record);
    EXPECT_EQ(record.lsn, 0);
    EXPECT_EQ(record.size, 0u);
    EXPECT_EQ(record.name, "");
    EXPECT_EQ(record.kind, '2');
}

// The scan ends at its limit on a byte that is too small to be a record
// length; the bytes after it happen to look like a record body with an
// empty identifier. No record may be reported there.
TEST(FuzzRegression, ScanStoppingAtLimitOnShortByteFindsNoRecord) {
    for (uint8_t short_length : {uint8_t{33}, uint8_t{40}, uint8_t{47}}) {
        std::vector<uint8_t> bytes(200, 0);
        bytes[10] = short_length;  // last byte before the limit
        TestStream stream = StreamWith(bytes);
        EXPECT_EQ(Seek_Next_Record(stream.get(), 11), '0') << int(short_length);
        EXPECT_EQ(platform::Tell(stream.get()), 11) << int(short_length);
    }
    // A real length byte in the same place is still found.
    std::vector<uint8_t> bytes(200, 0);
    bytes[10] = 48;
    TestStream stream = StreamWith(bytes);
    EXPECT_EQ(Seek_Next_Record(stream.get(), 11), '1');
    EXPECT_EQ(platform::Tell(stream.get()), 10);
}

// The extraction walk's own scan over its sector cache, on the same bytes.
TEST(FuzzRegression, WalkScanStoppingAtLimitOnShortByteFindsNoRecord) {
    for (uint8_t length : {uint8_t{33}, uint8_t{40}, uint8_t{47}, uint8_t{48}}) {
        std::vector<uint8_t> bytes(200, 0);
        bytes[10] = length;
        TestStream stream = StreamWith(bytes);
        ImageReader image(stream.get(), static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(Seek_Next_Record(image, 11), length >= MIN_RECORD_LENGTH ? '1' : '0') << int(length);
        EXPECT_EQ(image.Tell(), length >= MIN_RECORD_LENGTH ? 10 : 11) << int(length);
    }
}

// An image that ends right after the root directory's UDF File Entry, with a
// partition that runs past that end: the update cut the partition back to end
// before the image's last sector, where the root's File Entry lies, and left a
// UDF side that no longer read. The partition now keeps the length that holds
// every block the file system takes.
TEST(FuzzRegression, UdfPartitionIsNotCutBackBelowTheRootFileEntry) {
    ps2test::ImageInfo info;
    std::vector<uint8_t> image = ps2test::BuildImageBytes(ps2test::SampleLayout(), &info);
    const uint32_t sectors = info.FindDir("")->udf_fe_lsn + 1;
    image.resize(size_t{sectors} * SECTOR_SIZE);
    TestStream stream = StreamWith(image);
    const BoundedReader reader(stream.get(), int64_t(image.size()));
    udf::Volume before;
    const Outcome read_before = udf::ReadVolume(reader, before);
    ASSERT_TRUE(read_before.done()) << read_before.message;
    ASSERT_GT(uint64_t{before.partition_start} + before.partition_length, sectors);

    UpdateUdfSide(stream.get(), int64_t(image.size()), udf::ReadSide(reader), udf::CopiedVolume{0, 0, UINT64_MAX},
                  {{"SYSTEM.CNF", info.FindFile("SYSTEM.CNF")->lsn, 80}}, sectors);
    udf::Volume after;
    const Outcome read_after = udf::ReadVolume(reader, after);
    EXPECT_TRUE(read_after.done()) << read_after.message;
    EXPECT_GT(uint64_t{after.partition_start} + after.partition_length, info.FindDir("")->udf_fe_lsn);
}

}  // namespace
