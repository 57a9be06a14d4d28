#include "image_report.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>

#include "image_facts.h"
#include "layers.h"
#include "misc.h"
#include "platform/platform.h"
#include "source_image.h"
#include "titles.h"
#include "udf.h"

namespace {

constexpr const char* SYSTEM_CNF_PATH = "SYSTEM.CNF";
constexpr const char* BOOT_KEY = "BOOT2";
constexpr const char* BOOT_DEVICE = "cdrom0:";
constexpr uint8_t VOLUME_SET_TERMINATOR = 255;

std::string TrimSpaces(std::string text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
    while (!text.empty() && is_space(text.back())) text.pop_back();
    size_t first = 0;
    while (first < text.size() && is_space(text[first])) ++first;
    return text.substr(first);
}

std::string ToUpper(std::string text) {
    StringToUpper(text);
    return text;
}

std::string TextAt(std::FILE* iso, int64_t offset, size_t length) {
    const std::vector<uint8_t> bytes = ReadAt(iso, offset, length);
    return std::string(bytes.begin(), bytes.end());
}

// The image as the walk sees it, read once for all checks.
// `files` points into `walk`: a Walked moves (the records stay where they
// are) but is never copied, whose pointers would still name the original's.
struct Walked {
    int64_t length = 0;
    ImageRecords walk;
    std::vector<const ImageRecord*> files;
    size_t directories = 0;

    Walked() = default;
    Walked(Walked&&) = default;
    Walked& operator=(Walked&&) = default;
    Walked(const Walked&) = delete;
    Walked& operator=(const Walked&) = delete;
};

// The tree of the volume numbered from `base` (layer 1 of a dual-layer image:
// its LSNs made image sectors).
Walked Walk(const SourceImage& source, const ImageRecords& records, uint32_t base = 0) {
    Walked w;
    w.length = source.length;
    w.walk = records;
    for (ImageRecord& r : w.walk.records) {
        r.lsn = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{base} + r.lsn, UINT32_MAX));
        r.lsn_be = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{base} + r.lsn_be, UINT32_MAX));
        if (r.is_directory) {
            ++w.directories;
        } else {
            w.files.push_back(&r);
        }
    }
    return w;
}

Walked WalkLayer1(const SourceImage& source) { return Walk(source, source.layer1_records, source.layers.base); }

// The sector after the last data of a layer's files.
uint32_t DataEnd(const Walked& w) {
    uint64_t end = 0;
    for (const ImageRecord* r : w.files) {
        if (r->size > 0) end = std::max<uint64_t>(end, r->lsn + SectorsFor(r->size));
    }
    return static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX));
}

LayerSummary SummariseLayers(const SourceImage& source, const Walked& layer0) {
    const LayerInfo& info = source.layers;
    const LayerCheck check = source.layer_check;
    const std::string& problem = source.layer_problem;
    LayerSummary s;
    s.layer0_max_sectors = MAX_LAYER0_SECTORS;
    s.files[0] = layer0.files.size();
    s.directories[0] = layer0.directories;
    if (check == LayerCheck::Damaged) s.problem = problem;
    if (check != LayerCheck::Dual) return s;
    s.dual = true;
    s.layer_break = info.break_sector;
    s.layer1_base = info.base;
    s.layer1_volume_space_size = info.layer1_size;
    const Walked layer1 = WalkLayer1(source);
    s.files[1] = layer1.files.size();
    s.directories[1] = layer1.directories;
    const uint32_t used = std::max(DataEnd(layer0), 1u);
    // With a UDF volume of its own, layer 0's last sector holds its final anchor.
    const uint32_t anchor = info.layer1_udf ? 1 : 0;
    s.layer0_free_sectors = info.break_sector > used + anchor ? info.break_sector - used - anchor : 0;
    return s;
}

const ImageRecord* FindFile(const Walked& w, const std::string& path) {
    const std::string wanted = ToUpper(path);
    for (const ImageRecord* r : w.files) {
        if (ToUpper(r->path) == wanted) return r;
    }
    return nullptr;
}

std::string SystemCnfText(std::FILE* iso, const ImageRecord& cnf) {
    const uint64_t length = std::min<uint64_t>(cnf.size, MAX_SYSTEM_CNF_BYTES);
    return TextAt(iso, int64_t{cnf.lsn} << SECTOR_SHIFT, static_cast<size_t>(length));
}

// The rebuild's header length: past the File Entry marker of the last file or directory.
std::optional<int64_t> HeaderLength(std::FILE* iso, const Walked& w) {
    const int64_t entries = static_cast<int64_t>(w.walk.records.size());
    if (w.length <= 0 || entries > INT32_MAX) return std::nullopt;
    const int64_t found = GetISOHeader(iso, w.length, static_cast<int32_t>(entries));
    if (found < 0 || found > w.length) return std::nullopt;
    return found;
}

// A dual-layer image's header length as its rebuild finds it: the end of
// layer 0's last UDF File Entry.
std::optional<int64_t> DualLayerHeaderLength(const SourceImage& source) {
    int64_t end = 0;
    if (!UdfVolumeEnd(source.udf, end).done() || end > int64_t{source.layers.break_sector} * SECTOR_SIZE)
        return std::nullopt;
    return end;
}

// The alignment a rebuild would detect, from the files in the order a file list has them.
std::optional<int32_t> Alignment(std::FILE* iso, const Walked& w) {
    std::vector<const ImageRecord*> by_lsn = w.files;
    std::stable_sort(by_lsn.begin(), by_lsn.end(),
                     [](const ImageRecord* a, const ImageRecord* b) { return a->lsn < b->lsn; });
    std::vector<TOC_ENTRY> toc;
    for (const ImageRecord* r : by_lsn) {
        if (r->record_offset > INT32_MAX) continue;
        TOC_ENTRY entry;
        entry.record_offset = r->record_offset;
        entry.path = r->path;
        toc.push_back(std::move(entry));
    }
    int32_t alignment = ALIGNMENT_UNDECIDED;
    CheckISOAlignment(toc, BoundedReader(iso, w.length), alignment);
    if (alignment != ALIGNMENT_SECTOR && alignment != ALIGNMENT_LARGE) return std::nullopt;
    return alignment;
}

UdfSummary SummaryOf(const udf::Side& side) {
    UdfSummary udf;
    udf.present = side.recognised;
    udf.valid = side.Usable();
    udf.problem = side.Problem();
    return udf;
}

// A problem's sentence: Format with each text from the image made printable first.
template <typename... Texts>
std::string Problem(const char* format, const Texts&... raw) {
    return Format(format, Printable(raw).c_str()...);
}

}  // namespace

std::string BootFileOf(const std::string& system_cnf) {
    size_t at = 0;
    while (at < system_cnf.size()) {
        size_t end = system_cnf.find_first_of("\r\n", at);
        if (end == std::string::npos) end = system_cnf.size();
        const std::string line = TrimSpaces(system_cnf.substr(at, end - at));
        at = end + 1;
        const size_t equals = line.find('=');
        if (equals == std::string::npos || ToUpper(TrimSpaces(line.substr(0, equals))) != BOOT_KEY) continue;
        std::string value = TrimSpaces(line.substr(equals + 1));
        const std::string device = BOOT_DEVICE;
        if (ToUpper(value.substr(0, device.size())) == ToUpper(device)) value.erase(0, device.size());
        std::replace(value.begin(), value.end(), '\\', '/');
        while (!value.empty() && value.front() == '/') value.erase(value.begin());
        // The path's own components, each without its version.
        std::string path;
        size_t from = 0;
        while (from <= value.size()) {
            size_t slash = value.find('/', from);
            if (slash == std::string::npos) slash = value.size();
            const std::string part = WithoutVersion(value.substr(from, slash - from));
            if (!part.empty()) path += (path.empty() ? "" : "/") + part;
            from = slash + 1;
        }
        return path;
    }
    return {};
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out + "\"";
}

ImageSummary SummariseImage(std::FILE* iso) {
    ImageSummary s;
    const SourceImage source = ReadSourceImage(iso);
    s.image_bytes = source.length;
    s.image_sectors = s.image_bytes / SECTOR_SIZE;
    if (!source.descriptor.has_volume) {
        s.problem = "The image has no ISO 9660 volume descriptor at sector 16.";
        return s;
    }
    s.readable = true;
    s.volume_label = TrimSpaces(TextAt(iso, PVD_VOLUME_ID_AT, PVD_ID_LENGTH));
    s.system_identifier = TrimSpaces(TextAt(iso, PVD_SYSTEM_ID_AT, PVD_ID_LENGTH));
    s.volume_space_size = source.descriptor.volume_space_size;

    const Walked w = Walk(source, source.records);
    s.files = w.files.size();
    s.directories = w.directories;
    if (const ImageRecord* cnf = FindFile(w, SYSTEM_CNF_PATH)) s.boot_file = BootFileOf(SystemCnfText(iso, *cnf));
    const LayerInfo& layers = source.layers;
    s.layers = SummariseLayers(source, w);
    s.files += s.layers.files[1];
    s.directories += s.layers.directories[1];
    s.header_length = layers.dual ? DualLayerHeaderLength(source) : HeaderLength(iso, w);
    s.alignment = Alignment(iso, w);
    s.udf = SummaryOf(source.udf);
    s.titles = TitlesOf(source, s.boot_file);
    return s;
}

namespace {

// Only an image that has (or claims) a second layer gets these lines.
void PrintLayerSummary(const LayerSummary& l, platform::Console& console) {
    if (!l.problem.empty()) {
        console.Printf("Layers: a second layer is claimed but does not hold up (%s)\n", Printable(l.problem).c_str());
        return;
    }
    if (!l.dual) return;
    console.Printf("Layers: dual layer, break at sector %" PRIu32 " (layer 1 numbered from sector %" PRIu32 ")\n",
                   l.layer_break, l.layer1_base);
    console.Printf("Layer 1 volume descriptor: sector %" PRIu32 ", volume space size %" PRIu32 " sectors\n",
                   l.layer_break, l.layer1_volume_space_size);
    console.Printf("Layer 0: %zu files, %zu directories, %" PRIu32 " sectors free before the break (at most %" PRIu32
                   " sectors)\n",
                   l.files[0], l.directories[0], l.layer0_free_sectors, l.layer0_max_sectors);
    console.Printf("Layer 1: %zu files, %zu directories\n", l.files[1], l.directories[1]);
}

std::string LayerSummaryJson(const LayerSummary& l) {
    std::string j = "{\"dual\":";
    j += l.dual ? "true" : "false";
    j += ",\"problem\":" + (l.problem.empty() ? std::string("null") : JsonString(l.problem));
    if (l.dual) {
        j += ",\"layer_break\":" + std::to_string(l.layer_break);
        j += ",\"layer1_base\":" + std::to_string(l.layer1_base);
        j += ",\"layer1_pvd_sector\":" + std::to_string(l.layer_break);
        j += ",\"layer1_volume_space_size\":" + std::to_string(l.layer1_volume_space_size);
        j += ",\"layer0\":{\"files\":" + std::to_string(l.files[0]) +
             ",\"directories\":" + std::to_string(l.directories[0]) +
             ",\"free_sectors_before_break\":" + std::to_string(l.layer0_free_sectors) + "}";
        j += ",\"layer1\":{\"files\":" + std::to_string(l.files[1]) +
             ",\"directories\":" + std::to_string(l.directories[1]) + "}";
        j += ",\"layer0_max_sectors\":" + std::to_string(l.layer0_max_sectors);
    }
    return j + "}";
}

}  // namespace

void PrintImageSummary(const ImageSummary& s, platform::Console& console) {
    console.Printf("Volume label: %s\n", Printable(s.volume_label).c_str());
    console.Printf("System identifier: %s\n", Printable(s.system_identifier).c_str());
    console.Printf("Boot file: %s\n", s.boot_file.empty() ? "(none)" : Printable(s.boot_file).c_str());
    console.Printf("Image size: %" PRId64 " bytes (%" PRId64 " sectors)\n", s.image_bytes, s.image_sectors);
    console.Printf("Volume space size: %" PRIu32 " sectors\n", s.volume_space_size);
    console.Printf("Files: %zu\n", s.files);
    console.Printf("Directories: %zu\n", s.directories);
    if (s.header_length) {
        console.Printf("Header length: %" PRId64 " bytes\n", *s.header_length);
    } else {
        console.Line("Header length: unknown (the UDF File Entries of every file were not found)");
    }
    if (s.alignment) {
        console.Printf("Alignment: %" PRId32 " bytes\n", *s.alignment);
    } else {
        console.Line("Alignment: undecided");
    }
    if (!s.udf.present) {
        console.Line("UDF: absent");
    } else if (s.udf.valid) {
        console.Line("UDF: present, tags valid");
    } else {
        console.Printf("UDF: present, not valid (%s)\n", s.udf.problem.c_str());
    }
    if (s.titles.empty()) console.Line("Title support: none");
    for (const std::string& title : s.titles) console.Printf("Title support: %s\n", title.c_str());
    PrintLayerSummary(s.layers, console);
}

std::string ImageSummaryJson(const ImageSummary& s) {
    std::string j = "{";
    auto field = [&j](const char* name, const std::string& value) {
        if (j.size() > 1) j += ",";
        j += JsonString(name) + ":" + value;
    };
    field("volume_label", JsonString(s.volume_label));
    field("system_identifier", JsonString(s.system_identifier));
    field("boot_file", s.boot_file.empty() ? "null" : JsonString(s.boot_file));
    field("image_bytes", std::to_string(s.image_bytes));
    field("image_sectors", std::to_string(s.image_sectors));
    field("volume_space_size", std::to_string(s.volume_space_size));
    field("files", std::to_string(s.files));
    field("directories", std::to_string(s.directories));
    field("header_length", s.header_length ? std::to_string(*s.header_length) : "null");
    field("alignment", s.alignment ? std::to_string(*s.alignment) : "null");
    std::string udf = "{\"present\":";
    udf.append(s.udf.present ? "true" : "false").append(",\"valid\":").append(s.udf.valid ? "true" : "false");
    udf.append(",\"problem\":").append(s.udf.problem.empty() ? "null" : JsonString(s.udf.problem)).append("}");
    field("udf", udf);
    std::string titles = "[";
    for (const std::string& t : s.titles) {
        if (titles.size() > 1) titles += ',';
        titles += JsonString(t);
    }
    field("titles", titles + "]");
    // A single-layer image's object stays as it was.
    if (s.layers.dual || !s.layers.problem.empty()) field("layers", LayerSummaryJson(s.layers));
    return j + "}";
}

// ---- verify -----------------------------------------------------------------
void VerifyReport::Add(std::string path, std::string kind, std::string message) {
    if (problems.size() >= MAX_LISTED_PROBLEMS) {
        ++unlisted_problems;
        return;
    }
    problems.push_back({std::move(path), std::move(kind), std::move(message)});
}

namespace {

// What every check reads: the image walked once, its UDF side read once.
struct VerifyContext {
    const SourceImage* source = nullptr;  // the image, read once
    std::FILE* iso = nullptr;
    int64_t length = 0;
    BoundedReader bytes{nullptr, 0};  // the image within its length
    Walked w;
    const ImageRecord* system_cnf = nullptr;
    UdfSummary udf;
    const udf::Volume* volume = nullptr;  // the source's layer-0 volume (read whole when udf.valid)
    // No UDF side at all (no recognition sequence, no anchor at sector 256):
    // the UDF checks are passed over.
    bool no_udf = false;
    // No UDF side and no SYSTEM.CNF: not a PS2 image, checked as ISO 9660 only.
    bool plain_iso = false;
    const DumpToCompare* dump = nullptr;
    // A dual-layer image: its layers, layer 1 walked, and the UDF volume that
    // describes layer 1's files (its own, or layer 0's over both layers).
    LayerInfo layers;
    LayerCheck layer_check = LayerCheck::Single;
    std::string layer_problem;
    std::optional<Walked> layer1;
    UdfSummary layer1_udf;
    const udf::Volume* layer1_volume = nullptr;
};

std::string Sector(uint64_t sector) { return "sector " + std::to_string(sector); }

// Whether the image's bytes from `from` to its end are all zero (read in blocks).
bool ZerosToEnd(std::FILE* iso, int64_t from, int64_t length) {
    const BoundedReader reader(iso, length);
    std::vector<uint8_t> block(COMPARE_BLOCK_SIZE);
    for (int64_t at = from; at < length;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(length - at, static_cast<int64_t>(block.size())));
        if (reader.ReadAt(at, block.data(), want) != want) return false;
        if (std::any_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(want), [](uint8_t b) { return b; }))
            return false;
        at += static_cast<int64_t>(want);
    }
    return true;
}

// The volume space size in both byte orders and against the image's length;
// the root's record in the volume descriptor in both byte orders.
void CheckVolumeSize(const VerifyContext& c, VerifyReport& report) {
    const SourceImage& image = *c.source;
    const uint32_t le = image.descriptor.volume_space_size;
    if (le != image.descriptor.volume_space_size_be) {
        report.Add("volume descriptor", "byte-order", "The volume space size differs between its two byte orders.");
    }
    if (image.descriptor.root.lsn != image.descriptor.root.lsn_be) {
        report.Add("volume descriptor", "byte-order",
                   "The root's record in the volume descriptor has a big-endian LSN that differs from its little-endian one.");
    }
    if (image.descriptor.root.size != image.descriptor.root.size_be) {
        report.Add("volume descriptor", "byte-order",
                   "The root's record in the volume descriptor has a big-endian size that differs from its little-endian one.");
    }
    if (c.length % SECTOR_SIZE != 0) {
        report.Add("", "image-length",
                   Problem("The image holds %s bytes, not a whole number of sectors.", std::to_string(c.length)));
    }
    const int64_t volume_bytes = int64_t{le} * SECTOR_SIZE;
    if (volume_bytes == c.length) return;
    // A sound layer 1 at X makes layer 0's volume space size of X right.
    if (c.layer_check == LayerCheck::Dual) return;
    // An image without a UDF side may be padded with zeros past its volume (as
    // general ISO tools write them); a PS2 DVD image ends where its volume does.
    if (volume_bytes < c.length && c.no_udf && le > 0 && ZerosToEnd(c.iso, volume_bytes, c.length)) return;
    report.Add("volume descriptor", "volume-size",
               Problem("The volume space size is %s sectors but the image holds %s bytes.", std::to_string(le),
                       std::to_string(c.length)));
}

// The walk whole, and no directory reached twice: a record that points back
// at the root or at a directory above it is a loop.
void CheckDirectoryTree(const VerifyContext& c, VerifyReport& report) {
    if (!c.w.walk.complete) {
        report.Add("", "tree-incomplete", "The directory tree of the image could not be read whole.");
    }
    std::map<std::string, uint32_t> directory_lsn;  // path -> extent, of the first record naming it
    std::map<uint32_t, std::string> reached;       // extent -> the path it was first reached at ("": the root)
    if (!c.w.walk.directory_lsns.empty()) reached.emplace(c.w.walk.directory_lsns.front(), "");
    const auto pvd_root = static_cast<uint32_t>(c.source->descriptor.root.lsn);
    reached.emplace(pvd_root, "");
    for (const ImageRecord& r : c.w.walk.records) {
        if (!r.is_directory) continue;
        directory_lsn.emplace(r.path, r.lsn);
        // The directories above it: the root, then each folder of its path.
        std::string above;
        bool loop = reached.count(r.lsn) && reached.at(r.lsn).empty();
        std::string target = loop ? "the root directory" : "";
        for (size_t slash = r.path.find('/'); !loop && slash != std::string::npos; slash = r.path.find('/', slash + 1)) {
            above = r.path.substr(0, slash);
            const auto it = directory_lsn.find(above);
            if (it != directory_lsn.end() && it->second == r.lsn) {
                loop = true;
                target.assign(1, '\'').append(Printable(above)).append("', a directory above it");
            }
        }
        if (loop) {
            report.Add(r.path, "directory-loop",
                       Problem("'%s' points back at %s: the directory tree loops.", r.path, target));
            continue;
        }
        // A record without data (as Rock Ridge leaves at a relocated
        // directory's old place) shares nothing.
        if (r.size == 0) continue;
        const auto [first, inserted] = reached.emplace(r.lsn, r.path);
        if (!inserted) {
            report.Add(r.path, "directory-shared",
                       Problem("'%s' points at the same extent as the directory '%s'.", r.path, first->second));
        }
    }
}

// Every record's extent LSN and data length the same in both byte orders.
void CheckRecordFieldsOf(const Walked& w, VerifyReport& report) {
    for (const ImageRecord& r : w.walk.records) {
        if (r.lsn != r.lsn_be) {
            report.Add(r.path, "byte-order",
                       Problem("'%s' has a big-endian extent LSN (%s) that differs from its little-endian one.", r.path,
                               std::to_string(r.lsn_be)));
        }
        if (r.size != r.size_be) {
            report.Add(r.path, "byte-order",
                       Problem("'%s' has a big-endian data length (%s) that differs from its little-endian one.", r.path,
                               std::to_string(r.size_be)));
        }
    }
}

void CheckRecordFields(const VerifyContext& c, VerifyReport& report) { CheckRecordFieldsOf(c.w, report); }

// Every extent with data inside the image. An empty file may stand at any LSN.
void CheckExtentsOf(const Walked& w, int64_t length, VerifyReport& report) {
    for (const ImageRecord& r : w.walk.records) {
        const int64_t end = (int64_t{r.lsn} << SECTOR_SHIFT) + r.size;
        if (r.size > 0 && end > length) {
            report.Add(r.path, "outside-image", Problem("'%s' has an extent that runs past the end of the image.", r.path));
        }
    }
}

void CheckExtents(const VerifyContext& c, VerifyReport& report) { CheckExtentsOf(c.w, c.length, report); }

// No two files' data overlap, and no file's data overlaps a directory's
// extent. Records with the same extent and the same length are one file seen
// twice (a hard link), not an overlap.
// What a piece of the image holds: a file's data or a directory's extent.
struct Piece {
    int64_t start, end;
    const ImageRecord* record;  // null for the root directory
};

// The root directory's extent and every record's, from the one walked from
// the volume descriptor at `base`, by where they start.
std::vector<Piece> RecordedPieces(const VerifyContext& c, const Walked& w, uint32_t base) {
    std::vector<Piece> pieces;
    std::set<uint32_t> directories;
    // The root's record in the volume descriptor of the volume numbered from `base`.
    const bool layer1 = base != 0;
    const uint32_t root = base + (layer1 ? c.layers.layer1_root : static_cast<uint32_t>(c.source->descriptor.root.lsn));
    const uint32_t root_size = layer1 ? c.layers.layer1_root_length : static_cast<uint32_t>(c.source->descriptor.root.size);
    if (root_size > 0) {
        pieces.push_back({int64_t{root} << SECTOR_SHIFT, (int64_t{root} << SECTOR_SHIFT) + root_size, nullptr});
        directories.insert(root);
    }
    for (const ImageRecord& r : w.walk.records) {
        if (r.size == 0) continue;
        // A directory counts once, as the record that reached it first; another
        // record naming the same extent is named by the tree check.
        if (r.is_directory && !directories.insert(r.lsn).second) continue;
        const int64_t start = int64_t{r.lsn} << SECTOR_SHIFT;
        pieces.push_back({start, start + static_cast<int64_t>(r.size), &r});
    }
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    return pieces;
}

void CheckOverlapsOf(const VerifyContext& c, const Walked& w, uint32_t base, VerifyReport& report) {
    const std::vector<Piece> pieces = RecordedPieces(c, w, base);
    const auto name = [](const Piece& p) { return p.record ? p.record->path : std::string("the root directory"); };
    const auto is_file = [](const Piece& p) { return p.record && !p.record->is_directory; };
    const Piece* furthest = nullptr;  // the piece whose data reaches furthest so far
    for (const Piece& p : pieces) {
        if (furthest && p.start < furthest->end) {
            const bool hard_link = is_file(p) && is_file(*furthest) && p.start == furthest->start && p.end == furthest->end;
            if (!hard_link) {
                const std::string other = is_file(*furthest) ? "the data of '" + Printable(name(*furthest)) + "'"
                                                             : "the directory '" + Printable(name(*furthest)) + "'";
                if (is_file(p)) {
                    report.Add(name(p), "overlap", Problem("'%s' overlaps %s.", name(p), other));
                } else {
                    report.Add(name(p), "overlap", Problem("The directory '%s' overlaps %s.", name(p), other));
                }
            }
        }
        if (!furthest || p.end > furthest->end) furthest = &p;
    }
}

void CheckOverlaps(const VerifyContext& c, VerifyReport& report) { CheckOverlapsOf(c, c.w, 0, report); }

// The places the volume's own structures take in layer 0: the volume
// descriptor set, the path tables the primary descriptor names and, with a
// UDF side, its anchors, descriptor sequences, integrity descriptor and the
// File Entries of its files and directories. Sorted by start.
// replace's ImageUse keeps a list of its own on purpose: it asks where a
// file's new data may go, so it also takes in what a file may not grow into
// (the system area, the UDF recognition sequence, every directory extent,
// the UDF directories' data, a reserve anchor; a sequence or path table as at
// least one sector, its last sector whole). Here the question is which named
// structure a file's data lies over as mastered, for this check's messages;
// directory extents are the overlap check's, and a sequence counts by its
// whole sectors, as its recorded length gives them.
struct Structure {
    int64_t start, end;
    const char* what;
    std::optional<std::string_view> path;  // the file or directory a File Entry belongs to (a view into the volume's table)
};
std::vector<Structure> VolumeStructures(const VerifyContext& c) {
    std::vector<Structure> out;
    const auto sectors = [&out](uint64_t first, uint64_t count, const char* what,
                                std::optional<std::string_view> path = std::nullopt) {
        if (count > 0) out.push_back({int64_t(first) * SECTOR_SIZE, int64_t(first + count) * SECTOR_SIZE, what, path});
    };
    // ISO 9660 descriptors from sector 16 up to and with the set terminator (type 255).
    uint64_t sector = FIRST_DESCRIPTOR_SECTOR;
    for (const VolumeDescriptorFacts::Head& head : c.source->descriptor.descriptors) {
        if (!head.IsIso()) break;
        sectors(sector++, 1, "volume descriptor");
        if (head.type == VOLUME_SET_TERMINATOR) break;
    }
    const uint32_t table_bytes = c.source->descriptor.path_table_size;
    const uint64_t table_sectors = SectorsFor(table_bytes);
    for (const uint32_t lsn : c.source->descriptor.path_tables) {
        if (lsn) sectors(lsn, table_sectors, "path table");
    }
    if (c.udf.valid) {
        sectors(UDF_ANCHOR_LSN, 1, "UDF anchor");
        sectors(c.volume->anchor[1], c.volume->anchor[0] / SECTOR_SIZE, "main UDF volume descriptor sequence");
        sectors(c.volume->anchor[3], c.volume->anchor[2] / SECTOR_SIZE, "reserve UDF volume descriptor sequence");
        if (c.volume->integrity_descriptor) sectors(c.volume->integrity_descriptor, 1, "UDF integrity descriptor");
        for (const auto& [path, entry] : c.volume->entries) {
            sectors(uint64_t{c.volume->base} + c.volume->partition_start + entry.block, 1, "UDF File Entry", path);
        }
    }
    std::sort(out.begin(), out.end(), [](const Structure& a, const Structure& b) { return a.start < b.start; });
    return out;
}

// No file's data over the volume's own structures.
void CheckStructureOverlaps(const VerifyContext& c, VerifyReport& report) {
    const std::vector<Structure> structures = VolumeStructures(c);
    for (const ImageRecord* r : c.w.files) {
        if (r->size == 0) continue;
        const int64_t start = int64_t{r->lsn} << SECTOR_SHIFT, end = start + r->size;
        // The first structure that ends after the file starts; structures do not nest.
        auto it = std::lower_bound(structures.begin(), structures.end(), start,
                                   [](const Structure& s, int64_t at) { return s.start < at; });
        if (it != structures.begin() && std::prev(it)->end > start) --it;
        if (it == structures.end() || it->start >= end) continue;
        std::string what = it->what;
        if (it->path) what.append(" of '").append(*it->path).append("'");
        report.Add(r->path, "overlap",
                   Problem("'%s' overlaps the %s (sector %s).", r->path, what, std::to_string(it->start / SECTOR_SIZE)));
    }
}

void CheckSystemCnf(const VerifyContext& c, VerifyReport& report) {
    if (c.plain_iso) return;
    if (!c.system_cnf) {
        report.Add(SYSTEM_CNF_PATH, "no-system-cnf", "The image has no SYSTEM.CNF in its root directory.");
        return;
    }
    const std::string boot = BootFileOf(SystemCnfText(c.iso, *c.system_cnf));
    if (boot.empty()) {
        report.Add(SYSTEM_CNF_PATH, "no-boot-file", "SYSTEM.CNF has no BOOT2 line naming a file.");
    } else if (!FindFile(c.w, boot)) {
        report.Add(boot, "boot-file-missing", Problem("'%s', the boot file SYSTEM.CNF names, is not in the image.", boot));
    }
}

// The UDF side there and readable, and the damage its reading went round.
void CheckUdfVolume(const VerifyContext& c, VerifyReport& report) {
    if (c.no_udf) return;
    if (!c.udf.present) {
        report.Add("", "no-udf", "The image has no UDF side.");
        return;
    }
    if (!c.udf.valid) {
        report.Add("", "udf-unreadable", Problem("The UDF side cannot be read: %s.", c.udf.problem));
        return;
    }
    for (const udf::Volume::Fault& f : c.volume->faults) {
        std::string why = f.why;
        if (!why.empty()) why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
        report.Add(Sector(f.sector), "udf-descriptor", Problem("%s (%s).", why, Sector(f.sector)));
    }
}

uint32_t LastSector(const VerifyContext& c) {
    return static_cast<uint32_t>(std::min<int64_t>(c.length / SECTOR_SIZE, UINT32_MAX) - 1);
}

// Whether the UDF side was mastered as PS2 DVDs are: its File Entries carry
// the DVD CGMS extended attribute (looked for in the first file's entry).
bool MasteredAsPs2Dvd(const VerifyContext& c) {
    for (const auto& [path, entry] : c.volume->entries) {
        if (entry.is_dir || entry.block >= c.volume->partition_length) continue;
        const std::vector<uint8_t> fe =
            ReadAt(c.iso, (int64_t{c.volume->partition_start} + entry.block) * SECTOR_SIZE, static_cast<size_t>(SECTOR_SIZE));
        const std::string_view text(reinterpret_cast<const char*>(fe.data()), fe.size());
        return text.find(UDF_FE_MARKER) != std::string_view::npos;
    }
    return false;
}

// The final anchor in the image's last sector; the partition inside the
// image, clear of that anchor and of the size the integrity descriptor gives
// it. On a PS2 DVD the partition runs up to the final anchor; general tools
// may leave padding between the two, and there only the files and File
// Entries it must hold are checked (file by file).
void CheckUdfAnchorAndPartition(const VerifyContext& c, VerifyReport& report) {
    if (!c.udf.valid || c.length < 2 * SECTOR_SIZE) return;
    // With one UDF volume per layer, layer 0's ends with the layer, at X - 1.
    const bool own_layer = c.layer_check == LayerCheck::Dual && c.layers.layer1_udf;
    const uint32_t last = own_layer ? c.layers.break_sector - 1 : LastSector(c);
    const std::string anchor = udf::FinalAnchorProblem(c.bytes, *c.volume, last);
    if (!anchor.empty()) report.Add(Sector(last), "final-anchor", anchor + ".");

    const uint64_t start = c.volume->partition_start;
    const uint64_t end = start + c.volume->partition_length;  // one past its last sector
    const std::string range = "The UDF partition (" + std::to_string(c.volume->partition_length) + " sectors from sector " +
                              std::to_string(start) + ")";
    if (end > uint64_t{last} + 1) {
        report.Add("UDF partition", "udf-partition",
                   range + " runs past the end of the " + (own_layer ? "layer (" : "image (") +
                       std::to_string(uint64_t{last} + 1) + " sectors).");
    } else if (anchor.empty() && end > last) {
        report.Add("UDF partition", "udf-partition", range + " takes in the final anchor's sector.");
    } else if (anchor.empty() && end < last && MasteredAsPs2Dvd(c)) {
        report.Add("UDF partition", "udf-partition",
                   range + " ends " + std::to_string(last - end) + " sectors short of the final anchor in sector " +
                       std::to_string(last) + ".");
    }
    uint32_t integrity_size = 0;
    if (udf::IntegrityPartitionSize(c.bytes, *c.volume, integrity_size) && integrity_size != c.volume->partition_length) {
        report.Add("UDF partition", "udf-partition",
                   range + " has a size of " + std::to_string(integrity_size) + " sectors in the integrity descriptor.");
    }
}

// Each ISO file's and directory's UDF File Entry: there, sound, and saying what the ISO record says.
// The files of one walk against the UDF volume that describes them.
void CheckUdfFilesOf(const BoundedReader& image, const Walked& w, const udf::Volume& volume, VerifyReport& report) {
    const uint64_t partition_end = uint64_t{volume.base} + volume.partition_start + volume.partition_length;
    for (const ImageRecord& record : w.walk.records) {
        const ImageRecord* r = &record;
        std::string_view found_as;
        const udf::Volume::Entry* entry = udf::FindEntry(volume, r->path, found_as);
        if (!entry || entry->is_dir != r->is_directory) {
            const std::string why = udf::UnreadableReason(volume, r->path);
            report.Add(r->path, "udf-missing",
                       why.empty() ? Problem(r->is_directory ? "The directory '%s' is not reachable on the UDF side."
                                                             : "'%s' is not reachable on the UDF side.",
                                             r->path)
                                   : Problem("'%s' is not reachable on the UDF side: %s.", r->path, why));
            continue;
        }
        if (r->is_directory) continue;
        udf::FileExtent extent;
        if (const Outcome read = udf::ReadFileExtent(image, volume, entry->block, extent); !read.done()) {
            report.Add(r->path, "udf-file-entry", Problem("'%s' on the UDF side: %s.", r->path, read.message));
            continue;
        }
        if (extent.described_known && extent.described_length != extent.length) {
            report.Add(r->path, "udf-allocation",
                       Problem("'%s' has a UDF File Entry whose allocation descriptors give %s bytes against an "
                               "information length of %s.",
                               r->path, std::to_string(extent.described_length), std::to_string(extent.length)));
            continue;
        }
        if (extent.length != r->size) {
            report.Add(r->path, "udf-length",
                       Problem("'%s' has a different length on the UDF side than in its ISO record.", r->path));
        } else if (r->size > 0 && (extent.embedded || extent.lsn != r->lsn || !extent.contiguous)) {
            report.Add(r->path, "udf-extent",
                       Problem("'%s' has a different extent on the UDF side than in its ISO record.", r->path));
        } else if (r->size > 0 && uint64_t{extent.lsn} + extent.blocks > partition_end) {
            report.Add(r->path, "udf-partition",
                       Problem("'%s' has data past the end of the UDF partition.", r->path));
        }
    }
}

void CheckUdfFiles(const VerifyContext& c, VerifyReport& report) {
    if (c.udf.valid) CheckUdfFilesOf(c.bytes, c.w, *c.volume, report);
}

// Compares `length` bytes at the image's `offset` with the host file, each
// read once in large blocks. `fields` (sorted by offset) are the executable's
// file table as the rebuild patches it: the bytes may equal the host file as
// it is or with those fields written into it. Says how they differ, or
// nothing when they are the same.
std::string BytesDiffer(std::FILE* iso, int64_t offset, std::FILE* host, uint64_t length,
                        const std::vector<ElfTableField>& fields) {
    std::unique_ptr<uint8_t[]> a(new (std::nothrow) uint8_t[COMPARE_BLOCK_SIZE]);
    std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[COMPARE_BLOCK_SIZE]);
    if (!a || !b) return "there was not enough memory to compare it";
    if (!platform::Seek(iso, offset) || !platform::Seek(host, 0)) return "it could not be read";
    bool as_is = true, patched = !fields.empty();
    size_t next_field = 0;
    for (uint64_t done = 0; done < length && (as_is || patched);) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - done, COMPARE_BLOCK_SIZE));
        if (std::fread(a.get(), 1, chunk, iso) != chunk || std::fread(b.get(), 1, chunk, host) != chunk)
            return "it could not be read whole";
        as_is = as_is && std::memcmp(a.get(), b.get(), chunk) == 0;
        if (patched) {
            // The table's fields that fall in this block, byte by byte (a field may cross blocks).
            for (; next_field < fields.size() && fields[next_field].offset < done + chunk; ++next_field) {
                const ElfTableField& f = fields[next_field];
                for (uint64_t i = 0; i < 4; ++i) {
                    const uint64_t at = f.offset + i;
                    if (at >= done && at < done + chunk) b[at - done] = static_cast<uint8_t>(f.value >> (8 * i));
                }
                if (f.offset + 4 > done + chunk) break;  // its last bytes lie in the next block
            }
            patched = std::memcmp(a.get(), b.get(), chunk) == 0;
        }
        done += chunk;
    }
    if (as_is || patched) return {};
    return fields.empty() ? "its bytes in the image differ from the dump file"
                          : "its bytes in the image differ from the dump file, also with its file table patched";
}

// The image's file records as a dump check looks a list line up: by record
// offset, and a layer-1 line's file also by its path inside layer 1 (a rebuild
// that moved the layer break moved layer 1's records with it).
struct ListedRecords {
    std::map<int64_t, const ImageRecord*> by_offset;
    std::map<std::string, const ImageRecord*> layer1_by_path;
    std::set<const ImageRecord*> on_layer1;

    explicit ListedRecords(const VerifyContext& c) {
        for (const ImageRecord* r : c.w.files) by_offset.emplace(r->record_offset, r);
        if (c.layer1) {
            for (const ImageRecord* r : c.layer1->files) {
                by_offset.emplace(r->record_offset, r);
                layer1_by_path.emplace(r->path, r);
                on_layer1.insert(r);
            }
        }
    }

    // The dump path of the file whose record lies at `record` (empty: none).
    std::string InsideAt(int64_t record) const {
        const auto found = by_offset.find(record);
        if (found == by_offset.end()) return std::string();
        return on_layer1.count(found->second) ? Layer1FolderPath(found->second->path) : found->second->path;
    }

    // The record a list line names.
    const ImageRecord* Of(const TOC_ENTRY& entry) const {
        const ImageRecord* listed = nullptr;
        if (const auto found = by_offset.find(entry.record_offset); found != by_offset.end()) listed = found->second;
        if (entry.InLayer1Folder()) {
            const auto by_path = layer1_by_path.find(std::string(entry.layer_path()));
            if (by_path != layer1_by_path.end()) listed = by_path->second;
        }
        return listed;
    }
};

// The dump's file list, read and placed in the dump folder given (every listed
// file is read from there, in place of the one the list was written for).
// False once the problem is reported.
bool ReadDumpList(const DumpToCompare& dump, const ListedRecords& records, std::vector<TOC_ENTRY>& toc,
                  VerifyReport& report) {
    platform::OwnedStream list = platform::OpenStream(dump.list_path, "rb");
    if (!list) {
        report.Add("", "list", Problem("The file list '%s' could not be opened.", dump.list_path));
        return false;
    }
    const int32_t files_num = GetFilesNum(list.get());
    if (files_num < 0) {
        report.Add("", "list", Problem("The file list '%s' has no count line.", dump.list_path));
        return false;
    }
    if (Outcome read = ReadFileList(list.get(), files_num, toc); !read.done()) {
        report.Add("", "list", read.message);
        return false;
    }
    std::string folder = dump.dump_folder;
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    const std::optional<std::string> list_folder =
        ListDumpFolder(toc, [&](int64_t record) { return records.InsideAt(record); });
    if (Outcome placed = PlaceInDumpFolder(toc, list_folder.value_or(folder), folder); !placed.done()) {
        report.Add("", "list", placed.message);
        return false;
    }
    return true;
}

// One listed dump file against its file in the image: a regular file of the
// same length and the same bytes (with `fields`, the edition's file table as
// a rebuild patches it, also matching).
void CompareDumpFile(const VerifyContext& c, const TOC_ENTRY& entry, const std::string& inside, const ImageRecord& r,
                     const std::vector<ElfTableField>& fields, VerifyReport& report) {
    const std::string host_path = WithoutMark(entry.path);
    uint64_t host_length = 0;
    const HostFileKind kind = StatHostFile(host_path, host_length);
    if (kind == HostFileKind::NotRegular) {
        // A FIFO or a device is never opened: reading it could wait for ever or change something.
        report.Add(inside, "dump-not-regular",
                   Problem("'%s' in the dump folder is not a regular file, so it was not compared.", inside));
        return;
    }
    platform::OwnedStream host = kind == HostFileKind::Regular ? platform::OpenHostFile(host_path, host_length) : nullptr;
    if (!host) {
        report.Add(inside, "dump-missing", Problem("'%s' is missing from the dump folder.", inside));
        return;
    }
    if (host_length != uint64_t{r.size}) {
        report.Add(inside, "dump-length",
                   Problem("'%s' has a different length in the image than in the dump folder.", inside));
        return;
    }
    ++report.dump_files_compared;
    const std::string differs = BytesDiffer(c.iso, int64_t{r.lsn} << SECTOR_SHIFT, host.get(), r.size, fields);
    if (!differs.empty()) report.Add(inside, "dump-bytes", Problem("'%s': %s.", inside, differs));
}

void CheckDump(const VerifyContext& c, VerifyReport& report) {
    if (!c.dump) return;
    const ListedRecords records(c);
    std::vector<TOC_ENTRY> toc;
    if (!ReadDumpList(*c.dump, records, toc, report)) return;
    // The list with each entry's place as this image's records give it: what
    // a rebuild that wrote this image put into an edition's file table.
    std::vector<EntryPlace> placed(toc.size());
    for (size_t k = 0; k < toc.size(); ++k) {
        const ImageRecord* found = toc[k].IsDummy() ? nullptr : records.Of(toc[k]);
        if (!found) continue;
        placed[k].lsn = static_cast<int32_t>(found->lsn);
        placed[k].size = found->size;
    }
    const std::optional<TableExecutable> executable = FindTableExecutable(toc);

    for (size_t k = 0; k < toc.size(); ++k) {
        const TOC_ENTRY& entry = toc[k];
        if (entry.IsDummy()) continue;
        const std::string inside(entry.inside());
        const ImageRecord* found = records.Of(entry);
        if (!found) {
            report.Add(inside, "list-record", Problem("'%s' is listed at a record the image does not have.", inside));
            continue;
        }
        std::vector<ElfTableField> fields;
        if (executable && executable->index == k) {
            fields = ElfTableFields(toc, placed, found->size, executable->title->runs(),
                                    executable->title->executable.data());
        }
        CompareDumpFile(c, entry, inside, *found, fields, report);
    }
}

// A claimed layer 1 that does not hold up; on a sound one, layer 0 within the
// most a DVD-9's first layer holds and no layer-0 file running over the break.
void CheckLayerBreak(const VerifyContext& c, VerifyReport& report) {
    if (c.layer_check == LayerCheck::Damaged) report.Add("layer 1", "layer1-volume", c.layer_problem);
    if (c.layer_check != LayerCheck::Dual) return;
    const uint32_t x = c.layers.break_sector;
    if (x > MAX_LAYER0_SECTORS) {
        report.Add("layer 0", "layer0-size",
                   Problem("Layer 0 holds %s sectors, more than the %s a dual-layer DVD's first layer holds.",
                           std::to_string(x), std::to_string(MAX_LAYER0_SECTORS)));
    }
    const int64_t break_at = int64_t{x} * SECTOR_SIZE;
    for (const ImageRecord* r : c.w.files) {
        const int64_t start = int64_t{r->lsn} << SECTOR_SHIFT;
        if (r->size > 0 && start < break_at && start + static_cast<int64_t>(r->size) > break_at) {
            report.Add(r->path, "layer-break",
                       Problem("'%s' crosses the layer break at sector %s.", r->path, std::to_string(x)));
        }
    }
}

// Layer 1's records, extents and overlaps, its files past the break, and its
// UDF side: its own volume, or layer 0's when that one describes both layers.
void CheckLayer1(const VerifyContext& c, VerifyReport& report) {
    if (!c.layer1) return;
    const Walked& w = *c.layer1;
    if (!w.walk.complete) report.Add("layer 1", "tree-incomplete", "The directory tree of layer 1 could not be read whole.");
    CheckRecordFieldsOf(w, report);
    CheckExtentsOf(w, c.length, report);
    CheckOverlapsOf(c, w, c.layers.base, report);
    const int64_t break_at = int64_t{c.layers.break_sector} * SECTOR_SIZE;
    for (const ImageRecord* r : w.files) {
        if (r->size > 0 && (int64_t{r->lsn} << SECTOR_SHIFT) < break_at) {
            report.Add(r->path, "layer-break", Problem("The layer-1 file '%s' starts before the layer break.", r->path));
        }
    }
    if (c.no_udf) return;
    if (!c.layer1_udf.valid) {
        if (c.layers.layer1_udf) {
            report.Add("layer 1", "udf-unreadable", Problem("Layer 1's UDF side cannot be read: %s.", c.layer1_udf.problem));
        }
        return;
    }
    CheckUdfFilesOf(c.bytes, w, *c.layer1_volume, report);
    if (c.layers.layer1_udf) {
        // Its final anchor in the image's last sector, at its place in the layer.
        const uint32_t last = LastSector(c) - c.layers.base;
        const std::string anchor = udf::FinalAnchorProblem(c.bytes, *c.layer1_volume, last);
        if (!anchor.empty()) report.Add(Sector(LastSector(c)), "final-anchor", "Layer 1: " + anchor + ".");
    }
}

using VerifyCheck = void (*)(const VerifyContext&, VerifyReport&);

// The checks, in the order their problems are told. Each stands alone and
// reads only the context.
constexpr VerifyCheck VERIFY_CHECKS[] = {
    CheckVolumeSize, CheckDirectoryTree, CheckRecordFields,          CheckExtents,  CheckOverlaps,
    CheckStructureOverlaps, CheckSystemCnf, CheckUdfVolume, CheckUdfAnchorAndPartition, CheckUdfFiles,
    CheckLayerBreak, CheckLayer1, CheckDump,
};

constexpr const char* PLAIN_ISO_KIND = "A plain ISO 9660 image (no UDF side, no SYSTEM.CNF)";
constexpr const char* PS2_CD_KIND = "A PS2 CD image (ISO 9660 with SYSTEM.CNF, no UDF side)";

}  // namespace

VerifyReport VerifyImage(std::FILE* iso, const std::optional<DumpToCompare>& dump) {
    VerifyReport report;
    VerifyContext c;
    const SourceImage source = ReadSourceImage(iso);
    c.source = &source;
    c.iso = iso;
    c.length = source.length;
    c.bytes = source.Bytes();
    if (!source.descriptor.has_volume) {
        report.Add("", "no-iso-volume", "The image has no ISO 9660 volume descriptor at sector 16.");
        return report;  // nothing else of it can be read
    }
    c.w = Walk(source, source.records);
    report.files_checked = c.w.files.size();
    report.directories_checked = c.w.directories;
    c.layer_check = source.layer_check;
    c.layers = source.layers;
    c.layer_problem = source.layer_problem;
    if (c.layer_check == LayerCheck::Dual) {
        c.layer1 = WalkLayer1(source);
        report.files_checked += c.layer1->files.size();
        report.directories_checked += c.layer1->directories;
        const udf::Side& layer1_side = c.layers.layer1_udf ? source.layer1_udf : source.udf;
        c.layer1_udf = SummaryOf(layer1_side);
        c.layer1_volume = &layer1_side.volume;
    }
    c.system_cnf = FindFile(c.w, SYSTEM_CNF_PATH);
    c.udf = SummaryOf(source.udf);
    c.volume = &source.udf.volume;
    c.no_udf = !c.udf.present && !source.udf_anchor;
    c.plain_iso = c.no_udf && !c.system_cnf;
    if (c.no_udf) report.image_kind = c.plain_iso ? PLAIN_ISO_KIND : PS2_CD_KIND;
    if (dump) c.dump = &*dump;
    for (const VerifyCheck check : VERIFY_CHECKS) check(c, report);
    return report;
}

void PrintVerifyReport(const VerifyReport& report, platform::Console& console) {
    for (const VerifyProblem& p : report.problems) console.Error(p.message);
    if (report.unlisted_problems > 0) {
        console.Error(Format("%zu more problems were found and are not listed.", report.unlisted_problems));
    }
    if (!report.image_kind.empty()) console.Printf("%s: ", report.image_kind.c_str());
    console.Printf("%zu files checked, %zu problems\n", report.files_checked, report.ProblemCount());
}

std::string VerifyReportJson(const VerifyReport& report) {
    std::string j = "{\"image_kind\":";
    j += report.image_kind.empty() ? "null" : JsonString(report.image_kind);
    j += ",\"files_checked\":" + std::to_string(report.files_checked);
    j += ",\"directories_checked\":" + std::to_string(report.directories_checked);
    j += ",\"dump_files_compared\":" + std::to_string(report.dump_files_compared);
    j += ",\"problem_count\":" + std::to_string(report.ProblemCount());
    j += ",\"unlisted_problems\":" + std::to_string(report.unlisted_problems);
    j += ",\"problems\":[";
    for (size_t i = 0; i < report.problems.size(); ++i) {
        const VerifyProblem& p = report.problems[i];
        if (i) j += ",";
        j += "{\"path\":" + JsonString(p.path) + ",\"kind\":" + JsonString(p.kind) + ",\"message\":" +
             JsonString(p.message) + "}";
    }
    return j + "]}";
}
