// Rebuild mode: a new image from the dump folder and the file list.
//
// The new image starts with the source's header (everything up to the end of
// its last UDF File Entry) copied unchanged; the listed files follow in list
// order, each padded to the source's alignment; then the directory records,
// the volume size and the final sector are brought up to date.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_list.h"
#include "image_facts.h"
#include "layers.h"
#include "misc.h"
#include "outcome.h"
#include "output_check.h"
#include "platform/console.h"
#include "source_image.h"

// ---- limits and fixed values of the rebuild --------------------------------
// The image always ends on this boundary.
constexpr uint64_t IMAGE_END_MULTIPLE = 32768;

// The new image may not be longer than a dual-layer DVD.
constexpr uint64_t MAX_IMAGE_SECTORS = 4173824;
constexpr uint64_t MAX_IMAGE_BYTES = MAX_IMAGE_SECTORS * SECTOR_SIZE;
// A listed file's length must fit the 32-bit data length of its directory record.
constexpr uint64_t MAX_LISTED_FILE_BYTES = UINT32_MAX;

// The rebuild fills the new image in chunks of this size, each at an offset
// that is a multiple of it.
constexpr size_t IMAGE_CHUNK_BYTES = 1u << 20;
// A chunk goes to the file in positioned writes of at most this much. The page
// cache sizes the pages it makes for a write by the write's length: from about
// 256 KiB on it takes large ones, whose memory a virtual machine's host must
// fault in anew, and one 1 MiB write costs several times what sixteen of 64 KiB
// cost (measured on ext4, the copy into the page cache being nearly all of it).
constexpr size_t IMAGE_WRITE_BYTES = 64u * 1024;
// Chunks handed over ahead of the rebuild's threads, per thread.
constexpr size_t CHUNKS_AHEAD_PER_THREAD = 4;

// What every failure after the new image was begun adds.
constexpr std::string_view NO_NEW_IMAGE = "No new image was written.";

struct Title;  // a row of the title table (titles.h)

// ---- record update ---------------------------------------------------------
// Points the directory record of every non-dummy entry at its new extent, the
// place the plan gave the same list line in `places`.
void Update_ISO_TOC(std::FILE* iso, const std::vector<TOC_ENTRY>& toc, const std::vector<EntryPlace>& places);

// ---- output helpers --------------------------------------------------------
// The image's final length, given its length padded to 32768 and the end of
// the last header, file or dummy data written: one further 32768 bytes when
// that data reaches into the final sector, which the carried-over last sector
// takes.
uint64_t FinalImageLength(uint64_t padded_length, uint64_t data_end);

// Gives a copy of the source's final sector its new tag location (bytes 12-15,
// little-endian) and the tag checksum that goes with it (byte 4: the sum of
// bytes 0-3 and 5-15, modulo 256).
void SetLastSectorLocation(uint8_t* sector, uint32_t lsn);

// What a run says of a listed file that cannot be opened: "File not found
// '<path>'!" when it is not there, else why it cannot be read.
std::string ListedFileProblem(const std::string& path);

// The run's files as the output check sees them: the listed files (their
// insertion marks taken off) for the inputs, one list line's at a time (a
// dummy line's: none). The table must outlive the check.
ManyInputs ListedFiles(const std::vector<TOC_ENTRY>& toc);


// ---- the rebuild's phases --------------------------------------------------
// The host paths a rebuild uses.
struct RebuildPaths {
    std::string list;         // the file list
    std::string dump_folder;  // the extracted files ("@GAME.ISO")
    std::string output;       // the new image ("NEW_GAME.ISO")
    std::string source;       // the source image's own path: the output never replaces it
    // The LBA map (see lba_map.h): empty for none, "-" for standard output.
    // Its name is taken before the new image is begun; it is written once the
    // new image is complete.
    std::string lba_map = {};
    // The new image is on the disk (not only in the system's cache) before it
    // takes its name.
    bool flush_to_disk = false;
};

// The file list as read.
struct RebuildList {
    int32_t files_num = 0;        // N of the "//N" count line
    std::vector<TOC_ENTRY> toc;   // one per entry and dummy line
    std::string opened;           // the list's name as it was opened (as typed, or upper-cased)
};

// Opens the list (as typed, else upper-cased), checks that the dump folder is
// there (likewise) and reads the list. Refused with why.
Outcome LoadFileList(const RebuildPaths& paths, RebuildList& list);

// The dump folder as it stands: as given, else upper-cased as extraction
// names it (the name as given when neither is a folder).
std::string ExistingDumpFolder(const std::string& folder);

// Reads every listed file from `dump_folder`: the dump folder the list was
// written for (told by ListDumpFolder from the image's records; the given one
// when no entry tells it) is replaced by `dump_folder` in every entry's path.
// Refuses an entry outside the list's dump folder and two entries naming one
// dump file (see PlaceInDumpFolder).
Outcome PlaceListInDumpFolder(const ImageRecords& walk, const std::string& dump_folder, std::vector<TOC_ENTRY>& toc);

// The source's header, copied to the new image unchanged.
struct SourceHeader {
    int64_t length = 0;                // H: where the header ends
    int64_t source_size = 0;           // the source image's length
};

// Finds the header's end and checks that it holds the volume descriptor and every
// entry's record fields. Refused with why.
Outcome ReadSourceHeader(const SourceImage& source, const RebuildList& list, SourceHeader& header);

// Checks that every entry's record offset is that of a file record in the
// image's directory tree (walked from the root). Refused with a message that
// names the first list line that fails.
Outcome CheckRecordOffsets(const ImageRecords& walk, const std::vector<TOC_ENTRY>& toc);

// Checks that the header found from the count line holds every UDF File
// Entry: no further marker lies between its end and the first file's data
// (directories below a record the walk could not enter, for one, have
// entries the count leaves out). Refused with why.
Outcome CheckHeaderWhole(const SourceImage& source, const SourceHeader& header, const ImageRecords& walk,
                         int32_t files_num);

// Checks that every file record of the image's directory tree has a line in
// the list: the data of one without a line would have no place in the new
// image while its record still points at its old one. Refused with a message
// that names the first such file.
Outcome CheckEveryFileListed(const ImageRecords& walk, const std::vector<TOC_ENTRY>& toc);

// The alignment of the new image's files: the source's, or 32768 when it
// cannot be told, done then with the warning as its message, for the run to
// show before its key wait. Refused when the list has no SYSTEM.CNF entry.
Outcome DecideAlignment(const std::vector<TOC_ENTRY>& toc, const BoundedReader& image, int32_t& alignment);

// Reads the final sector (SECTOR_SIZE bytes) before the reader's end into `sector`.
Outcome ReadFinalSector(const BoundedReader& image, uint8_t* sector);

// ---- the new image's plan --------------------------------------------------
// The list line a placed piece stands for when it stands for none (a header).
constexpr size_t NO_LIST_LINE = static_cast<size_t>(-1);

// One placed piece of the new image: `length` bytes at its byte `at`, taken
// from the source image at byte `from` (a header), from the listed file of list
// line `entry` at byte `from`, or zeros (a dummy block). What no piece covers
// reads as zeros as well (padding). A piece of a list line is that line's turn
// on the console: the line is told once every piece of it is written.
struct PlacedPiece {
    enum class Source : uint8_t { Image, ListedFile, Zeros };
    Source source = Source::Zeros;
    uint64_t at = 0;
    uint64_t length = 0;
    uint64_t from = 0;
    size_t entry = NO_LIST_LINE;
};

// A range of the source image placed in the new one (beside the header at 0):
// layer 1's own header, layer 0's final anchor.
struct PlacedSource {
    uint64_t source_offset = 0;
    uint64_t length = 0;
    uint64_t destination_offset = 0;
};

// The layers of a dual-layer rebuild: the source's break and base, and the
// new image's.
struct LayerPlan {
    bool dual = false;
    uint32_t old_break = 0;       // X
    uint32_t new_break = 0;       // X'
    int64_t layer1_header_end = 0;  // the source offset where layer 1's first file starts
    bool layer0_anchor = false;   // the source's sector X - 1 is a UDF anchor, kept at X' - 1
    bool layer1_udf = false;      // layer 1 has a UDF volume of its own
    bool final_anchor_relative = false;  // the final sector's tag gives its layer-relative place
    // Layer 1's own alignment, told from the space after its first file's data
    // (0: not told, layer 0's serves).
    int32_t layer1_alignment = ALIGNMENT_UNDECIDED;
    uint32_t OldBase() const { return old_break - LAYER1_PVD_RELATIVE; }
    uint32_t NewBase() const { return new_break - LAYER1_PVD_RELATIVE; }
    // Where a layer-1 record of the source lies in the new image.
    int64_t NewRecordOffset(int64_t source_offset) const {
        return source_offset - int64_t{old_break} * SECTOR_SIZE + int64_t{new_break} * SECTOR_SIZE;
    }
};

// The new image's layout, known before its first byte is written.
struct ImageLayout {
    uint64_t body_end = 0;      // after the last entry and its padding
    uint64_t data_end = 0;      // end of the last header, file or dummy data
    uint64_t image_length = 0;  // the final length (see FinalImageLength)
    std::vector<PlacedSource> sources;  // source ranges beside the header (a dual-layer image's)
    LayerPlan layers;
    // Where each list line goes, one per line in list order (see EntryPlace).
    std::vector<EntryPlace> places;
    // Every piece of the image, by `at`, none overlapping the next: the
    // header, the source ranges, each list line's (an empty file or a dummy
    // line without a valid count: one of no bytes at its place).
    std::vector<PlacedPiece> pieces;
};

// Gives every listed file its size (from the host) and its LSN in the new
// image, from the header's length, the dummy blocks and the alignment; a dummy
// line gets where its zeros start and their byte count (0 without a valid
// count): the layout's places, one per list line (the list itself is left as
// it was read); the layout lists the pieces: the header, then each line's. Refuses
// a path that is no regular file, a file of 4 GiB or more, and a list that
// takes the image past a dual-layer DVD (naming the line); FileMissing names a
// listed file that is not there. Nothing is written.
Outcome PlanImageLayout(const std::vector<TOC_ENTRY>& toc, int64_t header_length, int32_t alignment,
                        ImageLayout& layout);

// A dual-layer source (DetectLayers said so): H from layer 0's UDF volume (the
// end of its last File Entry), layer 1's header end (its first file's data),
// which of the two anchors lie at the ends of the layers, and every list line's
// record checked against the file records of its own layer. Refused with a
// message that names the first list line that fails.
Outcome ReadDualLayerSource(const SourceImage& source, const RebuildList& list, SourceHeader& header,
                            LayerPlan& layers);

// The same plan for a dual-layer source: layer 0's files and dummy blocks
// (lines without the layer-1 mark) follow the header in their order; layer 0
// ends at the new break X' (X while layer 0's data still ends by X, otherwise
// its end rounded up to a multiple of 16), where layer 1's own header (from X
// up to its first file) is placed, then layer 1's files and dummy blocks in
// their order, aligned from layer 1's base (to layer 1's own alignment when
// the source tells one, otherwise to `alignment`). `layers` comes in with the
// source's break, layer-1 header end and anchors, and goes out with X'.
// Refuses a layer 0 past MAX_LAYER0_SECTORS and an image past
// MAX_IMAGE_SECTORS, naming the line. Nothing is written.
Outcome PlanDualLayerLayout(const std::vector<TOC_ENTRY>& toc, int64_t header_length, int32_t alignment,
                            const LayerPlan& layers, ImageLayout& layout);

// Where the written body ended, and which entry is a patched executable.
struct ImageBody {
    uint64_t position = 0;   // where the output stands
    uint64_t data_end = 0;   // end of the last header, file or dummy data
    std::optional<size_t> executable;  // toc index of a patched title's executable
    const Title* title = nullptr;      // that title
};

// Where the body writer puts the new image: positioned writes that may come
// from several threads at once.
class ImageOutput {
public:
    virtual ~ImageOutput() = default;
    // Gives the output its final length (the bytes not written read as zero).
    virtual bool Allocate(uint64_t length) = 0;
    virtual bool WriteAt(const uint8_t* data, size_t n, uint64_t at) = 0;
    // After the last write: false when the image could not be completed.
    virtual bool Finish() { return true; }
};

// The new image in a file: its space taken up front, each chunk written in
// pieces of IMAGE_WRITE_BYTES, from any thread (the kernel takes the writes into
// one file in turn). With `write_back`, each written chunk's write-back to the
// disk is started at once (for a rebuild that flushes the image to the disk at
// its end).
class FileImageOutput final : public ImageOutput {
public:
    FileImageOutput(std::FILE* out, bool write_back) : out_(out), write_back_(write_back) {}
    bool Allocate(uint64_t length) override;
    bool WriteAt(const uint8_t* data, size_t n, uint64_t at) override;

private:
    std::FILE* out_;
    bool write_back_;
};

// Writes the image the layout plans as a sequence of chunks of at most
// `chunk_bytes` (IMAGE_CHUNK_BYTES), each aligned to its size, filled in memory
// from the pieces that fall in it (header bytes, parts of listed files, zeros)
// and written with one positioned write; a chunk of nothing but zeros is left
// to the output's allocation. The chunks are filled on `threads` threads (1:
// all on the calling thread), a few at a time each. The console names the
// files and tells the dummy blocks in list order, as each is written; a dummy
// line without a valid count is told (with its key wait) before anything after
// it is read. A listed file that cannot be opened now ends the body
// (FileMissing); one that no longer has its planned size, or gives fewer bytes
// than it, ends it as well (Refused), with the message; an output that takes
// no more ends it WriteFailed. Whatever the thread count, the image, the
// console's lines and the failure reported are the same.
Outcome WriteImageBody(ImageOutput& out, std::FILE* iso, const std::vector<TOC_ENTRY>& toc, const ImageLayout& layout,
                       unsigned threads, platform::Console& console, ImageBody& body,
                       size_t chunk_bytes = IMAGE_CHUNK_BYTES);

// Brings the written image up to date from the places the plan gave the list
// lines (`places`, one per line): directory records, volume size, the
// carried-over final sector, the UDF side (each file found by its path inside
// the image, recorded when the list was placed) and the title tables. A
// write failure when a write failed.
// With the layers of a dual-layer plan, layer 1's records get LSNs relative to
// the new base, both volume sizes are set, the final sector keeps the kind of
// place its tag gave (relative to layer 1's base, or absolute) and each UDF
// volume is brought up to date. The UDF side is the source's (`source`, its
// header of `header_length` bytes and a dual-layer image's layer-1 header
// copied into the new image).
Outcome PatchNewImage(std::FILE* out, const SourceImage& source, int64_t header_length, const std::vector<TOC_ENTRY>& toc,
                      const std::vector<EntryPlace>& places, uint8_t* final_sector, uint64_t image_length,
                      const ImageBody& body, platform::Console& console, const LayerPlan* layers = nullptr);

// The rebuild over the phases above, with the paths given. The source is only
// read, but for the one title whose files are inserted into it: the image at
// paths.source is then opened for writing. The new image is written under a
// temporary name and renamed to paths.output once every step has succeeded.
// The outcome says why a run was refused (or found a listed file missing);
// the completed run has told its lines and played the sound.
Outcome RebuildImage(std::FILE* iso, const RebuildPaths& paths, platform::Console& console);
// The same on a source image already read, which the run takes: its trees are
// released once the checks that read them are done.
Outcome RebuildImage(SourceImage source, const RebuildPaths& paths, platform::Console& console);

// The rebuild of the image named iso_name at iso_path, from the list at
// list_path and the dump folder "@" + iso_name, into "NEW_" + iso_path, with
// the names formed as NamesForImage forms them (the folder part as typed).
Outcome Build_ISO(std::FILE* iso, const std::string& list_path, const std::string& iso_name,
                  const std::string& iso_path, platform::Console& console);
