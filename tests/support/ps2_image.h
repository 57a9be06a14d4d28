// Test image builder: writes PS2 DVD layout images (ISO 9660 + UDF 1.02 bridge)
// from a description of a tree, and reports where it put every file and record.
//
// Layout written (sectors of 2048 bytes):
//   0-15 zeros, 16 PVD, 17 terminator, 18-20 BEA01/NSR02/TEA01,
//   32.. UDF main VDS, 48.. reserve VDS, 64 LVID, 256 AVDP,
//   257 L path table, 258 optional L, 259 M, 260 optional M,
//   261 root directory extent, other directory extents after it,
//   then the UDF partition (FSD, FID streams, File Entries: one per directory
//   incl. root and one per file), then file data, zero fill, final AVDP.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ps2test {

// One node of the tree. A directory has is_dir set and children; a file has data
// (explicit bytes, or a deterministic pattern of pattern_size bytes for large images).
struct Node {
    std::string name;  // directory name, or file name without the ";1" suffix
    bool is_dir = false;
    std::vector<Node> children;

    std::vector<uint8_t> data;
    bool use_pattern = false;      // content = PatternByte(seed, i) for i < pattern_size
    uint64_t pattern_size = 0;
    uint32_t pattern_seed = 0;

    // Exact identifier bytes for the ISO record (no ";1" added, no validation):
    // lets tests write "..", "A/B", lower case, control bytes, ...
    // Only the length is checked (1..207 bytes, so the record fits its length byte).
    // The node still gets its UDF File Entry and File Identifier; the UDF name is the
    // raw identifier without a trailing ";<digits>", with bytes below 0x20, 0x7F and
    // above, '/' and '\\' replaced by '_' (and "", ".", ".." written as "_").
    std::optional<std::string> raw_identifier;

    // Record carries LSN 0 (and the node's size); no data written; its UDF File Entry
    // records no extent.
    bool lsn_zero = false;
    // Path ("DIR/A.BIN") of a file whose extent this one reuses: same LSN, this node's
    // own size; no data written for it. Its UDF File Entry points at the same blocks.
    std::optional<std::string> share_lsn_with;

    // Content streamed from a host file of host_file_size bytes (see HostFile); the
    // builder fails if the file no longer has that size when the image is written.
    std::filesystem::path host_file;
    uint64_t host_file_size = 0;

    uint64_t Size() const {
        if (use_pattern) return pattern_size;
        if (!host_file.empty()) return host_file_size;
        return data.size();
    }
};

Node File(std::string name, std::vector<uint8_t> data);
Node File(std::string name, std::string_view text);
Node PatternFile(std::string name, uint64_t size, uint32_t seed);
Node Dir(std::string name, std::vector<Node> children);
uint8_t PatternByte(uint32_t seed, uint64_t index);
// Fills out[0..count) with PatternByte(seed, first + i).
void FillPattern(uint32_t seed, uint64_t first, uint8_t* out, size_t count);
// The bytes a node's data will have in the image (pattern, host file or data).
std::vector<uint8_t> NodeContent(const Node& file);
// A file whose content is streamed from a host file (its size is taken now).
Node HostFile(std::string name, const std::filesystem::path& source);
// A directory node holding the tree of a host folder: names upper-cased, files
// streamed from the host (HostFile). Only regular files and directories are taken
// (symbolic links are left out).
Node TreeFromFolder(const std::filesystem::path& folder);
// "BOOT2 = cdrom0:\\EXE;1\r\nVER = 1.00\r\nVMODE = NTSC\r\n" (57 bytes for an 11-character name).
std::string SystemCnfText(const std::string& executable);

struct Layout {
    Node root;                       // is_dir must be true; its name is ignored
    uint32_t alignment = 2048;       // 2048 or 32768: each file starts at the next multiple
    bool sector_rounded_dir_lengths = false;  // directory data lengths rounded up to whole sectors
    // Directory paths ("A", "A/B") in the order of their extents after the root's.
    // Empty: path-table order (breadth first). Must name every directory when given.
    std::vector<std::string> dir_extent_order;
    // File paths ("SYSTEM.CNF", "DATA/X.BIN") in the order of their data. Empty: depth-first
    // in directory record order. Must name every file with data when given.
    // Empty files take no space: one gets the LSN at which the next file's data starts
    // (both share it); an empty file left out of the list gets the first data LSN.
    std::vector<std::string> file_data_order;
    // Used only while file_data_order is empty: these files' data come first, in this
    // order, then the others depth-first. SampleLayout and GreatEscapeLayout put
    // SYSTEM.CNF and the executable here, as game discs have them, so that files added
    // to those trees need no order of their own.
    std::vector<std::string> file_data_first;
    // Zero sectors after the last directory extent before the UDF partition (0 = none).
    uint32_t gap_sectors_after_dirs = 0;
    // Fill the gap sectors above with foreign data (every byte non-zero) instead of zeros.
    bool foreign_data_in_gap = false;
    std::string volume_id = "SECTORSMITH";
    // Each record of a file or directory carries the 14-byte CD-XA system-use area;
    // false leaves it out (the "." and ".." records keep theirs), so a record whose
    // identifier has an odd length ends with the identifier's last byte.
    bool system_use_areas = true;
};

struct FileInfo {
    std::string path;         // "DATA/X.BIN": directory names and the file name joined by '/'
    std::string identifier;   // identifier bytes as written in the record
    uint32_t lsn = 0;         // extent LSN written in the record
    uint64_t size = 0;        // data length written in the record
    int32_t record_offset = 0;  // byte offset of the record's length byte in the image
    uint32_t udf_fe_lsn = 0;    // absolute sector of its UDF File Entry
};

struct DirInfo {
    std::string path;           // "" for the root
    std::string identifier;
    uint32_t lsn = 0;
    uint32_t data_length = 0;   // as written in "." and in the parent's record
    uint32_t sectors = 0;       // sectors of its extent
    int32_t record_offset = -1; // its record in the parent (-1 for the root)
    uint32_t udf_fe_lsn = 0;
};

struct ImageInfo {
    std::vector<FileInfo> files;  // in depth-first directory record order
    std::vector<DirInfo> dirs;    // root first, then path-table order
    uint64_t header_length = 0;   // end of the last UDF File Entry sector
    uint32_t total_sectors = 0;   // image length in sectors (= volume space size)
    uint32_t udf_partition_start = 0;
    uint32_t path_table_size = 0;

    const FileInfo* FindFile(const std::string& path) const;
    const DirInfo* FindDir(const std::string& path) const;
};

// Bad layouts throw std::invalid_argument (unknown or missing paths in the order
// lists, bad alignment, names, identifiers...) or std::runtime_error (a path table
// that needs more than one sector; write failures), with a message naming the fault.
// Writes the image to out (streamed: file data is never held whole in memory); no
// partial file is left behind on failure.
ImageInfo BuildImage(const Layout& layout, const std::filesystem::path& out);
// The same, into memory (small images only).
std::vector<uint8_t> BuildImageBytes(const Layout& layout, ImageInfo* info = nullptr);

// ---- dual-layer (DVD-9) images ----------------------------------------------
// One flat image holding two volumes: layer 0 as a single-layer image whose
// volume space size is the break X (its UDF partition and final anchor end at
// X - 1), and layer 1's own volume from its sector 16 on at image sector X, its
// sectors numbered from the base B = X - 16 (its PVD's volume space size is the
// image's sectors - B; its UDF anchor at relative 256 and its final anchor in
// the image's last sector, tagged with its relative place). With OneOverBoth,
// layer 0's UDF volume describes both layers' files (layer 1's at their image
// sectors; the two roots' names must differ), its partition runs to the
// image's last sector, which holds its final anchor, and layer 1 carries no UDF
// structures. Long runs of zeros (up to a break near the 2,084,960-sector
// maximum) are written as holes.
enum class DualUdf { PerLayer, OneOverBoth };
struct DualLayout {
    Layout layer0;               // layer 0's tree (SYSTEM.CNF and the executable) and alignment
    Layout layer1;               // layer 1's tree and alignment
    DualUdf udf = DualUdf::PerLayer;
    uint32_t break_sector = 0;   // X; 0: layer 0's own end rounded up to a multiple of 16
};
struct DualImageInfo {
    ImageInfo layer0;            // as for a single-layer image (total_sectors = X)
    ImageInfo layer1;            // layer 1's own volume: LSNs, record offsets and File Entry
                                 // sectors relative to `base` (image offset = base * 2048 + offset)
    uint32_t break_sector = 0;   // X
    uint32_t base = 0;           // B = X - 16
    uint32_t total_sectors = 0;  // the image's sectors
};
DualImageInfo BuildDualLayerImage(const DualLayout& layout, const std::filesystem::path& out);
// The sample tree on layer 0 (SampleLayout) and five files on layer 1:
// BIGMOVIE.PSS (70000 bytes), DATA/LEVEL9.BIN, DATA/VOICE.BIN, SOUND/BGM.BIN,
// SOUND/README.TXT. Layer 1's DATA is named as layer 0's, but DATA2 with one
// UDF volume over both layers (whose roots' names must differ).
DualLayout DualSampleLayout(uint32_t alignment = 2048, DualUdf udf = DualUdf::PerLayer, uint32_t break_sector = 0);

// A root holding SYSTEM.CNF (BOOT2 line naming the executable) and a few files and
// directories: the sample tree of mkps2image, and a convenient base for tests.
// Root: DATA/, MOVIE.PSS, the executable (6000 bytes), SYSTEM.CNF (SystemCnfText);
// DATA: BLOCK.BIN (2048 bytes), LEVEL1.BIN, README.TXT, SUB/TEX.BIN.
// Data order: SYSTEM.CNF, the executable, then the others depth-first.
Layout SampleLayout(uint32_t alignment = 2048, const std::string& executable = "SLUS_123.45");

// A root laid out so that SYSTEM.CNF's record starts at byte offset 536042
// (sector 261, byte 1514), with the given executable named in SYSTEM.CNF (55 bytes
// of data when the executable is "SLUS_206.70":
// "BOOT2 = cdrom0:\\SLUS_206.70;1\r\nVER = 1.00\r\nVMODE = NTSC", no final line break).
// The records before it: files ANIMnnnn.PAK (a few ANIMnn.PAK / ANnn.PAK for other
// executable name lengths), directory GAMEDATA (three files) and the executable;
// VIDEO.PSS follows SYSTEM.CNF. Data order: SYSTEM.CNF, the executable, the rest.
Layout GreatEscapeLayout(const std::string& executable = "SLUS_206.70");

}  // namespace ps2test
