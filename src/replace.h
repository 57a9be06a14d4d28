// Files replaced in place: a changed file written over the sectors it owns in
// an image, nothing else moved.
//
// A file owns the sectors from its LSN up to the next extent anything in the
// image uses: the next file, a directory, a volume descriptor or path table,
// the UDF structures, a second layer's volume, the image's final sector. A new
// file that fits there is written in its place, followed by zeros to the end of
// its last sector and over the sectors it no longer uses; its ISO directory
// record, its UDF File Entry and, for the two editions that keep one, its entry
// in the executable's file table get the new length. Nothing else changes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "journal.h"
#include "misc.h"
#include "outcome.h"
#include "platform/console.h"
#include "source_image.h"
#include "udf.h"

// ---- what the image uses -----------------------------------------------------
// Where a file's new data may go, from everything the image uses.
class ImageUse {
public:
    // Takes the directory tree and the UDF side from the source image's model
    // and reads the volume descriptors and path tables. Refused with the
    // reason when the tree cannot be read whole.
    Outcome Read(SourceImage source);

    const ImageRecords& Walk() const { return walk_; }
    int64_t ImageLength() const { return image_length_; }
    // The UDF side that describes a file at `lsn` (layer 1's own where it
    // has one): none when it is not Usable(), and then its Problem() says why
    // a side the image announces cannot be read.
    const udf::Side& UdfFor(uint32_t lsn) const;
    // The first sector of layer 1 on a dual-layer image (0: one layer).
    uint32_t LayerBreak() const { return layer_break_; }
    bool OnLayer1(uint32_t lsn) const { return layer_break_ != 0 && lsn >= layer_break_; }

    // Whether `lsn` lies inside something the image uses other than file data
    // (its descriptors, path tables, directories, UDF structures). This is
    // wider than verify's list of structures on purpose: it holds everything
    // a file may not grow into, where verify names what a file's data lies
    // over as mastered (see VolumeStructures in image_report.cpp).
    bool InStructures(uint32_t lsn) const;

    struct Room {
        uint64_t bytes = 0;         // from the file's first byte up to the next thing used
        bool ends_at_break = false; // the layer break, not something used, ends it
    };
    // The room of data starting at `lsn`.
    Room RoomAt(uint32_t lsn) const;

    // The other records whose data overlap the file of `record` (which counts
    // as taking at least its first sector); records without data take none.
    std::vector<const ImageRecord*> SharingWith(const ImageRecord& record) const;

private:
    struct Extent {
        uint64_t first = 0;  // sectors
        uint64_t end = 0;    // one past the last
    };
    void Use(uint64_t first, uint64_t count) {
        if (count > 0) used_.push_back({first, first + count});
    }
    // What one volume uses, its sectors numbered from `base`.
    // The steps of Read: where file data must end on each layer; what the
    // structures and the files use; the ends brought within the UDF
    // partitions; the used extents sorted and joined.
    void FindVolumeEnds(uint32_t volume_sectors, const LayerInfo& layers);
    void MarkUsed(const SourceImage& source);
    void EndAtPartitions();
    void JoinUsed();
    void MarkDescriptors(const VolumeDescriptorFacts& facts, uint32_t base);
    void MarkUdfUse(uint32_t base, const udf::Side& side);

    ImageRecords walk_;
    int64_t image_length_ = 0;
    uint64_t end_sector_ = 0;         // no layer-0 file data at or past it
    uint64_t layer1_end_sector_ = 0;  // nor layer-1 data at or past this
    uint32_t layer_break_ = 0;
    bool layer1_udf_ = false;         // layer 1 carries a UDF volume of its own
    udf::Side udf_[2];                // layer 0's side, layer 1's own (the source's, taken over)
    std::vector<Extent> used_;           // structures, sorted by first sector
    std::vector<uint64_t> data_starts_;  // first sectors of files with data, sorted
};

// ---- one file's change -------------------------------------------------------
// A file to put into the image: its record there, its path inside the image,
// and the open host file with its length.
struct FileChange {
    const ImageRecord* record = nullptr;  // its LSN absolute, also on layer 1
    std::string inside;  // "DATA/X.BIN", "@LAYER1/DATA/X.BIN" on layer 1
    std::string host_path;
    platform::OwnedStream host;
    uint64_t size = 0;
};

// Why `change` cannot go where its record points (empty when it can), as the
// replace command says it.
std::string RoomRefusal(const ImageUse& use, const FileChange& change);

// The patches that bring the file and everything that describes it up to date:
// its data (then, with `zero_tail`, zeros to the end of its last sector and over
// the sectors it no longer uses), its record's data length in both byte orders
// and its UDF File Entry. Refused with the reason when the UDF side holds the
// file but its entry cannot be brought up to date.
Outcome PlanFileChange(std::FILE* iso, const ImageUse& use, const FileChange& change, bool zero_tail,
                       std::vector<ImagePatch>& patches);

// For the two editions whose executable keeps a file table (SLPM_669.15,
// SLES_550.17): the length field of each changed file's table entry (the
// entry with the file's LSN and old length). The table is read as the image
// will hold it once `patches` are written (the executable may be one of the
// changed files). Nothing is added for other images.
void PlanTitleTables(std::FILE* iso, const ImageUse& use, const std::vector<FileChange>& changes,
                     std::vector<ImagePatch>& patches);

// ---- the command ---------------------------------------------------------------
struct ReplaceRequest {
    std::string image;
    std::vector<std::pair<std::string, std::string>> files;  // PATH=FILE pairs, in order
    bool from_dump = false;  // --dump: every dump file that differs from the image's copy
    std::string dump;
    std::string list;        // the list naming the dump's files; empty: the image's own paths
    bool in_place = false;
    std::string output;      // without --in-place
};

// The replace command: checks every file first and refuses, with nothing
// written, when one cannot be replaced; then writes the output (a copy of the
// image by the kernel's copy, changed, staged and renamed) or, in place, the
// image through its journal. Prints what it replaced; a refusal or a failed
// write is the outcome's message, for the command to show.
Outcome ReplaceFiles(const ReplaceRequest& request, platform::Console& console);
