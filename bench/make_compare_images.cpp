// make_compare_images: writes the small images on which bench/same-outputs
// compares two builds of sectorsmith, into the folder given:
//
//   ALIGN2048.ISO   the sample tree, files on 2048-byte boundaries
//   ALIGN32768.ISO  the sample tree, files on 32768-byte boundaries
//   DUAL.ISO        a dual-layer image: the sample tree on layer 0, a few files on layer 1
//   YUGIOH.ISO      an NTSC-J Yu-Gi-Oh Duel Monsters GX Tag Force Evolution layout
//                   (SYSTEM.CNF, SLPM_669.15 and 212 small files in DATA)
//   ESCAPE.ISO      The Great Escape's layout (SLUS_206.70)
//
//   make_compare_images FOLDER
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "ps2_image.h"

namespace {

using ps2test::Dir;
using ps2test::File;
using ps2test::PatternFile;

ps2test::Layout YuGiOhLayout() {
    constexpr const char* kExecutable = "SLPM_669.15";
    constexpr uint64_t kExecutableSize = 0xD5000;  // holds the edition's file table
    constexpr size_t kListSize = 214;
    std::vector<ps2test::Node> files;
    for (size_t i = 0; i + 2 < kListSize; ++i) {
        const std::string number = std::to_string(1000 + i).substr(1);
        files.push_back(PatternFile("F" + number + ".BIN", 16 + i % 7, static_cast<uint32_t>(i)));
    }
    ps2test::Layout layout;
    layout.root = Dir("", {});
    layout.root.children.push_back(File("SYSTEM.CNF", ps2test::SystemCnfText(kExecutable)));
    layout.root.children.push_back(PatternFile(kExecutable, kExecutableSize, 55));
    layout.root.children.push_back(Dir("DATA", std::move(files)));
    return layout;
}

ps2test::DualLayout DualLayout() {
    ps2test::DualLayout d;
    d.layer0 = ps2test::SampleLayout(2048);
    d.layer1.alignment = 2048;
    d.layer1.root = Dir("", {
        PatternFile("BIGMOVIE.PSS", 70000, 11),
        Dir("DATA", {PatternFile("LEVEL9.BIN", 5000, 12), PatternFile("VOICE.BIN", 4096, 13)}),
        Dir("SOUND", {PatternFile("BGM.BIN", 3000, 14), File("README.TXT", "layer one\r\n")}),
    });
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_compare_images FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    try {
        std::filesystem::create_directories(folder);
        ps2test::BuildImage(ps2test::SampleLayout(2048), folder / "ALIGN2048.ISO");
        ps2test::BuildImage(ps2test::SampleLayout(32768), folder / "ALIGN32768.ISO");
        ps2test::BuildDualLayerImage(DualLayout(), folder / "DUAL.ISO");
        ps2test::BuildImage(YuGiOhLayout(), folder / "YUGIOH.ISO");
        ps2test::BuildImage(ps2test::GreatEscapeLayout(), folder / "ESCAPE.ISO");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_compare_images: %s\n", e.what());
        return 1;
    }
    return 0;
}
