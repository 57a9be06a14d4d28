// The walk against the plain reference walk on many images: random trees of
// every variant the builder makes, and images with bytes of their directory
// area changed. Also what the walk costs as trees grow (counted, not timed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <stdexcept>

#include "dump_test_support.h"
#include "ps2_image.h"

using namespace dumptest;
using ps2test::Dir;
using ps2test::File;
using ps2test::ImageInfo;
using ps2test::Layout;
using ps2test::Node;
using ps2test::PatternFile;

namespace {

class TreeMaker {
public:
    explicit TreeMaker(uint32_t seed) : rng_(seed) {}

    Layout Make() {
        Layout l;
        dirs_left_ = int(Pick(40)) + 1;
        l.root = MakeDir("", 0);
        l.root.name = "";
        if (Chance(50)) {
            l.dir_extent_order = dir_paths_;
            std::shuffle(l.dir_extent_order.begin(), l.dir_extent_order.end(), rng_);
        }
        if (Chance(30)) {
            l.file_data_order = data_paths_;
            std::shuffle(l.file_data_order.begin(), l.file_data_order.end(), rng_);
        }
        l.sector_rounded_dir_lengths = Chance(10);
        if (Chance(10)) {
            l.gap_sectors_after_dirs = 1 + uint32_t(Pick(3));
            l.foreign_data_in_gap = Chance(50);
        }
        if (Chance(10)) l.alignment = 32768;
        return l;
    }

private:
    bool Chance(unsigned percent) { return rng_() % 100 < percent; }
    unsigned Pick(unsigned n) { return unsigned(rng_() % n); }

    Node MakeDir(const std::string& path, int depth) {
        Node d = Dir(path.substr(path.rfind('/') + 1), {});
        unsigned children = Chance(6) ? 0 : 1 + Pick(6);
        if (Chance(4)) children = 30 + Pick(50);  // a directory over several sectors
        for (unsigned i = 0; i < children; ++i) {
            const std::string prefix = path.empty() ? "" : path + "/";
            if (depth < 5 && dirs_left_ > 0 && Chance(30)) {
                --dirs_left_;
                std::string name = DirName(i);
                const std::string child_path = prefix + name;
                dir_paths_.push_back(child_path);
                Node sub = MakeDir(child_path, depth + 1);
                sub.name = name;
                if (Chance(2)) sub.raw_identifier = Chance(50) ? ".." : "A/B" + std::to_string(i);
                d.children.push_back(std::move(sub));
            } else {
                d.children.push_back(MakeFile(prefix, i));
            }
        }
        return d;
    }

    std::string DirName(unsigned i) {
        switch (Pick(10)) {
            case 0: return "d" + std::to_string(i);
            case 1: return std::string(1, char('A' + Pick(26))) + std::to_string(i);
            case 2: return "DIR_WITH_A_LONGER_NAME" + std::to_string(i);
            default: return "D" + std::to_string(i);
        }
    }

    Node MakeFile(const std::string& prefix, unsigned i) {
        std::string name;
        switch (Pick(20)) {
            case 0: name = "DUMMY" + std::to_string(1 + Pick(4)) + ".BIN"; break;
            case 1: name = "f" + std::to_string(i) + ".bin"; break;
            case 2: name = "SYSTEM.CNF"; break;
            default: name = "F" + std::to_string(i) + ".BIN";
        }
        if (name.rfind("DUMMY", 0) == 0 || name == "SYSTEM.CNF") name += std::to_string(i).substr(0, 0);
        // Keep names unique in the directory.
        if (!used_.insert(prefix + name).second) name = "G" + std::to_string(i) + ".BIN";
        used_.insert(prefix + name);
        const uint64_t size = Chance(8) ? 0 : Chance(10) ? 100 : 1 + Pick(5000);
        Node f = PatternFile(name, size, uint32_t(rng_()));
        const std::string path = prefix + name;
        const unsigned odd = Pick(100);
        if (odd < 3) {
            f.raw_identifier = "X " + std::to_string(i) + ";1";
        } else if (odd < 5) {
            f.raw_identifier = "Y!" + std::to_string(i) + ";1";
        } else if (odd < 7) {
            f.raw_identifier = Chance(50) ? "..;1" : "Q/" + std::to_string(i) + ";1";
        }
        if (odd >= 90 && odd < 93) {
            f.lsn_zero = true;
        } else if (odd >= 93 && odd < 96 && !file_paths_.empty()) {
            f.share_lsn_with = file_paths_[Pick(unsigned(file_paths_.size()))];
        } else {
            data_paths_.push_back(path);
        }
        file_paths_.push_back(path);
        return f;
    }

    std::mt19937 rng_;
    int dirs_left_ = 0;
    std::vector<std::string> dir_paths_, data_paths_, file_paths_;
    std::set<std::string> used_;
};

// The directory area: from the path table to the end of the last extent.
std::pair<size_t, size_t> DirectoryArea(const ImageInfo& info) {
    size_t end = 0;
    for (const auto& d : info.dirs) end = std::max<size_t>(end, (size_t(d.lsn) + d.sectors) * 2048);
    return {257 * 2048, end};
}

// Whether no file of the image has LSN 0 or shares its LSN with another file or
// a directory (empty files share the next file's).
bool NoSharedLsns(const ImageInfo& info) {
    std::set<uint32_t> seen;
    for (const auto& d : info.dirs) seen.insert(d.lsn);
    for (const auto& f : info.files) {
        if (f.lsn == 0 || !seen.insert(f.lsn).second) return false;
    }
    return true;
}

// The reference walk reads its image through a file stream; on Windows (no
// fmemopen) every position it asks for is a system call, so a sample of the
// cases runs there: the walk's own code is the same on every system.
#ifdef _WIN32
constexpr uint32_t kRandomTrees = 12;
constexpr int kChangesPerBase = 4;
#else
constexpr uint32_t kRandomTrees = 200;
constexpr int kChangesPerBase = 40;
#endif

}  // namespace

TEST(WalkEquivalence, RandomTrees) {
    uint32_t built = 0;
    for (uint32_t seed = 1; seed <= kRandomTrees; ++seed) {
        Layout l = TreeMaker(seed).Make();
        std::vector<uint8_t> image;
        ImageInfo info;
        try {
            image = ps2test::BuildImageBytes(l, &info);
        } catch (const std::exception&) {
            continue;  // a combination the builder refuses
        }
        ++built;
        ExpectSameAsReference(image, "tree " + std::to_string(seed), NoSharedLsns(info));
    }
    EXPECT_GT(built, kRandomTrees * 3 / 4);
}

TEST(WalkEquivalence, ChangedDirectoryBytes) {
    std::mt19937 rng(99);
    std::vector<Layout> bases = {ps2test::SampleLayout(), TreeMaker(5).Make(), TreeMaker(17).Make(), TreeMaker(23).Make()};
    int round = 0;
    for (const Layout& base : bases) {
        ImageInfo info;
        std::vector<uint8_t> original;
        try {
            original = ps2test::BuildImageBytes(base, &info);
        } catch (const std::exception&) {
            continue;
        }
        const auto [from, to] = DirectoryArea(info);
        std::vector<int32_t> records;
        for (const auto& f : info.files) records.push_back(f.record_offset);
        for (const auto& d : info.dirs)
            if (d.record_offset >= 0) records.push_back(d.record_offset);
        for (int m = 0; m < kChangesPerBase; ++m, ++round) {
            std::vector<uint8_t> image = original;
            const unsigned changes = 1 + unsigned(rng() % 6);
            for (unsigned c = 0; c < changes; ++c) {
                const unsigned kind = unsigned(rng() % 4);
                if (kind == 0 && !records.empty()) {
                    // A record pointed at another directory (or anywhere).
                    const int32_t r = records[rng() % records.size()];
                    const uint32_t lsn = rng() % 3 ? info.dirs[rng() % info.dirs.size()].lsn : uint32_t(rng() % 400);
                    for (int i = 0; i < 4; ++i) image[size_t(r) + 2 + i] = uint8_t(lsn >> (8 * i));
                } else {
                    const size_t at = from + rng() % (to - from);
                    const uint8_t values[] = {0, 1, 47, 48, 60, 0xFF, uint8_t(rng())};
                    image[at] = values[rng() % 7];
                }
            }
            // Compared with the literal walk only where the changes leave no
            // file record that shares an LSN or has LSN 0 in the walk's way (the
            // reference tells), as a rebuilt image with emptied files has them.
            ExpectSameAsReference(image, "changed image " + std::to_string(round));
        }
    }
}

TEST(WalkEquivalence, ForeignImages) {
    TempDir scratch;
    const auto images = PeerImages(scratch.path());
    if (images.empty()) GTEST_SKIP() << "no foreign images at " << PEER_IMAGES_DIR;
    for (const auto& path : images) {
        // Read through a stream of its own: the image file is not changed.
        std::FILE* f = std::fopen(path.string().c_str(), "rb");
        ASSERT_NE(f, nullptr) << path;
        TestStream s(f);
        const Walked w = WalkImage(s.get());
        EXPECT_FALSE(w.result.outcome.done()) << path;  // none has a PS2 file system
        EXPECT_TRUE(w.extractions.empty()) << path;
    }
}

// ---------------------------------------------------------------- cost as trees grow

namespace {

Layout OneBigDirectory(int files) {
    std::vector<Node> kids;
    for (int i = 0; i < files; ++i) kids.push_back(File("F" + std::to_string(100000 + i) + ".BIN", "x"));
    Layout l;
    l.root = Dir("", {Dir("A", {File("A.BIN", "a")}), Dir("BIG", std::move(kids)), Dir("C", {File("C.BIN", "c")}),
                      File("SYSTEM.CNF", "s")});
    return l;
}

Layout ManyDirectories(int dirs, int files_each) {
    std::vector<Node> root;
    for (int d = 0; d < dirs; ++d) {
        std::vector<Node> kids;
        for (int i = 0; i < files_each; ++i) {
            char name[24];
            std::snprintf(name, sizeof name, "F%d.BIN", i);
            kids.push_back(File(name, "x"));
        }
        if (d % 3 == 0) kids.push_back(Dir("S", {File("IN.BIN", "i"), File("IN2.BIN", "j")}));
        root.push_back(Dir("D" + std::to_string(1000 + d), std::move(kids)));
    }
    root.push_back(File("SYSTEM.CNF", "s"));
    Layout l;
    l.root = Dir("", std::move(root));
    return l;
}

struct Cost {
    uint64_t steps;
    uint64_t loads;
    size_t files;
};

Cost CostOf(const Layout& l) {
    ImageInfo info;
    const auto image = ps2test::BuildImageBytes(l, &info);
    const Walked w = WalkBytes(image);
    EXPECT_TRUE(w.result.outcome.done()) << w.result.outcome.message;
    EXPECT_EQ(w.tables.FILES.size(), info.files.size());
    const auto [from, to] = DirectoryArea(info);
    // Every directory sector is read from the image once.
    EXPECT_LE(w.sector_loads, (to - from) / 2048 + 2);
    return {w.result.steps, w.sector_loads, w.tables.FILES.size()};
}

}  // namespace

TEST(WalkCost, GrowsInProportionToTheFiles) {
    const Cost big1 = CostOf(OneBigDirectory(600));
    const Cost big2 = CostOf(OneBigDirectory(1200));
    EXPECT_LE(double(big2.steps) / double(big1.steps), 2.2) << big1.steps << " " << big2.steps;

    const Cost many1 = CostOf(ManyDirectories(30, 15));
    const Cost many2 = CostOf(ManyDirectories(30, 30));
    EXPECT_LE(double(many2.steps) / double(many1.steps), 2.2) << many1.steps << " " << many2.steps;

    // The plain rescan reads every record again after each file.
    ImageInfo info;
    const auto image = ps2test::BuildImageBytes(OneBigDirectory(600), &info);
    TestStream s = StreamWith(image);
    const walkref::Result plain = walkref::Run(s.get(), kDumpDir, 1000);
    EXPECT_EQ(plain.stop, WalkStop::None);
    EXPECT_EQ(plain.files.size(), info.files.size());
    EXPECT_GT(plain.rounds, 50 * big1.steps) << plain.rounds << " " << big1.steps;
}
