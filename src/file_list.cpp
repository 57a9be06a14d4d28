#include "file_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "layers.h"
#include "output_check.h"
#include "platform/platform.h"
#include "platform/safe_output.h"

// ---- writer ------------------------------------------------------------------

Outcome Write_File_List(const std::string& list_path, const std::vector<FILE_RECORD>& files, int directories) {
    platform::FileFailure why = platform::FileFailure::None;
    {
        // Written under a temporary name and renamed into place once whole: half a
        // list is never taken for a whole one, an earlier list stays until then, and
        // a link at the name is replaced rather than written through.
        platform::StagedFile list(list_path);  // binary: CR LF written as such on every system
        if (list.ok()) {
            std::FILE* out = list.stream();
            const size_t count = files.size();
            for (size_t i = 0; i < count; ++i) {
                if (files[i].layer == 1) std::fputs(LAYER1_LINE_MARK, out);
                std::fprintf(out, "|%lld||", static_cast<long long>(files[i].record_offset));
                std::fwrite(files[i].path.data(), 1, files[i].path.size(), out);
                std::fputs("|\r\n", out);
            }
            std::fprintf(out, "//%d", static_cast<int>(count) + directories);
            if (list.Commit()) return {};
        }
        why = list.failure();
    }
    // Told once the temporary file is gone.
    if (why == platform::FileFailure::NotReplaceable) {
        return Outcome::Refusal(
            NotReplacedMessage("file list", list_path, platform::WhatStandsAt(list_path), "it was not written"));
    }
    return Outcome::Refusal(
        Format("Could not write the file list '%s'%s.", list_path.c_str(), platform::FailureSuffix(why).c_str()));
}

std::vector<FILE_RECORD>& Sort_Files(std::vector<FILE_RECORD>& files) {
    // The order is found on a table of record numbers (ties by number, so
    // records of equal lsn keep theirs), then the records are moved along its
    // cycles: no second table of records while the walk's tables are alive.
    if (files.size() > UINT32_MAX) {
        std::stable_sort(files.begin(), files.end(),
                         [](const FILE_RECORD& a, const FILE_RECORD& b) { return a.lsn < b.lsn; });
        return files;
    }
    std::vector<uint32_t> order(files.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&files](uint32_t a, uint32_t b) {
        return files[a].lsn != files[b].lsn ? files[a].lsn < files[b].lsn : a < b;
    });
    // order[k] is the record that goes to place k.
    for (uint32_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        FILE_RECORD held = std::move(files[start]);
        uint32_t at = start;
        while (order[at] != start) {
            const uint32_t from = order[at];
            files[at] = std::move(files[from]);
            order[at] = at;
            at = from;
        }
        files[at] = std::move(held);
        order[at] = at;
    }
    return files;
}

// ---- reader ------------------------------------------------------------------

namespace {

// The shortest line a list can hold: "|0||x|" or "dummy:", with its line end.
constexpr int64_t SHORTEST_LIST_LINE = 7;

// The bytes from a stream's position to its end (0 when it cannot seek); the
// position is kept.
int64_t BytesLeft(std::FILE* stream) {
    const int64_t at = platform::Tell(stream);
    if (at < 0 || !platform::Seek(stream, 0, SEEK_END)) return 0;
    const int64_t end = platform::Tell(stream);
    platform::Seek(stream, at, SEEK_SET);
    return end > at ? end - at : 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One line of the list without its line end (LF, CR LF or a lone CR). False at
// the end of the list before any character. Only MAX_LIST_LINE_KEPT characters are
// kept; `too_long` tells that there were more.
bool ReadListLine(std::FILE* list, std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    int c = std::getc(list);
    if (c == EOF) return false;
    for (; c != EOF; c = std::getc(list)) {
        if (c == '\n') break;
        if (c == '\r') {
            const int next = std::getc(list);
            if (next != '\n' && next != EOF) std::ungetc(next, list);
            break;
        }
        if (line.size() < MAX_LIST_LINE_KEPT) {
            line.push_back(static_cast<char>(c));
        } else {
            too_long = true;
        }
    }
    return true;
}

enum class LineFault { None, NotAnEntry, TooLong };

// An entry line "|offset||path|": the record offset and the path, which runs
// up to the line's last '|' (so a name holding a '|' reads back whole).
// Anything after that closing '|' is ignored.
LineFault ParseEntryLine(const std::string& line, TOC_ENTRY& entry, int64_t max_offset) {
    if (line.empty() || line[0] != '|') return LineFault::NotAnEntry;
    const size_t offset_end = line.find('|', 1);
    if (offset_end == std::string::npos) return LineFault::NotAnEntry;
    const size_t digits = offset_end - 1;
    if (digits == 0 || digits > MAX_OFFSET_TEXT - 1) return LineFault::NotAnEntry;
    int64_t offset = 0;
    for (size_t i = 1; i < offset_end; ++i) {
        if (!IsDigit(line[i])) return LineFault::NotAnEntry;
        offset = offset * 10 + (line[i] - '0');
        if (offset > max_offset) return LineFault::NotAnEntry;
    }
    if (offset_end + 1 >= line.size() || line[offset_end + 1] != '|') return LineFault::NotAnEntry;
    const size_t path_start = offset_end + 2;
    const size_t path_end = line.rfind('|');
    if (path_end == std::string::npos || path_end <= path_start) return LineFault::NotAnEntry;
    if (path_end - path_start > MAX_PATH_CHARS) return LineFault::TooLong;
    entry.record_offset = offset;
    entry.path = line.substr(path_start, path_end - path_start);
    return LineFault::None;
}

}  // namespace

int32_t GetFilesNum(std::FILE* list) {
    const int64_t size = GetFilesize(list);
    const int64_t take = std::min<int64_t>(size, MAX_LIST_TRAILER_BYTES);
    char tail[MAX_LIST_TRAILER_BYTES] = {};
    size_t got = 0;
    if (take > 0 && platform::Seek(list, size - take)) got = std::fread(tail, 1, static_cast<size_t>(take), list);
    platform::Seek(list, 0);

    // The count line is the last "//" followed by digits.
    const std::string_view text(tail, got);
    for (size_t at = text.rfind("//"); at != std::string_view::npos;) {
        size_t i = at + 2;
        if (i < text.size() && IsDigit(text[i])) {
            int32_t n = 0;
            for (; i < text.size() && IsDigit(text[i]); ++i) n = n * 10 + (text[i] - '0');  // at most 6 digits fit
            return n;
        }
        at = at == 0 ? std::string_view::npos : text.rfind("//", at - 1);
    }
    return -1;
}

Outcome ReadFileList(std::FILE* list, int32_t files_num, std::vector<TOC_ENTRY>& toc) {
    toc.clear();
    // Room for the entry lines the count line allows, as many as the list's
    // length can hold, so that the table is not grown (and copied) line by line.
    toc.reserve(static_cast<size_t>(std::clamp<int64_t>(BytesLeft(list) / SHORTEST_LIST_LINE, 0, std::max(files_num, 0))));
    int64_t file_lines = 0;
    std::string line;
    bool too_long = false;
    const auto too_long_line = [](size_t number) {
        return Outcome::Refusal(Format("Line %zu of the files log is longer than the %zu characters a path may have.",
                                       number, MAX_PATH_CHARS));
    };
    for (size_t number = 1;; ++number) {
        if (!ReadListLine(list, line, too_long)) return Outcome::Refusal("The files log ends before its '//' count line.");
        if (line.compare(0, 2, "//") == 0) return {};

        TOC_ENTRY entry;
        const std::string_view mark = LAYER1_LINE_MARK;
        if (line.compare(0, mark.size(), mark) == 0) {
            line.erase(0, mark.size());
            entry.layer = 1;
        }
        if (IsDummyLine(line)) {
            if (too_long || line.size() > MAX_PATH_CHARS) return too_long_line(number);
            const uint8_t layer = entry.layer;
            entry = DummyEntry(line);
            entry.layer = layer;
        } else {
            const LineFault fault = too_long ? LineFault::TooLong : ParseEntryLine(line, entry, entry.layer == 1 ? MAX_LAYER1_RECORD_OFFSET : MAX_LAYER0_RECORD_OFFSET);
            if (fault == LineFault::TooLong) return too_long_line(number);
            if (fault == LineFault::NotAnEntry) {
                return Outcome::Refusal(Format(
                    "Line %zu of the files log is not a '|record offset||path|' line with a numeric offset.", number));
            }
            if (++file_lines > files_num) {
                return Outcome::Refusal(
                    Format("The files log lists more files than the %d its last line counts.", files_num));
            }
        }
        toc.push_back(std::move(entry));
    }
}

bool ListCarriesPath(const std::string& path) {
    if (path.empty() || path.size() > MAX_PATH_CHARS || HasInsertionMark(path)) return false;
    std::string line = "|0||" + path + "|";
    if (IsDummyLine(line) || line.find_first_of("\r\n") != std::string::npos) return false;
    TOC_ENTRY entry;
    return ParseEntryLine(line, entry, MAX_LAYER0_RECORD_OFFSET) == LineFault::None && entry.path == path;
}

std::optional<int32_t> GetDummySectors(const std::string& text) {
    // "dummy:" is taken to start the line: the count is looked for at position
    // 6, or after the spaces that follow position 6.
    constexpr size_t kCountAt = 6;
    auto leading_digit = [](char c) { return c >= '1' && c <= '9'; };
    size_t start = kCountAt;
    if (text.size() <= kCountAt) return std::nullopt;
    if (!leading_digit(text[kCountAt])) {
        start = kCountAt + 1;
        while (start < text.size() && text[start] == ' ') ++start;
        if (start >= text.size() || !leading_digit(text[start])) return std::nullopt;
    }
    char count_text[MAX_DUMMY_COUNT_TEXT];
    const size_t n = std::min(text.size() - start, MAX_DUMMY_COUNT_TEXT - 1);
    std::memcpy(count_text, text.data() + start, n);
    count_text[n] = '\0';
    // Only the leading number counts; the locale gives the decimal separator.
    const double value = std::strtod(count_text, nullptr);
    if (!(value < static_cast<double>(std::numeric_limits<int32_t>::max()) + 1.0)) return std::nullopt;
    return static_cast<int32_t>(value);
}

void TOC_ENTRY::RecordInside(size_t at) {
    at = IsDummy() ? 0 : std::min(at, path.size());
    const size_t rest = IsDummy() ? 0 : path.size() - at;
    const size_t size = rest > 0 && HasInsertionMark(path) ? rest - 1 : rest;
    inside_at_ = static_cast<uint32_t>(at);
    inside_size_ = static_cast<uint32_t>(size);
    const std::string top = Layer1FolderPath("");
    layer1_folder_size_ =
        layer == 1 && inside().compare(0, top.size(), top) == 0 ? static_cast<uint32_t>(top.size()) : 0;
}

TOC_ENTRY DummyEntry(const std::string& line) {
    TOC_ENTRY entry;
    entry.kind = EntryKind::Dummy;
    entry.path = line;
    entry.dummy_sectors = GetDummySectors(line);
    return entry;
}

namespace {

// Where a list path's place inside the image starts (see ImagePathOf).
size_t ImagePathAt(const std::string& list_path, std::string_view dump_folder) {
    if (!dump_folder.empty() && list_path.size() > dump_folder.size() &&
        list_path.compare(0, dump_folder.size(), dump_folder) == 0 && list_path[dump_folder.size()] == '/') {
        return dump_folder.size() + 1;
    }
    const size_t slash = list_path.find('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

}  // namespace

std::string ImagePathOf(const std::string& list_path, std::string_view dump_folder) {
    return WithoutMark(std::string_view(list_path).substr(ImagePathAt(list_path, dump_folder)));
}

std::string LayerPathOf(const std::string& inside, bool on_layer1) {
    const std::string top = Layer1FolderPath("");
    if (on_layer1 && inside.compare(0, top.size(), top) == 0) return inside.substr(top.size());
    return inside;
}

std::string Layer1FolderPath(const std::string& layer_path) { return std::string(LAYER1_FOLDER) + "/" + layer_path; }

// ---- the list's dump folder ---------------------------------------------------

namespace {

// Whether a path below a folder climbs out of it.
bool HasParentLevel(const std::string& inside) {
    size_t start = 0;
    while (start <= inside.size()) {
        size_t end = start;
        while (end < inside.size() && inside[end] != '/' && inside[end] != '\\') ++end;
        if (inside.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::optional<std::string> ListDumpFolder(const std::vector<TOC_ENTRY>& toc,
                                          const std::function<std::string(int64_t)>& image_path_of) {
    // Each entry that ends with its image path votes for the folder in front
    // of it; a line the user pointed elsewhere is outvoted by the others.
    std::unordered_map<std::string, size_t> votes;
    std::optional<std::string> chosen;
    size_t most = 0;
    for (const TOC_ENTRY& entry : toc) {
        if (entry.IsDummy()) continue;
        const std::string inside = image_path_of(entry.record_offset);
        const std::string path = WithoutMark(entry.path);
        if (inside.empty() || path.size() <= inside.size() + 1) continue;
        const size_t folder_end = path.size() - inside.size() - 1;
        if (path[folder_end] != '/' || path.compare(folder_end + 1, std::string::npos, inside) != 0) continue;
        std::string folder = path.substr(0, folder_end);
        const size_t n = ++votes[folder];
        if (n > most) {
            most = n;
            chosen = std::move(folder);
        }
    }
    return chosen;
}

namespace {

// The first line that does not lie inside the list's dump folder (`cut` bytes
// long), or the table's size when every line does.
size_t FirstLineOutside(const std::vector<TOC_ENTRY>& toc, const std::string& list_folder) {
    const std::string folder_key = platform::FileNameKey(list_folder);
    const size_t cut = list_folder.size();
    for (size_t k = 0; k < toc.size(); ++k) {
        if (toc[k].IsDummy()) continue;
        const std::string& path = toc[k].path;
        const bool below = path.size() > cut + 1 && (path[cut] == '/' || path[cut] == '\\') &&
                           platform::FileNameKey(path.substr(0, cut)) == folder_key;
        const std::string inside = below ? WithoutMark(path.substr(cut + 1)) : std::string();
        if (!below || inside.empty() || HasParentLevel(inside)) return k;
    }
    return toc.size();
}

struct Clash {
    size_t line;     // the first line naming an earlier line's dump file for another record
    size_t earlier;  // that earlier line
};

// One file listed twice for one record is the same bytes twice; for two
// records, one of them would get the other's. Among the first `lines` lines,
// those naming one dump file (`dump_file` gives its name) are found by the
// hash of its name, then told by the name itself, so that the lines' names
// are not all held at once.
std::optional<Clash> FirstClash(const std::vector<TOC_ENTRY>& toc, size_t lines,
                                const std::function<std::string(size_t)>& dump_file) {
    std::vector<std::pair<size_t, size_t>> by_hash;  // hash of the dump file's name, line
    by_hash.reserve(lines);
    for (size_t k = 0; k < lines; ++k) {
        if (!toc[k].IsDummy()) by_hash.emplace_back(std::hash<std::string>{}(dump_file(k)), k);
    }
    std::sort(by_hash.begin(), by_hash.end());
    std::optional<Clash> clash;
    for (size_t i = 0, end = 0; i < by_hash.size(); i = end) {
        for (end = i + 1; end < by_hash.size() && by_hash[end].first == by_hash[i].first;) ++end;
        if (end - i == 1) continue;
        std::unordered_map<std::string, size_t> first;  // name -> its first line (the lines come in list order)
        for (size_t j = i; j < end; ++j) {
            const size_t k = by_hash[j].second;
            const auto [earlier, fresh] = first.emplace(dump_file(k), k);
            if (!fresh && toc[earlier->second].record_offset != toc[k].record_offset && (!clash || k < clash->line))
                clash = Clash{k, earlier->second};
        }
    }
    return clash;
}

}  // namespace

Outcome PlaceInDumpFolder(std::vector<TOC_ENTRY>& toc, const std::string& list_folder,
                          const std::string& dump_folder) {
    const size_t cut = list_folder.size();
    const size_t outside = FirstLineOutside(toc, list_folder);
    // A line's path in `dump_folder` (the insertion mark kept), and the name
    // of its dump file as the host's file system tells names apart.
    const auto placed = [&](size_t k) { return dump_folder + "/" + toc[k].path.substr(cut + 1); };
    const auto dump_file = [&](size_t k) { return platform::FileNameKey(WithoutMark(placed(k))); };

    if (const std::optional<Clash> clash = FirstClash(toc, outside, dump_file)) {
        return Outcome::Refusal(
            Format("Lines %zu and %zu of the files log both name the dump file '%s', so one of the two files "
                   "would be given the other's bytes.",
                   clash->earlier + 1, clash->line + 1, WithoutMark(placed(clash->line)).c_str()));
    }
    if (outside < toc.size()) {
        return Outcome::Refusal(
            Format("Line %zu of the files log names '%s', which lies outside the list's dump folder '%s', so it "
                   "is not read.",
                   outside + 1, toc[outside].path.c_str(), list_folder.c_str()));
    }
    for (size_t k = 0; k < toc.size(); ++k) {
        TOC_ENTRY& entry = toc[k];
        if (!entry.IsDummy()) entry.path = placed(k);
        entry.RecordInside(dump_folder.size() + 1);
    }
    return {};
}

void KeepListedPaths(std::vector<TOC_ENTRY>& toc, std::string_view dump_folder) {
    for (TOC_ENTRY& entry : toc) entry.RecordInside(ImagePathAt(entry.path, dump_folder));
}
