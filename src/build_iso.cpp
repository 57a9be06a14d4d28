#include "build_iso.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <unordered_map>

#include "image_names.h"
#include "lba_map.h"
#include "platform/platform.h"
#include "platform/safe_output.h"
#include "titles.h"
#include "udf.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// Zero fill is written in blocks of this size.
constexpr uint64_t PADDING_BLOCK = 64 * 1024;
// When SYSTEM.CNF is the last entry, the zeros after its data are counted only
// as far as they can still decide the alignment.
constexpr size_t MAX_TRAILING_ZERO_SCAN = ALIGNMENT_LARGE + 1;
// The record update reads and writes back at most this much in one piece.
constexpr int64_t MAX_UPDATE_SPAN = 4 * 1024 * 1024;
// The header is copied to the new image in blocks of this size.
constexpr int64_t HEADER_COPY_BLOCK = 1 * 1024 * 1024;
// The kernel copies every listed file that is not empty: a copy between two
// files in the kernel costs far less than the same bytes read into the
// program and written out again, even for a file of a few KiB.
constexpr uint64_t MIN_KERNEL_COPY_OF_LISTED_FILE = 1;
// The header goes to the new image by the kernel's copy as well.
constexpr uint64_t MIN_KERNEL_COPY_OF_HEADER = 1;
constexpr size_t OUTPUT_BUFFER_SIZE = 1u << 20;
// Copy jobs handed over ahead of the copy threads, per thread.
constexpr size_t COPY_JOBS_PER_THREAD = 8;
// Copy threads of the rebuild unless SECTORSMITH_THREADS says otherwise. Every
// copy writes into the one new image, and writers to one file take turns on
// its lock: two keep a copy going while the other opens its next file; more
// only wait for the lock (measured on ext4: four threads slower than two).
constexpr unsigned REBUILD_COPY_THREADS = 2;

// ---- header and alignment --------------------------------------------------

int64_t GetISOHeader(int32_t files_num, const uint8_t* buffer, size_t length) {
    if (files_num < 0 || buffer == nullptr) return -1;
    const auto* marker = reinterpret_cast<const uint8_t*>(UDF_FE_MARKER.data());
    const std::boyer_moore_horspool_searcher searcher(marker, marker + UDF_FE_MARKER.size());
    const uint8_t* const end = buffer + length;
    int64_t left = int64_t{files_num} + 1;
    for (const uint8_t* at = buffer;;) {
        const uint8_t* hit = std::search(at, end, searcher);
        if (hit == end) return -1;
        if (--left == 0) return (hit - buffer) + HEADER_END_AFTER_MARKER;
        at = hit + 1;
    }
}

int64_t FindHeaderEnd(std::FILE* iso, int64_t image_length, int32_t files_num, size_t window_bytes) {
    const size_t keep = UDF_FE_MARKER.size() - 1;  // a marker cut by the window's end is found in the next
    if (files_num < 0 || window_bytes <= keep) return -1;
    const BoundedReader image(iso, image_length);
    const auto* marker = reinterpret_cast<const uint8_t*>(UDF_FE_MARKER.data());
    const std::boyer_moore_horspool_searcher searcher(marker, marker + UDF_FE_MARKER.size());
    std::vector<uint8_t> window(window_bytes);
    int64_t left = int64_t{files_num} + 1;
    int64_t base = 0;  // the image offset of window[0]
    size_t held = 0;   // bytes carried over from the window before
    for (;;) {
        const size_t got = image.ReadAt(base + static_cast<int64_t>(held), window.data() + held, window.size() - held);
        if (got == 0) return -1;
        const size_t filled = held + got;
        const uint8_t* const end = window.data() + filled;
        for (const uint8_t* at = window.data();;) {
            const uint8_t* hit = std::search(at, end, searcher);
            if (hit == end) break;
            if (--left == 0) return base + (hit - window.data()) + HEADER_END_AFTER_MARKER;
            at = hit + 1;
        }
        // A marker starting in the last `keep` bytes was not whole yet; the
        // marker cannot overlap itself, so none found above starts there.
        const size_t carry = std::min(keep, filled);
        std::memmove(window.data(), window.data() + filled - carry, carry);
        base += static_cast<int64_t>(filled - carry);
        held = carry;
    }
}

SystemCnfPlace GetSomeInfos(std::FILE* iso, int32_t record, int32_t next_record) {
    // Fields past the image's end read as zero.
    const BoundedReader image(iso, GetFilesize(iso));
    SystemCnfPlace place;
    place.data_start = uint64_t{image.Uint32At(int64_t{record} + RECORD_LSN_OFFSET)} << SECTOR_SHIFT;
    place.data_length = image.Uint32At(int64_t{record} + RECORD_SIZE_OFFSET);
    if (next_record != 0) {
        place.next_start = uint64_t{image.Uint32At(int64_t{next_record} + RECORD_LSN_OFFSET)} << SECTOR_SHIFT;
    }
    return place;
}

namespace {

void AlignmentForSpace(uint64_t space, int32_t& alignment) {
    if (space <= static_cast<uint64_t>(ALIGNMENT_SECTOR)) {
        alignment = ALIGNMENT_SECTOR;
    } else if (space <= static_cast<uint64_t>(ALIGNMENT_LARGE)) {
        alignment = ALIGNMENT_LARGE;
    }
}

// The bytes read from `from` up to and including the first that is not zero,
// or up to the end of the image; counted only up to MAX_TRAILING_ZERO_SCAN.
uint64_t CountBytesToData(std::FILE* iso, uint64_t from) {
    const BoundedReader image(iso, GetFilesize(iso));
    std::vector<uint8_t> bytes(MAX_TRAILING_ZERO_SCAN);
    const size_t got = image.ReadAt(static_cast<int64_t>(from), bytes.data(), bytes.size());
    const auto data = std::find_if(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(got),
                                   [](uint8_t b) { return b != 0; });
    const auto zeros = static_cast<uint64_t>(data - bytes.begin());
    return zeros < got ? zeros + 1 : zeros;
}

}  // namespace

void CheckISOAlignment(const std::vector<TOC_ENTRY>& toc, size_t lines, std::FILE* iso, int32_t& alignment) {
    lines = std::min(lines, toc.size());
    size_t k = 0;
    while (k < lines && (IsDummyEntry(toc[k].path) || toc[k].path.find("SYSTEM.CNF") == std::string::npos)) ++k;
    if (k == lines || toc[k].record_offset == 0) {
        alignment = ALIGNMENT_NO_SYSTEM_CNF;
        return;
    }
    const bool next_listed = k + 1 < lines && !IsDummyEntry(toc[k + 1].path);
    const int32_t next_record = next_listed ? toc[k + 1].record_offset : 0;
    const SystemCnfPlace place = GetSomeInfos(iso, toc[k].record_offset, next_record);
    const uint64_t data_end = place.data_start + place.data_length;
    if (next_record != 0) {
        AlignmentForSpace(place.next_start - data_end, alignment);  // a next file before it wraps: undecided
    } else {
        AlignmentForSpace(CountBytesToData(iso, data_end), alignment);
    }
}

// ---- record update ---------------------------------------------------------

namespace {

void PutRecordFields(uint8_t* at, const TOC_ENTRY& entry) {
    PutBoth32(at, static_cast<uint32_t>(entry.lsn));
    PutBoth32(at + (RECORD_SIZE_OFFSET - RECORD_LSN_OFFSET), static_cast<uint32_t>(entry.size));
}

}  // namespace

void Update_ISO_TOC(std::FILE* iso, const std::vector<TOC_ENTRY>& toc, size_t lines) {
    lines = std::min(lines, toc.size());
    // The records lie together in the directory extents: they are read a span
    // of at most MAX_UPDATE_SPAN bytes at a time, rewritten in memory and
    // written back. Sorted stably, a record listed twice takes its later line.
    std::vector<size_t> order;
    for (size_t k = 0; k < lines; ++k) {
        if (!IsDummyEntry(toc[k].path)) order.push_back(k);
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
                PutRecordFields(span.data() + (entry.record_offset - first + RECORD_LSN_OFFSET), entry);
            }
            platform::Seek(iso, first);
            std::fwrite(span.data(), 1, span.size(), iso);
        } else {
            // Records at or past the image's end: each written on its own.
            for (size_t g = i; g < j; ++g) {
                const TOC_ENTRY& entry = toc[order[g]];
                uint8_t fields[RECORD_FIELDS_END_OFFSET - RECORD_LSN_OFFSET];
                PutRecordFields(fields, entry);
                platform::Seek(iso, int64_t{entry.record_offset} + RECORD_LSN_OFFSET);
                std::fwrite(fields, 1, sizeof fields, iso);
            }
        }
        i = j;
    }
}

// ---- dummy blocks ----------------------------------------------------------

bool WriteZeros(std::FILE* stream, uint64_t count) {
    static const uint8_t zeros[PADDING_BLOCK] = {};
    while (count > 0) {
        const size_t chunk = static_cast<size_t>(std::min(count, PADDING_BLOCK));
        if (std::fwrite(zeros, 1, chunk, stream) != chunk) return false;
        count -= chunk;
    }
    return true;
}

bool InsertDummyBlock(std::FILE* out, uint64_t bytes, platform::Console& console) {
    console.Printf("Inserting dummy block with a length of %llu bytes\n", static_cast<unsigned long long>(bytes));
    if (!WriteZeros(out, bytes)) return false;
    console.Line("The dummy block has been inserted");
    const int64_t at = platform::Tell(out);
    if (at < 0) return false;
    const uint64_t end = Padding(out, static_cast<uint64_t>(at), SECTOR_SIZE);
    return end % SECTOR_SIZE == 0;
}

// ---- output helpers --------------------------------------------------------

uint64_t Padding(std::FILE* stream, uint64_t position, uint64_t multiple) {
    if (multiple == 0) return position;
    static const uint8_t zeros[PADDING_BLOCK] = {};
    uint64_t missing = (multiple - position % multiple) % multiple;
    while (missing > 0) {
        const size_t chunk = static_cast<size_t>(std::min(missing, PADDING_BLOCK));
        const size_t put = std::fwrite(zeros, 1, chunk, stream);
        position += put;
        missing -= put;
        if (put < chunk) break;
    }
    return position;
}

uint64_t FinalImageLength(uint64_t padded_length, uint64_t data_end) {
    if (data_end + SECTOR_SIZE > padded_length) return padded_length + IMAGE_END_MULTIPLE;
    return padded_length;
}

void SetLastSectorLocation(uint8_t* sector, uint32_t lsn) {
    Put32LE(sector + TAG_LOCATION_OFFSET, lsn);
    sector[TAG_CHECKSUM_OFFSET] = TagChecksum(sector);
}

platform::OwnedStream OpenHostFile(const std::string& path, uint64_t& size) {
#if defined(_WIN32)
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
    platform::OwnedStream file = platform::OpenStream(path, "rb");
    if (file) size = static_cast<uint64_t>(GetFilesize(file.get()));
    return file;
#else
    // Opened without waiting (a FIFO in the dump folder must not hold the run),
    // then taken only when it is a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    platform::OwnedStream file(fdopen(fd, "rb"));
    if (!file) {
        close(fd);
        return nullptr;
    }
    std::setvbuf(file.get(), nullptr, _IONBF, 0);  // read straight into the copy buffer
    size = static_cast<uint64_t>(st.st_size);
    return file;
#endif
}

bool CopyFileData(std::FILE* source, std::FILE* destination, uint64_t position, uint64_t length) {
    (void)position;  // the destination stands there already
    // The kernel moves the bytes where it can (no copy through user space; a
    // reflink where the file system offers one).
    return SaveFile(source, destination, length, MIN_KERNEL_COPY_OF_LISTED_FILE);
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
RunResult FailWithoutImage(platform::Console& console, const std::string& problem) {
    return Fail(console, problem + "\n" + std::string(NO_NEW_IMAGE));
}

// Remembers the first listed file that is one of the patched executables.
void NoteExecutable(const TOC_ENTRY& entry, size_t k, ImageBody& body) {
    if (body.executable) return;
    if (const Title* title = PatchedTitleNamedIn(entry.path)) {
        body.executable = k;
        body.title = title;
    }
}

// A dummy line's block in bytes; a line without a valid count is told (and
// waits for a key) and gives none.
std::optional<uint64_t> DummyBytes(const TOC_ENTRY& entry, platform::Console& console) {
    const std::optional<int32_t> sectors = GetDummySectors(entry.path);
    if (!sectors) {
        console.Latin1Line("O tamanho do bloco dummy n\xE3o foi informado ap\xF3s a string 'dummy:'");
        console.Latin1Line("ou o tamanho informado n\xE3o \xE9 v\xE1lido!");
        console.Latin1Line("Pressione qualquer tecla para continuar");
        console.WaitKey();
        return std::nullopt;
    }
    return static_cast<uint64_t>(*sectors) * SECTOR_SIZE;
}

// A dummy line: its zeros at the output's position (an invalid count is told
// and passed over). False when a write failed.
bool WriteDummyEntry(std::FILE* out, const TOC_ENTRY& entry, platform::Console& console, ImageBody& body) {
    const std::optional<uint64_t> dummy = DummyBytes(entry, console);
    if (!dummy) return true;
    const uint64_t bytes = *dummy;
    if (!InsertDummyBlock(out, bytes, console)) return false;
    body.position = static_cast<uint64_t>(platform::Tell(out));
    if (bytes > 0) body.data_end = body.position;
    return true;
}

uint64_t RoundUpTo(uint64_t value, uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// Copies the source's first `length` bytes to the output, a block at a time.
bool CopyHeader(std::FILE* iso, std::FILE* out, int64_t length, std::string& problem) {
    // What the kernel leaves (all of it where it cannot copy) goes through a block.
    int64_t at = 0;
    if (length > 0 && platform::Seek(iso, 0)) {
        at = static_cast<int64_t>(KernelCopy(iso, out, static_cast<uint64_t>(length), MIN_KERNEL_COPY_OF_HEADER));
    }
    if (at == length) return true;
    const BoundedReader image(iso, length);
    std::vector<uint8_t> block(static_cast<size_t>(std::min<int64_t>(length - at, HEADER_COPY_BLOCK)));
    while (at < length) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(length - at, HEADER_COPY_BLOCK));
        if (!image.ReadExactly(at, block.data(), n)) {
            problem = "The ISO header could not be read.";
            return false;
        }
        if (std::fwrite(block.data(), 1, n, out) != n) {
            problem.clear();
            return false;
        }
        at += static_cast<int64_t>(n);
    }
    return true;
}

std::string ChangedWhileCopied(const TOC_ENTRY& entry) {
    return Format("The file '%s' changed while it was being copied: it no longer holds the %llu bytes it had.",
                  entry.path.c_str(), static_cast<unsigned long long>(entry.size));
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

std::vector<RunFile> ListedFiles(const std::vector<TOC_ENTRY>& toc) {
    std::vector<RunFile> files;
    files.reserve(toc.size());
    for (const TOC_ENTRY& entry : toc) {
        if (IsDummyEntry(entry.path)) continue;
        std::string path = entry.path;
        if (!path.empty() && path.back() == '*') path.pop_back();
        files.push_back(RunFile{"listed file", std::move(path)});
    }
    return files;
}

std::string ExistingDumpFolder(const std::string& folder) {
    if (platform::DirectoryExists(folder)) return folder;
    std::string upper = folder;
    StringToUpper(upper);
    return platform::DirectoryExists(upper) ? upper : folder;
}

bool PlaceListInDumpFolder(const ImageRecords& walk, const std::string& dump_folder, std::vector<TOC_ENTRY>& toc,
                           std::string& problem) {
    std::unordered_map<int64_t, const std::string*> inside;
    for (const ImageRecord& r : walk.records) {
        if (!r.is_directory) inside.emplace(r.record_offset, &r.path);
    }
    const std::optional<std::string> list_folder = ListDumpFolder(toc, [&inside](int64_t record) {
        const auto found = inside.find(record);
        return found == inside.end() ? std::string() : *found->second;
    });
    return PlaceInDumpFolder(toc, list_folder.value_or(dump_folder), dump_folder, problem);
}

bool PlaceListInDumpFolder(std::FILE* iso, const std::string& dump_folder, std::vector<TOC_ENTRY>& toc,
                           std::string& problem) {
    return PlaceListInDumpFolder(ReadImageRecords(iso, GetFilesize(iso)), dump_folder, toc, problem);
}

HostFileKind StatHostFile(const std::string& path, uint64_t& size) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) return HostFileKind::Missing;
    if (!std::filesystem::is_regular_file(status)) return HostFileKind::NotRegular;
    const uintmax_t length = std::filesystem::file_size(path, ec);
    if (ec) return HostFileKind::Missing;
    size = static_cast<uint64_t>(length);
    return HostFileKind::Regular;
}

bool LoadFileList(const RebuildPaths& paths, RebuildList& list, std::string& problem) {
    platform::OwnedStream stream = OpenList(paths.list, list.opened);
    if (!stream) {
        problem = Format("The files log '%s' was not found!", paths.list.c_str());
        return false;
    }
    if (!DumpFolderExists(paths.dump_folder)) {
        problem = Format("The directory '%s' with the dumped files was not found!", paths.dump_folder.c_str());
        return false;
    }
    list.files_num = GetFilesNum(stream.get());
    if (list.files_num < 0) {
        problem = Format("The files log '%s' does not end with a '//' count line.", paths.list.c_str());
        return false;
    }
    try {
        return ReadFileList(stream.get(), list.files_num, list.toc, problem);
    } catch (const std::bad_alloc&) {
        list.toc = std::vector<TOC_ENTRY>();
        problem = "Failed to allocate memory to load the filelist";
        return false;
    }
}

bool ReadSourceHeader(std::FILE* iso, const RebuildList& list, SourceHeader& header, std::string& problem) {
    header.source_size = GetFilesize(iso);
    if (header.source_size < SECTOR_SIZE) {
        problem = "The ISO image is shorter than one sector.";
        return false;
    }
    header.length = FindHeaderEnd(iso, header.source_size, list.files_num);
    if (header.length < 0) {
        problem = Format("The ISO image holds fewer than the %lld UDF File Entries the files log counts, "
                         "so it cannot be rebuilt.",
                         static_cast<long long>(list.files_num) + 1);
        return false;
    }
    if (header.length > header.source_size) {
        problem = "The ISO header runs past the end of the image, so this image cannot be rebuilt.";
        return false;
    }
    if (header.length < PVD_VOLUME_SPACE_SIZE_BE_AT + 4) {
        problem = "The ISO header ends before its volume descriptor, so this image cannot be rebuilt.";
        return false;
    }
    for (const TOC_ENTRY& entry : list.toc) {
        if (!IsDummyEntry(entry.path) && int64_t{entry.record_offset} + RECORD_FIELDS_END_OFFSET > header.length) {
            problem = Format("The record offset of '%s' lies outside the ISO header.", entry.path.c_str());
            return false;
        }
    }
    return true;
}

namespace {

// A name from the image as a message may show it: control bytes as '?'.
std::string Printable(const std::string& name) {
    std::string shown = name;
    for (char& c : shown) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) c = '?';
    }
    return shown;
}

}  // namespace

bool CheckRecordOffsets(const ImageRecords& walk, const std::vector<TOC_ENTRY>& toc, std::string& problem) {
    if (std::none_of(toc.begin(), toc.end(), [](const TOC_ENTRY& e) { return !IsDummyEntry(e.path); })) return true;
    if (!walk.complete) {
        problem = "The directory records of the ISO image could not be read whole, so the files log cannot be "
                  "checked against them.";
        return false;
    }
    std::vector<int64_t> file_records;
    for (const ImageRecord& r : walk.records) {
        if (!r.is_directory) file_records.push_back(r.record_offset);
    }
    std::sort(file_records.begin(), file_records.end());
    for (size_t k = 0; k < toc.size(); ++k) {
        if (IsDummyEntry(toc[k].path)) continue;
        if (!std::binary_search(file_records.begin(), file_records.end(), int64_t{toc[k].record_offset})) {
            problem = Format("Line %zu of the files log gives the record offset %lld, where the ISO image holds no "
                             "file record.",
                             k + 1, static_cast<long long>(toc[k].record_offset));
            return false;
        }
    }
    return true;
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
bool LayerFileRecords(std::FILE* iso, int64_t source_size, uint32_t base, std::vector<ImageRecord>& files) {
    ImageRecords walk = ReadImageRecords(iso, source_size, base);
    if (!walk.complete) return false;
    files.clear();
    for (ImageRecord& r : walk.records) {
        if (!r.is_directory) files.push_back(std::move(r));
    }
    std::sort(files.begin(), files.end(),
              [](const ImageRecord& a, const ImageRecord& b) { return a.record_offset < b.record_offset; });
    return true;
}

// Layer 1's alignment as CheckISOAlignment tells layer 0's: from the space
// between its first file's data and the next file's start (or, with one file,
// the zeros after it).
int32_t Layer1Alignment(std::FILE* iso, const LayerInfo& info, const std::vector<ImageRecord>& files) {
    std::vector<const ImageRecord*> by_lsn;
    for (const ImageRecord& r : files) {
        if (r.size > 0 && r.lsn > LAYER1_PVD_RELATIVE) by_lsn.push_back(&r);
    }
    std::stable_sort(by_lsn.begin(), by_lsn.end(),
                     [](const ImageRecord* a, const ImageRecord* b) { return a->lsn < b->lsn; });
    int32_t alignment = ALIGNMENT_UNDECIDED;
    if (by_lsn.empty()) return alignment;
    const uint64_t data_end = static_cast<uint64_t>(Layer1Offset(info, by_lsn[0]->lsn)) + by_lsn[0]->size;
    if (by_lsn.size() > 1) {
        const uint64_t next = static_cast<uint64_t>(Layer1Offset(info, by_lsn[1]->lsn));
        if (next >= data_end) AlignmentForSpace(next - data_end, alignment);
    } else {
        AlignmentForSpace(CountBytesToData(iso, data_end), alignment);
    }
    return alignment;
}

bool HasRecordAt(const std::vector<ImageRecord>& files, int64_t record_offset) {
    const auto at = std::lower_bound(files.begin(), files.end(), record_offset,
                                     [](const ImageRecord& r, int64_t offset) { return r.record_offset < offset; });
    return at != files.end() && at->record_offset == record_offset;
}

}  // namespace

ImageRecords ReadBothLayersRecords(std::FILE* iso, int64_t source_size, const LayerInfo& info) {
    ImageRecords both = ReadImageRecords(iso, source_size);
    ImageRecords layer1 = ReadImageRecords(iso, source_size, info.base);
    both.complete = both.complete && layer1.complete;
    const std::string top = std::string(LAYER1_FOLDER) + "/";
    for (ImageRecord& r : layer1.records) {
        r.path.insert(0, top);
        both.records.push_back(std::move(r));
    }
    return both;
}

bool ReadDualLayerSource(std::FILE* iso, const LayerInfo& info, const RebuildList& list, SourceHeader& header,
                         LayerPlan& layers, std::string& problem) {
    header.source_size = GetFilesize(iso);
    const BoundedReader image(iso, header.source_size);
    layers = LayerPlan{};
    layers.dual = true;
    layers.old_break = info.break_sector;
    layers.new_break = info.break_sector;
    layers.layer1_udf = info.layer1_udf;
    const int64_t break_at = int64_t{info.break_sector} * SECTOR_SIZE;

    // Layer 0's header ends with the last File Entry its UDF volume holds
    // (one over both layers holds layer 1's too), whatever the list counts.
    udf::Volume volume;
    std::string why;
    if (!udf::ReadVolume(iso, volume, why)) {
        problem = Format("The UDF side of layer 0 cannot be read (%s), so the end of its header cannot be found and "
                         "this image cannot be rebuilt.",
                         why.c_str());
        return false;
    }
    header.length = (int64_t{volume.partition_start} + volume.blocks_in_use) * SECTOR_SIZE;
    if (header.length > break_at || header.length < PVD_VOLUME_SPACE_SIZE_BE_AT + 4) {
        problem = "Layer 0's UDF File Entries do not end inside layer 0, so this image cannot be rebuilt.";
        return false;
    }

    std::vector<ImageRecord> files[2];
    if (!LayerFileRecords(iso, header.source_size, 0, files[0]) ||
        !LayerFileRecords(iso, header.source_size, info.base, files[1])) {
        problem = "The directory records of the ISO image could not be read whole, so the files log cannot be "
                  "checked against them.";
        return false;
    }
    // Layer 1's header runs from X up to its first file's data.
    layers.layer1_header_end = header.source_size - SECTOR_SIZE;
    for (const ImageRecord& r : files[1]) {
        const int64_t start = Layer1Offset(info, r.lsn);
        if (r.size > 0 && r.lsn > LAYER1_PVD_RELATIVE && start < layers.layer1_header_end)
            layers.layer1_header_end = start;
    }
    if (layers.layer1_header_end < break_at + SECTOR_SIZE) {
        problem = "Layer 1's first file starts before its volume descriptor, so this image cannot be rebuilt.";
        return false;
    }
    for (size_t k = 0; k < list.toc.size(); ++k) {
        const TOC_ENTRY& entry = list.toc[k];
        if (IsDummyEntry(entry.path)) continue;
        const int64_t fields_end = entry.record_offset + RECORD_FIELDS_END_OFFSET;
        const bool inside = entry.layer == 0 ? fields_end <= header.length
                                             : entry.record_offset >= break_at && fields_end <= layers.layer1_header_end;
        if (!inside || !HasRecordAt(files[entry.layer == 0 ? 0 : 1], entry.record_offset)) {
            problem = Format("Line %zu of the files log gives the record offset %lld, where layer %d of the ISO image "
                             "holds no file record.",
                             k + 1, static_cast<long long>(entry.record_offset), entry.layer == 0 ? 0 : 1);
            return false;
        }
    }
    layers.layer1_alignment = Layer1Alignment(iso, info, files[1]);
    layers.layer0_anchor = IsAnchorAt(image, info.break_sector - 1, info.break_sector - 1);
    const uint32_t last = static_cast<uint32_t>(header.source_size / SECTOR_SIZE) - 1;
    layers.final_anchor_relative = IsAnchorAt(image, last, last - info.base);
    return true;
}

bool CheckRecordOffsets(std::FILE* iso, int64_t source_size, const std::vector<TOC_ENTRY>& toc, std::string& problem) {
    if (std::none_of(toc.begin(), toc.end(), [](const TOC_ENTRY& e) { return !IsDummyEntry(e.path); })) return true;
    return CheckRecordOffsets(ReadImageRecords(iso, source_size), toc, problem);
}

bool CheckEveryFileListed(const ImageRecords& walk, const std::vector<TOC_ENTRY>& toc, std::string& problem) {
    std::vector<int64_t> listed;
    for (const TOC_ENTRY& entry : toc) {
        if (!IsDummyEntry(entry.path)) listed.push_back(entry.record_offset);
    }
    std::sort(listed.begin(), listed.end());
    // A file of the image without a line keeps its old place in the copied
    // header, where the new image holds other bytes; extraction passes over a
    // record whose name cannot be a dump file's, so its data has nothing to be
    // placed by.
    for (const ImageRecord& r : walk.records) {
        if (r.is_directory || std::binary_search(listed.begin(), listed.end(), r.record_offset)) continue;
        problem = Format("The file '%s' of the ISO image (its record at offset %lld) has no line in the files log "
                         "(extraction passes over a name that cannot be a dump file's), so its data could not be "
                         "placed and the image cannot be rebuilt.",
                         Printable(r.path).c_str(), static_cast<long long>(r.record_offset));
        return false;
    }
    return true;
}

bool CheckHeaderWhole(std::FILE* iso, const SourceHeader& header, const ImageRecords& walk, int32_t files_num,
                      std::string& problem) {
    // The File Entries lie between the directory extents and the first file's
    // data; one more marker there means the count is short of them.
    int64_t first_data = header.source_size;
    for (const ImageRecord& r : walk.records) {
        const int64_t at = int64_t{r.lsn} * SECTOR_SIZE;
        if (!r.is_directory && r.size > 0 && at >= header.length) first_data = std::min(first_data, at);
    }
    if (FindHeaderEnd(iso, first_data, files_num + 1) < 0) return true;
    problem = Format("The files log counts %d files and directories, but the ISO header holds more UDF File Entries "
                     "than that (extraction did not reach every record), so copying the header would cut it and the "
                     "image cannot be rebuilt.",
                     files_num);
    return false;
}

bool DecideAlignment(const std::vector<TOC_ENTRY>& toc, std::FILE* iso, int32_t& alignment, std::string& notice,
                     std::string& problem) {
    alignment = ALIGNMENT_UNDECIDED;
    notice.clear();
    CheckISOAlignment(toc, toc.size(), iso, alignment);
    if (alignment == ALIGNMENT_UNDECIDED) {
        notice = "Couldn't to verify the default alignment used in this ISO image.\nMaybe this ISO is damaged. "
                 "The alignment with 32768 bytes will be used\n'Press any key to continue\n";
        alignment = ALIGNMENT_LARGE;
    } else if (alignment == ALIGNMENT_NO_SYSTEM_CNF) {
        problem = "SYSTEM.CNF file not found in ISO. The ISO may be damaged!";
        return false;
    }
    return true;
}

bool ReadFinalSector(std::FILE* iso, int64_t source_size, uint8_t* sector, std::string& problem) {
    const BoundedReader image(iso, source_size);
    if (!image.ReadExactly(source_size - SECTOR_SIZE, sector, static_cast<size_t>(SECTOR_SIZE))) {
        problem = "The last sector of the ISO image could not be read.";
        return false;
    }
    return true;
}

namespace {

// Why a line cannot be placed: the message is in `problem`.
using Refusal = std::optional<PlanResult>;

std::string PastDualLayerDvd(size_t k) {
    return Format("Line %zu of the files log takes the new image past the %llu bytes of a dual-layer DVD, "
                  "so it cannot be rebuilt.",
                  k + 1, static_cast<unsigned long long>(MAX_IMAGE_BYTES));
}

// Places list line k at `position`: a dummy line's zeros (to the next sector),
// or a listed file with its size from the host, padded to the alignment counted
// from `align_from`. A line that takes the position past `limit` is refused
// with `past_limit`'s message.
Refusal PlaceEntry(TOC_ENTRY& entry, size_t k, uint64_t& position, uint64_t& data_end, uint64_t align_from,
                   int32_t alignment, uint64_t limit, const std::function<std::string(size_t)>& past_limit,
                   std::string& problem) {
    const auto too_long = [&] {
        problem = past_limit(k);
        return Refusal(PlanResult::Refused);
    };
    if (IsDummyEntry(entry.path)) {
        // An invalid count inserts no block; the copy tells it in its turn.
        // The entry keeps where its zeros start and their byte count.
        const uint64_t bytes = static_cast<uint64_t>(GetDummySectors(entry.path).value_or(0)) * SECTOR_SIZE;
        if (bytes > MAX_IMAGE_BYTES) return too_long();
        entry.lsn = static_cast<int32_t>(position / SECTOR_SIZE);
        entry.size = bytes;
        position = RoundUpTo(position + bytes, SECTOR_SIZE);
        if (bytes > 0) data_end = position;
        if (position > limit) return too_long();
        return std::nullopt;
    }
    switch (StatHostFile(entry.path, entry.size)) {
        case HostFileKind::Missing:
            problem = ListedFileProblem(entry.path);
            return PlanResult::FileMissing;
        case HostFileKind::NotRegular:
            problem = Format("The listed path '%s' is not a regular file, so it cannot be copied into the image.",
                             entry.path.c_str());
            return PlanResult::Refused;
        case HostFileKind::Regular:
            break;
    }
    if (entry.size > MAX_LISTED_FILE_BYTES) {
        problem = Format("The file '%s' is %llu bytes long; a directory record holds less than 4 GiB, so it "
                         "cannot be rebuilt.",
                         entry.path.c_str(), static_cast<unsigned long long>(entry.size));
        return PlanResult::Refused;
    }
    entry.lsn = static_cast<int32_t>(position / SECTOR_SIZE);
    position += entry.size;
    if (entry.size > 0) data_end = position;
    position = align_from + RoundUpTo(position - align_from, static_cast<uint64_t>(alignment));
    if (position > limit) return too_long();
    return std::nullopt;
}

}  // namespace

PlanResult PlanImageLayout(std::vector<TOC_ENTRY>& toc, int64_t header_length, int32_t alignment, ImageLayout& layout,
                           std::string& problem) {
    uint64_t position = static_cast<uint64_t>(header_length);
    uint64_t data_end = position;
    for (size_t k = 0; k < toc.size(); ++k) {
        if (const Refusal refused =
                PlaceEntry(toc[k], k, position, data_end, 0, alignment, MAX_IMAGE_BYTES, PastDualLayerDvd, problem))
            return *refused;
    }
    layout.body_end = position;
    layout.data_end = data_end;
    layout.image_length = FinalImageLength(RoundUpTo(position, IMAGE_END_MULTIPLE), data_end);
    if (layout.image_length > MAX_IMAGE_BYTES) {
        problem = PastDualLayerDvd(toc.empty() ? 0 : toc.size() - 1);
        return PlanResult::Refused;
    }
    return PlanResult::Planned;
}

PlanResult PlanDualLayerLayout(std::vector<TOC_ENTRY>& toc, int64_t header_length, int32_t alignment,
                               const LayerPlan& layers, ImageLayout& layout, std::string& problem) {
    layout.layers = layers;
    layout.sources.clear();
    // Layer 0 keeps room for its final anchor, when it has one, in its last sector.
    const uint64_t anchor_bytes = layers.layer0_anchor ? SECTOR_SIZE : 0;
    const uint64_t layer0_limit = uint64_t{MAX_LAYER0_SECTORS} * SECTOR_SIZE - anchor_bytes;
    const auto past_layer0 = [](size_t k) {
        return Format("Line %zu of the files log takes layer 0 past the %u sectors a dual-layer DVD's first layer "
                      "holds, so it cannot be rebuilt.",
                      k + 1, MAX_LAYER0_SECTORS);
    };
    uint64_t position = static_cast<uint64_t>(header_length);
    uint64_t data_end = position;
    size_t last_line = 0;
    for (size_t k = 0; k < toc.size(); ++k) {
        if (toc[k].layer != 0) continue;
        last_line = k;
        if (const Refusal refused =
                PlaceEntry(toc[k], k, position, data_end, 0, alignment, layer0_limit, past_layer0, problem))
            return *refused;
    }
    // The break stays where it was while layer 0 still ends by it.
    const uint64_t layer0_end = RoundUpTo(position, SECTOR_SIZE) + anchor_bytes;
    uint64_t new_break = layers.old_break;
    if (layer0_end > uint64_t{layers.old_break} * SECTOR_SIZE) {
        new_break = RoundUpTo(layer0_end / SECTOR_SIZE, LAYER_BREAK_MULTIPLE);
    }
    if (new_break > MAX_LAYER0_SECTORS) {
        problem = past_layer0(last_line);
        return PlanResult::Refused;
    }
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
    position = new_break * SECTOR_SIZE + layer1_header;
    data_end = position;
    for (size_t k = 0; k < toc.size(); ++k) {
        if (toc[k].layer == 0) continue;
        last_line = k;
        if (const Refusal refused =
                PlaceEntry(toc[k], k, position, data_end, new_base, layer1_alignment, MAX_IMAGE_BYTES, PastDualLayerDvd,
                           problem))
            return *refused;
    }
    layout.body_end = position;
    layout.data_end = data_end;
    layout.image_length = FinalImageLength(RoundUpTo(position, IMAGE_END_MULTIPLE), data_end);
    if (layout.image_length > MAX_IMAGE_BYTES) {
        problem = PastDualLayerDvd(last_line);
        return PlanResult::Refused;
    }
    return PlanResult::Planned;
}

namespace {

// Moves the output on to the next multiple of `multiple` without writing: the
// bytes passed over read as zeros once anything is written after them or the
// file is given its final length. Returns the position reached (the one given
// when the move failed).
uint64_t SkipToMultiple(std::FILE* out, uint64_t position, uint64_t multiple) {
    const uint64_t target = RoundUpTo(position, multiple);
    if (target == position) return position;
    return platform::Seek(out, static_cast<int64_t>(target)) ? target : position;
}

}  // namespace

BodyResult WriteImageBody(std::FILE* out, std::FILE* iso, int64_t header_length, std::vector<TOC_ENTRY>& toc,
                          int32_t alignment, platform::Console& console, ImageBody& body, std::string& problem) {
    if (!CopyHeader(iso, out, header_length, problem)) return BodyResult::Refused;
    body.position = static_cast<uint64_t>(header_length);
    body.data_end = body.position;
    for (size_t k = 0; k < toc.size(); ++k) {
        TOC_ENTRY& entry = toc[k];
        if (IsDummyEntry(entry.path)) {
            if (!WriteDummyEntry(out, entry, console, body)) return BodyResult::WriteFailed;
            continue;
        }
        uint64_t size = 0;
        platform::OwnedStream file = OpenHostFile(entry.path, size);
        if (!file) {
            problem = ListedFileProblem(entry.path);
            return BodyResult::FileMissing;
        }
        // The layout was planned from the sizes the files had then.
        if (size != entry.size || body.position != uint64_t{static_cast<uint32_t>(entry.lsn)} * SECTOR_SIZE) {
            problem = ChangedWhileCopied(entry);
            return BodyResult::Refused;
        }
        const bool copied = CopyFileData(file.get(), out, body.position, entry.size);
        const bool short_read = !copied && !std::ferror(out);  // the source ran short
        file.reset();
        if (short_read) {
            problem = ChangedWhileCopied(entry);
            return BodyResult::Refused;
        }
        if (!copied) return BodyResult::WriteFailed;
        body.position += entry.size;
        if (entry.size > 0) body.data_end = body.position;
        body.position = SkipToMultiple(out, body.position, static_cast<uint64_t>(alignment));
        if (std::ferror(out) || body.position % static_cast<uint64_t>(alignment) != 0) return BodyResult::WriteFailed;
        console.Line(entry.path);
        console.FileDone(entry.path, entry.size);
        NoteExecutable(entry, k, body);
    }
    return BodyResult::Written;
}

namespace {

// What one copy job came to, read by the submitting thread once `state` says
// the job has finished.
struct CopyOutcome {
    enum : uint8_t { Pending, Copied, Failed };
    std::atomic<uint8_t> state{Pending};
    BodyResult kind = BodyResult::Written;
    std::string message;
};

// The source ranges the plan places beside the header (layer 1's own header,
// layer 0's final anchor), each at its place by a positioned copy.
BodyResult CopySourcePieces(std::FILE* iso, std::FILE* out, const ImageLayout& layout, std::string& problem) {
    for (const PlacedSource& piece : layout.sources) {
        bool write_failed = false;
        if (platform::CopyAtOffsets(iso, piece.source_offset, out, piece.destination_offset, piece.length,
                                    write_failed) != piece.length) {
            if (write_failed) return BodyResult::WriteFailed;
            problem = "The second layer's header could not be read from the ISO image.";
            return BodyResult::Refused;
        }
    }
    return BodyResult::Written;
}

// Copies one listed file to its planned place with positioned writes.
std::string CopyListedFileAt(const TOC_ENTRY& entry, std::FILE* out, CopyOutcome& outcome) {
    uint64_t size = 0;
    platform::OwnedStream file = OpenHostFile(entry.path, size);
    if (!file) {
        outcome.kind = BodyResult::FileMissing;
        outcome.message = ListedFileProblem(entry.path);
    } else if (size != entry.size) {
        outcome.kind = BodyResult::Refused;
        outcome.message = ChangedWhileCopied(entry);
    } else {
        bool write_failed = false;
        const uint64_t at = uint64_t{static_cast<uint32_t>(entry.lsn)} * SECTOR_SIZE;
        if (platform::CopyAtOffsets(file.get(), 0, out, at, size, write_failed) != size) {
            outcome.kind = write_failed ? BodyResult::WriteFailed : BodyResult::Refused;
            outcome.message = ChangedWhileCopied(entry);
        }
    }
    const bool copied = outcome.kind == BodyResult::Written;
    outcome.state.store(copied ? CopyOutcome::Copied : CopyOutcome::Failed, std::memory_order_release);
    return copied ? std::string() : outcome.message;
}

}  // namespace

BodyResult WriteImageBodyAt(std::FILE* out, std::FILE* iso, int64_t header_length, std::vector<TOC_ENTRY>& toc,
                            const ImageLayout& layout, unsigned threads, platform::Console& console, ImageBody& body,
                            std::string& problem) {
    // The padding and the dummy blocks are the zeros the file's new length
    // brings; only the header and the files' bytes are written.
    if (!CopyHeader(iso, out, header_length, problem)) return BodyResult::Refused;
    if (!platform::SetFileLength(out, layout.image_length)) return BodyResult::WriteFailed;
    if (const BodyResult placed = CopySourcePieces(iso, out, layout, problem); placed != BodyResult::Written)
        return placed;

    std::vector<CopyOutcome> outcomes(toc.size());
    OrderedPool pool(threads, size_t{threads} * COPY_JOBS_PER_THREAD);
    size_t told = 0;  // entries before this one are told (or were dummy lines)
    bool failed = false;
    // Names the copied files in list order, as far as their copies have
    // finished, up to the first that failed.
    const auto tell_finished = [&](size_t up_to) {
        for (; !failed && told < up_to; ++told) {
            const uint8_t state = outcomes[told].state.load(std::memory_order_acquire);
            if (state == CopyOutcome::Pending) return;
            if (state == CopyOutcome::Failed) {
                failed = true;
                return;
            }
            console.Line(toc[told].path);
            console.FileDone(toc[told].path, toc[told].size);
            NoteExecutable(toc[told], told, body);
        }
    };
    for (size_t k = 0; k < toc.size() && !failed && !pool.Failed(); ++k) {
        const TOC_ENTRY& entry = toc[k];
        if (!IsDummyEntry(entry.path)) {
            pool.Submit([&entry, out, &outcome = outcomes[k]] { return CopyListedFileAt(entry, out, outcome); });
            tell_finished(k + 1);
            continue;
        }
        // A dummy line is told after every file before it.
        pool.Wait();
        tell_finished(k);
        if (failed) break;
        if (const std::optional<uint64_t> bytes = DummyBytes(entry, console)) {
            console.Printf("Inserting dummy block with a length of %llu bytes\n", static_cast<unsigned long long>(*bytes));
            console.Line("The dummy block has been inserted");
        }
        told = k + 1;
    }
    pool.Wait();
    tell_finished(toc.size());
    for (size_t k = 0; k < toc.size(); ++k) {
        if (outcomes[k].state.load(std::memory_order_acquire) != CopyOutcome::Failed) continue;
        problem = outcomes[k].message;
        return outcomes[k].kind;
    }
    body.position = layout.body_end;
    body.data_end = layout.data_end;
    return BodyResult::Written;
}

bool FinishImage(std::FILE* out, const ImageBody& body, uint64_t& image_length) {
    // The zeros up to the image's end are those the file's new length brings.
    image_length = FinalImageLength(RoundUpTo(body.position, IMAGE_END_MULTIPLE), body.data_end);
    return !std::ferror(out) && platform::SetFileLength(out, image_length) && platform::Seek(out, 0, SEEK_END) &&
           static_cast<uint64_t>(platform::Tell(out)) == image_length;
}

namespace {

// The executable's own file table, for the two editions that keep one.
void PatchExecutable(std::FILE* out, const std::vector<TOC_ENTRY>& toc, const ImageBody& body,
                     platform::Console& console) {
    if (!body.executable) return;
    const TOC_ENTRY& elf = toc[*body.executable];
    const int64_t elf_offset = int64_t{elf.lsn} * SECTOR_SIZE;
    std::string said;
    if (!body.title->patch(out, toc, elf_offset, elf.size, said)) console.Line(said);
}

// A listed file's path inside its layer's volume: without the dump folder and,
// on layer 1, without the layer-1 folder.
std::string LayerImagePath(const TOC_ENTRY& entry, std::string_view dump_folder) {
    std::string inside = ImagePathOf(entry.path, dump_folder);
    const std::string top = std::string(LAYER1_FOLDER) + "/";
    if (entry.layer == 1 && inside.compare(0, top.size(), top) == 0) inside.erase(0, top.size());
    return inside;
}

// What the format code had to say, one line each.
void TellLines(platform::Console& console, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) console.Line(line);
}

void PutVolumeSpaceSize(std::FILE* out, int64_t at, uint32_t sectors) {
    platform::Seek(out, at);
    WriteUint32LE(out, sectors);
    WriteUint32BE(out, sectors);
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
void PatchLayers(std::FILE* out, const std::vector<TOC_ENTRY>& toc, uint8_t* final_sector, uint64_t image_length,
                 const LayerPlan& layers, platform::Console& console, std::string_view dump_folder) {
    const auto sector_count = static_cast<uint32_t>(image_length / SECTOR_SIZE);
    const uint32_t new_base = layers.NewBase();
    std::vector<TOC_ENTRY> records = toc;
    for (TOC_ENTRY& entry : records) {
        if (entry.layer == 0 || IsDummyEntry(entry.path)) continue;
        entry.record_offset = layers.NewRecordOffset(entry.record_offset);
        entry.lsn = static_cast<int32_t>(static_cast<uint32_t>(entry.lsn) - new_base);
    }
    Update_ISO_TOC(out, records, records.size());
    PutVolumeSpaceSize(out, PVD_VOLUME_SPACE_SIZE_AT, layers.new_break);
    PutVolumeSpaceSize(out, int64_t{new_base} * SECTOR_SIZE + PVD_VOLUME_SPACE_SIZE_AT, sector_count - new_base);

    const uint32_t last = sector_count - 1;
    SetLastSectorLocation(final_sector, layers.final_anchor_relative ? last - new_base : last);
    platform::Seek(out, int64_t{last} * SECTOR_SIZE);
    std::fwrite(final_sector, 1, SECTOR_SIZE, out);
    if (layers.layer0_anchor) RelocateAnchor(out, layers.new_break - 1, layers.new_break - 1);
    std::fflush(out);

    std::vector<UdfMove> moves[2];
    for (const TOC_ENTRY& entry : toc) {
        if (IsDummyEntry(entry.path)) continue;
        const size_t side = layers.layer1_udf && entry.layer == 1 ? 1 : 0;
        moves[side].push_back(UdfMove{LayerImagePath(entry, dump_folder), static_cast<uint32_t>(entry.lsn), entry.size});
    }
    if (layers.layer1_udf) {
        TellLines(console, UpdateUdfSide(out, moves[0], layers.new_break));
        TellLines(console, UpdateUdfSide(out, moves[1], sector_count - new_base, new_base));
    } else {
        TellLines(console, UpdateUdfSide(out, moves[0], sector_count));
    }
}

}  // namespace

bool PatchNewImage(std::FILE* out, const std::vector<TOC_ENTRY>& toc, uint8_t* final_sector, uint64_t image_length,
                   const ImageBody& body, platform::Console& console, std::string_view dump_folder,
                   const LayerPlan* layers) {
    if (layers && layers->dual) {
        PatchLayers(out, toc, final_sector, image_length, *layers, console, dump_folder);
        PatchExecutable(out, toc, body, console);
        return std::fflush(out) == 0 && !std::ferror(out);
    }
    const auto sector_count = static_cast<uint32_t>(image_length / SECTOR_SIZE);
    const int64_t final_sector_at = static_cast<int64_t>(image_length) - SECTOR_SIZE;
    Update_ISO_TOC(out, toc, toc.size());

    platform::Seek(out, PVD_VOLUME_SPACE_SIZE_AT);
    WriteUint32LE(out, sector_count);
    WriteUint32BE(out, sector_count);

    SetLastSectorLocation(final_sector, static_cast<uint32_t>(final_sector_at / SECTOR_SIZE));
    platform::Seek(out, final_sector_at);
    std::fwrite(final_sector, 1, SECTOR_SIZE, out);
    std::fflush(out);

    std::vector<UdfMove> moves;
    for (const TOC_ENTRY& entry : toc) {
        if (IsDummyEntry(entry.path)) continue;
        moves.push_back(UdfMove{ImagePathOf(entry.path, dump_folder), static_cast<uint32_t>(entry.lsn), entry.size});
    }
    TellLines(console, UpdateUdfSide(out, moves, sector_count));
    PatchExecutable(out, toc, body, console);
    return std::fflush(out) == 0 && !std::ferror(out);
}

namespace {

// A title whose marked files are written into the source image itself: the
// only time the source is opened for writing.
RunResult InsertIntoSource(std::FILE* iso, const Title& title, const RebuildPaths& paths, RebuildList& list,
                           platform::Console& console) {
    const std::string image_path = platform::ResolveCaseInsensitive(paths.source);
    platform::OwnedStream writable = platform::OpenStream(image_path, "rb+");
    if (!writable || !platform::IsSameFile(iso, image_path) || !platform::IsWritable(image_path)) {
        return Fail(console, Format("The ISO '%s' could not be opened for writing, so no file was inserted.",
                                    paths.source.c_str()));
    }
    title.insert(writable.get(), image_path, list.toc, console, title.pause_seconds, paths.dump_folder);
    writable.reset();
    console.Line("Complete");
    return RunResult::Completed;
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
bool CheckOutputNames(std::FILE* iso, const RebuildPaths& paths, const RebuildList& list, std::string& problem) {
    std::vector<RunFile> outputs = {{"new ISO", paths.output}};
    if (paths.lba_map == LBA_MAP_TO_STANDARD_OUTPUT) {
        outputs.push_back({"LBA map", "", stdout});
    } else if (!paths.lba_map.empty()) {
        outputs.push_back({"LBA map", paths.lba_map});
    }
    std::vector<RunFile> inputs = ListedFiles(list.toc);
    inputs.insert(inputs.begin(), {{"source ISO", paths.source, iso}, {"file list", list.opened}});
    problem = CheckRunOutputs(outputs, inputs);
    return problem.empty();
}

// Why the new image could not be begun.
std::string CannotCreate(const platform::StagedFile& staged, const std::string& role, const char* what) {
    if (staged.failure() == platform::FileFailure::NotReplaceable)
        return NotReplacedMessage(role, staged.final_path(), staged.final_holds());
    return Format("Could not create %s '%s'%s.", what, staged.final_path().c_str(),
                  platform::FailureSuffix(staged.failure()).c_str());
}

}  // namespace

RunResult RebuildImage(std::FILE* iso, const RebuildPaths& given, platform::Console& console) {
    std::string problem;
    RebuildList list;
    if (!LoadFileList(given, list, problem)) return Fail(console, problem);
    // Every listed file is read from the dump folder that stands there.
    RebuildPaths paths = given;
    paths.dump_folder = ExistingDumpFolder(given.dump_folder);

    // A title whose files are replaced inside the source image.
    if (const Title* title = InPlaceTitle(iso)) {
        if (!PlaceListInDumpFolder(iso, paths.dump_folder, list.toc, problem)) return Fail(console, problem);
        return InsertIntoSource(iso, *title, paths, list, console);
    }

    // Everything is checked, and the whole layout known, before the first byte
    // of the new image is written.
    LayerInfo layer_info;
    if (DetectLayers(iso, GetFilesize(iso), layer_info, problem) == LayerCheck::Damaged) return Fail(console, problem);
    if (!layer_info.dual) {
        for (size_t k = 0; k < list.toc.size(); ++k) {
            if (list.toc[k].layer == 0) continue;
            return Fail(console, Format("Line %zu of the files log is marked for layer 1, but the ISO image has one "
                                        "layer only.",
                                        k + 1));
        }
    }
    SourceHeader header;
    LayerPlan layers;
    int32_t alignment = ALIGNMENT_UNDECIDED;
    uint8_t final_sector[SECTOR_SIZE] = {};
    ImageRecords records;
    if (layer_info.dual) {
        if (!ReadDualLayerSource(iso, layer_info, list, header, layers, problem)) return Fail(console, problem);
        records = ReadBothLayersRecords(iso, header.source_size, layer_info);
    } else {
        if (!ReadSourceHeader(iso, list, header, problem)) return Fail(console, problem);
        records = ReadImageRecords(iso, header.source_size);
        if (!CheckRecordOffsets(records, list.toc, problem)) return Fail(console, problem);
    }
    std::string alignment_notice;
    if (!PlaceListInDumpFolder(records, paths.dump_folder, list.toc, problem) ||
        !DecideAlignment(list.toc, iso, alignment, alignment_notice, problem))
        return Fail(console, problem);
    if (!alignment_notice.empty()) {
        console.Write(alignment_notice);
        console.WaitKey();
    }
    if (!CheckEveryFileListed(records, list.toc, problem) ||
        (!layer_info.dual && !CheckHeaderWhole(iso, header, records, list.files_num, problem)) ||
        !ReadFinalSector(iso, header.source_size, final_sector, problem) ||
        !CheckOutputNames(iso, paths, list, problem))
        return Fail(console, problem);
    // Elsewhere a line's closing '*' (the in-place mode's mark) only marks the
    // file: the new image takes the file named without it, like every other.
    for (TOC_ENTRY& entry : list.toc) {
        if (!IsDummyEntry(entry.path) && !entry.path.empty() && entry.path.back() == '*') entry.path.pop_back();
    }
    ImageLayout layout;
    const PlanResult planned = layers.dual
                                   ? PlanDualLayerLayout(list.toc, header.length, alignment, layers, layout, problem)
                                   : PlanImageLayout(list.toc, header.length, alignment, layout, problem);
    switch (planned) {
        case PlanResult::Planned:
            break;
        case PlanResult::FileMissing:
            console.Error(problem);
            return RunResult::Completed;  // status 1, as always for a missing file; nothing was written
        case PlanResult::Refused:
            return Fail(console, problem);
    }

    // The map's name is taken first: a map that cannot be had stops the run
    // before the new image is begun.
    LbaMapOutput map(paths.lba_map);
    if (!map.ok()) {
        return FailWithoutImage(console, Format("Could not create the LBA map '%s'%s.", paths.lba_map.c_str(),
                                                platform::FailureSuffix(map.failure()).c_str()));
    }
    // The new image is written under a temporary name and takes its own only
    // once every step has succeeded. The buffer outlives the staged stream.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[OUTPUT_BUFFER_SIZE]);
    platform::StagedFile staged(paths.output);
    if (!staged.ok()) return Fail(console, CannotCreate(staged, "new ISO", "the ISO"));
    if (buffer) std::setvbuf(staged.stream(), buffer.get(), _IOFBF, OUTPUT_BUFFER_SIZE);

    // One thread: the files, padding and dummy blocks written in order through
    // the stream. More: the files copied at their planned places at once.
    // A dual-layer image's pieces lie apart: they are always written at their places.
    const unsigned threads = layout.layers.dual ? std::max(1u, CopyThreads(REBUILD_COPY_THREADS))
                                                : CopyThreads(REBUILD_COPY_THREADS);
    const bool at_places = threads > 1 || layout.layers.dual;
    ImageBody body;
    const BodyResult written =
        at_places ? WriteImageBodyAt(staged.stream(), iso, header.length, list.toc, layout, threads, console, body,
                                       problem)
                    : WriteImageBody(staged.stream(), iso, header.length, list.toc, alignment, console, body, problem);
    switch (written) {
        case BodyResult::Written:
            break;
        case BodyResult::FileMissing:
            staged.Discard();
            console.Error(problem + "\n" + std::string(NO_NEW_IMAGE));
            return RunResult::Completed;  // status 1, as for a missing file found before writing
        case BodyResult::Refused:
            staged.Discard();
            return FailWithoutImage(console, problem.empty() ? WriteFailed(paths.output) : problem);
        case BodyResult::WriteFailed:
            staged.Discard();
            return FailWithoutImage(console, WriteFailed(paths.output));
    }
    uint64_t image_length = layout.image_length;
    if (!at_places && (!FinishImage(staged.stream(), body, image_length) || image_length != layout.image_length)) {
        staged.Discard();
        return FailWithoutImage(console, WriteFailed(paths.output));
    }
    if (!staged.Reopen()) {
        return FailWithoutImage(console, Format("Could not reopen the ISO '%s' to update it.", paths.output.c_str()));
    }
    const bool patched = PatchNewImage(staged.stream(), list.toc, final_sector, image_length, body, console,
                                       paths.dump_folder, &layout.layers);
    if (!patched) {
        staged.Discard();
        return FailWithoutImage(console, WriteFailed(paths.output));
    }
    if (map.wanted() && !map.Put(LbaMapText(iso, list.toc, paths.dump_folder))) {
        staged.Discard();
        return FailWithoutImage(console, Format("Could not write the LBA map '%s'%s.", paths.lba_map.c_str(),
                                                platform::FailureSuffix(map.failure()).c_str()));
    }
    if (!staged.Commit()) {
        return FailWithoutImage(console, staged.failure() == platform::FileFailure::NotReplaceable
                                             ? CannotCreate(staged, "new ISO", "the ISO")
                                             : WriteFailed(paths.output, staged.failure()));
    }
    // The new image stands under its name from here on.
    if (!map.Finish()) {
        return Fail(console, Format("Could not write the LBA map '%s'%s; the new ISO '%s' was written.",
                                    paths.lba_map.c_str(), platform::FailureSuffix(map.failure()).c_str(),
                                    paths.output.c_str()));
    }
    if (paths.toc_out) *paths.toc_out = list.toc;

    console.Write(console.Colours() ? "\x1b[32;1m\nRebuild complete!\n\x1b[0m" : "\nRebuild complete!\n");
    console.Printf("Default alignment: %d bytes\n", alignment);
    if (layout.layers.dual) TellLayerBreak(layout.layers, alignment, console);
    console.PlayFinishSound();
    return RunResult::Completed;
}

RunResult Build_ISO(std::FILE* iso, const std::string& list_path, const std::string& iso_name,
                    const std::string& iso_path, platform::Console& console) {
    const RunNames names = NamesForImage(iso_name, list_path, iso_path);
    return RebuildImage(iso, RebuildPaths{names.list, names.dump_folder, names.output, iso_path}, console);
}
