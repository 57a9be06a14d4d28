// The source image as a run reads it once: its length, its volume
// descriptor's facts, its layers and each layer's records, on builder images
// of one layer and two, and on a damaged second layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/platform.h"
#include "source_image.h"
#include "temp_dir.h"
#ifdef HAVE_PS2IMAGE
#include "ps2_image.h"
#endif

#ifdef HAVE_PS2IMAGE

namespace fs = std::filesystem;

namespace {

std::set<std::string> FilePaths(const ImageRecords& walk) {
    std::set<std::string> paths;
    for (const ImageRecord& r : walk.records) {
        if (!r.is_directory) paths.insert(r.path);
    }
    return paths;
}

}  // namespace

TEST(SourceImage, OneLayerReadOnce) {
    TempDir tmp;
    ps2test::ImageInfo info = ps2test::BuildImage(ps2test::SampleLayout(), tmp / "GAME.ISO");
    platform::OwnedStream iso = platform::OpenStream((tmp / "GAME.ISO").string(), "rb");
    ASSERT_TRUE(iso);
    const SourceImage source = ReadSourceImage(iso.get());
    EXPECT_EQ(source.stream, iso.get());
    EXPECT_EQ(source.length, static_cast<int64_t>(fs::file_size(tmp / "GAME.ISO")));
    EXPECT_EQ(source.Bytes().End(), source.length);
    EXPECT_TRUE(source.has_volume);
    EXPECT_EQ(source.volume_space_size, info.total_sectors);
    EXPECT_EQ(source.volume_space_size_be, info.total_sectors);
    EXPECT_EQ(source.root.lsn, info.dirs[0].lsn);
    EXPECT_EQ(source.root.lsn_be, info.dirs[0].lsn);
    EXPECT_EQ(source.root.size, info.dirs[0].data_length);
    EXPECT_EQ(source.root.size_be, info.dirs[0].data_length);
    EXPECT_TRUE(source.root.is_directory);
    EXPECT_EQ(source.path_table_size, info.path_table_size);
    EXPECT_EQ(source.path_tables[0], 257u);  // the type-L table where these discs keep it
    EXPECT_NE(source.path_tables[2], 0u);    // and a type-M table
    EXPECT_EQ(source.layer_check, LayerCheck::Single);
    EXPECT_FALSE(source.Dual());
    ASSERT_TRUE(source.records.complete);
    EXPECT_TRUE(source.layer1_records.records.empty());
    // Asked for layer 1's tree alone, layer 0's is not walked.
    const SourceImage layer1_only = ReadSourceImage(iso.get(), SourceTrees::Layer1Only);
    EXPECT_TRUE(layer1_only.records.records.empty());
    EXPECT_FALSE(layer1_only.records.complete);
    EXPECT_EQ(layer1_only.length, source.length);

    // Each file record as the builder wrote it: place, extent and path.
    ASSERT_EQ(FilePaths(source.records).size(), info.files.size());
    for (const ps2test::FileInfo& f : info.files) {
        const auto found = std::find_if(source.records.records.begin(), source.records.records.end(),
                                        [&f](const ImageRecord& r) { return r.record_offset == f.record_offset; });
        ASSERT_NE(found, source.records.records.end()) << f.path;
        EXPECT_EQ(found->path, f.path);
        EXPECT_EQ(found->identifier, f.identifier);
        EXPECT_EQ(found->lsn, f.lsn) << f.path;
        EXPECT_EQ(found->size, f.size) << f.path;
    }
    // One layer: both layers' records are layer 0's.
    EXPECT_EQ(FilePaths(BothLayersRecords(source, true)), FilePaths(source.records));
}

TEST(SourceImage, TwoLayersKeepTheirOwnRecords) {
    TempDir tmp;
    const ps2test::DualImageInfo info = ps2test::BuildDualLayerImage(ps2test::DualSampleLayout(), tmp / "GAME.ISO");
    platform::OwnedStream iso = platform::OpenStream((tmp / "GAME.ISO").string(), "rb");
    ASSERT_TRUE(iso);
    const SourceImage source = ReadSourceImage(iso.get());
    ASSERT_EQ(source.layer_check, LayerCheck::Dual) << source.layer_problem;
    EXPECT_EQ(source.volume_space_size, info.break_sector);
    EXPECT_EQ(source.layers.base, info.base);
    ASSERT_TRUE(source.records.complete);
    ASSERT_TRUE(source.layer1_records.complete);
    EXPECT_EQ(FilePaths(source.records).size(), info.layer0.files.size());
    EXPECT_EQ(FilePaths(ReadSourceImage(iso.get(), SourceTrees::Layer1Only).layer1_records),
              FilePaths(source.layer1_records));
    EXPECT_EQ(FilePaths(source.layer1_records).size(), info.layer1.files.size());

    // Layer 1's records keep their relative LSNs; joined, they go under the
    // layer-1 folder, with their LSNs as recorded or as image sectors.
    const ps2test::FileInfo* movie = info.layer1.FindFile("BIGMOVIE.PSS");
    ASSERT_NE(movie, nullptr);
    for (const bool absolute : {false, true}) {
        const ImageRecords both = BothLayersRecords(source, absolute);
        EXPECT_TRUE(both.complete);
        EXPECT_EQ(FilePaths(both).size(), info.layer0.files.size() + info.layer1.files.size());
        const auto found = std::find_if(both.records.begin(), both.records.end(),
                                        [](const ImageRecord& r) { return r.path == "@LAYER1/BIGMOVIE.PSS"; });
        ASSERT_NE(found, both.records.end());
        EXPECT_EQ(found->lsn, absolute ? int64_t{info.base} + movie->lsn : int64_t{movie->lsn});
        EXPECT_EQ(found->record_offset, int64_t{info.base} * 2048 + movie->record_offset);
        // The directory extents' LSNs follow the LSNs asked for: layer 1's
        // only as image sectors, where they cannot be taken for layer 0's.
        EXPECT_EQ(both.directory_lsns.size(), source.records.directory_lsns.size() +
                                                  (absolute ? source.layer1_records.directory_lsns.size() : 0));
    }
}

TEST(SourceImage, ADamagedSecondLayerIsToldAndNotWalked) {
    TempDir tmp;
    const ps2test::DualImageInfo info = ps2test::BuildDualLayerImage(ps2test::DualSampleLayout(), tmp / "GAME.ISO");
    {
        // Layer 1's volume space size no longer ends at the image's end.
        std::fstream image(tmp / "GAME.ISO", std::ios::in | std::ios::out | std::ios::binary);
        image.seekp(std::streamoff(info.break_sector) * 2048 + 80);
        image.put(char(0x01));
    }
    platform::OwnedStream iso = platform::OpenStream((tmp / "GAME.ISO").string(), "rb");
    ASSERT_TRUE(iso);
    const SourceImage source = ReadSourceImage(iso.get());
    EXPECT_EQ(source.layer_check, LayerCheck::Damaged);
    EXPECT_NE(source.layer_problem.find("layer 1 cannot be read"), std::string::npos) << source.layer_problem;
    EXPECT_TRUE(source.records.complete);  // layer 0 is read as ever
    EXPECT_TRUE(source.layer1_records.records.empty());
}

TEST(SourceImage, NoVolumeDescriptor) {
    TempDir tmp;
    {
        std::ofstream junk(tmp / "JUNK.ISO", std::ios::binary);
        junk << std::string(40000, 'x');
    }
    platform::OwnedStream iso = platform::OpenStream((tmp / "JUNK.ISO").string(), "rb");
    ASSERT_TRUE(iso);
    const SourceImage source = ReadSourceImage(iso.get());
    EXPECT_EQ(source.length, 40000);
    EXPECT_FALSE(source.has_volume);
    // The descriptor's fields are read as the bytes there stand, for the
    // checks to judge.
    EXPECT_EQ(source.root.lsn, 0x78787878);
    EXPECT_EQ(source.path_tables[0], 0x78787878u);
    EXPECT_EQ(source.layer_check, LayerCheck::Single);
    EXPECT_TRUE(source.records.records.empty());
}

#endif
