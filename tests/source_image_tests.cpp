// The source image as a run reads it once: its length, its volume
// descriptor's facts, its layers, each layer's records and UDF side, on
// builder images of one layer and two, and on a damaged second layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "image_facts.h"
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
    EXPECT_TRUE(source.descriptor.has_volume);
    EXPECT_EQ(source.descriptor.volume_space_size, info.total_sectors);
    EXPECT_EQ(source.descriptor.volume_space_size_be, info.total_sectors);
    EXPECT_EQ(source.descriptor.root.lsn, info.dirs[0].lsn);
    EXPECT_EQ(source.descriptor.root.lsn_be, info.dirs[0].lsn);
    EXPECT_EQ(source.descriptor.root.size, info.dirs[0].data_length);
    EXPECT_EQ(source.descriptor.root.size_be, info.dirs[0].data_length);
    EXPECT_TRUE(source.descriptor.root.is_directory);
    EXPECT_EQ(source.descriptor.path_table_size, info.path_table_size);
    EXPECT_EQ(source.descriptor.path_tables[0], 257u);  // the type-L table where these discs keep it
    EXPECT_NE(source.descriptor.path_tables[2], 0u);    // and a type-M table
    EXPECT_TRUE(source.descriptor.whole);
    // The descriptor set, then the UDF recognition sequence, from sector 16.
    ASSERT_GE(source.descriptor.descriptors.size(), 2u);
    EXPECT_TRUE(source.descriptor.descriptors[0].IsIso());
    EXPECT_EQ(source.descriptor.descriptors[0].type, 1);  // the primary volume descriptor
    EXPECT_TRUE(std::any_of(source.descriptor.descriptors.begin(), source.descriptor.descriptors.end(),
                            [](const VolumeDescriptorFacts::Head& h) { return std::string(h.id) == "NSR02"; }));
    EXPECT_FALSE(source.layer1_descriptor.has_volume);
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

    // The UDF side, read whole: its partition and a File Entry for every file.
    EXPECT_TRUE(source.udf.Usable()) << source.udf.read.message;
    EXPECT_TRUE(source.udf_anchor);
    EXPECT_EQ(source.udf.Problem(), "");
    EXPECT_EQ(source.udf.volume.partition_start, info.udf_partition_start);
    for (const ps2test::FileInfo& f : info.files) {
        const auto entry = source.udf.volume.entries.find(f.path);
        ASSERT_NE(entry, source.udf.volume.entries.end()) << f.path;
        EXPECT_EQ(uint64_t{entry->second.block} + info.udf_partition_start, f.udf_fe_lsn) << f.path;
    }
    EXPECT_FALSE(source.layer1_udf.recognised);
    // Not asked for, it is not read (the extraction never needs it).
    const SourceImage without_udf = ReadSourceImage(iso.get(), SourceTrees::Both, SourceUdf::Skip);
    EXPECT_FALSE(without_udf.udf.recognised);
    EXPECT_TRUE(without_udf.udf.volume.entries.empty());
    EXPECT_FALSE(without_udf.udf_anchor);
    // Nor, on one layer, by the rebuild, which reads the new image's.
    EXPECT_FALSE(ReadSourceImage(iso.get(), SourceTrees::Both, SourceUdf::Layer0OnDualLayer).udf.was_read);
}

TEST(SourceImage, UdfSidesOfBothLayers) {
    struct Case {
        ps2test::DualUdf udf;
        bool layer1_own;  // layer 1 carries a UDF volume of its own
    } cases[] = {{ps2test::DualUdf::PerLayer, true}, {ps2test::DualUdf::OneOverBoth, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layer1_own ? "one volume per layer" : "one volume over both layers");
        TempDir tmp;
        const ps2test::DualImageInfo info =
            ps2test::BuildDualLayerImage(ps2test::DualSampleLayout(2048, c.udf), tmp / "GAME.ISO");
        platform::OwnedStream iso = platform::OpenStream((tmp / "GAME.ISO").string(), "rb");
        ASSERT_TRUE(iso);
        const SourceImage source = ReadSourceImage(iso.get());
        ASSERT_EQ(source.layer_check, LayerCheck::Dual) << source.layer_problem;
        EXPECT_TRUE(source.udf.Usable()) << source.udf.read.message;
        EXPECT_EQ(source.udf.volume.base, 0u);
        EXPECT_EQ(source.layer1_udf.Usable(), c.layer1_own) << source.layer1_udf.read.message;
        const ps2test::FileInfo* movie = info.layer1.FindFile("BIGMOVIE.PSS");
        ASSERT_NE(movie, nullptr);
        const udf::Volume& layer1 = c.layer1_own ? source.layer1_udf.volume : source.udf.volume;
        EXPECT_EQ(layer1.entries.count("BIGMOVIE.PSS"), 1u);
        if (c.layer1_own) {
            EXPECT_EQ(source.layer1_udf.volume.base, info.base);
        }
        // Layer 0's header, as a rebuild copies it (up to the volume's end),
        // holds every sector the reading asked for: the new image's UDF side
        // is then the source's, and the update takes it from here.
        int64_t header_end = 0;
        ASSERT_TRUE(UdfVolumeEnd(source.udf, header_end).done());
        EXPECT_LE(source.udf.asked_end * 2048, uint64_t(header_end));
        // The rebuild asks for layer 0's alone.
        const SourceImage rebuilt_from = ReadSourceImage(iso.get(), SourceTrees::Both, SourceUdf::Layer0OnDualLayer);
        EXPECT_TRUE(rebuilt_from.udf.Usable());
        EXPECT_FALSE(rebuilt_from.layer1_udf.was_read);
    }
}

TEST(SourceImage, TwoLayersKeepTheirOwnRecords) {
    TempDir tmp;
    const ps2test::DualImageInfo info = ps2test::BuildDualLayerImage(ps2test::DualSampleLayout(), tmp / "GAME.ISO");
    platform::OwnedStream iso = platform::OpenStream((tmp / "GAME.ISO").string(), "rb");
    ASSERT_TRUE(iso);
    const SourceImage source = ReadSourceImage(iso.get());
    ASSERT_EQ(source.layer_check, LayerCheck::Dual) << source.layer_problem;
    EXPECT_EQ(source.descriptor.volume_space_size, info.break_sector);
    EXPECT_EQ(source.layers.base, info.base);
    // Layer 1's own volume descriptor, numbered from its base.
    EXPECT_TRUE(source.layer1_descriptor.has_volume);
    EXPECT_EQ(source.layer1_descriptor.volume_space_size, source.layers.layer1_size);
    EXPECT_EQ(source.layer1_descriptor.volume_space_size_be, source.layers.layer1_size);
    EXPECT_EQ(source.layer1_descriptor.root.lsn, source.layers.layer1_root);
    EXPECT_EQ(source.layer1_descriptor.path_table_size, info.layer1.path_table_size);
    ASSERT_FALSE(source.layer1_descriptor.descriptors.empty());
    EXPECT_TRUE(source.layer1_descriptor.descriptors[0].IsIso());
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

TEST(SourceImage, AnAnnouncedUdfSideThatDoesNotReadSaysWhy) {
    TempDir tmp;
    ps2test::BuildImage(ps2test::SampleLayout(), tmp / "GAME.ISO");
    {
        // The anchor at sector 256 loses its tag identifier.
        std::fstream image(tmp / "GAME.ISO", std::ios::in | std::ios::out | std::ios::binary);
        image.seekp(std::streamoff(256) * 2048);
        image.put(char(0x7F));
    }
    platform::OwnedStream iso = platform::OpenStream((tmp / "GAME.ISO").string(), "rb");
    ASSERT_TRUE(iso);
    const SourceImage source = ReadSourceImage(iso.get());
    EXPECT_TRUE(source.udf.recognised);
    EXPECT_FALSE(source.udf.Usable());
    EXPECT_EQ(source.udf.Problem(), "no valid anchor at sector 256");
    EXPECT_FALSE(source.udf_anchor);
    EXPECT_TRUE(source.records.complete);  // the ISO side reads as ever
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
    EXPECT_FALSE(source.descriptor.has_volume);
    // The descriptor's fields are read as the bytes there stand, for the
    // checks to judge.
    EXPECT_EQ(source.descriptor.root.lsn, 0x78787878);
    EXPECT_EQ(source.descriptor.path_tables[0], 0x78787878u);
    EXPECT_EQ(source.layer_check, LayerCheck::Single);
    EXPECT_TRUE(source.records.records.empty());
    // No UDF side is announced, and none reads: nothing to tell about it.
    EXPECT_FALSE(source.udf.recognised);
    EXPECT_FALSE(source.udf.read.done());
    EXPECT_EQ(source.udf.read.message, "no valid anchor at sector 256");
    EXPECT_EQ(source.udf.Problem(), "");
    EXPECT_FALSE(source.udf_anchor);
}

#endif
