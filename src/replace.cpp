#include "replace.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <span>

#include "build_iso.h"
#include "file_list.h"
#include "layers.h"
#include "output_check.h"
#include "platform/platform.h"
#include "platform/safe_output.h"
#include "titles.h"

// ---- limits of the command -----------------------------------------------------
// Bytes compared at a time when the dump form looks for changed files.
constexpr size_t COMPARE_CHUNK = 1u << 20;
// Files named in one line of the dump form's report.
constexpr size_t MAX_NAMED_TAKEN = 200;

// ---- what the image uses -----------------------------------------------------

void ImageUse::MarkDescriptors(const VolumeDescriptorFacts& facts, uint32_t base) {
    // Layer 1's system area lies over the end of layer 0: only layer 0's counts.
    if (base == 0) Use(0, SYSTEM_AREA_SECTORS);
    // The volume descriptor set and the UDF volume recognition sequence.
    Use(uint64_t{base} + FIRST_DESCRIPTOR_SECTOR, facts.descriptors.size());
    if (!facts.whole) return;
    // The path tables, in both byte orders.
    const uint64_t table_sectors = SectorsFor(facts.path_table_size);
    for (uint32_t location : facts.path_tables) {
        if (location != 0) Use(uint64_t{base} + location, std::max<uint64_t>(table_sectors, 1));
    }
    // The root directory, as the volume descriptor records it.
    Use(uint64_t{base} + static_cast<uint32_t>(facts.root.lsn),
        std::max<uint64_t>(SectorsFor(static_cast<uint32_t>(facts.root.size)), 1));
}

void ImageUse::MarkUdfUse(uint32_t base, const udf::Side& side) {
    Use(uint64_t{base} + UDF_ANCHOR_LSN, 1);
    // An anchor 256 sectors before the last, where one stands.
    if (side.anchor_before_last != 0) Use(uint64_t{base} + side.anchor_before_last, 1);
    if (!side.Usable()) return;
    const udf::Volume& volume = side.volume;
    const uint64_t at = uint64_t{volume.base} + volume.partition_start;
    Use(uint64_t{base} + volume.anchor[1], std::max<uint64_t>(SectorsFor(volume.anchor[0]), 1));
    Use(uint64_t{base} + volume.anchor[3], std::max<uint64_t>(SectorsFor(volume.anchor[2]), 1));
    if (volume.integrity_descriptor) Use(uint64_t{base} + volume.integrity_descriptor, 1);
    for (uint32_t block : volume.directory_blocks) Use(at + block, 1);
    for (const auto& [path, entry] : volume.entries) Use(at + entry.block, 1);
}

void ImageUse::MarkUsed(const SourceImage& source) {
    const LayerInfo& layers = source.layers;
    MarkDescriptors(source.descriptor, 0);
    if (layers.dual) MarkDescriptors(source.layer1_descriptor, layers.base);
    for (const ImageRecord& r : walk_.records) {
        if (r.is_directory) Use(r.lsn, std::max<uint64_t>(SectorsFor(r.size), 1));
        else if (r.size > 0) data_starts_.push_back(r.lsn);
    }
    for (uint32_t lsn : walk_.directory_lsns) Use(lsn, 1);
    MarkUdfUse(0, udf_[0]);
    if (layer1_udf_) MarkUdfUse(layers.base, udf_[1]);
}

void ImageUse::FindVolumeEnds(uint32_t volume_sectors, const LayerInfo& layers) {
    const uint64_t sectors = uint64_t(image_length_) / SECTOR_SIZE;
    // File data stays inside its volume (layer 0 ends at the break), and off
    // the image's final sector, which a rebuild carries over.
    end_sector_ = sectors > 0 ? sectors - 1 : 0;
    layer1_end_sector_ = end_sector_;
    if (volume_sectors > 0) end_sector_ = std::min<uint64_t>(end_sector_, volume_sectors);
    if (layers.dual) {
        end_sector_ = layer_break_;
        layer1_end_sector_ = std::min<uint64_t>(layer1_end_sector_, uint64_t{layers.base} + layers.layer1_size);
    }
}

void ImageUse::EndAtPartitions() {
    // Nor past the end of the UDF partition that describes it (layer 0's own
    // ends before the break, where its final anchor stands).
    const auto partition_end = [](const udf::Volume& v) {
        return uint64_t{v.base} + v.partition_start + v.partition_length;
    };
    if (udf_[0].Usable()) {
        end_sector_ = std::min(end_sector_, partition_end(udf_[0].volume));
        if (!layer1_udf_) layer1_end_sector_ = std::min(layer1_end_sector_, partition_end(udf_[0].volume));
    }
    if (layer1_udf_ && udf_[1].Usable()) layer1_end_sector_ = std::min(layer1_end_sector_, partition_end(udf_[1].volume));
}

void ImageUse::JoinUsed() {
    std::sort(used_.begin(), used_.end(), [](const Extent& a, const Extent& b) { return a.first < b.first; });
    std::vector<Extent> joined;
    for (const Extent& e : used_) {
        if (!joined.empty() && e.first <= joined.back().end) joined.back().end = std::max(joined.back().end, e.end);
        else joined.push_back(e);
    }
    used_ = std::move(joined);
    std::sort(data_starts_.begin(), data_starts_.end());
}

Outcome ImageUse::Read(SourceImage source) {
    image_length_ = source.length;
    const LayerInfo& layers = source.layers;
    if (source.layer_check == LayerCheck::Damaged) return Outcome::Refusal(source.layer_problem);
    // Layer 1's records with absolute LSNs and paths below its dump folder.
    walk_ = BothLayersRecords(source, true);
    if (layers.dual) {
        layer_break_ = layers.break_sector;
        layer1_udf_ = layers.layer1_udf;
    }
    if (!walk_.complete) {
        return Outcome::Refusal(
            "The directory records of the image could not be read whole, so no file can be replaced safely.");
    }
    udf_[0] = std::move(source.udf);
    if (layer1_udf_) udf_[1] = std::move(source.layer1_udf);
    FindVolumeEnds(source.descriptor.volume_space_size, layers);
    MarkUsed(source);
    EndAtPartitions();
    JoinUsed();
    return {};
}

const udf::Side& ImageUse::UdfFor(uint32_t lsn) const { return udf_[layer1_udf_ && OnLayer1(lsn) ? 1 : 0]; }

bool ImageUse::InStructures(uint32_t lsn) const {
    auto after = std::upper_bound(used_.begin(), used_.end(), uint64_t{lsn},
                                  [](uint64_t v, const Extent& e) { return v < e.first; });
    return after != used_.begin() && lsn < std::prev(after)->end;
}

ImageUse::Room ImageUse::RoomAt(uint32_t lsn) const {
    Room room;
    const bool layer1 = OnLayer1(lsn);
    uint64_t next = layer1 ? layer1_end_sector_ : end_sector_;
    bool at_break = layer_break_ != 0 && !layer1;
    const auto structure = std::upper_bound(used_.begin(), used_.end(), uint64_t{lsn},
                                            [](uint64_t v, const Extent& e) { return v < e.first; });
    if (structure != used_.end() && structure->first < next) {
        next = structure->first;
        at_break = false;
    }
    const auto data = std::upper_bound(data_starts_.begin(), data_starts_.end(), uint64_t{lsn});
    if (data != data_starts_.end() && *data < next) {
        next = *data;
        at_break = false;
    }
    room.bytes = next > lsn ? (next - lsn) * uint64_t(SECTOR_SIZE) : 0;
    room.ends_at_break = at_break;
    return room;
}

std::vector<const ImageRecord*> ImageUse::SharingWith(const ImageRecord& record) const {
    std::vector<const ImageRecord*> sharing;
    const uint64_t first = record.lsn;
    const uint64_t end = first + std::max<uint64_t>(SectorsFor(record.size), 1);
    for (const ImageRecord& r : walk_.records) {
        if (r.record_offset == record.record_offset || r.is_directory || r.size == 0) continue;
        const uint64_t r_start = static_cast<uint64_t>(r.lsn);
        const uint64_t r_end = r_start + SectorsFor(r.size);
        if (r_start < end && first < r_end) sharing.push_back(&r);
    }
    return sharing;
}

// ---- one file's change -------------------------------------------------------

std::string RoomRefusal(const ImageUse& use, const FileChange& change) {
    const char* path = change.inside.c_str();
    const ImageRecord& record = *change.record;
    if (use.InStructures(record.lsn)) {
        return Format("'%s' cannot be replaced: its record places its data over the image's directories or "
                      "descriptors.",
                      path);
    }
    if (change.size > UINT32_MAX) {
        return Format("'%s' is %" PRIu64 " bytes long, more than a directory record can describe.",
                      change.host_path.c_str(), change.size);
    }
    const ImageUse::Room room = use.RoomAt(record.lsn);
    if (change.size <= room.bytes) return {};
    if (room.ends_at_break) {
        return Format("'%s' is %" PRIu64 " bytes long, but its room of %" PRIu64
                      " bytes ends at the layer break (sector %u) and a file never crosses the break; a rebuild "
                      "moves files to make space.",
                      path, change.size, room.bytes, use.LayerBreak());
    }
    return Format("'%s' is %" PRIu64 " bytes long, more than its room of %" PRIu64
                  " bytes in the image (up to the next thing the image uses); a rebuild moves files to make space.",
                  path, change.size, room.bytes);
}

namespace {

// The patch of the changed file's UDF File Entry, added to `planned` where the
// entry does not give the new length and place already. Refused when the UDF
// side cannot be read, or places the file elsewhere, or its entry cannot be
// brought up to date.
Outcome PlanUdfEntry(std::FILE* iso, const ImageUse& use, const FileChange& change, std::vector<ImagePatch>& planned) {
    const ImageRecord& record = *change.record;
    const udf::Side& udf_side = use.UdfFor(record.lsn);
    if (const std::string udf_problem = udf_side.Problem(); !udf_problem.empty()) {
        return Outcome::Refusal(Format("The UDF side of this image cannot be read (%s), so the File Entry of '%s' "
                                       "could not be kept up to date; nothing was replaced.",
                                       udf_problem.c_str(), change.inside.c_str()));
    }
    if (!udf_side.Usable()) return {};  // no UDF side: nothing there to update
    const udf::Volume& volume = udf_side.volume;
    const BoundedReader image(iso, use.ImageLength());
    // The UDF side names a layer-1 file without the dump's layer folder.
    const std::string inside = LayerPathOf(change.inside, use.OnLayer1(record.lsn));
    uint32_t sector = 0;
    std::vector<uint8_t> entry;
    auto found = volume.entries.find(inside);
    if (found != volume.entries.end()) {
        udf::FileExtent extent;
        if (udf::ReadFileExtent(image, volume, found->second.block, extent).done()) {
            if (!extent.embedded && extent.length > 0 && extent.lsn != record.lsn) {
                return Outcome::Refusal(Format("The UDF File Entry of '%s' places its data at sector %u, not at the "
                                               "ISO record's sector %u, so it was not replaced.",
                                               change.inside.c_str(), extent.lsn, static_cast<uint32_t>(record.lsn)));
            }
            // An entry that already gives the length and place stays as it is.
            if (!extent.embedded && extent.length == change.size && extent.contiguous &&
                (extent.length == 0 || extent.lsn == record.lsn)) {
                return {};
            }
        }
    }
    const UdfMove move{inside, static_cast<uint32_t>(record.lsn), change.size};
    if (const Outcome rewritten = udf::RewriteFileEntry(image, volume, move, sector, entry); rewritten.done()) {
        planned.push_back(BytesPatch(uint64_t{sector} * SECTOR_SIZE, std::move(entry)));
    } else if (volume.entries.count(inside) || !volume.unreadable.empty()) {
        return Outcome::Refusal(Format("The UDF File Entry of '%s' cannot be brought up to date (%s), so it was not "
                                       "replaced.",
                                       change.inside.c_str(), rewritten.message.c_str()));
    }
    // A file the UDF side does not hold at all has nothing there to update.
    return {};
}

}  // namespace

Outcome PlanFileChange(std::FILE* iso, const ImageUse& use, const FileChange& change, bool zero_tail,
                       std::vector<ImagePatch>& patches) {
    const ImageRecord& record = *change.record;
    const uint64_t start = static_cast<uint64_t>(record.lsn) * SECTOR_SIZE;
    const auto size32 = static_cast<uint32_t>(change.size);

    std::vector<ImagePatch> planned;
    planned.push_back(HostPatch(start, change.size, change.host.get()));
    if (zero_tail) {
        // Zeros over the sectors the old data took, but never past the file's
        // room: a damaged record's length may run into what follows.
        const uint64_t end = start + std::min<uint64_t>(SectorsFor(std::max<uint64_t>(change.size, record.size)) * SECTOR_SIZE,
                                                        use.RoomAt(record.lsn).bytes);
        if (end > start + change.size) planned.push_back(ZerosPatch(start + change.size, end - start - change.size));
    }
    std::vector<uint8_t> length(RECORD_SIZE_BYTES);
    PutRecordSize(length.data(), size32);
    planned.push_back(BytesPatch(uint64_t(record.record_offset) + RECORD_SIZE_OFFSET, std::move(length)));

    if (Outcome udf_entry = PlanUdfEntry(iso, use, change, planned); !udf_entry.done()) return udf_entry;
    for (ImagePatch& p : planned) patches.push_back(std::move(p));
    return {};
}

namespace {

// Reads `n` bytes at `offset` as the image will hold them once the patches are written.
bool ReadAsPatched(std::FILE* iso, const std::vector<ImagePatch>& patches, uint64_t offset, size_t n,
                   std::vector<uint8_t>& out) {
    out = ReadAt(iso, int64_t(offset), n);
    if (out.size() != n) return false;
    for (const ImagePatch& p : patches) {
        const uint64_t from = std::max(offset, p.offset), to = std::min(offset + n, p.offset + p.length);
        if (from >= to) continue;
        uint8_t* at = out.data() + (from - offset);
        const size_t count = size_t(to - from);
        if (p.zeros) {
            std::memset(at, 0, count);
        } else if (p.host) {
            if (!platform::Seek(p.host, int64_t(from - p.offset)) || std::fread(at, 1, count, p.host) != count)
                return false;
        } else {
            std::memcpy(at, p.bytes.data() + (from - p.offset), count);
        }
    }
    return true;
}

}  // namespace

void PlanTitleTables(std::FILE* iso, const ImageUse& use, const std::vector<FileChange>& changes,
                     std::vector<ImagePatch>& patches) {
    for (const Title& edition : KnownTitles()) {
        if (edition.action != TitleAction::PatchAfterRebuild) continue;
        const auto exe = std::find_if(use.Walk().records.begin(), use.Walk().records.end(), [&](const ImageRecord& r) {
            return !r.is_directory && r.path == edition.executable;
        });
        if (exe == use.Walk().records.end()) continue;
        uint64_t exe_size = exe->size;
        for (const FileChange& c : changes)
            if (c.record->record_offset == exe->record_offset) exe_size = c.size;
        uint64_t table_start = UINT64_MAX, table_end = 0;
        for (const ElfTableRun& run : edition.runs()) {
            table_start = std::min<uint64_t>(table_start, uint64_t(run.offset));
            table_end = std::max<uint64_t>(table_end, uint64_t(run.offset + ELF_TABLE_ENTRY_SIZE * int64_t(run.count)));
        }
        if (table_end > exe_size) continue;  // too short to hold the table: not the edition
        const uint64_t exe_start = static_cast<uint64_t>(exe->lsn) * SECTOR_SIZE;
        std::vector<uint8_t> table;
        if (!ReadAsPatched(iso, patches, exe_start + table_start, size_t(table_end - table_start), table)) continue;
        std::vector<ImagePatch> found;
        for (const ElfTableRun& run : edition.runs()) {
            for (size_t k = 0; k < run.count; ++k) {
                const uint64_t entry = uint64_t(run.offset) + uint64_t(ELF_TABLE_ENTRY_SIZE) * k - table_start;
                const uint32_t lsn = Get32LE(table.data() + entry + ELF_TABLE_LSN_OFFSET);
                const uint32_t length = Get32LE(table.data() + entry + ELF_TABLE_SIZE_OFFSET);
                for (const FileChange& c : changes) {
                    if (c.record->lsn != lsn || c.record->size != length) continue;
                    std::vector<uint8_t> field(4);
                    Put32LE(field.data(), static_cast<uint32_t>(c.size));
                    found.push_back(
                        BytesPatch(exe_start + table_start + entry + ELF_TABLE_SIZE_OFFSET, std::move(field)));
                }
            }
        }
        for (ImagePatch& p : found) patches.push_back(std::move(p));
    }
}

// ---- the command ---------------------------------------------------------------
namespace {

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto up = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; };
               return up(x) == up(y);
           });
}

// A PATH as the user may give it: '\' as well as '/', a leading '/', a ";1" version.
std::string InsideForm(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    const size_t slash = path.rfind('/');
    const std::string leaf = WithoutVersion(slash == std::string::npos ? path : path.substr(slash + 1));
    return slash == std::string::npos ? leaf : path.substr(0, slash + 1) + leaf;
}

// The file record at `path` inside the image, in `found_record`; refused otherwise.
Outcome FindFileRecord(const ImageUse& use, const std::string& given, const ImageRecord*& found_record) {
    const std::string path = InsideForm(given);
    std::vector<const ImageRecord*> found;
    // As recorded, then ignoring case; each also with the '.' that ISO 9660
    // gives a name without an extension ("README" recorded as "README.").
    for (const bool exact : {true, false}) {
        for (const ImageRecord& r : use.Walk().records) {
            const bool same = exact ? (r.path == path || r.path == path + ".")
                                    : (EqualNoCase(r.path, path) || EqualNoCase(r.path, path + "."));
            if (same) found.push_back(&r);
        }
        if (!found.empty()) break;
    }
    if (found.empty()) return Outcome::Refusal(Format("The image holds no file '%s'.", given.c_str()));
    if (found.size() > 1) {
        return Outcome::Refusal(
            Format("The image holds '%s' %zu times, so it cannot be replaced.", given.c_str(), found.size()));
    }
    if (found.front()->is_directory) {
        return Outcome::Refusal(
            Format("'%s' is a directory in the image; only files can be replaced.", given.c_str()));
    }
    found_record = found.front();
    return {};
}

// Opens the change's host file; refused when it cannot be.
Outcome OpenHost(FileChange& change) {
    const char* host = change.host_path.c_str();
    uint64_t size = 0;
    switch (StatHostFile(change.host_path, size)) {
        case HostFileKind::Missing: return Outcome::Refusal(Format("The file '%s' was not found.", host));
        case HostFileKind::NotRegular:
            return Outcome::Refusal(Format("'%s' is not a regular file, so it cannot be put into the image.", host));
        case HostFileKind::Regular: break;
    }
    // Opened without waiting, and only as a regular file: a FIFO put there
    // since would hold the run.
    change.host = platform::OpenHostFile(change.host_path, size);
    if (!change.host) return Outcome::Refusal(Format("The file '%s' cannot be read.", host));
    change.size = size;
    return {};
}

// Whether the host file holds the bytes of the image's copy of `record`.
bool SameAsImage(std::FILE* iso, int64_t image_length, const ImageRecord& record, std::FILE* host, uint64_t host_size) {
    if (host_size != record.size) return false;
    BoundedReader image(iso, image_length);
    BoundedReader file(host, int64_t(host_size));
    std::vector<uint8_t> a(COMPARE_CHUNK), b(COMPARE_CHUNK);
    const int64_t start = int64_t{record.lsn} * SECTOR_SIZE;
    for (uint64_t done = 0; done < host_size;) {
        const size_t n = size_t(std::min<uint64_t>(host_size - done, COMPARE_CHUNK));
        if (!image.ReadExactly(start + int64_t(done), a.data(), n)) return false;
        if (!file.ReadExactly(int64_t(done), b.data(), n)) return false;
        if (std::memcmp(a.data(), b.data(), n) != 0) return false;
        done += n;
    }
    return true;
}

// A file of the image that the dump may have changed, and its dump file.
struct DumpCandidate {
    const ImageRecord* record;
    std::string inside;
    std::string host;
};

// The listed files, each found by its record offset. False when the list
// cannot be read (the refusal says why).
bool CandidatesFromList(const ImageUse& use, const ReplaceRequest& request, std::vector<DumpCandidate>& candidates,
                        std::vector<std::string>& refusals) {
    RebuildList list;
    RebuildPaths paths;
    paths.list = request.list;
    paths.dump_folder = request.dump;
    if (Outcome loaded = LoadFileList(paths, list); !loaded.done()) {
        refusals.push_back(loaded.message);
        return false;
    }
    // The list's files are read where its lines name them.
    KeepListedPaths(list.toc, request.dump);
    std::map<int64_t, const ImageRecord*> by_offset;
    for (const ImageRecord& r : use.Walk().records) by_offset[r.record_offset] = &r;
    for (const TOC_ENTRY& entry : list.toc) {
        if (entry.IsDummy()) continue;
        std::string host = WithoutMark(entry.path);
        const auto found = by_offset.find(entry.record_offset);
        if (found == by_offset.end() || found->second->is_directory) {
            refusals.push_back(Format("The list places '%s' at offset %lld, where the image has no file record.",
                                      host.c_str(), static_cast<long long>(entry.record_offset)));
            continue;
        }
        candidates.push_back({found->second, std::string(entry.inside()), host});
    }
    return true;
}

// Every file of the image, at its path inside the dump folder. False when the
// folder is not there (the refusal says so).
bool CandidatesFromFolder(const ImageUse& use, const ReplaceRequest& request, std::vector<DumpCandidate>& candidates,
                          std::vector<std::string>& refusals) {
    if (!platform::DirectoryExists(request.dump)) {
        refusals.push_back(Format("The dump folder '%s' was not found.", request.dump.c_str()));
        return false;
    }
    for (const ImageRecord& r : use.Walk().records)
        if (!r.is_directory) candidates.push_back({&r, r.path, request.dump + "/" + r.path});
    return true;
}

// The dump form: every listed (or, without a list, every recorded) file whose
// dump copy differs from the image's.
void CollectFromDump(std::FILE* iso, const ImageUse& use, const ReplaceRequest& request,
                     std::vector<FileChange>& changes, std::vector<std::string>& refusals) {
    std::vector<DumpCandidate> candidates;
    const bool found = request.list.empty() ? CandidatesFromFolder(use, request, candidates, refusals)
                                            : CandidatesFromList(use, request, candidates, refusals);
    if (!found) return;
    for (DumpCandidate& c : candidates) {
        FileChange change;
        change.record = c.record;
        change.inside = c.inside;
        change.host_path = c.host;
        if (Outcome opened = OpenHost(change); !opened.done()) {
            refusals.push_back(opened.message);
            continue;
        }
        if (SameAsImage(iso, use.ImageLength(), *c.record, change.host.get(), change.size)) continue;
        changes.push_back(std::move(change));
    }
}

// Where the new image may go: not over the image nor a file put in (by name
// or as the same file), and only over a regular file or a link.
Outcome CheckOutput(std::FILE* iso, const ReplaceRequest& request, const std::vector<FileChange>& changes) {
    if (platform::IsSameFile(iso, request.output)) {
        return Outcome::Refusal(Format(
            "The output '%s' is the image itself; give another name, or --in-place to change the image.",
            request.output.c_str()));
    }
    std::vector<RunFile> inputs = {{"source ISO", request.image, iso}};
    for (const FileChange& c : changes) inputs.push_back({"file put in", c.host_path, c.host.get()});
    std::string problem = CheckRunOutputs({{"new ISO", request.output}}, inputs, "nothing was replaced");
    if (!problem.empty()) return Outcome::Refusal(std::move(problem));
    return {};
}

// Writes the image's copy with the patches as the output, staged and renamed.
Outcome WriteOutput(std::FILE* iso, const ImageUse& use, const std::string& output,
                    const std::vector<ImagePatch>& patches) {
    platform::StagedFile staged(output);
    if (!staged.ok()) return Outcome::WriteFailure(Format("Could not create the ISO '%s'.", output.c_str()));
    const uint64_t length = uint64_t(use.ImageLength());
    bool write_failed = false;
    const bool copied = platform::CopyAtOffsets(iso, 0, staged.stream(), 0, length, write_failed) == length;
    if (!copied || !platform::Seek(staged.stream(), 0) || !WritePatches(staged.stream(), patches).done() ||
        !staged.Commit()) {
        return Outcome::WriteFailure(Format("Writing the ISO '%s' failed; no new image was written.", output.c_str()));
    }
    return {};
}

}  // namespace

namespace {

// The image opened for the request: for reading, or for writing too in place;
// or why it cannot be.
Answer<platform::OwnedStream> OpenImageFor(const ReplaceRequest& request) {
    const char* image = request.image.c_str();
    if (request.in_place && platform::FileExists(request.image) && !platform::IsWritable(request.image)) {
        return Outcome::Refusal(Format("The image '%s' is read-only, so nothing was replaced: make it writable "
                                       "to replace files in place, or write a new image with -o.",
                                       image));
    }
    platform::OwnedStream iso = platform::OpenStream(request.image, request.in_place ? "rb+" : "rb");
    if (!iso) {
        return Outcome::Refusal(platform::FileExists(request.image)
                                    ? Format("The image '%s' cannot be opened%s, so nothing was replaced.", image,
                                             request.in_place ? " for writing" : "")
                                    : Format("Could not open the '%s' ISO!", image));
    }
    return iso;
}

// The files the command line names, each with its record and its host file.
void CollectNamed(const ImageUse& use, const ReplaceRequest& request, std::vector<FileChange>& changes,
                  std::vector<std::string>& refusals) {
    for (const auto& [path, host] : request.files) {
        FileChange change;
        change.inside = InsideForm(path);
        change.host_path = host;
        Outcome found = FindFileRecord(use, path, change.record);
        if (found.done()) found = OpenHost(change);
        if (!found.done()) {
            refusals.push_back(found.message);
            continue;
        }
        change.inside = change.record->path;
        changes.push_back(std::move(change));
    }
}

// Each change alone: named once, its data its own, and room for it.
void CheckEachChange(const ImageUse& use, const std::vector<FileChange>& changes,
                     std::vector<std::string>& refusals) {
    std::map<int64_t, std::string> named;
    for (const FileChange& c : changes) {
        if (!named.emplace(c.record->record_offset, c.inside).second) {
            refusals.push_back(Format("'%s' is named more than once.", c.inside.c_str()));
            continue;
        }
        // An empty file that stays empty writes no data wherever its LSN points.
        const std::vector<const ImageRecord*> sharing =
            c.size == 0 && c.record->size == 0 ? std::vector<const ImageRecord*>{} : use.SharingWith(*c.record);
        if (!sharing.empty()) {
            refusals.push_back(Format("'%s' shares its data with '%s' in the image, so it cannot be replaced alone.",
                                      c.inside.c_str(), sharing.front()->path.c_str()));
            continue;
        }
        const std::string refusal = RoomRefusal(use, c);
        if (!refusal.empty()) refusals.push_back(refusal);
    }
}

// The patches that make the changes (with the title's table, where it has
// one), once nothing is refused; then whether the output may be written.
void PlanPatches(std::FILE* iso, const ImageUse& use, const ReplaceRequest& request,
                 const std::vector<FileChange>& changes, std::vector<ImagePatch>& patches,
                 std::vector<std::string>& refusals) {
    if (refusals.empty()) {
        for (const FileChange& c : changes) {
            if (Outcome planned = PlanFileChange(iso, use, c, true, patches); !planned.done())
                refusals.push_back(planned.message);
        }
        PlanTitleTables(iso, use, changes, patches);
    }
    if (refusals.empty() && !request.in_place) {
        if (Outcome checked = CheckOutput(iso, request, changes); !checked.done()) refusals.push_back(checked.message);
    }
    if (request.in_place) {
        for (const FileChange& c : changes)
            if (platform::IsSameFile(iso, c.host_path))
                refusals.push_back(Format("'%s' is the image itself, so it cannot be put into it.", c.host_path.c_str()));
    }
}

void TellTakenFromDump(const std::vector<FileChange>& changes, platform::Console& console) {
    std::vector<std::string> taken;
    for (const FileChange& c : changes) taken.push_back(c.inside);
    if (taken.empty()) console.Line("No file of the dump differs from the image's copy.");
    else console.Line(Format("Taken from the dump (%zu changed): ", taken.size()) + JoinNames(taken, MAX_NAMED_TAKEN));
}

// Puts the patches into the image itself or into the new image.
Outcome WritePatched(std::FILE* iso, const ImageUse& use, const ReplaceRequest& request,
                     const std::vector<ImagePatch>& patches) {
    if (!request.in_place) return WriteOutput(iso, use, request.output, patches);
    if (patches.empty()) return {};
    Outcome written = WriteInPlace(request.image, iso, use.ImageLength(), patches);
    if (written.kind == OutcomeKind::Refused) written.message += "\nNothing was replaced.";
    return written;
}

}  // namespace

Outcome ReplaceFiles(const ReplaceRequest& request, platform::Console& console) {
    Answer<platform::OwnedStream> opened = OpenImageFor(request);
    if (!opened.done()) return opened.outcome;
    platform::OwnedStream iso = std::move(opened.value);
    ImageUse use;
    if (Outcome read = use.Read(ReadSourceImage(iso.get())); !read.done()) return read;

    std::vector<FileChange> changes;
    std::vector<std::string> refusals;
    if (request.from_dump) {
        CollectFromDump(iso.get(), use, request, changes, refusals);
    } else {
        CollectNamed(use, request, changes, refusals);
    }
    CheckEachChange(use, changes, refusals);
    std::vector<ImagePatch> patches;
    PlanPatches(iso.get(), use, request, changes, patches, refusals);
    if (!refusals.empty()) {
        std::string message;
        for (const std::string& r : refusals) message += r + "\n";
        return Outcome::Refusal(message + "Nothing was replaced.");
    }

    if (request.from_dump) TellTakenFromDump(changes, console);
    if (Outcome written = WritePatched(iso.get(), use, request, patches); !written.done()) return written;
    for (const FileChange& c : changes) {
        console.Printf("Replaced %s: %" PRIu64 " bytes (its room: %" PRIu64 " bytes).\n", c.inside.c_str(), c.size,
                       use.RoomAt(c.record->lsn).bytes);
    }
    const char* where = request.in_place ? request.image.c_str() : request.output.c_str();
    console.Printf("%zu %s replaced in '%s'.\n", changes.size(), changes.size() == 1 ? "file" : "files", where);
    return {};
}
