// Writes the seed corpora of the fuzz targets, one folder per target below the
// folder given, from images made by the test image builder and from the file
// lists that go with them.
//   make_seeds OUT
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dump_isofiles.h"
#include "fuzz_support.h"
#include "ps2_image.h"

namespace fs = std::filesystem;
using namespace ps2test;

namespace {

// Seeds stay small so that the fuzzer's mutations stay fast.
constexpr size_t MAX_SEED_BYTES = 160 * 1024;

// Image and info come from the same BuildImageBytes call, so the sector numbers in info (`lsn`,
// times 2048) index straight into image. The name prefixes the seed files and names the extraction
// folder, so two samples must not share one.
struct Sample {
    std::string name;
    std::vector<uint8_t> image;
    ImageInfo info;
};

// Directories four levels deep (A/B/C/D), with files left at several levels on the way down.
Layout Deep() {
    Layout l;
    l.root = Dir("", {File("SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_206.70;1\r\nVER = 1.00\r\n"),
                      Dir("A", {Dir("B", {Dir("C", {Dir("D", {File("E.BIN", "deep")})}), File("F.BIN", "f")}),
                                File("G.BIN", "g")}),
                      File("Z.BIN", "z")});
    return l;
}

Layout Wide() {
    Layout l;
    std::vector<Node> kids{File("SYSTEM.CNF", "BOOT2 = cdrom0:\\SLPM_669.15;1\r\n")};
    // Gives FILE100.DAT to FILE139.DAT with lengths from 50 to 89 bytes, so no two of these files
    // have the same size.
    for (int i = 0; i < 40; ++i) kids.push_back(File("FILE" + std::to_string(100 + i) + ".DAT", std::string(50 + i, 'x')));
    kids.push_back(Dir("MORE", {File("ONE.BIN", "1"), File("TWO.BIN", "22")}));
    l.root = Dir("", std::move(kids));
    l.sector_rounded_dir_lengths = true;
    return l;
}

// Names and places an ordinary disc would not have: a file called "..", a slash inside one
// identifier, lower case, a file at sector 0, two files on one sector and an empty directory.
Layout Odd() {
    Layout l;
    Node dotdot = File("X.BIN", "escape");
    dotdot.raw_identifier = "..";
    Node slash = File("Y.BIN", "slash");
    slash.raw_identifier = "A/B;1";
    Node lower = File("low.bin", "lower");
    lower.raw_identifier = "low.bin;1";
    Node zero = File("ZERO.BIN", "");
    // ListFromBuilder leaves out files whose sector is 0, so this one takes no line in a list made
    // there.
    zero.lsn_zero = true;
    Node twin = File("TWIN.BIN", "same");
    twin.share_lsn_with = "SYSTEM.CNF";
    l.root = Dir("", {File("SYSTEM.CNF", "BOOT2 = cdrom0:\\SLES_550.17;1\r\n"), dotdot, slash, lower, zero, twin,
                      Dir("EMPTY", {})});
    l.gap_sectors_after_dirs = 2;
    l.foreign_data_in_gap = true;
    return l;
}

std::vector<Sample> Samples() {
    std::vector<std::pair<std::string, Layout>> layouts = {
        {"sample2048", SampleLayout(2048)},   {"sample32768", SampleLayout(32768, "SLPM_669.15")},
        {"greatescape", GreatEscapeLayout()}, {"deep", Deep()},
        {"wide", Wide()},                     {"odd", Odd()},
    };
    std::vector<Sample> out;
    // The builder fills s.info while it makes the bytes, so both are complete before the sample is
    // moved into the result. Images stay whole here; cutting to the seed limit is left to Slice
    // and Write.
    for (auto& [name, layout] : layouts) {
        Sample s;
        s.name = name;
        s.image = BuildImageBytes(layout, &s.info);
        out.push_back(std::move(s));
    }
    return out;
}

// Makes the parent folders itself, so callers only compose a path. An existing file of the same
// name is replaced, which is why each caller builds distinct names.
void Write(const fs::path& file, const std::vector<uint8_t>& bytes) {
    fs::create_directories(file.parent_path());
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) fuzz::Fail("cannot write " + file.string());
    // Anything past 163840 bytes is dropped from the end without a message, so the parts a target
    // reads first must stand at the front of the seed.
    std::fwrite(bytes.data(), 1, std::min(bytes.size(), MAX_SEED_BYTES), f);
    std::fclose(f);
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& image, size_t from, size_t length) {
    // The start is clamped before the length, so that the subtraction below cannot wrap. With an
    // image of 5000 bytes, from 4096 and length 2048 give the last 904 bytes; a start past the end
    // gives an empty result.
    from = std::min(from, image.size());
    length = std::min(length, image.size() - from);
    return std::vector<uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(from),
                                image.begin() + static_cast<std::ptrdiff_t>(from + length));
}

// Lowest byte first: 1000 (0x3E8) becomes E8 03 00 00.
void AppendLE32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Record helpers: the scan limit, then a directory extent.
void RecordSeeds(const fs::path& dir, const std::vector<Sample>& samples) {
    for (const Sample& s : samples) {
        for (const DirInfo& d : s.info.dirs) {
            std::vector<uint8_t> seed;
            AppendLE32(seed, d.data_length);
            // The extent is taken in whole sectors while the limit in front of it is the
            // directory's data length, so the two can differ. The sector number is widened to
            // size_t before the multiplication.
            const auto extent = Slice(s.image, size_t{d.lsn} * 2048, size_t{d.sectors} * 2048);
            seed.insert(seed.end(), extent.begin(), extent.end());
            std::string name = d.path.empty() ? "root" : d.path;
            // A slash would make Write create subfolders; with underscores, directory A/B of
            // sample "deep" becomes the single file deep-A_B.
            std::replace(name.begin(), name.end(), '/', '_');
            Write(dir / (s.name + "-" + name), seed);
        }
    }
}

// Extraction: mode byte, then the image from the root extent (even) or the path table (odd) on.
void ExtractSeeds(const fs::path& dir, const std::vector<Sample>& samples) {
    for (const Sample& s : samples) {
        for (uint8_t mode : {0, 1}) {
            std::vector<uint8_t> seed{mode};
            // The slice may fill the whole limit on its own; with the mode byte in front the seed
            // is then one byte over, and Write drops the last one.
            const auto rest = Slice(s.image, mode ? fuzz::PATH_TABLE_OFFSET : fuzz::ROOT_EXTENT_OFFSET, MAX_SEED_BYTES);
            seed.insert(seed.end(), rest.begin(), rest.end());
            Write(dir / (s.name + "-" + std::to_string(mode)), seed);
        }
    }
}

// The file list the extraction writes for an image, from the extraction itself
// (in a scratch folder); the same list made from the builder's report when the
// extraction does not complete.
std::string ListFromBuilder(const ImageInfo& info);

// Runs a real extraction in a folder of its own. HeaderSeeds runs twice and ListSeeds once, so the
// same folder name is used again and has to be removed after each call.
std::string ListFor(const Sample& s) {
    const fs::path work = fuzz::ScratchFolder() / ("extract-" + s.name);
    fs::create_directories(work);
    const fs::path before = fs::current_path();
    // The extraction gets relative names, so the working folder decides where its output lands.
    fs::current_path(work);
    std::string list_path = "GAME.ISO-FILELIST-LSN.TXT";
    bool extracted = false;
    if (std::FILE* iso = fuzz::ScratchStream("seed.iso", s.image)) {
        ScriptedConsole console = fuzz::KeyedConsole();
        try {
            // If the scripted keys run out, InputEnded leaves extracted false and the builder's
            // list is used instead.
            extracted = Dump_ISOFiles(iso, list_path, "GAME.ISO", console).done();
        } catch (const platform::InputEnded&) {
        }
    }
    // Must come before any seed is written: OUT may be a relative path, which has to resolve
    // against the folder the program started in.
    fs::current_path(before);
    std::string list;
    // A list left by an extraction that did not complete is ignored even if it can be opened.
    if (platform::OwnedStream written = platform::OpenStream((work / list_path).string(), "rb"); written && extracted) {
        const std::vector<uint8_t> bytes = fuzz::StreamContent(written.get());
        list.assign(bytes.begin(), bytes.end());
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return list.empty() ? ListFromBuilder(s.info) : list;
}

std::string ListFromBuilder(const ImageInfo& info) {
    std::vector<FileInfo> files;
    for (const FileInfo& f : info.files) {
        if (f.lsn != 0) files.push_back(f);
    }
    // Stable, so files that share a sector, such as TWIN.BIN and SYSTEM.CNF in the odd sample,
    // keep the order of the builder's report.
    std::stable_sort(files.begin(), files.end(), [](const FileInfo& a, const FileInfo& b) { return a.lsn < b.lsn; });
    std::string list;
    for (const FileInfo& f : files) list += "|" + std::to_string(f.record_offset) + "||@GAME.ISO/" + f.path + "|\r\n";
    // The count covers directories as well as files, less one: 5 listed files and 5 directories
    // give //9. Files skipped above are not counted.
    list += "//" + std::to_string(files.size() + info.dirs.size() - 1);
    return list;
}

// The same list edited as users do: dummy lines, insertion marks, LF line ends.
std::vector<std::string> EditedLists(const std::string& list) {
    // The unedited list comes first. A list with a CRLF yields four versions, one without yields
    // two.
    std::vector<std::string> out{list};
    const size_t first_end = list.find("\r\n");
    if (first_end != std::string::npos) {
        std::string dummies = list;
        // Two past the CR is the start of the second line, so the dummy lines follow the first
        // entry and the list still opens with a real one.
        dummies.insert(first_end + 2, "dummy:16\r\ndummy: 1e3\r\nxx dummy:16\r\n");
        out.push_back(dummies);
        std::string marked = list;
        // The character before the CR is the closing bar, so the star lands inside the path field:
        // "SYSTEM.CNF|" becomes "SYSTEM.CNF*|".
        marked.insert(first_end - 1, "*");
        out.push_back(marked);
    }
    std::string lf;
    for (char c : list) {
        if (c != '\r') lf += c;
    }
    out.push_back(lf);
    return out;
}

// Writes the form fuzz::TakePart reads: 700 bytes get the prefix BC 02, and an empty part is still
// two zero bytes. Text past 65535 bytes is cut, since the length has only 16 bits.
void AppendPart(std::vector<uint8_t>& out, const std::string& part) {
    const size_t n = std::min<size_t>(part.size(), 0xffff);
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.insert(out.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

void ListSeeds(const fs::path& dir, const std::vector<Sample>& samples) {
    for (const Sample& s : samples) {
        int i = 0;
        // EditedLists returns its own copies, so the temporary list from ListFor may end before
        // the loop runs. For lists with CRLF the suffixes mean 0 unedited, 1 dummies, 2 marked, 3
        // LF only.
        for (const std::string& list : EditedLists(ListFor(s))) Write(dir / (s.name + "-" + std::to_string(i++)), Bytes(list));
    }
    Write(dir / "count-only", Bytes("//0"));
}

// Header scan and record update: the list, then the image from the root extent on.
void HeaderSeeds(const fs::path& dir, const std::vector<Sample>& samples) {
    for (const Sample& s : samples) {
        int i = 0;
        for (const std::string& list : EditedLists(ListFor(s))) {
            std::vector<uint8_t> seed;
            AppendPart(seed, list);
            // The subtraction cannot wrap: the list part takes at most 65537 bytes, well below the
            // limit of 163840.
            const auto rest = Slice(s.image, fuzz::ROOT_EXTENT_OFFSET, MAX_SEED_BYTES - seed.size());
            seed.insert(seed.end(), rest.begin(), rest.end());
            Write(dir / (s.name + "-" + std::to_string(i++)), seed);
        }
    }
}

// Executable table patch: edition and place, executable length, place seed, list.
void TitlesSeeds(const fs::path& dir) {
    struct Edition {
        const char* name;
        uint8_t pal;
        uint32_t elf_size;
        int entries;
    };
    for (const Edition& e : {Edition{"SLPM_669.15", 0, 0xD4870 + 64, 214}, Edition{"SLES_550.17", 1, 0xD2430 + 64, 271},
                             Edition{"SLPM_669.15", 0, 0xD3000, 214}, Edition{"SLES_550.17", 1, 0xD2430, 120}}) {
        std::string list;
        for (int k = 0; k < e.entries; ++k) {
            // Only the sixth entry carries the executable's name; the others are F1000.BIN,
            // F1001.BIN and so on.
            const std::string name = k == 5 ? std::string(e.name) : "F" + std::to_string(1000 + k) + ".BIN";
            // 534528 is the root directory extent's offset, 261 * 2048. Records are spaced 48
            // bytes apart after the first 96, so k = 5 gives 534864.
            list += "|" + std::to_string(534528 + 96 + 48 * k) + "||@GAME.ISO/DATA/" + name + "|\r\n";
        }
        list += "//" + std::to_string(e.entries + 1);
        // Bit 0 holds the edition and the place sits above it: 3 << 1 gives 6, or 7 with pal set.
        std::vector<uint8_t> seed{static_cast<uint8_t>(e.pal | (3 << 1))};
        // Three bytes are enough for these lengths: 0xD4870 + 64 is 0xD48B0, stored as B0 48 0D.
        for (int i = 0; i < 3; ++i) seed.push_back(static_cast<uint8_t>(e.elf_size >> (8 * i)));
        AppendLE32(seed, 1000);
        seed.insert(seed.end(), list.begin(), list.end());
        Write(dir / (std::string(e.name) + "-" + std::to_string(e.entries) + "-" + std::to_string(e.elf_size)), seed);
    }
}

// UDF update: base image, moves, patches, the image from the UDF partition on.
void UdfSeeds(const fs::path& dir) {
    const std::vector<Layout> bases = {SampleLayout(2048), SampleLayout(32768), GreatEscapeLayout()};
    // The index becomes the seed's first byte, so the order of the bases is part of the seed's
    // meaning.
    for (size_t b = 0; b < bases.size(); ++b) {
        ImageInfo info;
        const std::vector<uint8_t> image = BuildImageBytes(bases[b], &info);
        const size_t partition = size_t{info.udf_partition_start} * 2048;
        for (int variant = 0; variant < 3; ++variant) {
            std::string moves;
            for (const FileInfo& f : info.files) {
                // For a file of 10 bytes at sector 300, variant 0 gives 300 and 110, variant 1
                // gives 340 and 70030, and variant 2 gives 380 and 110.
                const uint64_t size = variant == 1 ? f.size * 3 + 70000 : f.size + 100;
                moves += f.path + "|" + std::to_string(f.lsn + 40 * variant) + "|" + std::to_string(size) + "\n";
            }
            if (variant == 2) moves += "NO/SUCH.BIN|400|5\nDATA|300|2048\n";
            std::vector<uint8_t> seed{static_cast<uint8_t>(b)};
            AppendPart(seed, moves);
            AppendPart(seed, "");
            // The image grows by some sectors in two of the variants: a longer partition.
            std::vector<uint8_t> rest = Slice(image, partition, image.size());
            // Zeros go in ahead of the final 2048 bytes, so the image's last sector stays last: 20
            // sectors for variant 1, 40 for variant 2. The slice must hold at least one sector for
            // this position to exist.
            if (variant > 0) rest.insert(rest.end() - 2048, size_t{20} * 2048 * variant, uint8_t{0});
            seed.insert(seed.end(), rest.begin(), rest.end());
            Write(dir / ("udf-" + std::to_string(b) + "-" + std::to_string(variant)), seed);
        }
    }
}

// Info and verify: the sample's start kept (first byte 1), the image from the root extent on.
void ReportSeeds(const fs::path& dir, const std::vector<Sample>& samples) {
    for (const Sample& s : samples) {
        std::vector<uint8_t> seed{1};
        const auto rest = Slice(s.image, fuzz::ROOT_EXTENT_OFFSET, MAX_SEED_BYTES - seed.size());
        seed.insert(seed.end(), rest.begin(), rest.end());
        Write(dir / s.name, seed);
    }
}

// Replace: the selector (even: replace the file it picks; odd: a journal),
// the new file's bytes or the journal's, then the image from its root
// directory extent on.
void ReplaceSeeds(const fs::path& dir, const std::vector<Sample>& samples) {
    for (const Sample& s : samples) {
        for (const uint8_t selector : {uint8_t{0}, uint8_t{6}, uint8_t{3}}) {
            std::vector<uint8_t> seed{selector};
            // The odd selector's part is 16 + 16 + 12 = 44 bytes. The zeros are built by count
            // because a string literal would end at the first one.
            std::string part = selector & 1 ? std::string("sectorsmith jnl1") + std::string(16, '\0') + std::string(12, 'x')
                                            : std::string(700, 'r');
            AppendPart(seed, part);
            const auto rest = Slice(s.image, fuzz::ROOT_EXTENT_OFFSET, MAX_SEED_BYTES - seed.size());
            seed.insert(seed.end(), rest.begin(), rest.end());
            Write(dir / (s.name + "-" + std::to_string(selector)), seed);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds OUT\n");
        return 2;
    }
    const fs::path out = argv[1];
    const std::vector<Sample> samples = Samples();
    RecordSeeds(out / "record_fuzzer", samples);
    ExtractSeeds(out / "extract_fuzzer", samples);
    ListSeeds(out / "list_fuzzer", samples);
    HeaderSeeds(out / "header_fuzzer", samples);
    TitlesSeeds(out / "titles_fuzzer");
    UdfSeeds(out / "udf_fuzzer");
    // The rebuild target reads the same layout as the header target, a length-prefixed list and
    // then the image from sector 261, so one generator serves both.
    HeaderSeeds(out / "rebuild_fuzzer", samples);
    ReportSeeds(out / "report_fuzzer", samples);
    ReplaceSeeds(out / "replace_fuzzer", samples);
    return 0;
}
