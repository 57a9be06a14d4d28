// Looking at an image without changing it: what it holds (info) and whether
// it is sound (verify). The functions read the image through a stream opened
// for reading and return what they found; printing is separate.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/console.h"

// ---- limits -----------------------------------------------------------------
// SYSTEM.CNF is read up to this many bytes for its BOOT2 line.
constexpr uint64_t MAX_SYSTEM_CNF_BYTES = 64u * 1024;
// Image and dump files are compared through blocks of this size: large enough
// for few reads, small enough that both blocks stay in the processor's cache
// (blocks of 1 MiB made the kernel's copies into them twice as slow).
constexpr size_t COMPARE_BLOCK_SIZE = 256u * 1024;
// verify lists at most this many problems; the rest are counted.
constexpr size_t MAX_LISTED_PROBLEMS = 1000;

struct UdfSummary {
    bool present = false;  // a UDF volume recognition sequence is there
    bool valid = false;    // anchor, descriptors and the directory tree read with valid tags
    std::string problem;   // why it is not valid
};

// The layers of the image (a dual-layer image's second one).
struct LayerSummary {
    bool dual = false;
    std::string problem;            // a claimed layer 1 that does not hold up
    uint32_t layer_break = 0;       // X: layer 0's volume space size, where layer 1's volume descriptor stands
    uint32_t layer1_base = 0;       // B = X - 16
    uint32_t layer1_volume_space_size = 0;
    size_t files[2] = {};           // per layer
    size_t directories[2] = {};
    uint32_t layer0_free_sectors = 0;  // between layer 0's last data and the break
    uint32_t layer0_max_sectors = 0;   // the most a dual-layer DVD's layer 0 holds
};

struct ImageSummary {
    bool readable = false;      // an ISO 9660 volume descriptor at sector 16
    std::string problem;        // why it is not readable
    std::string volume_label;
    std::string system_identifier;
    std::string boot_file;      // as SYSTEM.CNF's BOOT2 line names it ("SLUS_123.45"); empty: none
    int64_t image_bytes = 0;
    int64_t image_sectors = 0;  // whole sectors
    uint32_t volume_space_size = 0;
    size_t files = 0;
    size_t directories = 0;
    std::optional<int64_t> header_length;  // none when the File Entry markers are not all found
    std::optional<int32_t> alignment;      // 2048 or 32768; none when it cannot be decided
    UdfSummary udf;
    std::vector<std::string> titles;  // title-specific support that applies
    LayerSummary layers;
};

// What the image holds. The stream is only read.
ImageSummary SummariseImage(std::FILE* iso);
// The summary as lines of text, and as one JSON object.
void PrintImageSummary(const ImageSummary& summary, platform::Console& console);
std::string ImageSummaryJson(const ImageSummary& summary);
// A text as a JSON string, quotes included; bytes above 0x7F are taken as Latin-1.
std::string JsonString(const std::string& text);

// The file named by a SYSTEM.CNF text's BOOT2 line, as a path inside the image
// ("cdrom0:\SLUS_123.45;1" gives "SLUS_123.45"); empty when there is no such line.
std::string BootFileOf(const std::string& system_cnf);

// One thing verify found wrong.
struct VerifyProblem {
    // The path inside the image it concerns ("DATA/X.BIN"), or the place when
    // no file is concerned ("sector 256", "volume descriptor"); "" for the image as a whole.
    std::string path;
    std::string kind;     // what kind of fault, one word of a fixed set ("overlap", "directory-loop", ...)
    std::string message;  // one sentence
};

struct VerifyReport {
    size_t files_checked = 0;
    size_t directories_checked = 0;
    size_t dump_files_compared = 0;  // dump files whose bytes were compared with the image
    // What the image is when it is not a PS2 DVD image (no UDF side and no
    // SYSTEM.CNF): one line; empty for a PS2 DVD image.
    std::string image_kind;
    std::vector<VerifyProblem> problems;  // the first MAX_LISTED_PROBLEMS found
    size_t unlisted_problems = 0;          // found past them

    void Add(std::string path, std::string kind, std::string message);
    size_t ProblemCount() const { return problems.size() + unlisted_problems; }
};

// A dump folder and its file list to compare with the image.
struct DumpToCompare {
    std::string dump_folder;
    std::string list_path;
};

// Checks the image on its own: the volume descriptor and its size, the
// directory tree (loops, both byte orders of every record), every record's
// extent, overlapping files, SYSTEM.CNF and its boot file, and the UDF side
// (descriptor tags, the final anchor, the partition, each file's File Entry
// against its ISO record). With a dump, also that every listed file's bytes in
// the image are the dump file's (an edition's executable as the rebuild
// patches its file table). Every check is bounded: a loop or a huge count ends
// with a problem, never a hang.
VerifyReport VerifyImage(std::FILE* iso, const std::optional<DumpToCompare>& dump = std::nullopt);
// One error line per problem, then the summary line.
void PrintVerifyReport(const VerifyReport& report, platform::Console& console);
// The report as one JSON object: the counts and each problem's path, kind and message.
std::string VerifyReportJson(const VerifyReport& report);
