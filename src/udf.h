// The UDF side of a UDF/ISO bridge disc: after files move or change length,
// their UDF File Entries are brought up to date as well, so that readers that
// prefer UDF (PC image mounting, 7-Zip) see what the ISO 9660 side sees.
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "misc.h"
#include "outcome.h"

// One file's new place. Its path is a view into the caller's table of paths,
// which outlives the update.
struct UdfMove {
    std::string_view path;  // path inside the image, "DATA/X.BIN" (ISO names without ";1")
    uint32_t lsn = 0;   // new extent start (absolute sector)
    uint64_t size = 0;  // new length in bytes
};

namespace udf {
struct Side;
// Where a rebuild's new image holds the source's UDF volume: the volume's
// sector 0 at the new image's sector `base`, and its sectors [first, end)
// (counted from its sector 0) as the source held them, copied with a header.
struct CopiedVolume {
    uint32_t base = 0;
    uint64_t first = 0;
    uint64_t end = 0;
};
}  // namespace udf

// Updates the File Entries of the moved files in `image` (open for reading and
// writing, `image_length` bytes long), whose UDF volume is `source` (as the
// source image's model read it) copied as `copied` says; a side the model did
// not read, or whose reading asked for sectors outside the copied ones, is
// read in `image`. volume_sectors is the image's new length in sectors; the partition
// and integrity tables grow with it where needed, and a final Anchor Volume
// Descriptor Pointer in the image's last sector gets its tag made valid again.
// Files whose entries cannot be matched or parsed are left as they are and
// named in one message. Nothing is written unless the whole UDF side reads back
// valid. Returns what the run should tell the user, one line each (nothing
// when all went well or the image has no UDF side).
// A volume whose sector 0 lies at copied.base (layer 1's own UDF volume on a
// dual-layer image) is written there: volume_sectors then counts from that
// base, and the moves' LSNs stay absolute.
std::vector<std::string> UpdateUdfSide(std::FILE* image, int64_t image_length, const udf::Side& source,
                                       const udf::CopiedVolume& copied, const std::vector<UdfMove>& moves,
                                       uint32_t volume_sectors);

namespace udf {

// The descriptor tag checksum (bytes.h), under the name the UDF side's callers use.
using ::TagChecksum;

// CRC-ITU (x^16 + x^12 + x^5 + 1, initial value 0) as descriptor tags carry it.
uint16_t Crc(const uint8_t* data, size_t length);

// What can be wrong with a descriptor tag, checked in this order.
enum class TagFault { None, Identifier, Checksum, CrcLength, Crc, Location };
// The tag at `d` against the identifier and location its place asks for;
// `available` bytes at `d` belong to the descriptor's place.
TagFault CheckTag(const uint8_t* d, size_t available, uint16_t id, uint32_t location);
// "its tag checksum is wrong", ...: completes a sentence about the descriptor.
const char* TagFaultText(TagFault fault);

// OSTA CS0 compressed unicode (compression id 8 or 16) as a byte string; false
// for other compression ids, characters above 0xFF, NUL or '/' (names no path
// of the ISO side can match).
bool DecodeIdentifier(const uint8_t* bytes, size_t length, std::string& name);

// What the UDF side of an image holds, as far as updating File Entries needs it.
struct Volume {
    uint32_t base = 0;              // the image sector the volume numbers its sectors from (0, or layer 1's base)
    uint32_t partition_start = 0;   // sector of partition block 0, counted from `base`
    uint32_t partition_length = 0;  // in blocks (= sectors)
    uint16_t partition_ref = 0;     // partition reference the file system uses
    uint32_t anchor[4] = {};        // main and reserve sequence extents (length, location)
    std::vector<uint32_t> partition_descriptors;  // absolute sectors of the prevailing PDs
    uint32_t integrity_descriptor = 0;            // absolute sector of the prevailing LVID (0: none)
    // One past the highest partition block the file system's own descriptors
    // take (File Set Descriptor, directories' File Entries and data, and the
    // files' File Entries): the partition is never cut back below it.
    uint32_t blocks_in_use = 0;

    struct Entry {
        uint32_t block = 0;  // File Entry's block in the partition
        bool is_dir = false;
    };
    // Every path of the tree with its File Entry, sorted by path, read like a
    // map of path to Entry. A tree holds one per file and directory, so the
    // paths lie in one string and an entry takes two words beside its path.
    // Its paths hold no NUL (DecodeIdentifier refuses it).
    class EntryTable {
    public:
        struct Item {
            std::string_view first;  // "DATA/X.BIN"
            const Entry& second;     // the table's own
        };
        class const_iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = Item;
            using difference_type = std::ptrdiff_t;
            using pointer = void;
            using reference = Item;
            struct Arrow {
                Item item;
                const Item* operator->() const { return &item; }
            };
            const_iterator() = default;
            const_iterator(const EntryTable* table, size_t at) : table_(table), at_(at) {}
            Item operator*() const { return table_->At(at_); }
            Arrow operator->() const { return Arrow{table_->At(at_)}; }
            const_iterator& operator++() {
                ++at_;
                return *this;
            }
            const_iterator operator++(int) {
                const_iterator before = *this;
                ++at_;
                return before;
            }
            bool operator==(const const_iterator& other) const { return at_ == other.at_; }
            bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

        private:
            const EntryTable* table_ = nullptr;
            size_t at_ = 0;
        };

        size_t size() const { return slots_.size(); }
        bool empty() const { return slots_.empty(); }
        const_iterator begin() const { return {this, 0}; }
        const_iterator end() const { return {this, slots_.size()}; }
        const_iterator find(std::string_view path) const;
        size_t count(std::string_view path) const { return find(path) != end() ? 1 : 0; }

        // While the tree is read: a path's entry (a later one of the same
        // path counts), a path taken out again, and the table made ready to be
        // looked in once all are there.
        void Add(std::string_view path, Entry entry);
        void Remove(std::string_view path);
        void Finish();

    private:
        struct Slot {
            uint64_t at = 0;  // the path's first byte in text_
            Entry entry;
        };
        Item At(size_t k) const { return {Path(slots_[k]), slots_[k].entry}; }
        // A path runs up to its terminating NUL, which no decoded name holds.
        std::string_view Path(const Slot& s) const { return std::string_view(text_.data() + s.at); }

        std::string text_;                 // every path, each followed by a NUL
        std::vector<Slot> slots_;          // by path once finished
        std::vector<std::string> removed_;  // taken out while the tree was read
    };

    // Partition blocks the file system's own descriptors were read from: the
    // File Set Descriptor, the directories' File Entries and their data.
    std::vector<uint32_t> directory_blocks;
    EntryTable entries;                              // "DATA/X.BIN" -> its File Entry
    std::map<std::string, std::string> unreadable;  // path -> why it is not in `entries`
                                                    // (directory not readable, name twice)

    // Damage the reading went round (a volume descriptor sequence that the
    // other one stood in for, an integrity sequence that cannot be read).
    struct Fault {
        uint32_t sector = 0;  // where it was found
        std::string why;      // one sentence without its full stop
    };
    std::vector<Fault> faults;
};

// Reads the UDF side: anchor, volume descriptor sequences, integrity sequence,
// File Set Descriptor and the whole directory tree. Refused, with the reason
// as the message, when the volume itself cannot be read.
// `base_sector`: where the volume's sector 0 lies in the image.
Outcome ReadVolume(const BoundedReader& image, Volume& volume, uint32_t base_sector = 0);

// The UDF side of an image (or of its layer 1), as one reading found it.
struct Side {
    bool was_read = false;    // ReadSide filled it (else nothing below was looked at)
    bool recognised = false;  // a volume recognition sequence announces it (HasUdfRecognition)
    Outcome read;             // ReadVolume's: done, or why the volume cannot be read
    Volume volume;            // what was read (whole when `read` is done)
    // The sectors (from the volume's sector 0) both readings asked for,
    // whether they were there or not: the side as read depends on their
    // bytes alone.
    uint64_t asked_first = UINT64_MAX;
    uint64_t asked_end = 0;
    // The sector (from the volume's sector 0) 256 before the image's last,
    // when a valid anchor stands there (ECMA-167 3/8.4.2.1); 0 when none.
    uint64_t anchor_before_last = 0;

    // A side the image announces and that reads whole.
    bool Usable() const { return recognised && read.done(); }
    // Why a side the image announces cannot be read; empty otherwise.
    std::string Problem() const { return recognised && !read.done() ? read.message : std::string(); }
};
// Reads both: the recognition sequence and, whether announced or not, the volume.
Side ReadSide(const BoundedReader& image, uint32_t base_sector = 0);

// Whether the image carries a UDF volume recognition sequence (an NSR descriptor
// among the sectors from 16 on).
bool HasUdfRecognition(const BoundedReader& image, uint32_t base_sector = 0);

// Whether sector 256 holds an Anchor Volume Descriptor Pointer (its tag
// identifier and checksum): a UDF side whose recognition sequence may be gone.
bool HasAnchorAt256(const BoundedReader& image);

// The entry of an ISO path: the path as given, else the ISO forms of the same
// name (a trailing ";<version>", then a trailing '.' of an extensionless name);
// `found_as` names the key it was found under. Null when none is there.
const Volume::Entry* FindEntry(const Volume& volume, const std::string& path, std::string_view& found_as);

// Why a path is not among the entries, when the reading said (its own or a
// directory above it unreadable, a name twice); empty otherwise.
std::string UnreadableReason(const Volume& volume, std::string path);

}  // namespace udf

namespace udf {

// Where a file's data lies as its UDF File Entry records it.
struct FileExtent {
    uint32_t lsn = 0;         // image sector of its first recorded extent (0 when it has none)
    uint64_t length = 0;      // information length in bytes
    bool contiguous = true;   // its recorded extents follow each other without a gap
    bool embedded = false;    // the data lies inside the File Entry itself
    // Bytes its allocation descriptors account for (the embedded data's length
    // for an embedded file); a sound entry's equal its information length.
    uint64_t described_length = 0;
    bool described_known = true;  // false when they continue elsewhere (not followed)
    uint64_t blocks = 0;          // partition blocks its recorded extents span from `lsn`
};

// The File Entry of the file at move.path rewritten for its data's new place
// and length (information length, allocation descriptors, blocks recorded,
// tag checksum and CRC), without writing it: `sector` is the absolute image
// sector it lies in (the volume's base counted in) and `bytes` the whole sector as it is to be written. Refused,
// with the reason as the message, when the entry cannot be found, read or rewritten.
Outcome RewriteFileEntry(const BoundedReader& image, const Volume& volume, const UdfMove& move, uint32_t& sector,
                         std::vector<uint8_t>& bytes);

// Reads the File Entry at partition block `block` of `volume`. Refused, with
// the reason as the message ("its File Entry has a wrong tag checksum", ...),
// when it cannot be read.
Outcome ReadFileExtent(const BoundedReader& image, const Volume& volume, uint32_t block, FileExtent& extent);

}  // namespace udf

namespace udf {

// What is wrong with the final Anchor Volume Descriptor Pointer, which a PS2
// DVD image keeps in its last sector (`last_sector`): empty when it is there,
// with a valid tag at its own location, pointing at the sequences the anchor
// at sector 256 names. One sentence without its full stop.
std::string FinalAnchorProblem(const BoundedReader& image, const Volume& volume, uint32_t last_sector);

// The partition's size as the integrity descriptor's size table gives it;
// false when there is no integrity descriptor or it gives none.
bool IntegrityPartitionSize(const BoundedReader& image, const Volume& volume, uint32_t& size);

}  // namespace udf
