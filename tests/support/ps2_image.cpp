// Test image builder: plans the whole image first (every LSN, record offset and
// UDF block), then writes it front to back in one pass through a buffered sink.
#include "ps2_image.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace ps2test {

namespace {

// Builds PlayStation 2 style disc images for tests, where an ISO 9660 tree and a UDF 1.02 tree
// describe the same file data. MakePlan turns a Layout's nodes into a Plan, whose steps must run
// in order because later ones use the numbers of earlier ones; WriteImage then emits sectors from
// that Plan, and MakeInfo reports its numbers to the test. Directories and files refer to one
// another by index into the Plan's vectors. A dual-layer image is two such plans written one after
// the other into one sink, the second without its first 16 sectors. A bad layout throws before the
// output file is created.
constexpr uint32_t kSector = 2048;
constexpr uint32_t kPvdLsn = 16;
constexpr uint32_t kTerminatorLsn = 17;
constexpr uint32_t kBeaLsn = 18;
constexpr uint32_t kMainVdsLsn = 32;
constexpr uint32_t kReserveVdsLsn = 48;
// A sequence has six descriptors but its extent is announced as 16 sectors. The main copy
// therefore owns sectors 32 to 47 and the reserve copy 48 to 63, which ends just before the
// integrity descriptor at 64.
constexpr uint32_t kVdsSectors = 16;
constexpr uint32_t kLvidLsn = 64;
constexpr uint32_t kAnchorLsn = 256;
constexpr uint32_t kPathTableLsn = 257;  // L, optional L, M, optional M: 257..260
// The root extent follows the four one-sector path tables directly, which is why PlanPathTable
// refuses a table larger than one sector.
constexpr uint32_t kRootLsn = 261;
constexpr uint32_t kTailAlignment = 32768;  // data area padded to this before the last sector

// Each is 33 fixed bytes, a one-byte identifier and the 14-byte system-use area. DirectoryExtent
// writes these two with the default area even when the layout drops it from the other records, so
// 96 holds in both cases.
constexpr uint32_t kDotRecordsLength = 96;     // "." and "..", 48 bytes each
constexpr uint32_t kSystemUseLength = 14;      // CD-XA area in every record
constexpr size_t kMaxIdentifierLength = 207;   // 33 + 207 + 14 = 254 fits the length byte

// A File Entry's allocation descriptors start at 176 + 132 = 308. The largest file, 4 GiB - 1,
// needs five of 8 bytes, so the entry ends at byte 348 and fits its one sector.
constexpr uint32_t kFeFixedLength = 176;
constexpr uint32_t kFeEaLength = 132;          // EA header 24 + FreeEASpace 52 + CGMS 56
// A short_ad keeps the length in its low 30 bits. Rounding that maximum down to a whole block
// gives 524287 blocks, so a following extent starts on a block boundary.
constexpr uint32_t kMaxShortAdLength = 0x3FFFF800;  // largest block multiple a short_ad holds

// Size of the Writer's buffer, and the most that file data and zero runs are handled in at a time,
// so memory use does not grow with the image when it goes to a file.
constexpr size_t kIoBlock = 4u << 20;
// Runs of zeros at least this long are written as holes in a file.
constexpr uint64_t kSparseGap = 64u << 20;

// Fixed recording date of every structure: 2004-01-01 12:00:00, UTC.
constexpr int kYear = 2004, kMonth = 1, kDay = 1, kHour = 12;

using Sector = std::array<uint8_t, kSector>;

// ---------------------------------------------------------------- byte fields

void Le16(uint8_t* p, uint32_t v) {
    // Storing byte by byte gives the same image on hosts of either byte order. Bits above the low
    // 16 are dropped without a check, so callers must pass values that fit.
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Be16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void Le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * (3 - i)));
}
void Le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Both16(uint8_t* p, uint32_t v) {
    // ISO 9660 records many numbers twice, little-endian and then big-endian: 2048 becomes 00 08
    // 08 00. The field takes four bytes here and eight in Both32.
    Le16(p, v);
    Be16(p + 2, v);
}
void Both32(uint8_t* p, uint32_t v) {
    Le32(p, v);
    Be32(p + 4, v);
}
// Copies without a terminator, padding or bounds check; the caller's field has to be wide enough.
void Bytes(uint8_t* p, std::string_view s) { std::memcpy(p, s.data(), s.size()); }
// ISO 9660 a-/d-character field: text, then spaces to the field's width.
void Padded(uint8_t* p, size_t width, std::string_view s) {
    // Text longer than the field is cut off. The volume identifier cannot reach that point,
    // because MakePlan refuses more than 32 characters.
    std::memset(p, ' ', width);
    std::memcpy(p, s.data(), std::min(width, s.size()));
}

// Rounds up by division, so the step need not be a power of two, but it must not be 0. With 2048,
// the value 2049 gives 4096, while 2048 and 0 stay as they are.
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// ---------------------------------------------------------------- UDF helpers

std::array<uint16_t, 256> MakeCrcTable() {
    // Entry i is the CRC of the single byte i, found by shifting its eight bits out and applying
    // the polynomial whenever a 1 leaves the top. Entry 1 shifts seven times without effect and
    // then becomes 0x1021.
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t c = uint16_t(i << 8);
        for (int b = 0; b < 8; ++b) c = uint16_t((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
        t[i] = c;
    }
    return t;
}

// CRC-ITU-T (x^16 + x^12 + x^5 + 1), initial value 0, as descriptor tags carry it.
uint16_t Crc16(const uint8_t* p, size_t n) {
    // Built on the first call and shared by later ones.
    static const std::array<uint16_t, 256> table = MakeCrcTable();
    uint16_t crc = 0;
    // The byte leaving the top of the register, combined with the input byte, selects the table
    // entry; this handles eight bits in one step.
    for (size_t i = 0; i < n; ++i) crc = uint16_t((crc << 8) ^ table[((crc >> 8) ^ p[i]) & 0xFF]);
    return crc;
}

// Fills in the 16-byte tag at d for a descriptor of `length` bytes: identifier,
// version 2, serial 1, CRC over the body, location, and last the checksum.
void FinishTag(uint8_t* d, uint16_t id, uint32_t location, size_t length) {
    // Must be the last call on a descriptor: a body byte changed afterwards would no longer match
    // the CRC. The length includes the 16 tag bytes and may not be smaller than that, so 512 gives
    // a CRC over 496 bytes.
    Le16(d, id);
    Le16(d + 2, 2);
    d[4] = 0;
    d[5] = 0;
    Le16(d + 6, 1);
    Le16(d + 8, Crc16(d + 16, length - 16));
    Le16(d + 10, uint32_t(length - 16));
    Le32(d + 12, location);
    uint8_t sum = 0;
    // Byte 4 holds the checksum itself and is left out of the sum, which wraps at 256. The CRC and
    // location must already be in place, since they are summed too.
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum = uint8_t(sum + d[i]);
    d[4] = sum;
}

// Only kDomain and kUdf write something into the suffix. kNone and kImplementation both leave it
// zero and differ just in what they tell the reader.
enum class Suffix { kNone, kDomain, kUdf, kImplementation };

// Entity identifier: flags 0, identifier text, suffix (UDF revision 1.02 where it has one).
void Regid(uint8_t* p, std::string_view id, Suffix suffix) {
    // The 32 bytes are one flags byte, 23 identifier bytes and 8 suffix bytes. A longer identifier
    // is cut at 23, and a shorter one is followed by zeros.
    std::memset(p, 0, 32);
    std::memcpy(p + 1, id.data(), std::min<size_t>(23, id.size()));
    if (suffix == Suffix::kDomain || suffix == Suffix::kUdf) Le16(p + 24, 0x0102);
}

void CharacterSet(uint8_t* p) {
    std::memset(p, 0, 64);
    Bytes(p + 1, "OSTA Compressed Unicode");
}

// dstring: compression id 8, the characters, and the used length in the last byte.
void Dstring(uint8_t* p, size_t width, std::string_view s) {
    std::memset(p, 0, width);
    // An empty string is recorded as a field of zeros, with no compression id and a used length of
    // 0.
    if (s.empty()) return;
    // Two bytes are kept back for the compression id and the length. "GAME" in a 32-byte field
    // puts 8 in byte 0, the text in bytes 1 to 4 and 5 in byte 31, since the used length counts
    // the compression id.
    size_t n = std::min(s.size(), width - 2);
    p[0] = 8;
    std::memcpy(p + 1, s.data(), n);
    p[width - 1] = uint8_t(n + 1);
}

void UdfTimestamp(uint8_t* p) {
    Le16(p, 0x1000);  // type 1 (local time), offset 0 minutes
    Le16(p + 2, kYear);
    p[4] = kMonth;
    p[5] = kDay;
    p[6] = kHour;
    std::memset(p + 7, 0, 5);
}

// Fills 16 bytes. The position is a block counted from the start of the partition, unlike
// ExtentAd's, which is a sector counted from the start of the volume; mixing the two would point a
// reader at the wrong place.
void LongAd(uint8_t* p, uint32_t length, uint32_t block) {
    Le32(p, length);
    Le32(p + 4, block);
    Le16(p + 8, 0);  // partition reference
    std::memset(p + 10, 0, 6);
}

void ExtentAd(uint8_t* p, uint32_t length, uint32_t location) {
    Le32(p, length);
    Le32(p + 4, location);
}

// ---------------------------------------------------------------- identifiers

// Directory record length for an identifier of n bytes: a pad byte after an even
// length puts the system-use area (14 bytes, or none) at an even offset. Without
// it a record with an odd identifier length ends with the identifier's last byte.
uint32_t RecordLength(size_t n, uint32_t system_use_length = kSystemUseLength) {
    // For "SYSTEM.CNF;1", 12 bytes, this is 33 + 12 + 1 + 14 = 60. With the area at 14 or 0 bytes
    // the result is even for every identifier length, and GreatEscapeLayout counts on that.
    return uint32_t(33 + n + (n % 2 == 0 ? 1 : 0) + system_use_length);
}

// Compares as if the shorter text were filled up with spaces, so "DATA" sorts before "DATA2" and
// trailing spaces make no difference. Bytes are taken as unsigned, which puts values from 0x80 up
// after ASCII whatever the host's char is.
int ComparePadded(std::string_view a, std::string_view b) {
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        uint8_t ca = i < a.size() ? uint8_t(a[i]) : 0x20;
        uint8_t cb = i < b.size() ? uint8_t(b[i]) : 0x20;
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return 0;
}

// ISO 9660 record order: file name, then extension (both padded with spaces), then
// version, highest first. Directory identifiers compare whole.
bool IdentifierLess(std::string_view a, bool a_dir, std::string_view b, bool b_dir) {
    // Views into the caller's identifiers, valid for the duration of the comparison.
    struct Parts {
        std::string_view name, ext;
        uint64_t version = 0;
    };
    auto split = [](std::string_view id, bool is_dir) {
        Parts p;
        if (is_dir) {
            p.name = id;
            return p;
        }
        size_t semi = id.find(';');
        std::string_view base = id.substr(0, semi);
        // Characters other than digits are passed over. Digits stop being added once the number
        // reaches 2^20, so a long run of them in a raw identifier cannot overflow it.
        if (semi != std::string_view::npos)
            for (char c : id.substr(semi + 1))
                if (c >= '0' && c <= '9' && p.version < (1u << 20)) p.version = p.version * 10 + uint64_t(c - '0');
        // The first dot divides the name, so "A.B.C" has the name "A" and the extension "B.C".
        // Without a dot the extension stays empty and compares as spaces.
        size_t dot = base.find('.');
        p.name = base.substr(0, dot);
        if (dot != std::string_view::npos) p.ext = base.substr(dot + 1);
        return p;
    };
    Parts pa = split(a, a_dir), pb = split(b, b_dir);
    if (int c = ComparePadded(pa.name, pb.name)) return c < 0;
    if (int c = ComparePadded(pa.ext, pb.ext)) return c < 0;
    // Reversed on purpose: "A.B;2" comes before "A.B;1". Equal versions give false both ways, as a
    // sort predicate must.
    return pa.version > pb.version;
}

// UDF names carry no version number. A plain name has none to lose; a raw identifier loses what
// follows its last semicolon, but only if that is digits or nothing, so "A;1" becomes "A" while
// "A;X" keeps its tail.
std::string UdfName(const Node& n) {
    std::string s = n.raw_identifier ? *n.raw_identifier : n.name;
    if (n.raw_identifier) {
        size_t semi = s.rfind(';');
        if (semi != std::string::npos &&
            std::all_of(s.begin() + long(semi) + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            s.erase(semi);
    }
    // The name is stored with one byte per character, so control characters, separators and bytes
    // outside printable ASCII become underscores. The ISO identifier is not touched and keeps its
    // raw bytes.
    for (char& c : s) {
        uint8_t u = uint8_t(c);
        if (u < 0x20 || u >= 0x7F || c == '/' || c == '\\') c = '_';
    }
    // An empty name would read as the parent entry in a FID stream, and the dot names have a
    // meaning of their own in paths.
    if (s.empty() || s == "." || s == "..") s = "_";
    return s;
}

// ---------------------------------------------------------------- plan

struct Entry {
    bool is_dir;
    size_t index;  // into Plan::dirs or Plan::files
};

// One directory on both sides of the image. The lsn counts sectors of the directory's own layer,
// while fid_block and fe_block count from the start of the partition. The root is its own parent,
// index 0, so its parent entries point back to itself without a special case.
struct PlanDir {
    const Node* node = nullptr;
    std::string path, identifier, udf_name;
    size_t parent = 0;
    std::vector<Entry> entries;           // record order
    std::vector<uint32_t> entry_offsets;  // record offset inside the extent
    uint32_t used_length = 0;             // end of the last record
    uint32_t data_length = 0, sectors = 0, lsn = 0;
    // Byte position of the record that names this directory. It stays -1 for the root, which no
    // parent's entry list names, and for directories on the UDF side only.
    int32_t record_offset = -1;
    // Direct subdirectories; the File Entry's link count is one more than this.
    uint32_t subdirs = 0;
    // UDF
    std::vector<Entry> udf_only_entries;  // after `entries` in its FID stream, with no ISO record
    uint32_t fid_block = 0, fid_length = 0, fe_block = 0;
    uint64_t unique_id = 0;
};

// One file on both sides of the image. Its size is 64 bits wide for the arithmetic, though
// CollectTree refuses what the 32-bit length in a directory record cannot hold.
struct PlanFile {
    const Node* node = nullptr;
    std::string path, identifier, udf_name;
    size_t parent = 0;
    uint32_t lsn = 0;
    uint64_t size = 0;
    // False for empty files, for those with LSN 0 or a shared LSN, and for files on the UDF side
    // only; such files never enter data_order.
    bool own_data = false;  // its bytes are written at lsn
    int32_t record_offset = 0;
    uint32_t fe_block = 0;
    uint64_t unique_id = 0;
    // Index of the file named by share_lsn_with, or SIZE_MAX for none. That file may itself share,
    // so PlanFileData follows the chain to its end.
    size_t share_target = SIZE_MAX;
};

// The outcome of planning, filled step by step by the functions below and only read while writing.
// Entries hold indices and not pointers, so the vectors may grow during planning without breaking
// the links.
struct Plan {
    uint32_t system_use_length = kSystemUseLength;  // of every record but "." and ".."
    std::vector<PlanDir> dirs;    // path-table order, root first
    std::vector<PlanFile> files;  // depth-first record order
    // The Writer cannot go back, so extents are emitted in this order even when the path tables
    // list the directories in another.
    std::vector<size_t> extent_order;  // dir indices in LSN order (root first)
    std::vector<size_t> data_order;    // file indices with own data, ascending LSN
    uint32_t path_table_size = 0;
    uint32_t dirs_end_lsn = 0;       // first sector after the last directory extent
    uint32_t partition_start = 0;
    uint32_t partition_length = 0;
    uint32_t fe_first_block = 0;
    uint32_t partition_blocks_used = 0;  // blocks up to the end of the last File Entry
    // Bytes from the start of the volume to the end of the last File Entry. File data starts here
    // or at the next alignment boundary, and WriteImage checks that it arrives at exactly this
    // offset.
    uint64_t header_length = 0;
    uint32_t total_sectors = 0;
    uint64_t next_unique_id = 0;
    // Directories and files from these on are on the UDF side only (layer 1's,
    // described by layer 0's UDF volume): no record, path table entry or data here.
    size_t iso_dirs = SIZE_MAX;
    size_t iso_files = SIZE_MAX;
};

// Reports a mistake in the caller's layout as invalid_argument; I/O trouble is thrown as
// runtime_error, so a test can tell the two apart.
[[noreturn]] void Invalid(const std::string& what) { throw std::invalid_argument("ps2 image layout: " + what); }

// Names are joined with slashes into the paths by which the order lists and share_lsn_with find
// their targets. A slash, a dot name or a zero byte inside one would make those paths ambiguous or
// unusable.
void CheckNodeName(const Node& n, const std::string& parent_path) {
    const std::string where = parent_path.empty() ? "root" : "'" + parent_path + "'";
    if (n.name.empty()) Invalid("a node in " + where + " has an empty name");
    if (n.name == "." || n.name == ".." || n.name.find('/') != std::string::npos ||
        n.name.find('\0') != std::string::npos)
        Invalid("bad name '" + n.name + "' in " + where + " (use raw_identifier for such identifiers)");
}

std::string JoinPath(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

// Checks the node tree and flattens it into the Plan's directory and file lists. The two need
// different orders: directories must come level by level for the path table, while files are
// wanted depth-first. Files are therefore collected in a temporary list and renumbered once the
// directories are complete.
void CollectTree(const Layout& layout, Plan& plan) {
    if (!layout.root.is_dir) Invalid("the root node must be a directory");
    PlanDir root;
    root.node = &layout.root;
    // ISO 9660 names the root with a single zero byte, so its identifier has length 1 and takes a
    // pad byte in the path table.
    root.identifier = std::string(1, '\0');
    root.udf_name = "";
    plan.dirs.push_back(root);

    std::vector<PlanFile> files_bfs;
    // Breadth first with each directory's children in record order gives the
    // path-table order: by level, then parent number, then identifier.
    for (size_t d = 0; d < plan.dirs.size(); ++d) {
        // The node pointer and a copy of the path are taken out here because adding subdirectories
        // below can reallocate plan.dirs, which would leave a reference into it dangling.
        const Node* node = plan.dirs[d].node;
        const std::string dir_path = plan.dirs[d].path;
        struct Child {
            const Node* node;
            std::string identifier;
        };
        std::vector<Child> kids;
        std::unordered_set<std::string> names;
        for (const Node& c : node->children) {
            CheckNodeName(c, dir_path);
            // Uniqueness is asked of the node names, which form the paths. Identifiers are not
            // compared, so a test can record the same raw identifier twice.
            if (!names.insert(c.name).second) Invalid("duplicate path '" + JoinPath(dir_path, c.name) + "'");
            // A raw identifier goes into the record as given, with no version added. Otherwise
            // files get ";1" and directories their bare name.
            std::string id = c.raw_identifier ? *c.raw_identifier : (c.is_dir ? c.name : c.name + ";1");
            if (id.empty() || id.size() > kMaxIdentifierLength)
                Invalid("identifier of '" + JoinPath(dir_path, c.name) + "' must be 1.." +
                        std::to_string(kMaxIdentifierLength) + " bytes");
            if (!c.is_dir && !c.children.empty())
                Invalid("file '" + JoinPath(dir_path, c.name) + "' has children (set is_dir)");
            kids.push_back({&c, std::move(id)});
        }
        // Stable, so children whose identifiers compare equal stay in the order the layout gave
        // them.
        std::stable_sort(kids.begin(), kids.end(), [](const Child& a, const Child& b) {
            return IdentifierLess(a.identifier, a.node->is_dir, b.identifier, b.node->is_dir);
        });
        std::vector<Entry> entries;
        for (Child& k : kids) {
            std::string path = JoinPath(dir_path, k.node->name);
            if (k.node->is_dir) {
                PlanDir pd;
                pd.node = k.node;
                pd.path = std::move(path);
                pd.identifier = std::move(k.identifier);
                pd.udf_name = UdfName(*k.node);
                pd.parent = d;
                // The index is noted just before the push that fills it, so it names the directory
                // about to be added. That directory's own children are collected when the outer
                // loop reaches it.
                entries.push_back({true, plan.dirs.size()});
                plan.dirs.push_back(std::move(pd));
                ++plan.dirs[d].subdirs;
            } else {
                PlanFile pf;
                pf.node = k.node;
                pf.path = std::move(path);
                pf.identifier = std::move(k.identifier);
                pf.udf_name = UdfName(*k.node);
                pf.parent = d;
                pf.size = k.node->Size();
                // A directory record holds the length in 32 bits; a larger file would be recorded
                // with a truncated size.
                if (pf.size > 0xFFFFFFFFull) Invalid("file '" + pf.path + "' is larger than 4 GiB - 1");
                entries.push_back({false, files_bfs.size()});
                files_bfs.push_back(std::move(pf));
            }
        }
        plan.dirs[d].entries = std::move(entries);
    }
    // The path table numbers a parent in 16 bits, counting from 1.
    if (plan.dirs.size() > 0xFFFF) Invalid("more than 65535 directories");

    // Renumber the files in depth-first record order.
    std::vector<size_t> new_index(files_bfs.size());
    struct Frame {
        size_t dir, next;
    };
    // An explicit stack takes the place of recursion; a frame remembers the directory and which of
    // its entries comes next.
    std::vector<Frame> stack{{0, 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == plan.dirs[f.dir].entries.size()) {
            stack.pop_back();
            continue;
        }
        // The entry is copied and the position advanced before a push below can reallocate the
        // stack and leave f dangling.
        const Entry e = plan.dirs[f.dir].entries[f.next++];
        if (e.is_dir) {
            stack.push_back({e.index, 0});
        } else {
            new_index[e.index] = plan.files.size();
            plan.files.push_back(std::move(files_bfs[e.index]));
        }
    }
    // Waits until the walk has ended, because the walk itself still reads the old numbers. For a
    // root with directory A, holding x, and file B, the old order is B, x and the new one x, B.
    for (PlanDir& d : plan.dirs)
        for (Entry& e : d.entries)
            if (!e.is_dir) e.index = new_index[e.index];
}

void PlanPathTable(Plan& plan) {
    uint64_t size = 0;
    // An entry is 8 fixed bytes and the identifier, padded to even length: 10 bytes for the root,
    // 12 for "DATA".
    for (const PlanDir& d : plan.dirs) size += 8 + d.identifier.size() + (d.identifier.size() % 2);
    if (size > kSector)
        throw std::runtime_error("ps2 image layout: the path table needs " + std::to_string(size) +
                                 " bytes for " + std::to_string(plan.dirs.size()) +
                                 " directories; it must fit one 2048-byte sector");
    plan.path_table_size = uint32_t(size);
}

// Lays out the records inside each directory, gives the extents their sectors in the order asked
// for, and last works out where each record lies in the volume. That order is forced: extent sizes
// depend on the records, LSNs on the sizes, and record offsets on the LSNs.
void PlanDirectoryExtents(const Layout& layout, Plan& plan) {
    for (PlanDir& d : plan.dirs) {
        uint32_t pos = kDotRecordsLength;
        for (const Entry& e : d.entries) {
            const std::string& id = e.is_dir ? plan.dirs[e.index].identifier : plan.files[e.index].identifier;
            uint32_t len = RecordLength(id.size(), plan.system_use_length);
            // A record may not cross a sector boundary. At position 2000 a 60-byte record would
            // end at 2060, so it moves to 2048 and the 48 bytes skipped remain zero.
            if (pos % kSector + len > kSector) pos = uint32_t(AlignUp(pos, kSector));
            d.entry_offsets.push_back(pos);
            pos += len;
        }
        d.used_length = pos;
        d.sectors = uint32_t(AlignUp(pos, kSector) / kSector);
        // The recorded length is either whole sectors or the exact end of the last record, to give
        // tests both styles. The space set aside is whole sectors in both cases.
        d.data_length = layout.sector_rounded_dir_lengths ? d.sectors * kSector : pos;
    }

    // Extent order: root, then the given order or path-table order.
    plan.extent_order.push_back(0);
    if (layout.dir_extent_order.empty()) {
        for (size_t i = 1; i < plan.dirs.size(); ++i) plan.extent_order.push_back(i);
    } else {
        std::unordered_map<std::string, size_t> by_path;
        // Starts at 1 because the root's place is fixed at the front; naming it in the list counts
        // as an unknown directory.
        for (size_t i = 1; i < plan.dirs.size(); ++i) by_path.emplace(plan.dirs[i].path, i);
        std::vector<bool> seen(plan.dirs.size(), false);
        for (const std::string& p : layout.dir_extent_order) {
            auto it = by_path.find(p);
            if (it == by_path.end()) Invalid("dir_extent_order names '" + p + "', which is no directory below the root");
            if (seen[it->second]) Invalid("dir_extent_order names '" + p + "' twice");
            seen[it->second] = true;
            plan.extent_order.push_back(it->second);
        }
        // A list, once given, has to be complete. A directory left out would receive no LSN and
        // its extent would not be written.
        for (size_t i = 1; i < plan.dirs.size(); ++i)
            if (!seen[i]) Invalid("dir_extent_order does not name directory '" + plan.dirs[i].path + "'");
    }

    // Kept in 64 bits so that the range check after the loop sees the true sum and not a wrapped
    // one.
    uint64_t lsn = kRootLsn;
    for (size_t i : plan.extent_order) {
        plan.dirs[i].lsn = uint32_t(lsn);
        lsn += plan.dirs[i].sectors;
    }
    // Walk positions in the directory structures are signed 32-bit byte offsets.
    if (lsn * kSector > uint64_t(std::numeric_limits<int32_t>::max()))
        Invalid("directory extents run past the first 2 GiB");
    plan.dirs_end_lsn = uint32_t(lsn);

    // A directory at LSN 261 with an entry at offset 96 gives 261 * 2048 + 96 = 534624. The
    // subdirectory's or file's own plan keeps the result, since tests look up and patch records by
    // it.
    for (PlanDir& d : plan.dirs)
        for (size_t k = 0; k < d.entries.size(); ++k) {
            const Entry& e = d.entries[k];
            int32_t off = int32_t(uint64_t(d.lsn) * kSector + d.entry_offsets[k]);
            if (e.is_dir)
                plan.dirs[e.index].record_offset = off;
            else
                plan.files[e.index].record_offset = off;
        }
}

// The unnamed parent entry takes 38 bytes, padded to 40; a 10-character name takes 38 + 1 + 10 =
// 49, padded to 52. FidStream uses the same function, so the planned length and the written one
// agree.
uint32_t FidLength(size_t name_bytes) {
    // 38 fixed bytes, the identifier (compression id + name), padding to 4.
    return uint32_t(AlignUp(38 + (name_bytes ? name_bytes + 1 : 0), 4));
}

// Numbers the partition's blocks: the File Set Descriptor and its terminator, then the FID streams
// of the directories, then one File Entry per block, directories before files. WriteImage emits
// them in this same sequence and would run backwards if only one of the two were changed.
void PlanUdf(const Layout& layout, Plan& plan) {
    plan.partition_start = plan.dirs_end_lsn + layout.gap_sectors_after_dirs;
    uint32_t block = 2;  // 0: File Set Descriptor, 1: its terminator
    for (PlanDir& d : plan.dirs) {
        uint32_t len = FidLength(0);
        // The order has to match FidStream: entries with an ISO record first, then those on the
        // UDF side only.
        std::vector<Entry> all = d.entries;
        all.insert(all.end(), d.udf_only_entries.begin(), d.udf_only_entries.end());
        for (const Entry& e : all) {
            const std::string& n = e.is_dir ? plan.dirs[e.index].udf_name : plan.files[e.index].udf_name;
            // The identifier's length byte also counts the compression id, so 254 characters make
            // the largest value it can hold, 255.
            if (n.size() > 254) Invalid("UDF name of '" + (e.is_dir ? plan.dirs[e.index].path : plan.files[e.index].path) + "' is too long");
            len += FidLength(n.size());
        }
        d.fid_block = block;
        d.fid_length = len;
        // FIDs may run across block boundaries inside a stream, but the next directory's stream
        // starts in a block of its own.
        block += uint32_t(AlignUp(len, kSector) / kSector);
    }
    plan.fe_first_block = block;
    uint64_t uid = 16;  // 0 is the root's; 1-15 are reserved
    for (size_t i = 0; i < plan.dirs.size(); ++i) {
        plan.dirs[i].fe_block = block++;
        plan.dirs[i].unique_id = i == 0 ? 0 : uid++;
    }
    for (PlanFile& f : plan.files) {
        f.fe_block = block++;
        f.unique_id = uid++;
    }
    plan.next_unique_id = uid;
    plan.partition_blocks_used = block;
    // Both terms are in sectors, and the sum is widened before the multiplication. The value
    // includes the gap between the directory extents and the partition.
    plan.header_length = (uint64_t(plan.partition_start) + block) * kSector;
}

// Places the files' bytes after the header and settles the LSN of files that have none of their
// own. Files with data come first, then the LSN 0 and left-out empty files, and shared LSNs last,
// because those copy a number the earlier passes have set.
void PlanFileData(const Layout& layout, Plan& plan) {
    std::unordered_map<std::string, size_t> by_path;
    for (size_t i = 0; i < plan.files.size(); ++i) by_path.emplace(plan.files[i].path, i);

    for (PlanFile& f : plan.files) {
        const Node& n = *f.node;
        if (n.lsn_zero && n.share_lsn_with) Invalid("file '" + f.path + "' sets both lsn_zero and share_lsn_with");
        if (n.share_lsn_with) {
            auto it = by_path.find(*n.share_lsn_with);
            if (it == by_path.end()) Invalid("file '" + f.path + "' shares the LSN of unknown file '" + *n.share_lsn_with + "'");
            f.share_target = it->second;
        }
        // The pointer difference is the file's index. Files from iso_files on belong to layer 1,
        // whose own plan places and writes their data.
        f.own_data = !n.lsn_zero && !n.share_lsn_with && f.size > 0 && &f - plan.files.data() < ptrdiff_t(plan.iso_files);
    }

    // Files in data order (with or without data of their own): the listed ones, then,
    // for file_data_first, the rest depth-first.
    const bool complete = !layout.file_data_order.empty();
    const char* list_name = complete ? "file_data_order" : "file_data_first";
    std::vector<size_t> order;
    std::vector<bool> seen(plan.files.size(), false);
    for (const std::string& p : complete ? layout.file_data_order : layout.file_data_first) {
        auto it = by_path.find(p);
        if (it == by_path.end()) Invalid(std::string(list_name) + " names '" + p + "', which is no file");
        if (seen[it->second]) Invalid(std::string(list_name) + " names '" + p + "' twice");
        const Node& n = *plan.files[it->second].node;
        // Such files take their LSN from elsewhere, so a position in the data order would have no
        // meaning for them.
        if (n.lsn_zero || n.share_lsn_with)
            Invalid(std::string(list_name) + " names '" + p +
                    "', which has no data of its own (lsn_zero or share_lsn_with)");
        seen[it->second] = true;
        order.push_back(it->second);
    }
    for (size_t i = 0; i < plan.files.size() && i < plan.iso_files; ++i) {
        if (seen[i] || plan.files[i].node->lsn_zero || plan.files[i].node->share_lsn_with) continue;
        // With a complete list, a file with bytes must be named, as it would otherwise get no
        // place. An empty file may be left out and receives the start of the data area further
        // down.
        if (complete && plan.files[i].own_data) Invalid("file_data_order does not name file '" + plan.files[i].path + "'");
        if (!complete) order.push_back(i);
    }

    const uint64_t align = layout.alignment;
    const uint64_t data_start = AlignUp(plan.header_length, align);
    // A byte offset that moves past the exact end of a file; the next file's turn rounds it up.
    // With 2048-byte alignment, a 5000-byte file at sector 300 ends at byte 619400, and the next
    // one starts at sector 303.
    uint64_t cursor = plan.header_length;
    std::vector<bool> placed(plan.files.size(), false);
    for (size_t i : order) {
        PlanFile& f = plan.files[i];
        cursor = AlignUp(cursor, align);  // empty files take no space: they get the next file's LSN
        f.lsn = uint32_t(cursor / kSector);
        placed[i] = true;
        if (f.own_data) {
            plan.data_order.push_back(i);
            cursor += f.size;
        }
    }
    for (size_t i = 0; i < plan.files.size() && i < plan.iso_files; ++i) {
        PlanFile& f = plan.files[i];
        if (f.node->lsn_zero)
            f.lsn = 0;
        else if (!placed[i] && !f.node->share_lsn_with)
            f.lsn = uint32_t(data_start / kSector);  // empty file left out of file_data_order
    }
    for (PlanFile& f : plan.files) {
        // Follows A to B to C until a file that shares with none. More hops than there are files
        // can only mean a loop, so counting them ends the search without marking the files
        // visited.
        size_t t = f.share_target, steps = 0;
        while (t != SIZE_MAX && plan.files[t].share_target != SIZE_MAX) {
            t = plan.files[t].share_target;
            if (++steps > plan.files.size()) Invalid("share_lsn_with of '" + f.path + "' forms a cycle");
        }
        if (t != SIZE_MAX) {
            if (&plan.files[t] == &f) Invalid("file '" + f.path + "' shares its own LSN");
            f.lsn = plan.files[t].lsn;
        }
    }

    // Data ending at byte 700000 is padded to 720896, the next multiple of 32768, and one sector
    // is added for the closing anchor. That makes 353 sectors, with the anchor in sector 352.
    uint64_t end = AlignUp(std::max(cursor, plan.header_length), kTailAlignment) + kSector;
    if (end / kSector > 0xFFFFFFFFull) Invalid("the image would exceed 2^32 sectors");
    plan.total_sectors = uint32_t(end / kSector);
    // The partition covers everything from its start up to, not including, the last
    // sector (the second anchor).
    plan.partition_length = plan.total_sectors - 1 - plan.partition_start;
}

// Adds a tree to the UDF side only, below the root: the directories and files
// of `root`, after the ISO side's, with no place of their own yet.
void AppendUdfOnlyTree(Plan& plan, const Node& root) {
    // Collects the UDF names already used in the ISO root, since both layers' top-level entries
    // end up in one UDF directory.
    std::unordered_set<std::string> names;
    for (const Entry& e : plan.dirs[0].entries)
        names.insert(e.is_dir ? plan.dirs[e.index].udf_name : plan.files[e.index].udf_name);
    // Pairs a plan directory with the node whose children go into it. Layer 1's root gets no
    // directory of its own: its children are added straight to directory 0.
    std::vector<std::pair<size_t, const Node*>> queue{{0, &root}};
    for (size_t q = 0; q < queue.size(); ++q) {
        const size_t d = queue[q].first;
        for (const Node& c : queue[q].second->children) {
            CheckNodeName(c, plan.dirs[d].path);
            // A clash is possible at the top level only, because deeper directories are new and
            // hold one layer's children. The inserted names stay in the set for the nodes that
            // follow.
            if (d == 0 && !names.insert(UdfName(c)).second)
                Invalid("'" + c.name + "' is in both layers' roots; one UDF volume cannot hold it twice");
            const std::string path = JoinPath(plan.dirs[d].path, c.name);
            // In the root the entries are kept in a separate list, because the ISO extent is
            // written from `entries` and must not show them. The reference points into plan.dirs
            // and becomes invalid at the push of a new directory, so it is used before that and
            // fetched again for the next child.
            std::vector<Entry>& into = d == 0 ? plan.dirs[0].udf_only_entries : plan.dirs[d].entries;
            if (c.is_dir) {
                PlanDir pd;
                pd.node = &c;
                pd.path = path;
                pd.identifier = c.name;
                pd.udf_name = UdfName(c);
                pd.parent = d;
                into.push_back({true, plan.dirs.size()});
                ++plan.dirs[d].subdirs;
                queue.push_back({plan.dirs.size(), &c});
                plan.dirs.push_back(std::move(pd));
            } else {
                PlanFile pf;
                pf.node = &c;
                pf.path = path;
                pf.identifier = c.name + ";1";
                pf.udf_name = UdfName(c);
                pf.parent = d;
                // No size limit is needed here: BuildDualLayerImage plans the same tree as layer 1
                // first, and CollectTree has then refused oversized files.
                pf.size = c.Size();
                into.push_back({false, plan.files.size()});
                plan.files.push_back(std::move(pf));
            }
        }
    }
}

// Runs the planning steps in the order their results depend on. udf_only_root is given when one
// UDF volume has to describe layer 1's tree as well.
Plan MakePlan(const Layout& layout, const Node* udf_only_root = nullptr) {
    if (layout.alignment != 2048 && layout.alignment != 32768)
        Invalid("alignment must be 2048 or 32768, not " + std::to_string(layout.alignment));
    if (layout.volume_id.size() > 32) Invalid("volume_id is longer than 32 characters");
    Plan plan;
    if (!layout.system_use_areas) plan.system_use_length = 0;
    CollectTree(layout, plan);
    PlanPathTable(plan);
    PlanDirectoryExtents(layout, plan);
    // Marks where the ISO side ends. The path table and extents are already planned, so the tree
    // appended next adds nothing to them, while the UDF planning that follows does include it.
    plan.iso_dirs = plan.dirs.size();
    plan.iso_files = plan.files.size();
    if (udf_only_root) AppendUdfOnlyTree(plan, *udf_only_root);
    PlanUdf(layout, plan);
    PlanFileData(layout, plan);
    return plan;
}

// Translates the plan into what tests compare against, leaving out entries on the UDF side only.
// LSNs and record offsets count from the start of the volume, so for layer 1 the caller must add
// the dual image's base.
ImageInfo MakeInfo(const Plan& plan) {
    ImageInfo info;
    for (size_t i = 0; i < plan.files.size() && i < plan.iso_files; ++i) {
        const PlanFile& f = plan.files[i];
        FileInfo fi;
        fi.path = f.path;
        fi.identifier = f.identifier;
        fi.lsn = f.lsn;
        fi.size = f.size;
        fi.record_offset = f.record_offset;
        // File Entry blocks are relative to the partition; adding its start gives a sector of the
        // volume.
        fi.udf_fe_lsn = plan.partition_start + f.fe_block;
        info.files.push_back(std::move(fi));
    }
    for (size_t i = 0; i < plan.dirs.size() && i < plan.iso_dirs; ++i) {
        const PlanDir& d = plan.dirs[i];
        DirInfo di;
        di.path = d.path;
        di.identifier = d.identifier;
        di.lsn = d.lsn;
        di.data_length = d.data_length;
        di.sectors = d.sectors;
        di.record_offset = d.record_offset;
        di.udf_fe_lsn = plan.partition_start + d.fe_block;
        info.dirs.push_back(std::move(di));
    }
    info.header_length = plan.header_length;
    info.total_sectors = plan.total_sectors;
    info.udf_partition_start = plan.partition_start;
    info.path_table_size = plan.path_table_size;
    return info;
}

// ---------------------------------------------------------------- output

class Sink {
public:
    virtual ~Sink() = default;
    virtual void Put(const uint8_t* p, size_t n) = 0;
    // n zero bytes; a file sink leaves them as a hole.
    virtual void Skip(uint64_t n) {
        // Fallback for sinks that cannot leave a hole: the zeros are really written, in pieces
        // taken from one shared block.
        static const std::vector<uint8_t> zeros(kIoBlock, 0);
        while (n > 0) {
            const size_t take = size_t(std::min<uint64_t>(n, kIoBlock));
            Put(zeros.data(), take);
            n -= take;
        }
    }
};

// Appends to a vector owned by the caller, which has to outlive the sink.
class MemorySink : public Sink {
public:
    explicit MemorySink(std::vector<uint8_t>& out) : out_(out) {}
    void Put(const uint8_t* p, size_t n) override { out_.insert(out_.end(), p, p + n); }

private:
    std::vector<uint8_t>& out_;
};

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

// Writes to a file, created or emptied by the constructor. The destructor closes it on an error
// path but ignores the result, so a successful run has to end with Close.
class FileSink : public Sink {
public:
    explicit FileSink(const std::filesystem::path& path) : path_(path), file_(std::fopen(path.string().c_str(), "wb")) {
        if (!file_) throw std::runtime_error("cannot create image file '" + path.string() + "'");
    }
    void Put(const uint8_t* p, size_t n) override {
        if (std::fwrite(p, 1, n, file_.get()) != n)
            throw std::runtime_error("write to '" + path_.string() + "' failed");
    }
    // Seeking forward does not lengthen the file by itself. The zeros come to exist when something
    // is written behind them, so a skip must be followed by a Put before the file is closed.
    void Skip(uint64_t n) override {
#if defined(_WIN32)
        const bool moved = _fseeki64(file_.get(), static_cast<long long>(n), SEEK_CUR) == 0;
#else
        const bool moved = fseeko(file_.get(), static_cast<off_t>(n), SEEK_CUR) == 0;
#endif
        if (!moved) throw std::runtime_error("seek in '" + path_.string() + "' failed");
    }
    void Close() {
        // Ownership is given up first so that the destructor does not close the file a second
        // time. Buffered bytes may reach the disk only now, so a full disk can show up here and
        // not in Put. Nothing may be written afterwards.
        std::FILE* f = file_.release();
        if (std::fclose(f) != 0) throw std::runtime_error("closing '" + path_.string() + "' failed");
    }

private:
    std::filesystem::path path_;
    std::unique_ptr<std::FILE, FileCloser> file_;
};

// Forwards what follows the first `drop` bytes to another sink: layer 1's own
// volume, written from its sector 16 on behind layer 0.
class DropPrefixSink : public Sink {
public:
    // Holds a reference to the other sink, which must stay alive. The count left to drop is used
    // up across calls, by Put and Skip alike.
    DropPrefixSink(Sink& to, uint64_t drop) : to_(to), drop_(drop) {}
    void Put(const uint8_t* p, size_t n) override {
        // With 32768 bytes to drop, a first block of 4 MiB loses its start and the rest is passed
        // on. Later calls find 0 left and forward everything.
        const size_t dropped = size_t(std::min<uint64_t>(drop_, n));
        drop_ -= dropped;
        if (n > dropped) to_.Put(p + dropped, n - dropped);
    }
    void Skip(uint64_t n) override {
        const uint64_t dropped = std::min(drop_, n);
        drop_ -= dropped;
        if (n > dropped) to_.Skip(n - dropped);
    }

private:
    Sink& to_;
    uint64_t drop_;
};

// Sequential image writer: buffers output in large blocks; positions only grow.
class Writer {
public:
    explicit Writer(Sink& sink) : sink_(sink) { buf_.reserve(kIoBlock); }
    // Counts bytes accepted, including those still in the buffer.
    uint64_t pos() const { return pos_; }
    void Write(const uint8_t* p, size_t n) {
        while (n > 0) {
            // Never 0, because a full buffer is flushed at once below; the loop therefore makes
            // progress on each turn.
            size_t take = std::min(n, kIoBlock - buf_.size());
            buf_.insert(buf_.end(), p, p + take);
            p += take;
            n -= take;
            pos_ += take;
            if (buf_.size() == kIoBlock) Flush();
        }
    }
    void Write(const Sector& s) { Write(s.data(), s.size()); }
    void Zeros(uint64_t n) {
        static const std::vector<uint8_t> zeros(kIoBlock, 0);
        while (n > 0) {
            size_t take = size_t(std::min<uint64_t>(n, kIoBlock));
            Write(zeros.data(), take);
            n -= take;
        }
    }
    void ZeroTo(uint64_t offset) {
        // Going back means that the plan and the writing order disagree, or that a piece came out
        // longer than planned. Throwing stops the build before structures overlap.
        if (offset < pos_) throw std::logic_error("ps2 image writer went backwards");
        if (offset - pos_ >= kSparseGap) {
            // A long run of zeros (the gap before a layer break) is left as a hole.
            Flush();
            sink_.Skip(offset - pos_);
            pos_ = offset;
            return;
        }
        Zeros(offset - pos_);
    }
    void ZeroToLsn(uint64_t lsn) { ZeroTo(lsn * kSector); }
    // There is no flush on destruction: WriteImage calls this at its end, and without it the last
    // partial block would be lost.
    void Flush() {
        if (!buf_.empty()) sink_.Put(buf_.data(), buf_.size());
        buf_.clear();
    }

private:
    Sink& sink_;
    std::vector<uint8_t> buf_;
    uint64_t pos_ = 0;
};

// ---------------------------------------------------------------- ISO 9660 part

void IsoDate7(uint8_t* p) {
    p[0] = uint8_t(kYear - 1900);
    p[1] = kMonth;
    p[2] = kDay;
    p[3] = kHour;
    p[4] = 0;
    p[5] = 0;
    p[6] = 0;  // GMT offset
}

// The long date form is 16 digit characters and a binary zone byte. Sixteen '0' characters mean
// that no date is given, so that case needs the digit and not zero bytes.
void IsoDate17(uint8_t* p, bool zero) {
    if (zero) {
        std::memset(p, '0', 16);
    } else {
        // Sixteen digits and the terminator that snprintf adds; the terminator is not copied.
        char text[17];
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d000000", kYear, kMonth, kDay, kHour);
        std::memcpy(p, text, 16);
    }
    p[16] = 0;
}

// One directory record at p; returns its length.
uint32_t DirRecord(uint8_t* p, std::string_view id, uint32_t lsn, uint32_t length, bool is_dir,
                   uint32_t system_use_length = kSystemUseLength) {
    // Uses the same length function as PlanDirectoryExtents, so the record fills exactly the room
    // planned for it. The caller's buffer must hold that many bytes.
    uint32_t len = RecordLength(id.size(), system_use_length);
    std::memset(p, 0, len);
    p[0] = uint8_t(len);
    p[1] = 0;
    Both32(p + 2, lsn);
    Both32(p + 10, length);
    IsoDate7(p + 18);
    // Bit 1 of the file flags marks a directory.
    p[25] = is_dir ? 2 : 0;
    Both16(p + 28, 1);  // volume sequence number
    p[32] = uint8_t(id.size());
    std::memcpy(p + 33, id.data(), id.size());
    if (system_use_length == 0) return len;
    // The area takes the record's last 14 bytes, so it is located from the end and the pad byte
    // needs no case of its own.
    uint8_t* su = p + len - kSystemUseLength;  // CD-XA: owner ids 0, attributes, "XA", file number 0
    Be16(su + 4, is_dir ? 0x8D55 : 0x0D55);
    su[6] = 'X';
    su[7] = 'A';
    return len;
}

Sector IsoPvd(const Layout& layout, const Plan& plan) {
    Sector s{};
    uint8_t* p = s.data();
    p[0] = 1;
    Bytes(p + 1, "CD001");
    p[6] = 1;
    Padded(p + 8, 32, "PLAYSTATION");
    Padded(p + 40, 32, layout.volume_id);
    // For layer 0 of a dual-layer image this is the break sector, because Layer0Plan has replaced
    // the total.
    Both32(p + 80, plan.total_sectors);
    Both16(p + 120, 1);
    Both16(p + 124, 1);
    Both16(p + 128, kSector);
    Both32(p + 132, plan.path_table_size);
    // The pointers to the L tables are little-endian and those to the M tables big-endian, like
    // the tables they lead to. The order here is the one WriteImage emits from sector 257 on.
    Le32(p + 140, kPathTableLsn);
    Le32(p + 144, kPathTableLsn + 1);
    Be32(p + 148, kPathTableLsn + 2);
    Be32(p + 152, kPathTableLsn + 3);
    // Root record: 34 bytes, no system-use area.
    uint8_t* r = p + 156;
    r[0] = 34;
    Both32(r + 2, plan.dirs[0].lsn);
    Both32(r + 10, plan.dirs[0].data_length);
    IsoDate7(r + 18);
    r[25] = 2;
    Both16(r + 28, 1);
    r[32] = 1;
    r[33] = 0;
    Padded(p + 190, 128, "");
    Padded(p + 318, 128, "");
    Padded(p + 446, 128, "");
    Padded(p + 574, 128, "PLAYSTATION");
    Padded(p + 702, 37, "");
    Padded(p + 739, 37, "");
    Padded(p + 776, 37, "");
    IsoDate17(p + 813, false);
    IsoDate17(p + 830, false);
    // Expiration and effective dates are left unspecified.
    IsoDate17(p + 847, true);
    IsoDate17(p + 864, true);
    p[881] = 1;
    return s;
}

Sector PathTable(const Plan& plan, bool big_endian) {
    Sector s{};
    uint8_t* p = s.data();
    // Directory numbers are path-table positions + 1.
    for (size_t i = 0; i < plan.dirs.size() && i < plan.iso_dirs; ++i) {
        const PlanDir& d = plan.dirs[i];
        const size_t n = d.identifier.size();
        p[0] = uint8_t(n);
        p[1] = 0;
        // The root's parent index is 0, so it becomes number 1, itself. Level order guarantees
        // that a parent is listed before its children.
        const uint32_t parent = uint32_t(d.parent + 1);
        if (big_endian) {
            Be32(p + 2, d.lsn);
            Be16(p + 6, parent);
        } else {
            Le32(p + 2, d.lsn);
            Le16(p + 6, parent);
        }
        std::memcpy(p + 8, d.identifier.data(), n);
        // The pad byte after an odd identifier is already zero. PlanPathTable has checked that the
        // sum of these steps stays within the sector.
        p += 8 + n + (n % 2);
    }
    return s;
}

std::vector<uint8_t> DirectoryExtent(const Plan& plan, const PlanDir& d) {
    // Starts out as zeros, so the room after the last record of a sector reads as a record of
    // length 0, which tells a reader to go on to the next sector.
    std::vector<uint8_t> ext(size_t(d.sectors) * kSector, 0);
    const PlanDir& parent = plan.dirs[d.parent];
    DirRecord(&ext[0], std::string_view("\0", 1), d.lsn, d.data_length, true);
    // The parent's identifier is the byte 1. For the root, the parent is the root itself, so both
    // records carry the same extent.
    DirRecord(&ext[48], std::string_view("\1", 1), parent.lsn, parent.data_length, true);
    for (size_t k = 0; k < d.entries.size(); ++k) {
        const Entry& e = d.entries[k];
        uint8_t* p = &ext[d.entry_offsets[k]];
        if (e.is_dir) {
            const PlanDir& c = plan.dirs[e.index];
            DirRecord(p, c.identifier, c.lsn, c.data_length, true, plan.system_use_length);
        } else {
            const PlanFile& f = plan.files[e.index];
            // The cast keeps the full value, since CollectTree limits files to 32 bits. A file
            // with LSN 0 or a shared one still records its own size here.
            DirRecord(p, f.identifier, f.lsn, uint32_t(f.size), false, plan.system_use_length);
        }
    }
    return ext;
}

// ---------------------------------------------------------------- UDF part

Sector VolumeStructure(std::string_view id) {
    Sector s{};
    s[0] = 0;
    Bytes(&s[1], id);
    s[6] = 1;
    return s;
}

// Points to both descriptor sequences. The tag must name the sector a reader finds it in, hence
// the parameter: the same content is written at sector 256 and again at the end.
Sector Anchor(uint32_t lsn) {
    Sector s{};
    ExtentAd(&s[16], kVdsSectors * kSector, kMainVdsLsn);
    ExtentAd(&s[24], kVdsSectors * kSector, kReserveVdsLsn);
    FinishTag(s.data(), 2, lsn, 512);
    return s;
}

// The location is an absolute sector in the volume area but a partition block behind the File Set
// Descriptor; the caller passes whichever applies.
Sector TerminatingDescriptor(uint32_t location) {
    Sector s{};
    FinishTag(s.data(), 8, location, 512);
    return s;
}

constexpr std::string_view kImplementationId = "*SECTORSMITH TESTS";

// The six descriptors of a volume descriptor sequence starting at `base`.
std::vector<Sector> VolumeDescriptorSequence(const Layout& layout, const Plan& plan, uint32_t base) {
    // The sectors start zeroed, so fields not set below are 0. Main and reserve copies have the
    // same bodies and differ in the tag's location and the checksum that covers it.
    std::vector<Sector> seq(6);
    {  // Primary Volume Descriptor
        uint8_t* p = seq[0].data();
        Le32(p + 16, 0);
        Le32(p + 20, 0);
        Dstring(p + 24, 32, layout.volume_id);
        Le16(p + 56, 1);
        Le16(p + 58, 1);
        Le16(p + 60, 2);
        Le16(p + 62, 2);
        Le32(p + 64, 1);
        Le32(p + 68, 1);
        Dstring(p + 72, 128, "53454354524F4D49" + layout.volume_id);
        CharacterSet(p + 200);
        CharacterSet(p + 264);
        Regid(p + 344, "", Suffix::kNone);
        UdfTimestamp(p + 376);
        Regid(p + 388, kImplementationId, Suffix::kImplementation);
        FinishTag(p, 1, base, 512);
    }
    {  // Implementation Use Volume Descriptor with the logical volume information
        uint8_t* p = seq[1].data();
        Le32(p + 16, 1);
        Regid(p + 20, "*UDF LV Info", Suffix::kUdf);
        CharacterSet(p + 52);
        Dstring(p + 116, 128, layout.volume_id);
        Dstring(p + 244, 36, "");
        Dstring(p + 280, 36, "");
        Dstring(p + 316, 36, "");
        Regid(p + 352, kImplementationId, Suffix::kImplementation);
        FinishTag(p, 4, base + 1, 512);
    }
    {  // Partition Descriptor
        uint8_t* p = seq[2].data();
        Le32(p + 16, 2);
        Le16(p + 20, 1);  // allocated
        Le16(p + 22, 0);  // partition number
        Regid(p + 24, "+NSR02", Suffix::kNone);
        Le32(p + 184, 1);  // read-only
        // An absolute sector. The block numbers in File Entries and FIDs count from here, so a
        // change to this value moves the whole UDF tree.
        Le32(p + 188, plan.partition_start);
        Le32(p + 192, plan.partition_length);
        Regid(p + 196, kImplementationId, Suffix::kImplementation);
        FinishTag(p, 5, base + 2, 512);
    }
    {  // Logical Volume Descriptor
        uint8_t* p = seq[3].data();
        Le32(p + 16, 3);
        CharacterSet(p + 20);
        Dstring(p + 84, 128, layout.volume_id);
        Le32(p + 212, kSector);
        Regid(p + 216, "*OSTA UDF Compliant", Suffix::kDomain);
        // Block 0 of the partition is where a reader enters the file system; from the File Set
        // Descriptor there it reaches the root's File Entry.
        LongAd(p + 248, 2 * kSector, 0);  // File Set Descriptor and its terminator
        Le32(p + 264, 6);                 // map table length
        Le32(p + 268, 1);                 // one partition map
        Regid(p + 272, kImplementationId, Suffix::kImplementation);
        ExtentAd(p + 432, 2 * kSector, kLvidLsn);
        p[440] = 1;  // type 1 partition map
        p[441] = 6;
        Le16(p + 442, 1);  // volume sequence number
        Le16(p + 444, 0);  // partition number
        // The fixed part ends at 440 and the single partition map adds 6 bytes, so the CRC has to
        // cover a descriptor of 446.
        FinishTag(p, 6, base + 3, 446);
    }
    {  // Unallocated Space Descriptor: nothing unallocated
        uint8_t* p = seq[4].data();
        Le32(p + 16, 4);
        Le32(p + 20, 0);
        // With no allocation descriptors, the descriptor consists of its 24 fixed bytes.
        FinishTag(p, 7, base + 4, 24);
    }
    seq[5] = TerminatingDescriptor(base + 5);
    return seq;
}

Sector IntegrityDescriptor(const Plan& plan) {
    Sector s{};
    uint8_t* p = s.data();
    UdfTimestamp(p + 16);
    Le32(p + 28, 1);  // close
    // The next number free for a new file, one past the last that PlanUdf gave out.
    Le64(p + 40, plan.next_unique_id);
    Le32(p + 72, 1);   // partitions
    // The 32-byte identifier, two 4-byte counts and three 2-byte revisions make 46; starting at
    // byte 88, they end at 134, the length given to FinishTag.
    Le32(p + 76, 46);  // implementation use length
    Le32(p + 80, 0);   // free space
    Le32(p + 84, plan.partition_length);
    Regid(p + 88, kImplementationId, Suffix::kImplementation);
    // Counts everything this UDF volume describes, including layer 1's files when one volume
    // covers both layers. The directory count below includes the root.
    Le32(p + 120, uint32_t(plan.files.size()));
    Le32(p + 124, uint32_t(plan.dirs.size()));
    Le16(p + 128, 0x0102);
    Le16(p + 130, 0x0102);
    Le16(p + 132, 0x0102);
    FinishTag(p, 9, kLvidLsn, 134);
    return s;
}

Sector FileSetDescriptor(const Layout& layout, const Plan& plan) {
    Sector s{};
    uint8_t* p = s.data();
    UdfTimestamp(p + 16);
    Le16(p + 28, 3);
    Le16(p + 30, 3);
    Le32(p + 32, 1);
    Le32(p + 36, 1);
    CharacterSet(p + 48);
    Dstring(p + 112, 128, layout.volume_id);
    CharacterSet(p + 240);
    Dstring(p + 304, 32, layout.volume_id);
    LongAd(p + 400, kSector, plan.dirs[0].fe_block);
    Regid(p + 416, "*OSTA UDF Compliant", Suffix::kDomain);
    // The location is 0 because it counts partition blocks, and this descriptor is the partition's
    // first.
    FinishTag(p, 256, 0, 512);
    return s;
}

// The FID stream of a directory: parent first, then its entries in record order.
std::vector<uint8_t> FidStream(const Plan& plan, const PlanDir& d) {
    // Rounded up to whole sectors with zeros behind the last FID; the File Entry records the
    // unrounded length.
    std::vector<uint8_t> out(AlignUp(d.fid_length, kSector), 0);
    size_t pos = 0;
    auto add = [&](uint8_t characteristics, const std::string& name, uint32_t fe_block) {
        const uint32_t len = FidLength(name.size());
        uint8_t* p = &out[pos];
        Le16(p + 16, 1);
        p[18] = characteristics;
        p[19] = uint8_t(name.empty() ? 0 : name.size() + 1);
        LongAd(p + 20, kSector, fe_block);
        Le16(p + 36, 0);
        if (!name.empty()) {
            p[38] = 8;
            std::memcpy(p + 39, name.data(), name.size());
        }
        // The tag names the block in which the FID starts, even if it runs into the next one: at
        // position 2100 that is the stream's second block.
        FinishTag(p, 257, d.fid_block + uint32_t(pos / kSector), len);
        pos += len;
    };
    // The unnamed first entry leads upwards. For the root that is its own File Entry.
    add(0x0A, "", plan.dirs[d.parent].fe_block);  // parent, directory
    std::vector<Entry> all = d.entries;
    all.insert(all.end(), d.udf_only_entries.begin(), d.udf_only_entries.end());
    for (const Entry& e : all) {
        if (e.is_dir)
            add(0x02, plan.dirs[e.index].udf_name, plan.dirs[e.index].fe_block);
        else
            add(0x00, plan.files[e.index].udf_name, plan.files[e.index].fe_block);
    }
    return out;
}

void ImplementationUseEa(uint8_t* p, uint32_t length, std::string_view id) {
    Le32(p, 2048);  // attribute type: implementation use
    p[4] = 1;       // subtype
    Le32(p + 8, length);
    // The first 48 bytes are the attribute's header and the rest is implementation use: 4 bytes
    // for a length of 52 and 8 for one of 56.
    Le32(p + 12, length - 48);
    Regid(p + 16, id, Suffix::kUdf);
    uint16_t sum = 0;
    // Runs after the header fields are set, since it sums them; the sum wraps at 16 bits.
    for (int i = 0; i < 48; ++i) sum = uint16_t(sum + p[i]);
    Le16(p + 48, sum);  // header checksum; the rest of the implementation use stays 0
}

// A File Entry with the EA header, "*UDF FreeEASpace" and "*UDF DVD CGMS Info",
// then short_ads for `length` bytes at partition block `data_block`.
Sector FileEntry(uint32_t block, bool is_dir, uint64_t length, uint32_t data_block, uint64_t unique_id,
                 uint16_t links) {
    Sector s{};
    uint8_t* p = s.data();
    Le32(p + 16, 0);
    Le16(p + 20, 4);  // strategy 4
    Le16(p + 24, 1);
    p[27] = is_dir ? 4 : 5;
    Le16(p + 34, 0);  // short_ad
    // All ones in the owner and group fields mean that none is specified.
    Le32(p + 36, 0xFFFFFFFF);
    Le32(p + 40, 0xFFFFFFFF);
    // Read for owner, group, other; directories also searchable.
    Le32(p + 44, is_dir ? 0x14A5 : 0x1084);
    Le16(p + 48, links);
    Le64(p + 56, length);
    // Whole blocks in use: a length of 5000 counts as 3.
    Le64(p + 64, AlignUp(length, kSector) / kSector);
    UdfTimestamp(p + 72);
    UdfTimestamp(p + 84);
    UdfTimestamp(p + 96);
    Le32(p + 108, 1);
    Regid(p + 128, kImplementationId, Suffix::kImplementation);
    Le64(p + 160, unique_id);
    Le32(p + 168, kFeEaLength);

    uint8_t* ea = p + kFeFixedLength;
    Le32(ea + 16, 24);           // implementation attributes start after this header
    // Pointing the application attributes at the end of the area says that there are none. The
    // header's 24 bytes and attributes of 52 and 56 add up to those 132.
    Le32(ea + 20, kFeEaLength);  // no application attributes
    // The header sits inside the File Entry, so its tag carries that entry's block. It has to be
    // finished before the File Entry's own tag, whose CRC covers these bytes.
    FinishTag(ea, 262, block, 24);
    ImplementationUseEa(ea + 24, 52, "*UDF FreeEASpace");
    ImplementationUseEa(ea + 76, 56, "*UDF DVD CGMS Info");

    uint8_t* ad = ea + kFeEaLength;
    uint32_t ads = 0;
    uint64_t left = length;
    uint64_t at = data_block;
    // Runs at least once, so an empty file still gets one descriptor of length 0 at block 0. A
    // file of 1 GiB gets two: 524287 blocks, then the last 2048 bytes starting 524287 blocks
    // further on.
    do {
        uint32_t piece = uint32_t(std::min<uint64_t>(left, kMaxShortAdLength));
        Le32(ad + 8 * ads, piece);
        Le32(ad + 8 * ads + 4, piece ? uint32_t(at) : 0);
        ++ads;
        left -= piece;
        at += piece / kSector;
    } while (left > 0);
    Le32(p + 172, 8 * ads);
    FinishTag(p, 261, block, kFeFixedLength + kFeEaLength + 8 * ads);
    return s;
}

// ---------------------------------------------------------------- data

void WriteFileData(Writer& w, const Node& n, uint64_t size) {
    if (n.use_pattern) {
        std::vector<uint8_t> buf(size_t(std::min<uint64_t>(size, kIoBlock)));
        for (uint64_t done = 0; done < size;) {
            size_t take = size_t(std::min<uint64_t>(size - done, buf.size()));
            FillPattern(n.pattern_seed, done, buf.data(), take);
            w.Write(buf.data(), take);
            done += take;
        }
    } else if (!n.host_file.empty()) {
        std::ifstream in(n.host_file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open host file '" + n.host_file.string() + "'");
        std::vector<uint8_t> buf(size_t(std::min<uint64_t>(size, kIoBlock)));
        for (uint64_t done = 0; done < size;) {
            size_t take = size_t(std::min<uint64_t>(size - done, buf.size()));
            in.read(reinterpret_cast<char*>(buf.data()), std::streamsize(take));
            // The extents were planned from the size recorded earlier. A host file that has shrunk
            // since then would shift what follows, so the build stops.
            if (size_t(in.gcount()) != take)
                throw std::runtime_error("host file '" + n.host_file.string() + "' is shorter than its recorded size");
            w.Write(buf.data(), take);
            done += take;
        }
        // Growth is detected as well: a byte left over after the planned size means the image
        // would hold a truncated copy.
        if (in.peek() != std::ifstream::traits_type::eof())
            throw std::runtime_error("host file '" + n.host_file.string() + "' is longer than its recorded size");
    } else {
        w.Write(n.data.data(), n.data.size());
    }
}

// How one volume of an image is written. A dual-layer image's layer 1,
// described by layer 0's UDF volume, carries no UDF structures of its own, and
// its final anchor (layer 0's volume's) gives its image sector; layer 0 then
// ends at the break without one.
struct VolumeWrite {
    bool udf = true;
    bool final_anchor = true;
    std::optional<uint32_t> final_anchor_location;  // none: its own sector
};

// Emits one volume in ascending sector order, filling the spaces between structures with zeros.
// The sequence has to follow the plan's layout, as the Writer throws when asked to go back.
void WriteImage(const Layout& layout, const Plan& plan, Sink& sink, const VolumeWrite& how = {}) {
    Writer w(sink);
    w.ZeroToLsn(kPvdLsn);
    w.Write(IsoPvd(layout, plan));
    {
        Sector t{};
        t[0] = 255;
        Bytes(&t[1], "CD001");
        t[6] = 1;
        w.Write(t);  // 17
    }
    // The terminator and the recognition sequence are written without moving to their sectors,
    // which is right only while these numbers are consecutive.
    static_assert(kTerminatorLsn == kPvdLsn + 1 && kBeaLsn == kTerminatorLsn + 1);
    if (how.udf) {
        w.Write(VolumeStructure("BEA01"));
        w.Write(VolumeStructure("NSR02"));
        w.Write(VolumeStructure("TEA01"));
        w.ZeroToLsn(kMainVdsLsn);
        for (const Sector& s : VolumeDescriptorSequence(layout, plan, kMainVdsLsn)) w.Write(s);
        w.ZeroToLsn(kReserveVdsLsn);
        for (const Sector& s : VolumeDescriptorSequence(layout, plan, kReserveVdsLsn)) w.Write(s);
        w.ZeroToLsn(kLvidLsn);
        w.Write(IntegrityDescriptor(plan));
        w.Write(TerminatingDescriptor(kLvidLsn + 1));
        w.ZeroToLsn(kAnchorLsn);
        w.Write(Anchor(kAnchorLsn));
    } else {
        w.ZeroToLsn(kPathTableLsn);
    }

    const Sector l_table = PathTable(plan, false), m_table = PathTable(plan, true);
    w.Write(l_table);
    w.Write(l_table);
    w.Write(m_table);
    w.Write(m_table);

    for (size_t i : plan.extent_order) {
        w.ZeroToLsn(plan.dirs[i].lsn);
        std::vector<uint8_t> ext = DirectoryExtent(plan, plan.dirs[i]);
        w.Write(ext.data(), ext.size());
    }
    w.ZeroToLsn(plan.dirs_end_lsn);
    if (layout.foreign_data_in_gap) {
        Sector junk;
        for (uint32_t g = 0; g < layout.gap_sectors_after_dirs; ++g) {
            // The seed changes with the sector so that the filler sectors differ from one another.
            // Setting the low bit below keeps a byte from looking like empty space.
            FillPattern(0x6A756E6B + g, 0, junk.data(), junk.size());
            for (uint8_t& b : junk) b |= 0x01;  // never zero
            w.Write(junk);
        }
    }

    const uint32_t base = plan.partition_start;
    w.ZeroToLsn(base);
    if (how.udf) {
        w.Write(FileSetDescriptor(layout, plan));
        w.Write(TerminatingDescriptor(1));
        for (const PlanDir& d : plan.dirs) {
            w.ZeroToLsn(base + d.fid_block);
            std::vector<uint8_t> fids = FidStream(plan, d);
            w.Write(fids.data(), fids.size());
        }
        for (const PlanDir& d : plan.dirs) {
            w.ZeroToLsn(base + d.fe_block);
            // The length is the used part of the FID stream. The links are the entry in the parent
            // and one from the parent entry of each subdirectory.
            w.Write(FileEntry(d.fe_block, true, d.fid_length, d.fid_block, d.unique_id, uint16_t(1 + d.subdirs)));
        }
        for (const PlanFile& f : plan.files) {
            w.ZeroToLsn(base + f.fe_block);
            // A file with LSN 0 has no place inside the partition, and neither has one that shares
            // its LSN. Subtracting the base from a smaller number would wrap, so these files
            // appear empty on the UDF side while the ISO record keeps their size.
            const bool has_extent = f.size > 0 && !f.node->lsn_zero && f.lsn >= base;
            w.Write(FileEntry(f.fe_block, false, has_extent ? f.size : 0, has_extent ? f.lsn - base : 0, f.unique_id, 1));
        }
    } else {
        w.ZeroTo(plan.header_length);  // no UDF structures: the header's room stays zero
    }
    // Compares the position reached with PlanUdf's arithmetic before file data is laid down; a
    // structure added to only one of the two is noticed here.
    if (w.pos() != plan.header_length) throw std::logic_error("ps2 image header length mismatch");

    for (size_t i : plan.data_order) {
        const PlanFile& f = plan.files[i];
        w.ZeroToLsn(f.lsn);
        WriteFileData(w, *f.node, f.size);
    }
    if (how.final_anchor) {
        w.ZeroToLsn(plan.total_sectors - 1);
        w.Write(Anchor(how.final_anchor_location.value_or(plan.total_sectors - 1)));
    } else {
        // Layer 0 of a single shared volume ends in plain zeros up to the break. They may be left
        // as a hole, and layer 1's sectors are then written behind it.
        w.ZeroToLsn(plan.total_sectors);
    }
    w.Flush();
}

}  // namespace

// ---------------------------------------------------------------- public

Node File(std::string name, std::vector<uint8_t> data) {
    Node n;
    n.name = std::move(name);
    n.data = std::move(data);
    return n;
}

Node File(std::string name, std::string_view text) {
    return File(std::move(name), std::vector<uint8_t>(text.begin(), text.end()));
}

// Stores a size and a seed but no bytes; the content is computed while writing, so a large file
// costs no memory.
Node PatternFile(std::string name, uint64_t size, uint32_t seed) {
    Node n;
    n.name = std::move(name);
    n.use_pattern = true;
    n.pattern_size = size;
    n.pattern_seed = seed;
    return n;
}

Node Dir(std::string name, std::vector<Node> children) {
    Node n;
    n.name = std::move(name);
    n.is_dir = true;
    n.children = std::move(children);
    return n;
}

namespace {
// The SplitMix64 mixing step. The arithmetic is meant to wrap at 64 bits, and the constants must
// stay as they are, or existing patterns change.
uint64_t Mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
// The seed is mixed before the word number is added. With the plain sum, word 1 of seed 1 would
// equal word 0 of seed 2, and neighbouring seeds would give shifted copies of one sequence.
uint64_t PatternWord(uint32_t seed, uint64_t word) { return Mix64(Mix64(seed) + word); }
}  // namespace

uint8_t PatternByte(uint32_t seed, uint64_t index) {
    // Takes the word's bytes from the lowest up: index 13 is byte 5 of word 1, so the shift is 40.
    return uint8_t(PatternWord(seed, index >> 3) >> (8 * (index & 7)));
}

// Gives the same bytes as PatternByte for any range, so the result does not depend on how a file
// is cut into blocks. It goes bytewise to a word boundary, then word by word, then bytewise again:
// from 5 with a count of 20, that is 3 bytes, 2 words and 1 byte.
void FillPattern(uint32_t seed, uint64_t first, uint8_t* out, size_t count) {
    size_t i = 0;
    while (i < count && ((first + i) & 7) != 0) {
        out[i] = PatternByte(seed, first + i);
        ++i;
    }
    for (; i + 8 <= count; i += 8) {
        uint64_t w = PatternWord(seed, (first + i) >> 3);
        for (int b = 0; b < 8; ++b) out[i + size_t(b)] = uint8_t(w >> (8 * b));
    }
    for (; i < count; ++i) out[i] = PatternByte(seed, first + i);
}

// Returns a file's whole content in memory, for comparing with what was read back from an image. A
// host file is read afresh, and one shorter than its recorded size throws.
std::vector<uint8_t> NodeContent(const Node& file) {
    if (file.use_pattern) {
        std::vector<uint8_t> v(size_t(file.pattern_size));
        FillPattern(file.pattern_seed, 0, v.data(), v.size());
        return v;
    }
    if (!file.host_file.empty()) {
        std::ifstream in(file.host_file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open host file '" + file.host_file.string() + "'");
        std::vector<uint8_t> v(size_t(file.host_file_size));
        in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size()));
        if (size_t(in.gcount()) != v.size()) throw std::runtime_error("host file '" + file.host_file.string() + "' is short");
        return v;
    }
    return file.data;
}

Node HostFile(std::string name, const std::filesystem::path& source) {
    Node n;
    n.name = std::move(name);
    n.host_file = source;
    // The size is fixed now and the content read when the image is written, so the host file must
    // stay unchanged in between; WriteFileData throws if its length differs.
    n.host_file_size = std::filesystem::file_size(source);
    return n;
}

Node TreeFromFolder(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    if (!fs::is_directory(folder)) throw std::runtime_error("'" + folder.string() + "' is not a folder");
    Node dir = Dir(folder.filename().string(), {});
    // A directory iterator has no defined order, so the entries are sorted to give the same node
    // order on different hosts.
    std::vector<fs::directory_entry> items{fs::directory_iterator(folder), fs::directory_iterator()};
    std::sort(items.begin(), items.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const fs::directory_entry& e : items) {
        std::string name = e.path().filename().string();
        for (char& c : name)
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        // Has to come before the checks below, since they follow links and would take a link to a
        // folder for the folder.
        if (e.is_symlink()) continue;  // taken neither way: a link could loop
        if (e.is_directory()) {
            Node sub = TreeFromFolder(e.path());
            sub.name = name;
            dir.children.push_back(std::move(sub));
        } else if (e.is_regular_file()) {
            dir.children.push_back(HostFile(name, e.path()));
        }
    }
    return dir;
}

std::string SystemCnfText(const std::string& executable) {
    return "BOOT2 = cdrom0:\\" + executable + ";1\r\nVER = 1.00\r\nVMODE = NTSC\r\n";
}

// The pointer leads into this object's own list and lasts as long as that is unchanged. Paths
// match exactly, without a version number; an unknown one gives null.
const FileInfo* ImageInfo::FindFile(const std::string& path) const {
    for (const FileInfo& f : files)
        if (f.path == path) return &f;
    return nullptr;
}

// The root is found under the empty path.
const DirInfo* ImageInfo::FindDir(const std::string& path) const {
    for (const DirInfo& d : dirs)
        if (d.path == path) return &d;
    return nullptr;
}

ImageInfo BuildImage(const Layout& layout, const std::filesystem::path& out) {
    // Planning happens before the file is opened, so an invalid layout throws without emptying a
    // file already at this path.
    const Plan plan = MakePlan(layout);
    try {
        FileSink sink(out);
        WriteImage(layout, plan, sink);
        sink.Close();
    } catch (...) {
        std::error_code ec;
        // The sink has been destroyed and the file closed by the time the handler runs, which
        // Windows needs before it can be deleted. The error_code form does not throw, so the first
        // error is the one that gets out.
        std::filesystem::remove(out, ec);
        throw;
    }
    return MakeInfo(plan);
}

std::vector<uint8_t> BuildImageBytes(const Layout& layout, ImageInfo* info) {
    const Plan plan = MakePlan(layout);
    std::vector<uint8_t> bytes;
    // Reserving the final size at once avoids repeated copying as the vector grows. Gaps are real
    // zeros here, so the whole image has to fit in memory.
    bytes.reserve(size_t(plan.total_sectors) * kSector);
    MemorySink sink(bytes);
    WriteImage(layout, plan, sink);
    if (info) *info = MakeInfo(plan);
    return bytes;
}

namespace {

// Layer 0 as its own volume ending at the break: the volume space size is X,
// the partition runs up to the final anchor in sector X - 1.
Plan Layer0Plan(const DualLayout& layout, uint32_t& break_sector, const Node* udf_only_root) {
    Plan plan = MakePlan(layout.layer0, udf_only_root);
    const uint32_t natural = plan.total_sectors;
    // A break of 0 asks for the first multiple of 16 sectors at or after the layer's end: 353
    // sectors give a break at 368.
    break_sector = layout.break_sector != 0 ? layout.break_sector : uint32_t(AlignUp(natural, 16));
    if (break_sector < natural)
        Invalid("break_sector " + std::to_string(break_sector) + " lies before layer 0's end at " +
                std::to_string(natural));
    // The volume size, the closing anchor's place and the final padding are derived from this
    // total when writing. The partition length was computed earlier and has to be worked out
    // again.
    plan.total_sectors = break_sector;
    plan.partition_length = plan.total_sectors - 1 - plan.partition_start;
    return plan;
}

}  // namespace

DualImageInfo BuildDualLayerImage(const DualLayout& layout, const std::filesystem::path& out) {
    const bool one_volume = layout.udf == DualUdf::OneOverBoth;
    DualImageInfo info;
    // Planned first, so that mistakes in layer 1's tree are reported before its nodes are added to
    // layer 0's plan.
    const Plan plan1 = MakePlan(layout.layer1);
    Plan plan0 = Layer0Plan(layout, info.break_sector, one_volume ? &layout.layer1.root : nullptr);
    // Layer 1 counts sectors from 16 before the break, which puts its volume descriptor, sector
    // 16, on the break itself. With a break at 368 the base is 352.
    info.base = info.break_sector - kPvdLsn;
    info.total_sectors = info.base + plan1.total_sectors;
    VolumeWrite layer0_how, layer1_how;
    if (one_volume) {
        // Layer 0's UDF volume holds layer 1's files at their image sectors,
        // and its partition runs up to the final anchor in the image's last sector.
        std::unordered_map<std::string, uint32_t> layer1_lsn;
        // Both plans build the same path for a layer-1 file, so layer 1's plan can supply the
        // place that layer 0's plan lacks. With a base of 352, LSN 300 becomes image sector 652.
        for (const PlanFile& f : plan1.files) layer1_lsn.emplace(f.path, f.lsn);
        for (size_t i = plan0.iso_files; i < plan0.files.size(); ++i) {
            PlanFile& f = plan0.files[i];
            f.lsn = info.base + layer1_lsn.at(f.path);
        }
        // Layer0Plan ended the partition at the break. It now has to reach past it, or layer 1's
        // extents would lie outside the partition.
        plan0.partition_length = info.total_sectors - 1 - plan0.partition_start;
        layer0_how.final_anchor = false;
        layer1_how.udf = false;
        layer1_how.final_anchor_location = info.total_sectors - 1;
    }
    try {
        FileSink sink(out);
        WriteImage(layout.layer0, plan0, sink, layer0_how);
        // Layer 1 is written as a volume starting at sector 0, but its first 16 sectors would fall
        // into layer 0's last ones. Dropping them lets the rest continue where layer 0 ended.
        DropPrefixSink layer1(sink, uint64_t(kPvdLsn) * kSector);
        WriteImage(layout.layer1, plan1, layer1, layer1_how);
        sink.Close();
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove(out, ec);
        throw;
    }
    info.layer0 = MakeInfo(plan0);
    info.layer1 = MakeInfo(plan1);
    return info;
}

DualLayout DualSampleLayout(uint32_t alignment, DualUdf udf, uint32_t break_sector) {
    DualLayout d;
    d.udf = udf;
    d.layer0 = SampleLayout(alignment);
    d.layer1.alignment = alignment;
    // Layer 0's sample root has a DATA folder too. Separate volumes may repeat the name, but a
    // shared one would be refused by AppendUdfOnlyTree, so the folder is called DATA2 there.
    d.layer1.root = Dir("", {
        PatternFile("BIGMOVIE.PSS", 70000, 11),
        Dir(udf == DualUdf::PerLayer ? "DATA" : "DATA2",
            {PatternFile("LEVEL9.BIN", 5000, 12), PatternFile("VOICE.BIN", 4096, 13)}),
        Dir("SOUND", {PatternFile("BGM.BIN", 3000, 14), File("README.TXT", "layer one\r\n")}),
    });
    d.break_sector = break_sector;
    return d;
}

Layout SampleLayout(uint32_t alignment, const std::string& executable) {
    Layout l;
    l.alignment = alignment;
    // The sizes cover a file of exactly one sector, some that end inside a sector, and one 4 bytes
    // past two sectors; the nested folder gives a second directory level.
    l.root = Dir("", {
        File("SYSTEM.CNF", SystemCnfText(executable)),
        PatternFile(executable, 6000, 1),
        Dir("DATA", {
            File("README.TXT", "Sample data for the PS2 image builder.\r\n"),
            PatternFile("LEVEL1.BIN", 5000, 2),
            PatternFile("BLOCK.BIN", 2048, 3),
            Dir("SUB", {
                PatternFile("TEX.BIN", 3000, 4),
            }),
        }),
        PatternFile("MOVIE.PSS", 4100, 5),
    });
    l.file_data_first = {"SYSTEM.CNF", executable};
    return l;
}

Layout GreatEscapeLayout(const std::string& executable) {
    // SYSTEM.CNF's record must start 1514 bytes into the root's first sector: the
    // records before it (from byte 96) add up to 1418 bytes. GAMEDATA and the
    // executable sort before SYSTEM.CNF;1; files ANIMnnnn.PAK (62-byte records,
    // 60 or 58 where the total needs it) make up the rest.
    constexpr uint32_t kRecordsBefore = 1514 - kDotRecordsLength;
    const std::string exe_id = executable + ";1";
    if (executable.empty() || exe_id.size() > kMaxIdentifierLength) Invalid("bad executable name");
    // GAMEDATA's record takes 56 bytes, leaving 1362. An 11-character executable name that sorts
    // before SYSTEM.CNF takes 60 more, leaving 1302, which is exactly 21 records of 62.
    uint32_t need = kRecordsBefore - RecordLength(std::string_view("GAMEDATA").size());
    // Asks the same comparison that later sorts the root, so the sum counts the executable exactly
    // when its record really comes first. If it sorts later, 1362 bytes remain: 22 files and a
    // deficit of 2.
    if (IdentifierLess(exe_id, false, "SYSTEM.CNF;1", false)) need -= RecordLength(exe_id.size());
    const uint32_t count = (need + 61) / 62;
    uint32_t deficit = count * 62 - need;  // even: every record length is even
    std::vector<Node> kids;
    for (uint32_t i = 0; i < count; ++i) {
        // A file can give up 4 bytes at most, so the deficit is spread over the first files until
        // it is used up.
        uint32_t cut = std::min<uint32_t>(deficit, 4);
        deficit -= cut;
        // Identifier lengths 14, 12 and 10 give records of 62, 60 and 58 bytes.
        const std::string digits = std::to_string(10000 + i);  // count stays far below 100
        std::string name = cut == 0 ? "ANIM" + digits.substr(1) : cut == 2 ? "ANIM" + digits.substr(3) : "AN" + digits.substr(3);
        kids.push_back(PatternFile(name + ".PAK", 1500 + 211 * uint64_t(i), 100 + i));
    }
    // Reached when there are too few files to absorb the deficit; SYSTEM.CNF's record would then
    // start later than intended.
    if (deficit != 0) Invalid("cannot lay out the root for executable '" + executable + "'");
    kids.push_back(Dir("GAMEDATA", {
        PatternFile("LEVEL01.DAT", 9000, 201),
        PatternFile("LEVEL02.DAT", 7000, 202),
        File("STRINGS.TXT", "ESCAPE\r\nTUNNEL\r\nROLL CALL\r\n"),
    }));
    kids.push_back(PatternFile(executable, 20000, 206));
    // 55 bytes for an 11-character executable name.
    kids.push_back(File("SYSTEM.CNF", "BOOT2 = cdrom0:\\" + executable + ";1\r\nVER = 1.00\r\nVMODE = NTSC"));
    kids.push_back(PatternFile("VIDEO.PSS", 12000, 207));
    Layout l;
    l.root = Dir("", std::move(kids));
    l.file_data_first = {"SYSTEM.CNF", executable};
    return l;
}

}  // namespace ps2test
