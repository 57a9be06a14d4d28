#include "image_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "build_iso.h"
#include "layers.h"
#include "misc.h"
#include "platform/platform.h"
#include "the_great_escape.h"
#include "udf.h"

namespace {

constexpr const char* ISO_STANDARD_ID = "CD001";
constexpr const char* SYSTEM_CNF_PATH = "SYSTEM.CNF";
constexpr const char* BOOT_KEY = "BOOT2";
constexpr const char* BOOT_DEVICE = "cdrom0:";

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
struct Walked {
    int64_t length = 0;
    ImageRecords walk;
    std::vector<const ImageRecord*> files;
    size_t directories = 0;
};

// The tree of the volume numbered from `base` (layer 1 of a dual-layer image:
// its LSNs made image sectors).
Walked Walk(std::FILE* iso, uint32_t base = 0) {
    Walked w;
    w.length = GetFilesize(iso);
    w.walk = ReadImageRecords(iso, w.length, base);
    for (ImageRecord& r : w.walk.records) {
        r.lsn = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{base} + r.lsn, UINT32_MAX));
        if (r.is_directory) {
            ++w.directories;
        } else {
            w.files.push_back(&r);
        }
    }
    return w;
}

Walked WalkLayer1(std::FILE* iso, const LayerInfo& layers) { return Walk(iso, layers.base); }

// The sector after the last data of a layer's files.
uint32_t DataEnd(const Walked& w) {
    uint64_t end = 0;
    for (const ImageRecord* r : w.files) {
        if (r->size > 0) end = std::max<uint64_t>(end, r->lsn + (uint64_t{r->size} + SECTOR_SIZE - 1) / SECTOR_SIZE);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX));
}

LayerSummary SummariseLayers(std::FILE* iso, const Walked& layer0, const LayerInfo& info, LayerCheck check,
                             const std::string& problem) {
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
    const Walked layer1 = WalkLayer1(iso, info);
    s.files[1] = layer1.files.size();
    s.directories[1] = layer1.directories;
    const uint32_t used = std::max(DataEnd(layer0), 1u);
    // Layer 0's last sector holds its final UDF anchor when it has one.
    s.layer0_free_sectors = info.break_sector > used ? info.break_sector - used - 1 : 0;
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
    const int64_t found = FindHeaderEnd(iso, w.length, static_cast<int32_t>(entries));
    if (found < 0 || found > w.length) return std::nullopt;
    return found;
}

// A dual-layer image's header length as its rebuild finds it: the end of
// layer 0's last UDF File Entry.
std::optional<int64_t> DualLayerHeaderLength(std::FILE* iso, const LayerInfo& layers) {
    udf::Volume volume;
    std::string why;
    if (!udf::ReadVolume(iso, volume, why)) return std::nullopt;
    const int64_t end = (int64_t{volume.partition_start} + volume.blocks_in_use) * SECTOR_SIZE;
    if (end > int64_t{layers.break_sector} * SECTOR_SIZE) return std::nullopt;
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
    CheckISOAlignment(toc, toc.size(), iso, alignment);
    if (alignment != ALIGNMENT_SECTOR && alignment != ALIGNMENT_LARGE) return std::nullopt;
    return alignment;
}

UdfSummary ReadUdfSummary(std::FILE* iso, udf::Volume& volume, uint32_t base = 0) {
    UdfSummary udf;
    udf.present = udf::HasUdfRecognition(iso, base);
    if (!udf.present) return udf;
    std::string why;
    udf.valid = udf::ReadVolume(iso, volume, why, base);
    if (!udf.valid) udf.problem = why;
    return udf;
}

std::vector<std::string> Titles(std::FILE* iso, const std::string& boot_file) {
    std::vector<std::string> titles;
    if (TheGameIs(iso)) {
        titles.push_back("The Great Escape (US): a rebuild replaces the marked files inside the source image");
    }
    if (boot_file.find(JAPAN_EXECUTABLE) != std::string::npos) {
        titles.push_back("Yu-Gi-Oh Duel Monsters GX Tag Force Evolution (NTSC-J): a rebuild patches the executable's "
                         "file table");
    }
    if (boot_file.find(PAL_EXECUTABLE) != std::string::npos) {
        titles.push_back("Yu-Gi-Oh Duel Monsters GX Tag Force Evolution (PAL-Europe): a rebuild patches the "
                         "executable's file table");
    }
    return titles;
}

// Text from the image as it may stand inside one message line: control bytes become '?'.
std::string Printable(std::string text) {
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return text;
}

std::string Problem(const char* format, const std::string& raw_a, const std::string& raw_b = {}) {
    const std::string a = Printable(raw_a), b = Printable(raw_b);
    const int needed = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str());
    if (needed <= 0) return format;
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, a.c_str(), b.c_str());
    text.resize(static_cast<size_t>(needed));
    return text;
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
    s.image_bytes = GetFilesize(iso);
    s.image_sectors = s.image_bytes / SECTOR_SIZE;
    if (TextAt(iso, PVD_STANDARD_ID, 5) != ISO_STANDARD_ID) {
        s.problem = "The image has no ISO 9660 volume descriptor at sector 16.";
        return s;
    }
    s.readable = true;
    s.volume_label = TrimSpaces(TextAt(iso, PVD_VOLUME_ID, PVD_ID_LENGTH));
    s.system_identifier = TrimSpaces(TextAt(iso, PVD_SYSTEM_ID, PVD_ID_LENGTH));
    s.volume_space_size = ReadUint32At(iso, PVD_VOLUME_SPACE_SIZE_AT, s.image_bytes);

    const Walked w = Walk(iso);
    s.files = w.files.size();
    s.directories = w.directories;
    if (const ImageRecord* cnf = FindFile(w, SYSTEM_CNF_PATH)) s.boot_file = BootFileOf(SystemCnfText(iso, *cnf));
    LayerInfo layers;
    std::string layer_problem;
    const LayerCheck check = DetectLayers(iso, s.image_bytes, layers, layer_problem);
    s.layers = SummariseLayers(iso, w, layers, check, layer_problem);
    s.files += s.layers.files[1];
    s.directories += s.layers.directories[1];
    s.header_length = layers.dual ? DualLayerHeaderLength(iso, layers) : HeaderLength(iso, w);
    s.alignment = Alignment(iso, w);
    udf::Volume volume;
    s.udf = ReadUdfSummary(iso, volume);
    s.titles = Titles(iso, s.boot_file);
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
namespace {

// False when the image has no ISO 9660 volume at all. On a dual-layer image
// (`layer0_only`) layer 0's volume space size is the break, not the image's length.
bool CheckVolume(std::FILE* iso, int64_t length, VerifyReport& report, bool layer0_only = false) {
    if (TextAt(iso, PVD_STANDARD_ID, 5) != ISO_STANDARD_ID) {
        report.problems.push_back({"", "The image has no ISO 9660 volume descriptor at sector 16."});
        return false;
    }
    const uint32_t le = ReadUint32At(iso, PVD_VOLUME_SPACE_SIZE_AT, length);
    const std::vector<uint8_t> be_bytes = ReadAt(iso, PVD_VOLUME_SPACE_SIZE_BE_AT, 4);
    const uint32_t be = be_bytes.size() == 4 ? (uint32_t{be_bytes[0]} << 24 | uint32_t{be_bytes[1]} << 16 |
                                                uint32_t{be_bytes[2]} << 8 | be_bytes[3])
                                             : 0;
    if (le != be) {
        report.problems.push_back({"", "The volume space size differs between its two byte orders."});
    }
    if (!layer0_only && int64_t{le} * SECTOR_SIZE != length) {
        report.problems.push_back(
            {"", Problem("The volume space size is %s sectors but the image holds %s bytes.", std::to_string(le),
                         std::to_string(length))});
    }
    return true;
}

void CheckExtents(const Walked& w, VerifyReport& report) {
    if (!w.walk.complete) {
        report.problems.push_back({"", "The directory tree of the image could not be read whole."});
    }
    for (const ImageRecord& r : w.walk.records) {
        const int64_t end = (int64_t{r.lsn} << SECTOR_SHIFT) + r.size;
        if (end > w.length) {
            report.problems.push_back({r.path, Problem("'%s' has an extent that runs past the end of the image.", r.path)});
        }
    }
    std::vector<const ImageRecord*> by_start;
    for (const ImageRecord* r : w.files)
        if (r->size > 0) by_start.push_back(r);
    std::stable_sort(by_start.begin(), by_start.end(),
                     [](const ImageRecord* a, const ImageRecord* b) { return a->lsn < b->lsn; });
    const ImageRecord* furthest = nullptr;  // the file whose data reaches furthest so far
    int64_t furthest_end = 0;
    for (const ImageRecord* r : by_start) {
        const int64_t start = int64_t{r->lsn} << SECTOR_SHIFT;
        if (furthest && start < furthest_end) {
            report.problems.push_back({r->path, Problem("'%s' overlaps the data of '%s'.", r->path, furthest->path)});
        }
        const int64_t end = start + r->size;
        if (end > furthest_end) {
            furthest_end = end;
            furthest = r;
        }
    }
}

void CheckSystemCnf(std::FILE* iso, const Walked& w, VerifyReport& report) {
    const ImageRecord* cnf = FindFile(w, SYSTEM_CNF_PATH);
    if (!cnf) {
        report.problems.push_back({SYSTEM_CNF_PATH, "The image has no SYSTEM.CNF in its root directory."});
        return;
    }
    const std::string boot = BootFileOf(SystemCnfText(iso, *cnf));
    if (boot.empty()) {
        report.problems.push_back({SYSTEM_CNF_PATH, "SYSTEM.CNF has no BOOT2 line naming a file."});
    } else if (!FindFile(w, boot)) {
        report.problems.push_back({boot, Problem("'%s', the boot file SYSTEM.CNF names, is not in the image.", boot)});
    }
}

const udf::Volume::Entry* FindUdfEntry(const udf::Volume& volume, const std::string& path) {
    auto it = volume.entries.find(path);
    // An extensionless ISO name keeps its '.', the UDF name may not.
    if (it == volume.entries.end() && path.size() > 1 && path.back() == '.') {
        it = volume.entries.find(path.substr(0, path.size() - 1));
    }
    return it == volume.entries.end() ? nullptr : &it->second;
}

// `base`: where the UDF volume describing these files numbers its sectors from
// (layer 1's own volume on a dual-layer image).
void CheckUdf(std::FILE* iso, const Walked& w, VerifyReport& report, uint32_t base = 0) {
    udf::Volume volume;
    const UdfSummary udf = ReadUdfSummary(iso, volume, base);
    if (!udf.present) {
        report.problems.push_back({"", "The image has no UDF side."});
        return;
    }
    if (!udf.valid) {
        report.problems.push_back({"", Problem("The UDF side cannot be read: %s.", udf.problem)});
        return;
    }
    for (const ImageRecord* r : w.files) {
        const udf::Volume::Entry* entry = FindUdfEntry(volume, r->path);
        if (!entry || entry->is_dir) {
            report.problems.push_back({r->path, Problem("'%s' is not reachable on the UDF side.", r->path)});
            continue;
        }
        udf::FileExtent extent;
        std::string why;
        if (!udf::ReadFileExtent(iso, volume, entry->block, extent, why)) {
            report.problems.push_back({r->path, Problem("'%s' on the UDF side: %s.", r->path, why)});
            continue;
        }
        if (extent.length != r->size) {
            report.problems.push_back(
                {r->path, Problem("'%s' has a different length on the UDF side than in its ISO record.", r->path)});
        } else if (r->size > 0 && (extent.embedded || extent.lsn != r->lsn || !extent.contiguous)) {
            report.problems.push_back(
                {r->path, Problem("'%s' has a different extent on the UDF side than in its ISO record.", r->path)});
        }
    }
}

// Whether `length` bytes at the image's `offset` equal the host file's bytes; streamed in blocks.
bool SameBytes(std::FILE* iso, int64_t offset, std::FILE* host, uint64_t length, std::string& why) {
    std::unique_ptr<uint8_t[]> a(new (std::nothrow) uint8_t[COMPARE_BLOCK_SIZE]);
    std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[COMPARE_BLOCK_SIZE]);
    if (!a || !b) {
        why = "there was not enough memory to compare it";
        return false;
    }
    if (!platform::Seek(iso, offset) || !platform::Seek(host, 0)) {
        why = "it could not be read";
        return false;
    }
    for (uint64_t done = 0; done < length;) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - done, COMPARE_BLOCK_SIZE));
        if (std::fread(a.get(), 1, chunk, iso) != chunk || std::fread(b.get(), 1, chunk, host) != chunk) {
            why = "it could not be read whole";
            return false;
        }
        if (std::memcmp(a.get(), b.get(), chunk) != 0) {
            why = "its bytes in the image differ from the dump file";
            return false;
        }
        done += chunk;
    }
    return true;
}

// A dual-layer image's own rules: layer 0 within the most a DVD-9's first
// layer holds, and no layer-0 file running over the break.
void CheckLayerBreak(const LayerInfo& layers, const Walked& layer0, VerifyReport& report) {
    if (layers.break_sector > MAX_LAYER0_SECTORS) {
        report.problems.push_back(
            {"", Problem("Layer 0 holds %s sectors, more than the %s a dual-layer DVD's first layer holds.",
                         std::to_string(layers.break_sector), std::to_string(MAX_LAYER0_SECTORS))});
    }
    const int64_t break_at = int64_t{layers.break_sector} * SECTOR_SIZE;
    for (const ImageRecord* r : layer0.files) {
        const int64_t start = int64_t{r->lsn} << SECTOR_SHIFT;
        if (r->size > 0 && start < break_at && start + r->size > break_at) {
            report.problems.push_back(
                {r->path, Problem("'%s' crosses the layer break at sector %s.", r->path, std::to_string(layers.break_sector))});
        }
    }
}

// Layer 1's records, extents and UDF side; its UDF side is its own volume or,
// without one, the volume on layer 0 that describes both layers.
void CheckLayer1(std::FILE* iso, const LayerInfo& layers, const Walked& layer1, VerifyReport& report) {
    const size_t before = report.problems.size();
    CheckExtents(layer1, report);
    for (size_t k = before; k < report.problems.size(); ++k) {
        if (report.problems[k].path.empty()) report.problems[k].message.insert(0, "Layer 1: ");
    }
    const int64_t break_at = int64_t{layers.break_sector} * SECTOR_SIZE;
    for (const ImageRecord* r : layer1.files) {
        if (r->size > 0 && (int64_t{r->lsn} << SECTOR_SHIFT) < break_at) {
            report.problems.push_back(
                {r->path, Problem("The layer-1 file '%s' starts before the layer break.", r->path)});
        }
    }
    CheckUdf(iso, layer1, report, layers.layer1_udf ? layers.base : 0);
}

void CheckDump(std::FILE* iso, const Walked& w, const DumpToCompare& dump, VerifyReport& report,
               const Walked* layer1 = nullptr) {
    UniqueFile list = OpenFile(dump.list_path, "rb");
    if (!list) {
        report.problems.push_back({"", Problem("The file list '%s' could not be opened.", dump.list_path)});
        return;
    }
    const int32_t files_num = GetFilesNum(list.get());
    std::vector<TOC_ENTRY> toc;
    std::string problem;
    if (files_num < 0 || !ReadFileList(list.get(), files_num, toc, problem)) {
        report.problems.push_back(
            {"", problem.empty() ? Problem("The file list '%s' has no count line.", dump.list_path) : problem});
        return;
    }
    std::map<int64_t, const ImageRecord*> by_offset;
    for (const ImageRecord* r : w.files) by_offset.emplace(r->record_offset, r);
    // A rebuild that moved the layer break moved layer 1's records with it:
    // a layer-1 line's file is then found by its path inside layer 1.
    std::map<std::string, const ImageRecord*> layer1_by_path;
    if (layer1) {
        for (const ImageRecord* r : layer1->files) {
            by_offset.emplace(r->record_offset, r);
            layer1_by_path.emplace(r->path, r);
        }
    }
    const std::string layer1_top = std::string(LAYER1_FOLDER) + "/";
    // Every listed file is read from the dump folder given, in place of the
    // one the list was written for.
    std::string folder = dump.dump_folder;
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    const std::optional<std::string> list_folder = ListDumpFolder(toc, [&](int64_t record) {
        const auto found = by_offset.find(record);
        if (found == by_offset.end()) return std::string();
        const bool on_layer1 = layer1_by_path.count(found->second->path) != 0 &&
                               layer1_by_path.at(found->second->path) == found->second;
        return on_layer1 ? layer1_top + found->second->path : found->second->path;
    });
    if (!PlaceInDumpFolder(toc, list_folder.value_or(folder), folder, problem)) {
        report.problems.push_back({"", problem});
        return;
    }
    for (const TOC_ENTRY& entry : toc) {
        if (IsDummyEntry(entry.path)) continue;
        const std::string inside = ImagePathOf(entry.path, folder);
        const ImageRecord* listed = nullptr;
        if (const auto found = by_offset.find(entry.record_offset); found != by_offset.end()) listed = found->second;
        if (entry.layer == 1 && inside.compare(0, layer1_top.size(), layer1_top) == 0) {
            const auto by_path = layer1_by_path.find(inside.substr(layer1_top.size()));
            if (by_path != layer1_by_path.end()) listed = by_path->second;
        }
        if (!listed) {
            report.problems.push_back({inside, Problem("'%s' is listed at a record the image does not have.", inside)});
            continue;
        }
        const ImageRecord& r = *listed;
        std::string host_path = entry.path;
        if (!host_path.empty() && host_path.back() == '*') host_path.pop_back();
        UniqueFile host = OpenFile(host_path, "rb");
        if (!host) {
            report.problems.push_back({inside, Problem("'%s' is missing from the dump folder.", inside)});
            continue;
        }
        const int64_t host_length = GetFilesize(host.get());
        if (host_length != int64_t{r.size}) {
            report.problems.push_back(
                {inside, Problem("'%s' has a different length in the image than in the dump folder.", inside)});
            continue;
        }
        std::string why;
        if (!SameBytes(iso, int64_t{r.lsn} << SECTOR_SHIFT, host.get(), r.size, why)) {
            report.problems.push_back({inside, Problem("'%s': %s.", inside, why)});
        }
    }
}

}  // namespace

VerifyReport VerifyImage(std::FILE* iso, const std::optional<DumpToCompare>& dump) {
    VerifyReport report;
    const int64_t length = GetFilesize(iso);
    // A sound layer 1 at X makes layer 0's volume space size of X right.
    LayerInfo layers;
    std::string layer_problem;
    const LayerCheck check = DetectLayers(iso, length, layers, layer_problem);
    if (!CheckVolume(iso, length, report, check == LayerCheck::Dual)) return report;  // nothing else of it can be read
    if (check == LayerCheck::Damaged) report.problems.push_back({"", layer_problem});
    const Walked w = Walk(iso);
    report.files_checked = w.files.size();
    CheckExtents(w, report);
    CheckSystemCnf(iso, w, report);
    CheckUdf(iso, w, report);
    std::optional<Walked> layer1;
    if (check == LayerCheck::Dual) {
        layer1 = WalkLayer1(iso, layers);
        report.files_checked += layer1->files.size();
        CheckLayerBreak(layers, w, report);
        CheckLayer1(iso, layers, *layer1, report);
    }
    if (dump) CheckDump(iso, w, *dump, report, layer1 ? &*layer1 : nullptr);
    return report;
}

void PrintVerifyReport(const VerifyReport& report, platform::Console& console) {
    for (const VerifyProblem& p : report.problems) console.Error(p.message);
    console.Printf("%zu files checked, %zu problems\n", report.files_checked, report.problems.size());
}
