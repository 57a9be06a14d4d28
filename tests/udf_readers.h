// Independent readers of an image's UDF side (7-Zip, pycdlib) and udfinfo's
// view of the volume, for the tests that check rebuilt images through them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "run_tool.h"
#include "temp_dir.h"

namespace udfread {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Files = std::map<std::string, Bytes>;

// Runs outside programs on an image and turns what they extract into a map from relative path to
// contents, which tests compare with the files they expect. The two extracting readers share
// ReadTree, so each needs an output folder of its own with nothing left in it from before. The
// udfinfo check extracts nothing and judges the printed report instead. Failures come back as
// assertion results carrying the program's output, and the files argument is filled only on
// success.
inline Files ReadTree(const fs::path& root) {
    Files files;
    for (const std::string& rel : ListFiles(root)) files[rel] = ReadBytes(root / rel);
    return files;
}

// 7-Zip with its UDF handler forced, after checking that it picks that handler
// by itself too.
inline ::testing::AssertionResult ReadWith7z(const fs::path& image, const fs::path& out, const char* type, Files& files) {
    if (std::string(type) == "udf") {
        // Without a -t switch 7z chooses the handler itself, and the listing names its choice. The
        // ISO pass skips this check.
        const ProgramRun list = RunProgram({"7z", "l", "-slt", image.string()});
        if (list.output.find("\nType = Udf\n") == std::string::npos)
            return ::testing::AssertionFailure() << "7z did not open the UDF side:\n" << list.output;
    }
    // The -y switch answers any prompt, so the run cannot stop to wait for input.
    const ProgramRun run = RunProgram({"7z", "x", std::string("-t") + type, "-y", "-o" + out.string(), image.string()});
    if (run.status != 0) return ::testing::AssertionFailure() << "7z -t" << type << " failed:\n" << run.output;
    files = ReadTree(out);
    return ::testing::AssertionSuccess();
}

// The leading slash is stripped before the join because os.path.join would otherwise drop the
// output folder and write to the absolute path. Calling sys.exit with a text prints it and ends
// with status 1, which the caller sees as a failure.
inline constexpr const char* kPycdlibScript = R"(import os, sys, pycdlib
iso = pycdlib.PyCdlib()
iso.open(sys.argv[1])
if not iso.has_udf():
    sys.exit('no UDF side')
for dirname, dirs, files in iso.walk(udf_path='/'):
    for name in files:
        path = dirname.rstrip('/') + '/' + name
        target = os.path.join(sys.argv[2], path.lstrip('/'))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        iso.get_file_from_iso(target, udf_path=path)
iso.close()
)";

inline ::testing::AssertionResult ReadWithPycdlib(const fs::path& image, const fs::path& out, Files& files) {
    // The script goes beside the output folder, not into it, or ReadTree would count it as a file
    // of the image.
    const fs::path script = out.parent_path() / "read_udf.py";
    WriteText(script, kPycdlibScript);
    // The script makes folders only for files it finds, so this one must exist for an image
    // without files to read as an empty map.
    fs::create_directories(out);
    const ProgramRun run = RunProgram({kPython, script.string(), image.string(), out.string()});
    if (run.status != 0) return ::testing::AssertionFailure() << "pycdlib failed:\n" << run.output;
    files = ReadTree(out);
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult UdfinfoFindsVolumeValid(const fs::path& image, uint32_t partition_start,
                                                   uint32_t partition_length) {
    const ProgramRun run = RunProgram({"udfinfo", image.string()});
    // A warning counts as a failure even when udfinfo exits with 0.
    if (run.status != 0 || run.output.find("Warning") != std::string::npos ||
        run.output.find("Error") != std::string::npos)
        return ::testing::AssertionFailure() << "udfinfo:\n" << run.output;
    // The text includes the separators, so a number cannot match as part of a longer one:
    // "blocks=699," is not found in "blocks=6990,".
    const std::string space = "start=" + std::to_string(partition_start) + ", blocks=" +
                              std::to_string(partition_length) + ", type=PSPACE";
    if (run.output.find(space) == std::string::npos)
        return ::testing::AssertionFailure() << "udfinfo shows no '" << space << "':\n" << run.output;
    return ::testing::AssertionSuccess();
}

}  // namespace udfread
