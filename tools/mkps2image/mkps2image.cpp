// mkps2image: writes a PS2 DVD layout image, the built-in sample tree or a host folder.
//
//   mkps2image OUT.ISO [--align 2048|32768] [--from FOLDER] [--exe NAME] [--dual [--one-udf]]
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "ps2_image.h"

namespace {

// The stream is a parameter because the same text serves two cases: requested help goes to stdout
// with exit status 0, while Fail sends it to stderr after an error message.
void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: mkps2image OUT.ISO [--align 2048|32768] [--from FOLDER] [--exe NAME] [--dual [--one-udf]]\n"
                 "  --align N      file alignment in bytes (default 2048)\n"
                 "  --from FOLDER  image the tree of FOLDER (names upper-cased, files get \";1\")\n"
                 "  --exe NAME     executable named by the sample's SYSTEM.CNF (default SLUS_123.45)\n"
                 "  --dual         a dual-layer sample: the sample tree on layer 0, five files on layer 1,\n"
                 "                 one UDF volume per layer\n"
                 "  --one-udf      with --dual: one UDF volume on layer 0 describing both layers\n");
}

// Returns the exit status so that main can report and leave in one statement. Status 2 marks a bad
// command line; failures while building give 1 instead.
int Fail(const std::string& message) {
    std::fprintf(stderr, "mkps2image: %s\n", message.c_str());
    Usage(stderr);
    return 2;
}

}  // namespace

// Works in three stages: read all arguments, check how they combine, then build. Combinations are
// checked only after the loop, so options may come in any order, and a repeated option that takes
// a value keeps its last one.
int main(int argc, char** argv) {
    std::string out, from, exe = "SLUS_123.45";
    uint32_t align = 2048;
    // exe has a default, so its text can't show whether the option was used. With exe_given, even
    // "--exe SLUS_123.45" is still refused next to --from.
    bool exe_given = false, dual = false, one_udf = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The option's value, or null when the option is the last argument.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        } else if (arg == "--align") {
            // value() advances i itself, so the loop's ++i then steps past the value. It takes
            // whatever comes next, even text starting with a dash: "--from --dual" names a folder
            // called "--dual".
            const char* v = value();
            if (!v) return Fail("--align needs a value");
            // Compares the exact text instead of parsing a number, so "02048" is refused as well.
            if (std::strcmp(v, "2048") == 0)
                align = 2048;
            else if (std::strcmp(v, "32768") == 0)
                align = 32768;
            else
                return Fail(std::string("--align must be 2048 or 32768, not '") + v + "'");
        } else if (arg == "--from") {
            const char* v = value();
            if (!v) return Fail("--from needs a folder");
            from = v;
        } else if (arg == "--exe") {
            const char* v = value();
            if (!v || !*v) return Fail("--exe needs a name");
            exe = v;
            exe_given = true;
        } else if (arg == "--dual") {
            dual = true;
        } else if (arg == "--one-udf") {
            one_udf = true;
        } else if (!arg.empty() && arg[0] == '-') {
            // Options with values have already consumed them, so only a stray dashed argument gets
            // here. An output name starting with a dash needs a path in front, such as "./-a.iso".
            return Fail("unknown option '" + arg + "'");
        } else if (out.empty()) {
            out = arg;
        } else {
            return Fail("more than one output image given ('" + out + "', '" + arg + "')");
        }
    }
    if (out.empty()) return Fail("no output image given");
    if (exe_given && !from.empty()) return Fail("--exe applies to the sample tree only, not with --from");
    if (one_udf && !dual) return Fail("--one-udf applies to --dual only");
    // --align is left out of this check because the dual-layer sample uses it too.
    if (dual && (!from.empty() || exe_given)) return Fail("--dual writes the dual-layer sample only");

    // A std::exception from either build path ends up in the handler below, which prints its text
    // without the usage and returns 1.
    try {
        if (dual) {
            const ps2test::DualImageInfo info = ps2test::BuildDualLayerImage(
                ps2test::DualSampleLayout(align, one_udf ? ps2test::DualUdf::OneOverBoth : ps2test::DualUdf::PerLayer),
                out);
            // break_sector is passed twice: it is both the end of layer 0 and the start of layer
            // 1.
            std::printf("wrote %s: dual layer, layer 0 %zu files up to the break at sector %" PRIu32
                        ", layer 1 %zu files from sector %" PRIu32 " (base %" PRIu32 "), %" PRIu32
                        " sectors, alignment %" PRIu32 ", %s\n",
                        out.c_str(), info.layer0.files.size(), info.break_sector, info.layer1.files.size(),
                        info.break_sector, info.base, info.total_sectors, align,
                        one_udf ? "one UDF volume over both layers" : "one UDF volume per layer");
            return 0;
        }
        ps2test::Layout layout;
        // An empty from selects the sample tree, the only source that uses exe.
        if (from.empty()) {
            layout = ps2test::SampleLayout(align, exe);
        } else {
            layout.alignment = align;
            layout.root = ps2test::TreeFromFolder(from);
        }
        const ps2test::ImageInfo info = ps2test::BuildImage(layout, out);
        // Sorts a copy, since info is const. The stable sort keeps files with equal lsn in the
        // order info.files gave them.
        std::vector<ps2test::FileInfo> by_lsn = info.files;
        std::stable_sort(by_lsn.begin(), by_lsn.end(),
                         [](const ps2test::FileInfo& a, const ps2test::FileInfo& b) { return a.lsn < b.lsn; });
        // The column widths must match those in the row format below.
        std::printf("%-10s %-12s %s\n", "LSN", "SIZE", "PATH");
        for (const ps2test::FileInfo& f : by_lsn)
            std::printf("%-10" PRIu32 " %-12" PRIu64 " %s\n", f.lsn, f.size, f.path.c_str());
        // total_sectors is widened before multiplying, because 2097152 sectors * 2048 is
        // 4294967296, which would wrap to 0 in 32 bits.
        std::printf("wrote %s: %zu files, %zu directories, %" PRIu32 " sectors (%" PRIu64
                    " bytes), header %" PRIu64 " bytes, alignment %" PRIu32 "\n",
                    out.c_str(), info.files.size(), info.dirs.size(), info.total_sectors,
                    uint64_t(info.total_sectors) * 2048, info.header_length, align);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mkps2image: %s\n", e.what());
        return 1;
    }
}
