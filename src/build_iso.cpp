#include "build_iso.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_map>

#include "copy_pool.h"
#include "image_names.h"
#include "lba_map.h"
#include "platform/platform.h"
#include "platform/safe_output.h"
#include "titles.h"
#include "udf.h"

// The record update reads and writes back at most this much in one piece.
constexpr int64_t MAX_UPDATE_SPAN = 4 * 1024 * 1024;
// Threads that fill the new image's chunks unless SECTORSMITH_THREADS says
// otherwise: as many as the cores the process may use, up to this many, and two
// at least (one reads while the other writes, even on two cores).
constexpr unsigned REBUILD_THREADS = 4;
constexpr unsigned FEWEST_REBUILD_THREADS = 2;

// ---- record update ---------------------------------------------------------

namespace {

void PutRecordFields(uint8_t* at, const EntryPlace& place) {
    PutRecordExtent(at, static_cast<uint32_t>(place.lsn), static_cast<uint32_t>(place.size));
}

}  // namespace

void Update_ISO_TOC(std::FILE* iso, const std::vector<TOC_ENTRY>& toc, const std::vector<EntryPlace>& places) {
    const size_t lines = std::min(toc.size(), places.size());
    // The records lie together in the directory extents: they are read a span
    // of at most MAX_UPDATE_SPAN bytes at a time, rewritten in memory and
    // written back. Sorted stably, a record listed twice takes its later line.
    std::vector<size_t> order;
    for (size_t k = 0; k < lines; ++k) {
        if (!toc[k].IsDummy()) order.push_back(k);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return toc[a].record_offset < toc[b].record_offset; });
    std::vector<uint8_t> span;
    for (size_t i = 0; i < order.size();) {
        const int64_t first = toc[order[i]].record_offset;
        size_t j = i;
        int64_t end = first;
        while (j < order.size() &&
               int64_t{toc[order[j]].record_offset} + RECORD_FIELDS_END_OFFSET - first <= MAX_UPDATE_SPAN) {
            end = std::max<int64_t>(end, int64_t{toc[order[j]].record_offset} + RECORD_FIELDS_END_OFFSET);
            ++j;
        }
        if (j == i) ++j;  // cannot happen for a record of a few bytes; keeps the loop moving
        span.resize(static_cast<size_t>(end - first));
        if (platform::Seek(iso, first) && std::fread(span.data(), 1, span.size(), iso) == span.size()) {
            for (size_t g = i; g < j; ++g) {
                const TOC_ENTRY& entry = toc[order[g]];
                PutRecordFields(span.data() + (entry.record_offset - first + RECORD_LSN_OFFSET), places[order[g]]);
            }
            platform::Seek(iso, first);
            std::fwrite(span.data(), 1, span.size(), iso);
        } else {
            // Records at or past the image's end: each written on its own.
            for (size_t g = i; g < j; ++g) {
                const TOC_ENTRY& entry = toc[order[g]];
                uint8_t fields[RECORD_EXTENT_BYTES];
                PutRecordFields(fields, places[order[g]]);
                platform::Seek(iso, int64_t{entry.record_offset} + RECORD_LSN_OFFSET);
                std::fwrite(fields, 1, sizeof fields, iso);
            }
        }
        i = j;
    }
}

// ---- output helpers --------------------------------------------------------

uint64_t FinalImageLength(uint64_t padded_length, uint64_t data_end) {
    if (data_end + SECTOR_SIZE > padded_length) return padded_length + IMAGE_END_MULTIPLE;
    return padded_length;
}

void SetLastSectorLocation(uint8_t* sector, uint32_t lsn) {
    Put32LE(sector + TAG_LOCATION_OFFSET, lsn);
    sector[TAG_CHECKSUM_OFFSET] = TagChecksum(sector);
}


// ---- the rebuild -----------------------------------------------------------

namespace {

// The list as typed, else upper-cased as extraction names it; `opened` is the name that opened.
platform::OwnedStream OpenList(const std::string& list_path, std::string& opened) {
    opened = list_path;
    platform::OwnedStream list = platform::OpenStream(list_path, "rb");
    if (!list) {
        std::string upper = list_path;
        StringToUpper(upper);
        if (upper != list_path) {
            list = platform::OpenStream(upper, "rb");
            if (list) opened = upper;
        }
    }
    return list;
}

bool DumpFolderExists(const std::string& folder) { return platform::DirectoryExists(ExistingDumpFolder(folder)); }

// Why writing the new image failed, when the system said (else the likeliest).
std::string WriteFailed(const std::string& output, platform::FileFailure failure = platform::FileFailure::Other) {
    const std::string why = platform::FailureText(failure);
    if (why.empty()) return Format("Could not write the ISO '%s'; the disk may be full.", output.c_str());
    return Format("Could not write the ISO '%s': %s.", output.c_str(), why.c_str());
}

// A failure once the new image was begun: its temporary file is gone, and the
// run says so.
Outcome RefusedWithoutImage(const std::string& problem) {
    return Outcome::Refusal(problem + "\n" + std::string(NO_NEW_IMAGE));
}

// Remembers the first listed file that is one of the patched executables.
void NoteExecutable(const TOC_ENTRY& entry, size_t k, ImageBody& body) {
    if (body.executable) return;
    if (const Title* title = PatchedTitleNamedIn(entry.path)) {
        body.executable = k;
        body.title = title;
    }
}

// What the format code has to tell in the middle of a rebuild, before the run
// goes on: Latin-1 text, each piece one message (none: nothing to tell).
using Notice = std::vector<std::string>;

// Shows a notice and waits for the key (the menu's; the command line's answers
// at once). The rebuild's mid-run key waits are all here.
void ShowNotice(const Notice& notice, platform::Console& console) {
    for (const std::string& piece : notice) console.Write(platform::FromLatin1(piece));
    console.WaitKey();
}

// A dummy line's block: its byte count, or none and the notice that the line
// gives no valid count.
struct DummyBlock {
    std::optional<uint64_t> bytes;
    Notice notice;
};

DummyBlock DummyBytes(const TOC_ENTRY& entry) {
    const std::optional<int32_t> sectors = entry.dummy_sectors;
    if (!sectors) {
        return {std::nullopt,
                {"O tamanho do bloco dummy n\xE3o foi informado ap\xF3s a string 'dummy:'\n",
                 "ou o tamanho informado n\xE3o \xE9 v\xE1lido!\n", "Pressione qualquer tecla para continuar\n"}};
    }
    return {static_cast<uint64_t>(*sectors) * SECTOR_SIZE, {}};
}

uint64_t RoundUpTo(uint64_t value, uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

std::string ChangedWhileCopied(const TOC_ENTRY& entry, const EntryPlace& place) {
    return Format("The file '%s' changed while it was being copied: it no longer holds the %llu bytes it had.",
                  entry.path.c_str(), static_cast<unsigned long long>(place.size));
}

}  // namespace

std::string ListedFileProblem(const std::string& path) {
    const platform::FileFailure why = platform::WhyCannotRead(path);
    if (why == platform::FileFailure::NotFound || why == platform::FileFailure::None ||
        platform::FailureText(why).empty()) {
        return Format("File not found '%s'!", path.c_str());
    }
    return Format("The file '%s' could not be read: %s.", path.c_str(), platform::FailureText(why).c_str());
}

ManyInputs ListedFiles(const std::vector<TOC_ENTRY>& toc) {
    return ManyInputs{toc.size(), [&toc](size_t k) -> std::optional<RunFile> {
                          if (toc[k].IsDummy()) return std::nullopt;
                          return RunFile{"listed file", WithoutMark(toc[k].path)};
                      }};
}

std::string ExistingDumpFolder(const std::string& folder) {
    if (platform::DirectoryExists(folder)) return folder;
    std::string upper = folder;
    StringToUpper(upper);
    return platform::DirectoryExists(upper) ? upper : folder;
}

Outcome PlaceListInDumpFolder(const ImageRecords& walk, const std::string& dump_folder, std::vector<TOC_ENTRY>& toc) {
    // The file records by offset (the first of one offset counts): a sorted
    // table of two words per record.
    std::vector<std::pair<int64_t, const std::string*>> inside;
    inside.reserve(walk.records.size());
    for (const ImageRecord& r : walk.records) {
        if (!r.is_directory) inside.emplace_back(r.record_offset, &r.path);
    }
    std::stable_sort(inside.begin(), inside.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::optional<std::string> list_folder = ListDumpFolder(toc, [&inside](int64_t record) {
        const auto found = std::lower_bound(inside.begin(), inside.end(), record,
                                            [](const auto& entry, int64_t at) { return entry.first < at; });
        return found == inside.end() || found->first != record ? std::string() : *found->second;
    });
    return PlaceInDumpFolder(toc, list_folder.value_or(dump_folder), dump_folder);
}

Outcome LoadFileList(const RebuildPaths& paths, RebuildList& list) {
    platform::OwnedStream stream = OpenList(paths.list, list.opened);
    if (!stream) return Outcome::Refusal(Format("The files log '%s' was not found!", paths.list.c_str()));
    if (!DumpFolderExists(paths.dump_folder)) {
        return Outcome::Refusal(
            Format("The directory '%s' with the dumped files was not found!", paths.dump_folder.c_str()));
    }
    list.files_num = GetFilesNum(stream.get());
    if (list.files_num < 0) {
        return Outcome::Refusal(
            Format("The files log '%s' does not end with a '//' count line.", paths.list.c_str()));
    }
    try {
        return ReadFileList(stream.get(), list.files_num, list.toc);
    } catch (const std::bad_alloc&) {
        list.toc = std::vector<TOC_ENTRY>();
        return Outcome::Refusal("Failed to allocate memory to load the filelist");
    }
}

Outcome ReadSourceHeader(const SourceImage& source, const RebuildList& list, SourceHeader& header) {
    header.source_size = source.length;
    if (header.source_size < SECTOR_SIZE) return Outcome::Refusal("The ISO image is shorter than one sector.");
    header.length = GetISOHeader(source.stream, header.source_size, list.files_num);
    if (header.length < 0) {
        return Outcome::Refusal(Format("The ISO image holds fewer than the %lld UDF File Entries the files log "
                                       "counts, so it cannot be rebuilt.",
                                       static_cast<long long>(list.files_num) + 1));
    }
    if (header.length > header.source_size)
        return Outcome::Refusal("The ISO header runs past the end of the image, so this image cannot be rebuilt.");
    if (header.length < PVD_VOLUME_SPACE_SIZE_BE_AT + 4)
        return Outcome::Refusal("The ISO header ends before its volume descriptor, so this image cannot be rebuilt.");
    for (const TOC_ENTRY& entry : list.toc) {
        if (!entry.IsDummy() && int64_t{entry.record_offset} + RECORD_FIELDS_END_OFFSET > header.length) {
            return Outcome::Refusal(
                Format("The record offset of '%s' lies outside the ISO header.", entry.path.c_str()));
        }
    }
    return {};
}

Outcome CheckRecordOffsets(const ImageRecords& walk, const std::vector<TOC_ENTRY>& toc) {
    if (std::none_of(toc.begin(), toc.end(), [](const TOC_ENTRY& e) { return !e.IsDummy(); })) return {};
    if (!walk.complete) {
        return Outcome::Refusal("The directory records of the ISO image could not be read whole, so the files log "
                                "cannot be checked against them.");
    }
    std::vector<int64_t> file_records;
    for (const ImageRecord& r : walk.records) {
        if (!r.is_directory) file_records.push_back(r.record_offset);
    }
    std::sort(file_records.begin(), file_records.end());
    for (size_t k = 0; k < toc.size(); ++k) {
        if (toc[k].IsDummy()) continue;
        if (!std::binary_search(file_records.begin(), file_records.end(), int64_t{toc[k].record_offset})) {
            return Outcome::Refusal(Format("Line %zu of the files log gives the record offset %lld, where the ISO "
                                           "image holds no file record.",
                                           k + 1, static_cast<long long>(toc[k].record_offset)));
        }
    }
    return {};
}

namespace {

bool IsAnchorAt(const BoundedReader& image, uint32_t sector, uint32_t tag_location) {
    uint8_t tag[TAG_LENGTH];
    return image.ReadExactly(int64_t{sector} * SECTOR_SIZE, tag, sizeof tag) &&
           Get16LE(tag + TAG_ID_OFFSET) == TAG_ANCHOR && tag[TAG_CHECKSUM_OFFSET] == TagChecksum(tag) &&
           Get32LE(tag + TAG_LOCATION_OFFSET) == tag_location;
}

// The file records of one layer's tree by record offset; false when the tree
// cannot be read whole.
bool LayerFileRecords(const ImageRecords& walk, std::vector<ImageRecord>& files) {
    if (!walk.complete) return false;
    files.clear();
    for (const ImageRecord& r : walk.records) {
        if (!r.is_directory) files.push_back(r);
    }
    std::sort(files.begin(), files.end(),
              [](const ImageRecord& a, const ImageRecord& b) { return a.record_offset < b.record_offset; });
    return true;
}

bool HasRecordAt(const std::vector<ImageRecord>& files, int64_t record_offset) {
    const auto at = std::lower_bound(files.begin(), files.end(), record_offset,
                                     [](const ImageRecord& r, int64_t offset) { return r.record_offset < offset; });
    return at != files.end() && at->record_offset == record_offset;
}

// Where layer 1's header ends: at its first file's data (its final sector when
// it holds no data), as an image offset.
int64_t Layer1HeaderEnd(const LayerInfo& info, const std::vector<ImageRecord>& layer1_files, int64_t source_size) {
    int64_t end = source_size - SECTOR_SIZE;
    for (const ImageRecord& r : layer1_files) {
        const int64_t start = Layer1Offset(info, r.lsn);
        if (r.size > 0 && r.lsn > LAYER1_PVD_RELATIVE && start < end) end = start;
    }
    return end;
}

// Every file line's record offset names a file record of its layer, inside
// that layer's header (`files` by layer, sorted by record offset).
Outcome CheckLayerRecordOffsets(const std::vector<TOC_ENTRY>& toc, const std::vector<ImageRecord> (&files)[2],
                                int64_t header_length, int64_t break_at, int64_t layer1_header_end) {
    for (size_t k = 0; k < toc.size(); ++k) {
        const TOC_ENTRY& entry = toc[k];
        if (entry.IsDummy()) continue;
        const int64_t fields_end = entry.record_offset + RECORD_FIELDS_END_OFFSET;
        const bool inside = entry.layer == 0 ? fields_end <= header_length
                                             : entry.record_offset >= break_at && fields_end <= layer1_header_end;
        if (!inside || !HasRecordAt(files[entry.layer == 0 ? 0 : 1], entry.record_offset)) {
            return Outcome::Refusal(Format("Line %zu of the files log gives the record offset %lld, where layer %d of "
                                           "the ISO image holds no file record.",
                                           k + 1, static_cast<long long>(entry.record_offset),
                                           entry.layer == 0 ? 0 : 1));
        }
    }
    return {};
}

}  // namespace

Outcome ReadDualLayerSource(const SourceImage& source, const RebuildList& list, SourceHeader& header,
                            LayerPlan& layers) {
    const LayerInfo& info = source.layers;
    header.source_size = source.length;
    const BoundedReader image = source.Bytes();
    layers = LayerPlan{};
    layers.dual = true;
    layers.old_break = info.break_sector;
    layers.new_break = info.break_sector;
    layers.layer1_udf = info.layer1_udf;
    const int64_t break_at = int64_t{info.break_sector} * SECTOR_SIZE;

    // Layer 0's header ends with the last File Entry its UDF volume holds
    // (one over both layers holds layer 1's too), whatever the list counts.
    if (const Outcome read = UdfVolumeEnd(source.udf, header.length); !read.done()) {
        return Outcome::Refusal(Format("The UDF side of layer 0 cannot be read (%s), so the end of its header "
                                       "cannot be found and this image cannot be rebuilt.",
                                       read.message.c_str()));
    }
    if (header.length > break_at || header.length < PVD_VOLUME_SPACE_SIZE_BE_AT + 4) {
        return Outcome::Refusal(
            "Layer 0's UDF File Entries do not end inside layer 0, so this image cannot be rebuilt.");
    }

    std::vector<ImageRecord> files[2];
    if (!LayerFileRecords(source.records, files[0]) || !LayerFileRecords(source.layer1_records, files[1])) {
        return Outcome::Refusal("The directory records of the ISO image could not be read whole, so the files log "
                                "cannot be checked against them.");
    }
    // Layer 1's header runs from X up to its first file's data.
    layers.layer1_header_end = Layer1HeaderEnd(info, files[1], header.source_size);
    if (layers.layer1_header_end < break_at + SECTOR_SIZE) {
        return Outcome::Refusal(
            "Layer 1's first file starts before its volume descriptor, so this image cannot be rebuilt.");
    }
    const Outcome offsets = CheckLayerRecordOffsets(list.toc, files, header.length, break_at, layers.layer1_header_end);
    if (!offsets.done()) return offsets;
    layers.layer1_alignment = Layer1Alignment(image, info, files[1]);
    layers.layer0_anchor = IsAnchorAt(image, info.break_sector - 1, info.break_sector - 1);
    const uint32_t last = static_cast<uint32_t>(header.source_size / SECTOR_SIZE) - 1;
    layers.final_anchor_relative = IsAnchorAt(image, last, last - info.base);
    return {};
}

Outcome CheckEveryFileListed(const ImageRecords& walk, const std::vector<TOC_ENTRY>& toc) {
    std::vector<int64_t> listed;
    for (const TOC_ENTRY& entry : toc) {
        if (!entry.IsDummy()) listed.push_back(entry.record_offset);
    }
    std::sort(listed.begin(), listed.end());
    // A file of the image without a line keeps its old place in the copied
    // header, where the new image holds other bytes; extraction passes over a
    // record whose name cannot be a dump file's, so its data has nothing to be
    // placed by.
    for (const ImageRecord& r : walk.records) {
        if (r.is_directory || std::binary_search(listed.begin(), listed.end(), r.record_offset)) continue;
        return Outcome::Refusal(Format("The file '%s' of the ISO image (its record at offset %lld) has no line in "
                                       "the files log (extraction passes over a name that cannot be a dump file's), "
                                       "so its data could not be placed and the image cannot be rebuilt.",
                                       Printable(r.path).c_str(), static_cast<long long>(r.record_offset)));
    }
    return {};
}

Outcome CheckHeaderWhole(const SourceImage& source, const SourceHeader& header, const ImageRecords& walk,
                         int32_t files_num) {
    // The File Entries lie between the directory extents and the first file's
    // data; one more marker there means the count is short of them.
    int64_t first_data = header.source_size;
    for (const ImageRecord& r : walk.records) {
        const int64_t at = int64_t{r.lsn} * SECTOR_SIZE;
        if (!r.is_directory && r.size > 0 && at >= header.length) first_data = std::min(first_data, at);
    }
    if (!HasFileEntryMarkerAfter(source.stream, header.length, first_data)) return {};
    return Outcome::Refusal(Format("The files log counts %d files and directories, but the ISO header holds more UDF "
                                   "File Entries than that (extraction did not reach every record), so copying the "
                                   "header would cut it and the image cannot be rebuilt.",
                                   files_num));
}

Outcome DecideAlignment(const std::vector<TOC_ENTRY>& toc, const BoundedReader& image, int32_t& alignment) {
    alignment = ALIGNMENT_UNDECIDED;
    CheckISOAlignment(toc, image, alignment);
    if (alignment == ALIGNMENT_UNDECIDED) {
        alignment = ALIGNMENT_LARGE;
        return {OutcomeKind::Done,
                "Couldn't to verify the default alignment used in this ISO image.\nMaybe this ISO is damaged. "
                "The alignment with 32768 bytes will be used\n'Press any key to continue\n"};
    }
    if (alignment == ALIGNMENT_NO_SYSTEM_CNF)
        return Outcome::Refusal("SYSTEM.CNF file not found in ISO. The ISO may be damaged!");
    return {};
}

Outcome ReadFinalSector(const BoundedReader& image, uint8_t* sector) {
    if (!image.ReadExactly(image.End() - SECTOR_SIZE, sector, static_cast<size_t>(SECTOR_SIZE)))
        return Outcome::Refusal("The last sector of the ISO image could not be read.");
    return {};
}

namespace {

std::string PastDualLayerDvd(size_t k) {
    return Format("Line %zu of the files log takes the new image past the %llu bytes of a dual-layer DVD, "
                  "so it cannot be rebuilt.",
                  k + 1, static_cast<unsigned long long>(MAX_IMAGE_BYTES));
}

// Listed files looked at per job when the plan looks at them on several threads.
constexpr size_t FILES_LOOKED_AT_PER_JOB = 256;

// What stands at every listed file's path (`kinds`, per list line; a dummy
// line's is left Missing), with a regular file's length in its place's size.
// The paths are looked at on a few threads at once: each look waits on the
// file system, and a plan needs every length before it can place the first
// file. Each path is looked at once.
std::vector<HostFileKind> LookAtListedFiles(const std::vector<TOC_ENTRY>& toc, std::vector<EntryPlace>& places) {
    std::vector<HostFileKind> kinds(toc.size(), HostFileKind::Missing);
    const auto look = [&](size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) {
            if (!toc[k].IsDummy()) kinds[k] = StatHostFile(toc[k].path, places[k].size);
        }
        return std::string();
    };
    const unsigned threads = CopyThreads(REBUILD_THREADS, FEWEST_REBUILD_THREADS);
    OrderedPool pool(threads, size_t{threads} * 2);
    for (size_t k = 0; k < toc.size(); k += FILES_LOOKED_AT_PER_JOB)
        pool.Submit([&look, &toc, k] { return look(k, std::min(toc.size(), k + FILES_LOOKED_AT_PER_JOB)); });
    pool.Wait();
    return kinds;
}

// Places list line k at `position`: a dummy line's zeros (to the next sector),
// or a listed file with its size from the host (`kind`: what LookAtListedFiles
// found at its path, the size already in `place`), padded to the alignment
// counted from `align_from`; `place` is where it goes. A line that takes the
// position past `limit` is refused with `past_limit`'s message.
Outcome PlaceEntry(const TOC_ENTRY& entry, HostFileKind kind, EntryPlace& place, size_t k, uint64_t& position,
                   uint64_t& data_end, uint64_t align_from, int32_t alignment, uint64_t limit,
                   const std::function<std::string(size_t)>& past_limit) {
    const auto too_long = [&] { return Outcome::Refusal(past_limit(k)); };
    if (entry.IsDummy()) {
        // An invalid count inserts no block; the copy tells it in its turn.
        // The entry keeps where its zeros start and their byte count.
        const uint64_t bytes = static_cast<uint64_t>(entry.dummy_sectors.value_or(0)) * SECTOR_SIZE;
        if (bytes > MAX_IMAGE_BYTES) return too_long();
        place.lsn = static_cast<int32_t>(position / SECTOR_SIZE);
        place.size = bytes;
        position = RoundUpTo(position + bytes, SECTOR_SIZE);
        if (bytes > 0) data_end = position;
        if (position > limit) return too_long();
        return {};
    }
    switch (kind) {
        case HostFileKind::Missing:
            return Outcome::Missing(ListedFileProblem(entry.path));
        case HostFileKind::NotRegular:
            return Outcome::Refusal(Format("The listed path '%s' is not a regular file, so it cannot be copied into "
                                           "the image.",
                                           entry.path.c_str()));
        case HostFileKind::Regular:
            break;
    }
    if (place.size > MAX_LISTED_FILE_BYTES) {
        return Outcome::Refusal(Format("The file '%s' is %llu bytes long; a directory record holds less than 4 GiB, "
                                       "so it cannot be rebuilt.",
                                       entry.path.c_str(), static_cast<unsigned long long>(place.size)));
    }
    place.lsn = static_cast<int32_t>(position / SECTOR_SIZE);
    position += place.size;
    if (place.size > 0) data_end = position;
    position = align_from + RoundUpTo(position - align_from, static_cast<uint64_t>(alignment));
    if (position > limit) return too_long();
    return {};
}

// The pieces of a planned image, in image order: the header at 0, the source
// ranges beside it, and each list line's at the place the plan gave it (a
// file's bytes, a dummy block's zeros).
std::vector<PlacedPiece> PlacePieces(const std::vector<TOC_ENTRY>& toc, const std::vector<EntryPlace>& places,
                                     int64_t header_length, const std::vector<PlacedSource>& sources) {
    using Source = PlacedPiece::Source;
    std::vector<PlacedPiece> pieces;
    pieces.reserve(toc.size() + sources.size() + 1);
    pieces.push_back(PlacedPiece{Source::Image, 0, static_cast<uint64_t>(header_length), 0, NO_LIST_LINE});
    for (const PlacedSource& range : sources)
        pieces.push_back(PlacedPiece{Source::Image, range.destination_offset, range.length, range.source_offset, NO_LIST_LINE});
    for (size_t k = 0; k < toc.size(); ++k) {
        const uint64_t at = uint64_t{static_cast<uint32_t>(places[k].lsn)} * SECTOR_SIZE;
        pieces.push_back(PlacedPiece{toc[k].IsDummy() ? Source::Zeros : Source::ListedFile, at, places[k].size, 0, k});
    }
    // Lines may be placed out of their list order (a dual-layer list's layers).
    std::stable_sort(pieces.begin(), pieces.end(), [](const PlacedPiece& a, const PlacedPiece& b) { return a.at < b.at; });
    return pieces;
}

}  // namespace

Outcome PlanImageLayout(const std::vector<TOC_ENTRY>& toc, int64_t header_length, int32_t alignment,
                        ImageLayout& layout) {
    layout.places.assign(toc.size(), EntryPlace{});
    const std::vector<HostFileKind> kinds = LookAtListedFiles(toc, layout.places);
    uint64_t position = static_cast<uint64_t>(header_length);
    uint64_t data_end = position;
    for (size_t k = 0; k < toc.size(); ++k) {
        Outcome placed = PlaceEntry(toc[k], kinds[k], layout.places[k], k, position, data_end, 0, alignment,
                                    MAX_IMAGE_BYTES, PastDualLayerDvd);
        if (!placed.done()) return placed;
    }
    layout.body_end = position;
    layout.data_end = data_end;
    layout.image_length = FinalImageLength(RoundUpTo(position, IMAGE_END_MULTIPLE), data_end);
    if (layout.image_length > MAX_IMAGE_BYTES)
        return Outcome::Refusal(PastDualLayerDvd(toc.empty() ? 0 : toc.size() - 1));
    layout.pieces = PlacePieces(toc, layout.places, header_length, layout.sources);
    return {};
}

namespace {

std::string PastLayer0(size_t k) {
    return Format("Line %zu of the files log takes layer 0 past the %u sectors a dual-layer DVD's first layer "
                  "holds, so it cannot be rebuilt.",
                  k + 1, MAX_LAYER0_SECTORS);
}

// Where layer 0's lines leave a dual-layer plan: the layer break that follows
// them, and the last of them in the list.
struct Layer0Placed {
    uint64_t new_break = 0;
    size_t last_line = 0;
};

// Places a dual-layer list's layer-0 lines from the header's end (`kinds`:
// what stands at each line's path). The break stays where it was while layer
// 0 still ends by it, else moves to the next multiple of LAYER_BREAK_MULTIPLE
// sectors past it.
Answer<Layer0Placed> PlaceLayer0(const std::vector<TOC_ENTRY>& toc, const std::vector<HostFileKind>& kinds,
                                 int64_t header_length, int32_t alignment, const LayerPlan& layers,
                                 ImageLayout& layout) {
    // Layer 0 keeps room for its final anchor, when it has one, in its last sector.
    const uint64_t anchor_bytes = layers.layer0_anchor ? SECTOR_SIZE : 0;
    const uint64_t layer0_limit = uint64_t{MAX_LAYER0_SECTORS} * SECTOR_SIZE - anchor_bytes;
    uint64_t position = static_cast<uint64_t>(header_length);
    uint64_t data_end = position;
    size_t last_line = 0;
    for (size_t k = 0; k < toc.size(); ++k) {
        if (toc[k].layer != 0) continue;
        last_line = k;
        Outcome placed = PlaceEntry(toc[k], kinds[k], layout.places[k], k, position, data_end, 0, alignment,
                                    layer0_limit, PastLayer0);
        if (!placed.done()) return placed;
    }
    const uint64_t layer0_end = RoundUpTo(position, SECTOR_SIZE) + anchor_bytes;
    uint64_t new_break = layers.old_break;
    if (layer0_end > uint64_t{layers.old_break} * SECTOR_SIZE) {
        new_break = RoundUpTo(layer0_end / SECTOR_SIZE, LAYER_BREAK_MULTIPLE);
    }
    if (new_break > MAX_LAYER0_SECTORS) return Outcome::Refusal(PastLayer0(last_line));
    return Layer0Placed{new_break, last_line};
}

}  // namespace

Outcome PlanDualLayerLayout(const std::vector<TOC_ENTRY>& toc, int64_t header_length, int32_t alignment,
                            const LayerPlan& layers, ImageLayout& layout) {
    layout.places.assign(toc.size(), EntryPlace{});
    const std::vector<HostFileKind> kinds = LookAtListedFiles(toc, layout.places);
    layout.layers = layers;
    layout.sources.clear();
    const Answer<Layer0Placed> layer0 = PlaceLayer0(toc, kinds, header_length, alignment, layers, layout);
    if (!layer0.done()) return layer0.outcome;
    const uint64_t new_break = layer0.value.new_break;
    layout.layers.new_break = static_cast<uint32_t>(new_break);
    if (layers.layer0_anchor) {
        layout.sources.push_back({(uint64_t{layers.old_break} - 1) * SECTOR_SIZE, SECTOR_SIZE,
                                  (new_break - 1) * SECTOR_SIZE});
    }
    // Layer 1's own header, as it is, at the new break.
    const uint64_t layer1_from = uint64_t{layers.old_break} * SECTOR_SIZE;
    const uint64_t layer1_header = static_cast<uint64_t>(layers.layer1_header_end) - layer1_from;
    layout.sources.push_back({layer1_from, layer1_header, new_break * SECTOR_SIZE});
    const uint64_t new_base = (new_break - LAYER1_PVD_RELATIVE) * SECTOR_SIZE;
    const int32_t layer1_alignment =
        layers.layer1_alignment == ALIGNMENT_UNDECIDED ? alignment : layers.layer1_alignment;
    uint64_t position = new_break * SECTOR_SIZE + layer1_header;
    uint64_t data_end = position;
    size_t last_line = layer0.value.last_line;
    for (size_t k = 0; k < toc.size(); ++k) {
        if (toc[k].layer == 0) continue;
        last_line = k;
        Outcome placed = PlaceEntry(toc[k], kinds[k], layout.places[k], k, position, data_end, new_base,
                                    layer1_alignment, MAX_IMAGE_BYTES, PastDualLayerDvd);
        if (!placed.done()) return placed;
    }
    layout.body_end = position;
    layout.data_end = data_end;
    layout.image_length = FinalImageLength(RoundUpTo(position, IMAGE_END_MULTIPLE), data_end);
    if (layout.image_length > MAX_IMAGE_BYTES) return Outcome::Refusal(PastDualLayerDvd(last_line));
    layout.pieces = PlacePieces(toc, layout.places, header_length, layout.sources);
    return {};
}

// ---- the body in chunks ------------------------------------------------------

bool FileImageOutput::Allocate(uint64_t length) { return platform::AllocateFile(out_, length); }

bool FileImageOutput::WriteAt(const uint8_t* data, size_t n, uint64_t at) {
    for (size_t done = 0; done < n; done += IMAGE_WRITE_BYTES) {
        if (!platform::WriteAt(out_, data + done, std::min(IMAGE_WRITE_BYTES, n - done), at + done)) return false;
    }
    if (write_back_) platform::StartWriteBack(out_, at, n);
    return true;
}


namespace {

// One chunk of the new image, [begin, end), and the pieces that fall in it.
struct Chunk {
    uint64_t begin = 0;
    uint64_t end = 0;
    size_t first_piece = 0;
    size_t end_piece = 0;
    bool data = false;          // it holds bytes other than zeros
    bool pause_before = false;  // a dummy line's key wait comes before anything in it is read
};

struct ChunkPlan {
    std::vector<Chunk> chunks;
    // Per list line: the chunk and the piece that complete it.
    std::vector<size_t> last_chunk;
    std::vector<size_t> last_piece;
};

bool IsDummyWithoutCount(const TOC_ENTRY& entry) {
    return entry.IsDummy() && !entry.dummy_sectors.has_value();
}

// Cuts an image of `length` bytes into chunks at the multiples of
// `chunk_bytes` and at each of the (sorted) pauses, where a dummy line's key
// wait must come before what follows it is read.
std::vector<Chunk> CutChunks(uint64_t length, const std::vector<uint64_t>& pauses, uint64_t chunk_bytes) {
    std::vector<Chunk> chunks;
    size_t p = 0;
    for (uint64_t begin = 0; begin < length;) {
        Chunk chunk;
        chunk.begin = begin;
        for (; p < pauses.size() && pauses[p] <= begin; ++p) chunk.pause_before = chunk.pause_before || pauses[p] == begin;
        chunk.end = std::min(begin / chunk_bytes * chunk_bytes + chunk_bytes, length);
        if (p < pauses.size() && pauses[p] < chunk.end) chunk.end = pauses[p];
        chunks.push_back(chunk);
        begin = chunk.end;
    }
    if (chunks.empty()) chunks.push_back(Chunk{});
    return chunks;
}

// The chunks of the layout, each with the pieces that fall in it, and each
// list line with the chunk and the piece that complete it.
ChunkPlan PlanChunks(const ImageLayout& layout, const std::vector<TOC_ENTRY>& toc, uint64_t chunk_bytes) {
    const std::vector<PlacedPiece>& pieces = layout.pieces;
    std::vector<uint64_t> pauses;
    for (const PlacedPiece& piece : pieces) {
        if (piece.entry < toc.size() && IsDummyWithoutCount(toc[piece.entry]) && piece.at > 0 &&
            piece.at < layout.image_length)
            pauses.push_back(piece.at);
    }
    ChunkPlan plan;
    plan.chunks = CutChunks(layout.image_length, pauses, chunk_bytes);

    // The chunks holding each piece's first and last byte (a piece of no bytes:
    // the one at its place; at the image's end: the last).
    const size_t count = plan.chunks.size();
    std::vector<size_t> first(pieces.size()), last(pieces.size());
    for (size_t i = 0, c = 0; i < pieces.size(); ++i) {
        while (c + 1 < count && plan.chunks[c].end <= pieces[i].at) ++c;
        const uint64_t last_byte = pieces[i].length > 0 ? pieces[i].at + pieces[i].length - 1 : pieces[i].at;
        size_t d = c;
        while (d + 1 < count && plan.chunks[d].end <= last_byte) ++d;
        first[i] = c;
        last[i] = d;
    }
    for (size_t k = 0, a = 0, b = 0; k < count; ++k) {
        while (a < pieces.size() && last[a] < k) ++a;
        while (b < pieces.size() && first[b] <= k) ++b;
        Chunk& chunk = plan.chunks[k];
        chunk.first_piece = a;
        chunk.end_piece = std::max(a, b);
        for (size_t i = a; i < chunk.end_piece && !chunk.data; ++i)
            chunk.data = pieces[i].source != PlacedPiece::Source::Zeros && pieces[i].length > 0;
    }
    // A line without a piece of its own goes with the one before it.
    plan.last_chunk.assign(toc.size(), NO_LIST_LINE);
    plan.last_piece.assign(toc.size(), 0);
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].entry >= toc.size()) continue;
        plan.last_chunk[pieces[i].entry] = last[i];
        plan.last_piece[pieces[i].entry] = i;
    }
    for (size_t e = 0; e < toc.size(); ++e) {
        if (plan.last_chunk[e] != NO_LIST_LINE) continue;
        plan.last_chunk[e] = e == 0 ? 0 : plan.last_chunk[e - 1];
        plan.last_piece[e] = e == 0 ? 0 : plan.last_piece[e - 1];
    }
    return plan;
}

// What filling and writing one chunk came to, read by the submitting thread
// once `state` says the chunk is done.
struct ChunkOutcome {
    enum : uint8_t { Pending, Written, Failed };
    std::atomic<uint8_t> state{Pending};
    OutcomeKind kind = OutcomeKind::Done;
    std::string message;
    size_t failed_piece = 0;  // the lines completed by pieces before it were had whole
};

// A worker's buffer for one chunk, and the listed file it last read from.
struct ChunkScratch {
    std::unique_ptr<uint8_t[]> bytes;
    size_t entry = NO_LIST_LINE;
    platform::OwnedStream file;
};

// The chunk buffers: one per chunk being filled, kept for the next.
class ScratchPool {
public:
    explicit ScratchPool(size_t chunk_bytes) : chunk_bytes_(chunk_bytes) {}
    std::unique_ptr<ChunkScratch> Take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<ChunkScratch> scratch = std::move(free_.back());
                free_.pop_back();
                return scratch;
            }
        }
        auto scratch = std::make_unique<ChunkScratch>();
        scratch->bytes.reset(new uint8_t[chunk_bytes_]);
        return scratch;
    }
    void Give(std::unique_ptr<ChunkScratch> scratch) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(scratch));
    }

private:
    size_t chunk_bytes_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<ChunkScratch>> free_;
};

// Reads n bytes at `from` of a listed file into `to` (n may be 0: the file is
// only checked). The file must still have its planned size, before and after.
bool ReadListedFile(const TOC_ENTRY& entry, const EntryPlace& place, size_t line, uint64_t from, uint8_t* to, size_t n,
                    ChunkScratch& scratch, ChunkOutcome& outcome) {
    if (scratch.entry != line || !scratch.file) {
        scratch.file.reset();
        scratch.entry = line;
        uint64_t size = 0;
        scratch.file = platform::OpenHostFile(entry.path, size);
        if (!scratch.file) {
            outcome.kind = OutcomeKind::FileMissing;
            outcome.message = ListedFileProblem(entry.path);
            return false;
        }
        if (size != place.size) {
            outcome.kind = OutcomeKind::Refused;
            outcome.message = ChangedWhileCopied(entry, place);
            return false;
        }
    }
    // Only the planned bytes are read: a file that grew never reaches into
    // what follows it, and its new length stops the run below.
    if ((n > 0 && platform::ReadAt(scratch.file.get(), to, n, from) != n) ||
        platform::OpenFileLength(scratch.file.get()) != static_cast<int64_t>(place.size)) {
        outcome.kind = OutcomeKind::Refused;
        outcome.message = ChangedWhileCopied(entry, place);
        return false;
    }
    return true;
}

// Fills a chunk from its pieces (with `fill` false only the listed files in it
// are checked: a chunk of zeros is not written). False, with the outcome, when
// a piece could not be had.
bool FillChunk(const Chunk& chunk, const ImageLayout& layout, const std::vector<TOC_ENTRY>& toc, std::FILE* iso,
               bool fill, ChunkScratch& scratch, ChunkOutcome& outcome) {
    uint8_t* const bytes = scratch.bytes.get();
    uint64_t filled = chunk.begin;  // what lies before is in place
    for (size_t i = chunk.first_piece; i < chunk.end_piece; ++i) {
        const PlacedPiece& piece = layout.pieces[i];
        const uint64_t lo = std::clamp(piece.at, chunk.begin, chunk.end);
        const uint64_t hi = std::clamp(piece.at + piece.length, chunk.begin, chunk.end);
        const size_t n = static_cast<size_t>(hi - lo);
        uint8_t* const to = bytes + (lo - chunk.begin);
        const uint64_t from = piece.from + (lo - piece.at);
        if (fill && lo > filled) std::memset(bytes + (filled - chunk.begin), 0, static_cast<size_t>(lo - filled));
        outcome.failed_piece = i;
        switch (piece.source) {
            case PlacedPiece::Source::Zeros:
                if (fill) std::memset(to, 0, n);
                break;
            case PlacedPiece::Source::Image:
                if (fill && platform::ReadAt(iso, to, n, from) != n) {
                    outcome.kind = OutcomeKind::Refused;
                    outcome.message = piece.at == 0 ? "The ISO header could not be read."
                                                    : "The second layer's header could not be read from the ISO image.";
                    return false;
                }
                break;
            case PlacedPiece::Source::ListedFile:
                if (piece.entry >= toc.size() || piece.entry >= layout.places.size() ||
                    !ReadListedFile(toc[piece.entry], layout.places[piece.entry], piece.entry, from, to, fill ? n : 0,
                                    scratch, outcome))
                    return false;
                break;
        }
        filled = std::max(filled, hi);
    }
    if (fill && filled < chunk.end) std::memset(bytes + (filled - chunk.begin), 0, static_cast<size_t>(chunk.end - filled));
    return true;
}

// Fills and writes chunk k; its outcome says how that went.
std::string RunChunk(const Chunk& chunk, const ImageLayout& layout, const std::vector<TOC_ENTRY>& toc, std::FILE* iso,
                     ImageOutput& out, ScratchPool& scratches, ChunkOutcome& outcome) {
    bool ok = false;
    try {
        std::unique_ptr<ChunkScratch> scratch = scratches.Take();
        ok = FillChunk(chunk, layout, toc, iso, chunk.data, *scratch, outcome);
        if (ok && chunk.data &&
            !out.WriteAt(scratch->bytes.get(), static_cast<size_t>(chunk.end - chunk.begin), chunk.begin)) {
            outcome.kind = OutcomeKind::WriteFailed;
            outcome.failed_piece = chunk.first_piece;
            ok = false;
        }
        scratches.Give(std::move(scratch));
    } catch (const std::bad_alloc&) {
        outcome.kind = OutcomeKind::Refused;
        outcome.message = "There is not enough memory for a copy.";
        outcome.failed_piece = chunk.first_piece;
    }
    outcome.state.store(ok ? ChunkOutcome::Written : ChunkOutcome::Failed, std::memory_order_release);
    if (ok) return {};
    return outcome.message.empty() ? std::string("The new image could not be written.") : outcome.message;
}

// Tells the list lines in list order as the chunks that complete them are
// written: a file's path, a dummy block's two lines (the first when its turn
// comes, the second once its zeros are in place). Stops at the first chunk
// that failed; the lines it had whole before the failure are still told.
class BodyTeller {
public:
    BodyTeller(const std::vector<TOC_ENTRY>& toc, const std::vector<EntryPlace>& places, const ChunkPlan& plan,
               const std::vector<ChunkOutcome>& outcomes, platform::Console& console, ImageBody& body)
        : toc_(toc), places_(places), plan_(plan), outcomes_(outcomes), console_(console), body_(body) {}

    // Tells what is done; false once a failure stops the telling.
    bool Tell() {
        const size_t count = plan_.chunks.size();
        while (written_ < count && outcomes_[written_].state.load(std::memory_order_acquire) == ChunkOutcome::Written)
            ++written_;
        const bool failed = written_ < count &&
                            outcomes_[written_].state.load(std::memory_order_acquire) == ChunkOutcome::Failed;
        for (; told_ < toc_.size(); ++told_) {
            const TOC_ENTRY& entry = toc_[told_];
            const bool dummy = entry.IsDummy();
            if (dummy && !announced_) {
                announced_ = true;
                const DummyBlock block = DummyBytes(entry);
                block_ = block.bytes;
                if (!block_) {  // no valid count: told, and no block
                    ShowNotice(block.notice, console_);
                    announced_ = false;
                    continue;
                }
                console_.Printf("Inserting dummy block with a length of %llu bytes\n",
                                static_cast<unsigned long long>(*block_));
            }
            const size_t chunk = plan_.last_chunk[told_];
            const bool complete = chunk < written_ || (failed && chunk == written_ &&
                                                       plan_.last_piece[told_] < outcomes_[written_].failed_piece);
            if (!complete) return !failed;
            announced_ = false;
            if (dummy) {
                console_.Line("The dummy block has been inserted");
            } else {
                console_.Line(entry.path);
                console_.FileDone(entry.path, told_ < places_.size() ? places_[told_].size : 0);
                NoteExecutable(entry, told_, body_);
            }
        }
        return !failed;
    }

private:
    const std::vector<TOC_ENTRY>& toc_;
    const std::vector<EntryPlace>& places_;
    const ChunkPlan& plan_;
    const std::vector<ChunkOutcome>& outcomes_;
    platform::Console& console_;
    ImageBody& body_;
    size_t written_ = 0;  // chunks before this one are written
    size_t told_ = 0;     // list lines before this one are told
    bool announced_ = false;
    std::optional<uint64_t> block_;
};

}  // namespace

Outcome WriteImageBody(ImageOutput& out, std::FILE* iso, const std::vector<TOC_ENTRY>& toc, const ImageLayout& layout,
                       unsigned threads, platform::Console& console, ImageBody& body, size_t chunk_bytes) {
    // The chunks are cut from pieces in image order that never overlap.
    for (size_t i = 1; i < layout.pieces.size(); ++i) {
        if (layout.pieces[i].at < layout.pieces[i - 1].at + layout.pieces[i - 1].length)
            return Outcome::Refusal("The new image's pieces overlap, so it was not written.");
    }
    if (!out.Allocate(layout.image_length)) return Outcome::WriteFailure();
    const ChunkPlan plan = PlanChunks(layout, toc, std::max<uint64_t>(chunk_bytes, 1));
    std::vector<ChunkOutcome> outcomes(plan.chunks.size());
    ScratchPool scratches(std::max<size_t>(chunk_bytes, 1));
    BodyTeller teller(toc, layout.places, plan, outcomes, console, body);
    {
        OrderedPool pool(threads, size_t{std::max(threads, 1u)} * CHUNKS_AHEAD_PER_THREAD);
        for (size_t k = 0; k < plan.chunks.size() && !pool.Failed(); ++k) {
            const Chunk& chunk = plan.chunks[k];
            if (chunk.pause_before) {
                pool.Wait();
                if (!teller.Tell()) break;
            }
            pool.Submit([&, k] { return RunChunk(plan.chunks[k], layout, toc, iso, out, scratches, outcomes[k]); });
            teller.Tell();
        }
        pool.Wait();
    }
    if (teller.Tell()) {
        const bool all = std::all_of(outcomes.begin(), outcomes.end(), [](const ChunkOutcome& o) {
            return o.state.load(std::memory_order_acquire) == ChunkOutcome::Written;
        });
        if (!all || !out.Finish()) return Outcome::WriteFailure();
        body.position = layout.body_end;
        body.data_end = layout.data_end;
        return {};
    }
    // The first chunk that failed, in image order, is the failure.
    for (const ChunkOutcome& outcome : outcomes) {
        if (outcome.state.load(std::memory_order_acquire) != ChunkOutcome::Failed) continue;
        return {outcome.kind, outcome.message};
    }
    return Outcome::WriteFailure();
}

namespace {

// The executable's own file table, for the two editions that keep one.
void PatchExecutable(std::FILE* out, const std::vector<TOC_ENTRY>& toc, const std::vector<EntryPlace>& places,
                     const ImageBody& body, platform::Console& console) {
    if (!body.executable || *body.executable >= places.size()) return;
    const EntryPlace& elf = places[*body.executable];
    const int64_t elf_offset = int64_t{elf.lsn} * SECTOR_SIZE;
    const Outcome patched = body.title->patch(out, toc, places, elf_offset, elf.size);
    if (!patched.done()) console.Line(patched.message);
}

// What the format code had to say, one line each.
void TellLines(platform::Console& console, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) console.Line(line);
}

// The volume space size, a both-byte-order field (little-endian, then big-endian).
void PutVolumeSpaceSize(std::FILE* out, int64_t at, uint32_t sectors) {
    uint8_t field[8];
    PutBoth32(field, sectors);
    platform::Seek(out, at);
    std::fwrite(field, 1, sizeof field, out);
}

// Layer 0's UDF volume as the new image holds it: the sectors of the
// source's header, whole, at their places.
udf::CopiedVolume HeaderVolume(int64_t header_length) {
    return {0, 0, static_cast<uint64_t>(header_length) / SECTOR_SIZE};
}

// Gives the UDF anchor copied into `sector` its place there.
void RelocateAnchor(std::FILE* out, uint32_t sector, uint32_t tag_location) {
    uint8_t bytes[SECTOR_SIZE];
    const BoundedReader image(out, GetFilesize(out));
    if (!image.ReadExactly(int64_t{sector} * SECTOR_SIZE, bytes, sizeof bytes)) return;
    if (Get16LE(bytes + TAG_ID_OFFSET) != TAG_ANCHOR) return;
    SetLastSectorLocation(bytes, tag_location);
    platform::Seek(out, int64_t{sector} * SECTOR_SIZE);
    std::fwrite(bytes, 1, sizeof bytes, out);
}

// A dual-layer image's records, volume sizes, final sectors and UDF side: the
// layer-1 records (moved with layer 1's header to X') get LSNs relative to the
// new base, layer 0's volume ends at X' and layer 1's at the image's end.
void PatchLayers(std::FILE* out, const SourceImage& source, int64_t header_length, const std::vector<TOC_ENTRY>& toc,
                 const std::vector<EntryPlace>& places, uint8_t* final_sector, uint64_t image_length,
                 const LayerPlan& layers, platform::Console& console) {
    const auto sector_count = static_cast<uint32_t>(image_length / SECTOR_SIZE);
    const uint32_t new_base = layers.NewBase();
    std::vector<TOC_ENTRY> records = toc;
    std::vector<EntryPlace> in_volume = places;
    for (size_t k = 0; k < records.size() && k < in_volume.size(); ++k) {
        TOC_ENTRY& entry = records[k];
        if (entry.layer == 0 || entry.IsDummy()) continue;
        entry.record_offset = layers.NewRecordOffset(entry.record_offset);
        in_volume[k].lsn = static_cast<int32_t>(static_cast<uint32_t>(in_volume[k].lsn) - new_base);
    }
    Update_ISO_TOC(out, records, in_volume);
    PutVolumeSpaceSize(out, PVD_VOLUME_SPACE_SIZE_AT, layers.new_break);
    PutVolumeSpaceSize(out, int64_t{new_base} * SECTOR_SIZE + PVD_VOLUME_SPACE_SIZE_AT, sector_count - new_base);

    const uint32_t last = sector_count - 1;
    SetLastSectorLocation(final_sector, layers.final_anchor_relative ? last - new_base : last);
    platform::Seek(out, int64_t{last} * SECTOR_SIZE);
    std::fwrite(final_sector, 1, SECTOR_SIZE, out);
    if (layers.layer0_anchor) RelocateAnchor(out, layers.new_break - 1, layers.new_break - 1);
    std::fflush(out);

    std::vector<UdfMove> moves[2];
    for (size_t k = 0; k < toc.size() && k < places.size(); ++k) {
        const TOC_ENTRY& entry = toc[k];
        if (entry.IsDummy()) continue;
        const size_t side = layers.layer1_udf && entry.layer == 1 ? 1 : 0;
        moves[side].push_back(UdfMove{entry.layer_path(), static_cast<uint32_t>(places[k].lsn), places[k].size});
    }
    const udf::CopiedVolume layer0 = HeaderVolume(header_length);
    if (layers.layer1_udf) {
        // Layer 1's header, from its volume descriptor on, moved with the layer.
        const uint64_t layer1_header = uint64_t(layers.layer1_header_end) / SECTOR_SIZE - layers.OldBase();
        const udf::CopiedVolume layer1{new_base, LAYER1_PVD_RELATIVE, layer1_header};
        TellLines(console, UpdateUdfSide(out, int64_t(image_length), source.udf, layer0, moves[0], layers.new_break));
        TellLines(console, UpdateUdfSide(out, int64_t(image_length), source.layer1_udf, layer1, moves[1],
                                         sector_count - new_base));
    } else {
        TellLines(console, UpdateUdfSide(out, int64_t(image_length), source.udf, layer0, moves[0], sector_count));
    }
}

// Every patch's bytes handed on to the image, or a write failure.
Outcome PatchesWritten(std::FILE* out) {
    if (std::fflush(out) == 0 && !std::ferror(out)) return {};
    return Outcome::WriteFailure();
}

}  // namespace

Outcome PatchNewImage(std::FILE* out, const SourceImage& source, int64_t header_length,
                      const std::vector<TOC_ENTRY>& toc, const std::vector<EntryPlace>& places,
                      uint8_t* final_sector, uint64_t image_length, const ImageBody& body, platform::Console& console,
                      const LayerPlan* layers) {
    if (layers && layers->dual) {
        PatchLayers(out, source, header_length, toc, places, final_sector, image_length, *layers, console);
        PatchExecutable(out, toc, places, body, console);
        return PatchesWritten(out);
    }
    const auto sector_count = static_cast<uint32_t>(image_length / SECTOR_SIZE);
    const int64_t final_sector_at = static_cast<int64_t>(image_length) - SECTOR_SIZE;
    Update_ISO_TOC(out, toc, places);

    PutVolumeSpaceSize(out, PVD_VOLUME_SPACE_SIZE_AT, static_cast<uint32_t>(sector_count));

    SetLastSectorLocation(final_sector, static_cast<uint32_t>(final_sector_at / SECTOR_SIZE));
    platform::Seek(out, final_sector_at);
    std::fwrite(final_sector, 1, SECTOR_SIZE, out);
    std::fflush(out);

    std::vector<UdfMove> moves;  // views into the table's paths
    moves.reserve(std::min(toc.size(), places.size()));
    for (size_t k = 0; k < toc.size() && k < places.size(); ++k) {
        if (toc[k].IsDummy()) continue;
        moves.push_back(UdfMove{toc[k].inside(), static_cast<uint32_t>(places[k].lsn), places[k].size});
    }
    TellLines(console, UpdateUdfSide(out, int64_t(image_length), source.udf, HeaderVolume(header_length), moves,
                                     sector_count));
    PatchExecutable(out, toc, places, body, console);
    return PatchesWritten(out);
}

namespace {

// A title whose marked files are written into the source image itself: the
// only time the source is opened for writing.
Outcome InsertIntoSource(const SourceImage& source, const Title& title, const RebuildPaths& paths,
                         RebuildList& list, platform::Console& console) {
    std::FILE* iso = source.stream;
    if (Outcome placed = PlaceListInDumpFolder(source.records, paths.dump_folder, list.toc); !placed.done()) return placed;
    const std::string image_path = platform::ResolveCaseInsensitive(paths.source);
    platform::OwnedStream writable = platform::OpenStream(image_path, "rb+");
    if (!writable || !platform::IsSameFile(iso, image_path) || !platform::IsWritable(image_path)) {
        return Outcome::Refusal(Format("The ISO '%s' could not be opened for writing, so no file was inserted.",
                                       paths.source.c_str()));
    }
    ConsoleInsertionReport report(console, title.pause_seconds);
    const Outcome inserted = title.insert(writable.get(), image_path, list.toc, report);
    writable.reset();
    // A stop is told, with its key wait, before the run ends as complete.
    if (!inserted.message.empty()) {
        console.Error(inserted.message);
        console.WaitKey();
    }
    console.Line("Complete");
    return {};
}

// Where the new image's layer break lies, and what a moved break asks of the user.
void TellLayerBreak(const LayerPlan& layers, int32_t alignment, platform::Console& console) {
    if (layers.layer1_alignment != ALIGNMENT_UNDECIDED && layers.layer1_alignment != alignment) {
        console.Printf("Layer 1 alignment: %d bytes\n", layers.layer1_alignment);
    }
    if (layers.new_break == layers.old_break) {
        console.Printf("Layer break kept at sector %u.\n", layers.new_break);
        return;
    }
    console.Printf("The layer break moved from sector %u to sector %u: an HDD-installed copy must be installed "
                   "again, and a dual-layer burn needs its break at sector %u.\n",
                   layers.old_break, layers.new_break, layers.new_break);
}

// Where the new image and the map may go: never over the source, the list, a
// listed file or each other, and only where a file or a link stands.
Outcome CheckOutputNames(std::FILE* iso, const RebuildPaths& paths, const RebuildList& list) {
    std::vector<RunFile> outputs = {{"new ISO", paths.output}};
    if (paths.lba_map == LBA_MAP_TO_STANDARD_OUTPUT) {
        outputs.push_back({"LBA map", "", stdout});
    } else if (!paths.lba_map.empty()) {
        outputs.push_back({"LBA map", paths.lba_map});
    }
    std::string problem = CheckRunOutputs(outputs, {{"source ISO", paths.source, iso}, {"file list", list.opened}},
                                          ListedFiles(list.toc));
    if (!problem.empty()) return Outcome::Refusal(std::move(problem));
    return {};
}

// Why the new image could not be begun.
std::string CannotCreate(const platform::StagedFile& staged, const std::string& role, const char* what) {
    if (staged.failure() == platform::FileFailure::NotReplaceable)
        return NotReplacedMessage(role, staged.final_path(), staged.final_holds());
    return Format("Could not create %s '%s'%s.", what, staged.final_path().c_str(),
                  platform::FailureSuffix(staged.failure()).c_str());
}

}  // namespace

namespace {

// What the checks of the source tell the plan and the writing of the new image.
struct RebuildSource {
    SourceHeader header;
    LayerPlan layers;      // a dual-layer source's break, layer-1 header end and anchors
    int32_t alignment = ALIGNMENT_UNDECIDED;
    uint8_t final_sector[SECTOR_SIZE] = {};
};

// A damaged layer 1, or a list line marked for layer 1 of an image with one layer.
Outcome CheckLayers(const SourceImage& image, const std::vector<TOC_ENTRY>& toc) {
    if (image.layer_check == LayerCheck::Damaged) return Outcome::Refusal(image.layer_problem);
    if (image.Dual()) return {};
    for (size_t k = 0; k < toc.size(); ++k) {
        if (toc[k].layer == 0) continue;
        return Outcome::Refusal(
            Format("Line %zu of the files log is marked for layer 1, but the ISO image has one layer only.", k + 1));
    }
    return {};
}

// The source's layers, header and records, the list placed in the dump folder
// and checked against them, the alignment (an undecided one told, with its
// key wait), the final sector and the output names: everything known before
// the layout is planned.
Outcome CheckSource(const SourceImage& image, const RebuildPaths& paths, RebuildList& list, RebuildSource& source,
                    platform::Console& console) {
    Outcome checked = CheckLayers(image, list.toc);
    if (!checked.done()) return checked;
    // The checks read the image's records where the source keeps them; a
    // dual-layer image's joined copy of both trees lives only until they are done.
    ImageRecords both_layers;
    const ImageRecords* records = &image.records;
    if (image.Dual()) {
        checked = ReadDualLayerSource(image, list, source.header, source.layers);
        if (!checked.done()) return checked;
        both_layers = BothLayersRecords(image, false);
        records = &both_layers;
    } else {
        checked = ReadSourceHeader(image, list, source.header);
        if (!checked.done()) return checked;
        checked = CheckRecordOffsets(*records, list.toc);
        if (!checked.done()) return checked;
    }
    if (Outcome placed = PlaceListInDumpFolder(*records, paths.dump_folder, list.toc); !placed.done()) return placed;
    const Outcome alignment = DecideAlignment(list.toc, image.Bytes(), source.alignment);
    if (!alignment.done()) return alignment;
    if (!alignment.message.empty()) ShowNotice({alignment.message}, console);
    checked = CheckEveryFileListed(*records, list.toc);
    if (checked.done() && !image.Dual())
        checked = CheckHeaderWhole(image, source.header, *records, list.files_num);
    if (checked.done()) checked = ReadFinalSector(image.Bytes(), source.final_sector);
    if (checked.done()) checked = CheckOutputNames(image.stream, paths, list);
    return checked;
}

// Every line's place and size in the new image, and the pieces it is written
// from. A listed file missing now ends the run with nothing written.
Outcome PlanLayout(std::vector<TOC_ENTRY>& toc, const RebuildSource& source, ImageLayout& layout) {
    // Elsewhere a line's closing '*' (the in-place mode's mark) only marks the
    // file: the new image takes the file named without it, like every other.
    for (TOC_ENTRY& entry : toc) {
        if (!entry.IsDummy() && HasInsertionMark(entry.path)) entry.path = WithoutMark(entry.path);
    }
    if (source.layers.dual)
        return PlanDualLayerLayout(toc, source.header.length, source.alignment, source.layers, layout);
    return PlanImageLayout(toc, source.header.length, source.alignment, layout);
}

// The body written into the staged image, which is then reopened and brought
// up to date (records, volume size, final sector, UDF side, title tables).
Outcome WriteAndPatch(const SourceImage& image, const RebuildPaths& paths, RebuildList& list, RebuildSource& source,
                      ImageLayout& layout, platform::StagedFile& staged, platform::Console& console) {
    ImageBody body;
    FileImageOutput output(staged.stream(), paths.flush_to_disk);
    const Outcome written = WriteImageBody(output, image.stream, list.toc, layout,
                                           CopyThreads(REBUILD_THREADS, FEWEST_REBUILD_THREADS), console, body);
    // The pieces are read by the body writer alone: they are released before
    // the patch, which holds the UDF side's tree.
    layout.pieces = std::vector<PlacedPiece>();
    switch (written.kind) {
        case OutcomeKind::Done:
            break;
        case OutcomeKind::FileMissing:
            // Status 1 in the menu, as for a missing file found before writing.
            return Outcome::Missing(written.message + "\n" + std::string(NO_NEW_IMAGE));
        case OutcomeKind::Refused:
            return RefusedWithoutImage(written.message.empty() ? WriteFailed(paths.output) : written.message);
        case OutcomeKind::WriteFailed:
            return RefusedWithoutImage(WriteFailed(paths.output));
    }
    if (!staged.Reopen()) {
        return RefusedWithoutImage(Format("Could not reopen the ISO '%s' to update it.", paths.output.c_str()));
    }
    const Outcome patched = PatchNewImage(staged.stream(), image, source.header.length, list.toc, layout.places,
                                          source.final_sector, layout.image_length, body, console, &layout.layers);
    // Flushed, the image is on the disk before it takes its name, and its name after.
    if (!patched.done() || (paths.flush_to_disk && !platform::FlushToDisk(staged.stream())))
        return RefusedWithoutImage(WriteFailed(paths.output));
    return {};
}

// The new image written under a temporary name and given its own once every
// step has succeeded, with the LBA map when one is asked for.
Outcome WriteNewImage(const SourceImage& image, const RebuildPaths& paths, RebuildList& list, RebuildSource& source,
                      ImageLayout& layout, platform::Console& console) {
    // The map's name is taken first: a map that cannot be had stops the run
    // before the new image is begun.
    LbaMapOutput map(paths.lba_map);
    const auto map_failed = [&](const char* after) {
        return Format("Could not write the LBA map '%s'%s%s", paths.lba_map.c_str(),
                      platform::FailureSuffix(map.failure()).c_str(), after);
    };
    if (!map.ok()) {
        return RefusedWithoutImage(Format("Could not create the LBA map '%s'%s.", paths.lba_map.c_str(),
                                          platform::FailureSuffix(map.failure()).c_str()));
    }
    platform::StagedFile staged(paths.output);
    if (!staged.ok()) return Outcome::Refusal(CannotCreate(staged, "new ISO", "the ISO"));
    if (Outcome written = WriteAndPatch(image, paths, list, source, layout, staged, console);
        !written.done()) {
        staged.Discard();
        return written;
    }
    if (map.wanted() && !map.Put(LbaMapText(image, list.toc, layout.places))) {
        staged.Discard();
        return RefusedWithoutImage(map_failed("."));
    }
    if (!staged.Commit()) {
        return RefusedWithoutImage(staged.failure() == platform::FileFailure::NotReplaceable
                                       ? CannotCreate(staged, "new ISO", "the ISO")
                                       : WriteFailed(paths.output, staged.failure()));
    }
    // The new image stands under its name from here on.
    if (paths.flush_to_disk) platform::FlushFolderOf(paths.output);
    if (!map.Finish()) {
        return Outcome::Refusal(map_failed(Format("; the new ISO '%s' was written.", paths.output.c_str()).c_str()));
    }
    return {};
}

// The completed rebuild's lines and sound.
void TellRebuilt(int32_t alignment, const LayerPlan& layers, platform::Console& console) {
    console.Write(console.Colours() ? "\x1b[32;1m\nRebuild complete!\n\x1b[0m" : "\nRebuild complete!\n");
    console.Printf("Default alignment: %d bytes\n", alignment);
    if (layers.dual) TellLayerBreak(layers, alignment, console);
    console.PlayFinishSound();
}

}  // namespace

Outcome RebuildImage(std::FILE* iso, const RebuildPaths& given, platform::Console& console) {
    return RebuildImage(ReadSourceImage(iso, SourceTrees::Both, SourceUdf::Layer0OnDualLayer), given, console);
}

Outcome RebuildImage(SourceImage image, const RebuildPaths& given, platform::Console& console) {
    RebuildList list;
    if (Outcome loaded = LoadFileList(given, list); !loaded.done()) return loaded;
    // Every listed file is read from the dump folder that stands there.
    RebuildPaths paths = given;
    paths.dump_folder = ExistingDumpFolder(given.dump_folder);
    // A title whose files are replaced inside the source image.
    if (const Title* title = InPlaceTitle(image)) return InsertIntoSource(image, *title, paths, list, console);

    // Everything is checked, and the whole layout known, before the first byte
    // of the new image is written.
    RebuildSource source;
    ImageLayout layout;
    if (Outcome checked = CheckSource(image, paths, list, source, console); !checked.done()) return checked;
    // The checks are the last to read the source's trees (the map reads the
    // records' bytes in the image): they are released before the layout, the
    // body and the patch, which holds the UDF side's tree, take their room.
    image.records = ImageRecords();
    image.layer1_records = ImageRecords();
    if (Outcome planned = PlanLayout(list.toc, source, layout); !planned.done()) return planned;
    if (Outcome written = WriteNewImage(image, paths, list, source, layout, console); !written.done()) return written;
    TellRebuilt(source.alignment, layout.layers, console);
    return {};
}

Outcome Build_ISO(std::FILE* iso, const std::string& list_path, const std::string& iso_name,
                  const std::string& iso_path, platform::Console& console) {
    const RunNames names = NamesForImage(iso_name, list_path, iso_path);
    return RebuildImage(iso, RebuildPaths{names.list, names.dump_folder, names.output, iso_path}, console);
}
