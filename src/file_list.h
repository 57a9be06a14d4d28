// The file list: the text file extraction writes and rebuilding reads, one
// "|record offset||path|" line per extracted file (with "dummy:" lines a user
// may add between them), ending in a "//N" count line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "misc.h"
#include "outcome.h"
#include "platform/safe_output.h"

// ---- limits of the list ----------------------------------------------------
// The "//N" count line must lie within the list's last 8 bytes.
constexpr size_t MAX_LIST_TRAILER_BYTES = 8;
// Work buffers (terminator included) for a record offset's digits and for the
// text of a dummy line's sector count.
constexpr size_t MAX_OFFSET_TEXT = 32;
constexpr size_t MAX_DUMMY_COUNT_TEXT = 32;
// A list line kept in memory; anything longer is refused anyway.
constexpr size_t MAX_LIST_LINE_KEPT = 4 * MAX_PATH_BUFFER;
// A layer-0 record lies in the image's first 2 GiB (a signed 32-bit offset);
// a layer-1 record of a dual-layer image lies past layer 0 and may not.
constexpr int64_t MAX_LAYER0_RECORD_OFFSET = INT32_MAX;
constexpr int64_t MAX_LAYER1_RECORD_OFFSET = int64_t{1} << 40;

// ---- extraction record and rebuild entry -----------------------------------
// One extracted file: where its copy lies and where it was on the disc.
struct FILE_RECORD {
    std::string path;            // extraction path, "@GAME.ISO/DATA/X.BIN"
    int32_t lsn = 0;             // extent LSN in the source image (an image sector on either layer)
    int64_t record_offset = 0;   // image offset of its directory record (length byte)
    uint8_t layer = 0;           // 1: a file of layer 1 of a dual-layer image
};

// What a list line is: a file's entry line, or a dummy line asking for a
// block of zero sectors.
enum class EntryKind : uint8_t { File, Dummy };

// One line of the file list, as it was read (and placed in its dump folder).
// A rebuild holds one per line for its whole run, so each path is kept once:
// the paths inside the image are places in `path`.
struct TOC_ENTRY {
    int64_t record_offset = 0;   // from the entry line: an image offset on either layer
    std::string path;            // path from the entry line, or the whole dummy line (without a layer mark)
    // A dummy line's sector count; none when the line gives none that is valid.
    std::optional<int32_t> dummy_sectors;
    uint8_t layer = 0;           // 1: the line carried the layer-1 mark
    EntryKind kind = EntryKind::File;

    bool IsDummy() const { return kind == EntryKind::Dummy; }
    // A file's path inside the image, without the dump folder and the
    // insertion mark ("DATA/X.BIN"; "@LAYER1/DATA/X.BIN" for a file of layer
    // 1), as the dump folder holds it: recorded once, when the list is placed
    // in its dump folder (empty for a dummy line, and until then). A view into
    // `path`, valid while `path` keeps its first part (the insertion mark may
    // go); a `path` cut shorter since only shortens it.
    std::string_view inside() const {
        const std::string_view whole(path);
        return whole.substr(std::min<size_t>(inside_at_, whole.size()), inside_size_);
    }
    // The same file's path inside its layer's own volume, as that volume's
    // records and UDF side name it: for a layer-1 line whose file lies in the
    // dump's layer-1 folder, `inside` without that folder ("DATA/X.BIN");
    // otherwise `inside` itself. Recorded with `inside`.
    std::string_view layer_path() const {
        const std::string_view whole = inside();
        return whole.substr(std::min<size_t>(layer1_folder_size_, whole.size()));
    }
    // A layer-1 line whose file lies in the dump's layer-1 folder.
    bool InLayer1Folder() const { return layer1_folder_size_ != 0; }

    // Records the path inside the image as the rest of `path` from `at`
    // (within it) without the insertion mark, and `layer_path` from it; a
    // dummy line has none.
    void RecordInside(size_t at);

private:
    uint32_t inside_at_ = 0;
    uint32_t inside_size_ = 0;
    uint32_t layer1_folder_size_ = 0;  // bytes of `inside` in front of `layer_path`
};

// Where a rebuild puts a list line in the new image, as its plan gives it:
// a file's LSN (an image sector on either layer) and the length of its host
// file; a dummy line's first sector and the byte count of its zeros (0 without
// a valid count). The plan keeps one per list line, in list order, apart from
// the lines as read.
struct EntryPlace {
    int32_t lsn = 0;
    uint64_t size = 0;
};

// The insertion mark: a '*' closing an entry's path marks its file for the
// in-place insertion.
constexpr char INSERTION_MARK = '*';
inline bool HasInsertionMark(std::string_view path) { return !path.empty() && path.back() == INSERTION_MARK; }
// A list path without its insertion mark, if it has one.
inline std::string WithoutMark(std::string_view path) {
    return std::string(HasInsertionMark(path) ? path.substr(0, path.size() - 1) : path);
}

// Whether a list line is a dummy line: one that holds "dummy:".
inline bool IsDummyLine(const std::string& line) { return line.find("dummy:") != std::string::npos; }

// The entry of a dummy line (its text without a layer mark), its count read once.
TOC_ENTRY DummyEntry(const std::string& line);

// ---- writer ------------------------------------------------------------------
// Sorts the records by lsn, ascending (signed), keeping records of equal lsn
// in the order they came; returns the array.
std::vector<FILE_RECORD>& Sort_Files(std::vector<FILE_RECORD>& files);

// Writes "|offset||path|" CR LF for each record and "//N" (no line end) with
// N = the records + directories; a layer-1 record's line starts with the
// layer-1 mark (layers.h). Refused, naming the list and why, when it cannot
// be written.
Outcome Write_File_List(const std::string& list_path, const std::vector<FILE_RECORD>& files, int directories);

// ---- reader ------------------------------------------------------------------
// N from the "//N" count line in the list's last 8 bytes; -1 when there is no
// such line. Leaves the stream at its start.
int32_t GetFilesNum(std::FILE* list);

// Reads the entry and dummy lines up to the line that starts with "//", one
// TOC_ENTRY per line. A line that starts with the layer-1 mark is read without
// it and gets layer 1. At most `files_num` entry lines are accepted; dummy lines
// are not counted. A malformed list is refused, its message naming the fault
// (toc then holds the lines read before it).
Outcome ReadFileList(std::FILE* list, int32_t files_num, std::vector<TOC_ENTRY>& toc);

// Whether a dump path, written as an entry line, reads back as the same path
// of an unmarked entry: not empty, within the path limit, no line end, no
// "dummy:", no '*' at its end (the insertion mark).
bool ListCarriesPath(const std::string& path);

// The sector count a dummy line asks for; nothing when the line gives none
// that is valid (or one that does not fit a signed 32-bit count).
std::optional<int32_t> GetDummySectors(const std::string& text);

// ---- the list's dump folder ---------------------------------------------------
// The dump folder the list was written for, told from its entries: the part in
// front of '/' + the path inside the image in the entries whose paths
// (without their insertion marks) end so, the one most of them give (the
// first of those when they are as many). `image_path_of` gives an entry's path
// inside the image from its record offset (empty: no such file record).
// Nothing when no entry ends with its own image path.
std::optional<std::string> ListDumpFolder(const std::vector<TOC_ENTRY>& toc,
                                          const std::function<std::string(int64_t)>& image_path_of);

// Gives every entry the path of its file in `dump_folder`: the list's own dump
// folder `list_folder` in front of it replaced by `dump_folder` (the insertion
// mark kept), and records its path inside the image (`inside`, `layer_path`). Refuses, naming the line, an entry that does not lie inside
// `list_folder` or that climbs out of it through a ".." level, and two
// entries of different records that name one dump file (names compared as the
// host's file system tells them apart). A refusal leaves the table as it
// was.
Outcome PlaceInDumpFolder(std::vector<TOC_ENTRY>& toc, const std::string& list_folder, const std::string& dump_folder);

// Records every entry's path inside the image (`inside`, see ImagePathOf, and
// `layer_path`) for
// a list whose files are read where its lines name them: the paths stay as
// listed.
void KeepListedPaths(std::vector<TOC_ENTRY>& toc, std::string_view dump_folder);

// A list path's place inside the image: without the dump folder and without an
// insertion mark ('*') at its end. When `dump_folder` is given and the path
// starts with it and a '/', that prefix goes; otherwise the path's first
// component does ("@GAME.ISO/DATA/X.BIN" -> "DATA/X.BIN").
std::string ImagePathOf(const std::string& list_path, std::string_view dump_folder = {});

// A path inside the image as the dump folder holds it ("@LAYER1/DATA/X.BIN"
// for a file of layer 1) as its layer's own volume names it ("DATA/X.BIN"):
// without the layer-1 folder when the file is on layer 1 and lies in it.
std::string LayerPathOf(const std::string& inside, bool on_layer1);
// The other way: a layer-1 file's path in its volume as the dump folder holds it.
std::string Layer1FolderPath(const std::string& layer_path);
