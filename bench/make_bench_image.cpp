// make_bench_image: writes a large PS2 DVD layout image for the benchmarks.
//
//   make_bench_image OUT.ISO --files N [--dirs D] [--big-dir-files B]
//                    [--bytes T] [--align 2048|32768] [--tiny] [--list LIST]
//
// The tree: SYSTEM.CNF and the executable in the root, D directories with
// two-character names (ten path table bytes each, so about 200 fit the one
// path table sector), grouped as top directories of the root holding up to
// nine subdirectories each. The first subdirectory of the first top directory
// holds B files; the other files are dealt out in turn over all directories.
// File contents are the builder's deterministic patterns, file sizes come from
// a fixed hash of the file's number, so the same arguments give the same image.
// --list writes the file list that extracting the image as BENCH.ISO must
// give (entries by LSN, the count line of files and directories).
// With --tiny every file holds 1 to 2048 bytes: an image whose extraction time
// is the walk over its records rather than the copy of its data.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "ps2_image.h"

namespace {

constexpr uint32_t kMaxDirs = 203;          // (2048 - 10) / 10 path table bytes per two-character name
constexpr uint32_t kSubdirsPerTop = 9;
constexpr uint32_t kLargeFiles = 8;         // a few big files, as the movies of a game disc
constexpr uint64_t kLargeFileMax = 64ull << 20;
constexpr const char* kExecutable = "SLUS_123.45";

struct Options {
    std::string out;
    uint32_t files = 0;
    uint32_t dirs = 200;
    uint32_t big_dir_files = 5000;
    uint64_t bytes = 2000000000ull;
    uint32_t align = 32768;
    bool tiny = false;
    std::string list;
};

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: make_bench_image OUT.ISO --files N [--dirs D] [--big-dir-files B]\n"
                 "                        [--bytes T] [--align 2048|32768] [--tiny] [--list LIST]\n");
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "make_bench_image: %s\n", message.c_str());
    Usage(stderr);
    return 2;
}

uint64_t Hash(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

std::string DirName(uint32_t i) {
    // A0..Z9: a letter and a digit.
    return std::string(1, char('A' + i / 10)) + char('0' + i % 10);
}

std::string FileName(uint32_t i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%05" PRIu32 ".BIN", i);
    return name;
}

bool ParseUint(const char* text, uint64_t& value) {
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0';
}

// The tree for the given options, with files[d] the files of directory d, where
// directory 0 is the big one: the first subdirectory of the first top directory
// (or the first top directory when there are no subdirectories).
// data_order gets SYSTEM.CNF and the executable first, as on a game disc, then
// every directory's files.
ps2test::Node MakeTree(const Options& o, std::vector<std::vector<ps2test::Node>>& files,
                       std::vector<std::string>& data_order) {
    const uint32_t tops = (o.dirs + kSubdirsPerTop) / (kSubdirsPerTop + 1);
    std::vector<uint32_t> subs(tops, 0);
    for (uint32_t made = tops, top = 0; made < o.dirs; ++made, top = (top + 1) % tops) ++subs[top];
    // Directory numbers: subdirectories first (so that 0 is a subdirectory when any exists), then tops.
    std::vector<uint32_t> first_sub(tops, 0);
    uint32_t next = 0;
    for (uint32_t top = 0; top < tops; ++top) {
        first_sub[top] = next;
        next += subs[top];
    }
    const uint32_t top_base = next;

    ps2test::Node root = ps2test::Dir("", {});
    root.children.push_back(ps2test::File("SYSTEM.CNF", ps2test::SystemCnfText(kExecutable)));
    root.children.push_back(ps2test::PatternFile(kExecutable, o.tiny ? 1500 : 1u << 20, 1));
    data_order = {"SYSTEM.CNF", kExecutable};
    for (uint32_t top = 0; top < tops; ++top) {
        const std::string top_name = DirName(top);
        ps2test::Node d = ps2test::Dir(top_name, {});
        for (uint32_t s = 0; s < subs[top]; ++s) {
            const std::string sub_name = std::string(1, 'S') + char('1' + s);
            for (const ps2test::Node& f : files[first_sub[top] + s])
                data_order.push_back(top_name + "/" + sub_name + "/" + f.name);
            d.children.push_back(ps2test::Dir(sub_name, std::move(files[first_sub[top] + s])));
        }
        for (ps2test::Node& f : files[top_base + top]) {
            data_order.push_back(top_name + "/" + f.name);
            d.children.push_back(std::move(f));
        }
        root.children.push_back(std::move(d));
    }
    return root;
}

bool WriteList(const ps2test::ImageInfo& info, const std::string& path) {
    std::vector<const ps2test::FileInfo*> files;
    for (const ps2test::FileInfo& f : info.files) files.push_back(&f);
    std::stable_sort(files.begin(), files.end(),
                     [](const ps2test::FileInfo* a, const ps2test::FileInfo* b) { return a->lsn < b->lsn; });
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    for (const ps2test::FileInfo* f : files)
        std::fprintf(out, "|%" PRId32 "||@BENCH.ISO/%s|\r\n", f->record_offset, f->path.c_str());
    std::fprintf(out, "//%zu", info.files.size() + info.dirs.size() - 1);
    return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        uint64_t v = 0;
        auto number = [&](uint64_t& into) {
            if (i + 1 >= argc || !ParseUint(argv[i + 1], into)) return false;
            ++i;
            return true;
        };
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        } else if (arg == "--tiny") {
            o.tiny = true;
        } else if (arg == "--list") {
            if (i + 1 >= argc) return Fail("--list needs a file name");
            o.list = argv[++i];
        } else if (arg == "--files" || arg == "--dirs" || arg == "--big-dir-files" || arg == "--bytes" ||
                   arg == "--align") {
            if (!number(v)) return Fail(arg + " needs a number");
            if (arg == "--files") o.files = uint32_t(v);
            if (arg == "--dirs") o.dirs = uint32_t(v);
            if (arg == "--big-dir-files") o.big_dir_files = uint32_t(v);
            if (arg == "--bytes") o.bytes = v;
            if (arg == "--align") o.align = uint32_t(v);
        } else if (!arg.empty() && arg[0] == '-') {
            return Fail("unknown option '" + arg + "'");
        } else if (o.out.empty()) {
            o.out = arg;
        } else {
            return Fail("more than one output image given");
        }
    }
    if (o.out.empty()) return Fail("no output image given");
    if (o.align != 2048 && o.align != 32768) return Fail("--align must be 2048 or 32768");
    if (o.dirs < 1 || o.dirs > kMaxDirs) return Fail("--dirs must lie between 1 and " + std::to_string(kMaxDirs));
    const uint32_t root_files = 2;
    if (o.files < root_files + o.big_dir_files + o.dirs)
        return Fail("--files must cover the root's two files, the big directory and one file per directory");

    std::vector<std::vector<ps2test::Node>> files(o.dirs);
    const uint32_t spread = o.files - root_files - o.big_dir_files;
    const uint32_t large = o.tiny ? 0 : std::min(kLargeFiles, spread);
    const uint64_t large_size = std::min(kLargeFileMax, o.bytes / 32);
    const uint64_t left = o.bytes > large * large_size ? o.bytes - large * large_size : 0;
    const uint64_t mean = std::max<uint64_t>(1, left / (o.files - root_files));
    const uint32_t large_every = large ? spread / large : 0;

    uint64_t total = 0;
    uint32_t number = 0;  // over all files: the size hash and the pattern seed
    auto add = [&](uint32_t dir, bool is_large) {
        ++number;
        const uint64_t h = Hash(number);
        const uint64_t size = o.tiny ? 1 + h % 2048 : is_large ? large_size : 1 + h % (2 * mean);
        total += size;
        files[dir].push_back(ps2test::PatternFile(FileName(uint32_t(files[dir].size())), size, number + 1));
    };
    for (uint32_t i = 0; i < o.big_dir_files; ++i) add(0, false);
    const uint32_t others = o.dirs - 1;
    for (uint32_t i = 0; i < spread; ++i)
        add(others ? 1 + i % others : 0, large_every && i % large_every == 0 && i / large_every < large);
    total += ps2test::SystemCnfText(kExecutable).size() + (o.tiny ? 1500 : 1u << 20);

    ps2test::Layout layout;
    layout.alignment = o.align;
    layout.root = MakeTree(o, files, layout.file_data_order);
    layout.volume_id = "SECTORSMITH_BENCH";
    try {
        const ps2test::ImageInfo info = ps2test::BuildImage(layout, o.out);
        std::printf("%s: %zu files in %zu directories, %" PRIu64 " bytes of file data, %" PRIu64
                    " bytes of image, header %" PRIu64 " bytes, path table %" PRIu32 " bytes\n",
                    o.out.c_str(), info.files.size(), info.dirs.size() - 1, total, uint64_t(info.total_sectors) * 2048, info.header_length, info.path_table_size);
        if (!o.list.empty() && !WriteList(info, o.list)) {
            std::fprintf(stderr, "make_bench_image: cannot write the list '%s'\n", o.list.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_bench_image: %s\n", e.what());
        return 1;
    }
    return 0;
}
