#include "build_iso.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>

#include "platform/platform.h"
#include "the_great_escape.h"
#include "udf.h"
#include "yu_gi_oh_dm_GX.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// Zero fill is written in blocks of this size.
constexpr uint64_t PADDING_BLOCK = 64 * 1024;
// When SYSTEM.CNF is the last entry, the zeros after its data are counted only
// as far as they can still decide the alignment.
constexpr size_t TRAILING_ZERO_SCAN = ALIGNMENT_LARGE + 1;
// A directory record's fields that a rebuild rewrites end here (extent LSN and
// data length, both byte orders).
constexpr int64_t RECORD_FIELDS_END = RECORD_SIZE_FIELD + 8;
// The record update reads and writes back at most this much in one piece.
constexpr size_t UPDATE_SPAN_LIMIT = HEADER_BUFFER_SIZE;
// copy_file_range is asked for at most this much at a time, and used only for
// files of at least KERNEL_COPY_MIN bytes: smaller ones go through the output's
// buffer of OUTPUT_BUFFER_SIZE bytes together with their padding.
constexpr uint64_t KERNEL_COPY_CHUNK = 1u << 30;
constexpr uint64_t KERNEL_COPY_MIN = 1u << 20;
constexpr size_t OUTPUT_BUFFER_SIZE = 1u << 20;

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

SystemCnfPlace GetSomeInfos(std::FILE* iso, int32_t record, int32_t next_record) {
    SystemCnfPlace place;
    platform::Seek(iso, int64_t{record} + RECORD_LSN_FIELD);
    place.data_start = uint64_t{ReadUint32(iso)} << SECTOR_SHIFT;
    platform::Seek(iso, int64_t{record} + RECORD_SIZE_FIELD);
    place.data_length = ReadUint32(iso);
    if (next_record != 0) {
        platform::Seek(iso, int64_t{next_record} + RECORD_LSN_FIELD);
        place.next_start = uint64_t{ReadUint32(iso)} << SECTOR_SHIFT;
    }
    return place;
}

namespace {

void DecideAlignment(uint64_t space, int32_t& alignment) {
    if (space <= static_cast<uint64_t>(ALIGNMENT_SECTOR)) {
        alignment = ALIGNMENT_SECTOR;
    } else if (space <= static_cast<uint64_t>(ALIGNMENT_LARGE)) {
        alignment = ALIGNMENT_LARGE;
    }
}

// The bytes read from `from` up to and including the first that is not zero,
// or up to the end of the image; counted only up to TRAILING_ZERO_SCAN.
uint64_t CountBytesToData(std::FILE* iso, uint64_t from) {
    if (!platform::Seek(iso, static_cast<int64_t>(from))) return 0;
    std::vector<uint8_t> bytes(TRAILING_ZERO_SCAN);
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), iso);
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
        DecideAlignment(place.next_start - data_end, alignment);  // a next file before it wraps: undecided
    } else {
        DecideAlignment(CountBytesToData(iso, data_end), alignment);
    }
}

// ---- record update ---------------------------------------------------------

namespace {

void PutRecordFields(uint8_t* at, const TOC_ENTRY& entry) {
    const auto lsn = static_cast<uint32_t>(entry.lsn);
    const auto size = static_cast<uint32_t>(entry.size);
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(lsn >> (8 * i));
        at[7 - i] = static_cast<uint8_t>(lsn >> (8 * i));
        at[8 + i] = static_cast<uint8_t>(size >> (8 * i));
        at[15 - i] = static_cast<uint8_t>(size >> (8 * i));
    }
}

}  // namespace

void Update_ISO_TOC(std::FILE* iso, const std::vector<TOC_ENTRY>& toc, size_t lines) {
    lines = std::min(lines, toc.size());
    int64_t first = std::numeric_limits<int64_t>::max();
    int64_t end = 0;
    for (size_t k = 0; k < lines; ++k) {
        if (IsDummyEntry(toc[k].path)) continue;
        first = std::min<int64_t>(first, toc[k].record_offset);
        end = std::max<int64_t>(end, int64_t{toc[k].record_offset} + RECORD_FIELDS_END);
    }
    if (end == 0) return;

    // The records lie together in the directory extents: read them once,
    // rewrite them in memory in table order and write them back in one go.
    if (end - first <= static_cast<int64_t>(UPDATE_SPAN_LIMIT)) {
        std::vector<uint8_t> span(static_cast<size_t>(end - first));
        if (platform::Seek(iso, first) && std::fread(span.data(), 1, span.size(), iso) == span.size()) {
            for (size_t k = 0; k < lines; ++k) {
                if (IsDummyEntry(toc[k].path)) continue;
                PutRecordFields(span.data() + (toc[k].record_offset - first + RECORD_LSN_FIELD), toc[k]);
            }
            platform::Seek(iso, first);
            std::fwrite(span.data(), 1, span.size(), iso);
            return;
        }
    }
    for (size_t k = 0; k < lines; ++k) {
        const TOC_ENTRY& entry = toc[k];
        if (IsDummyEntry(entry.path)) continue;
        uint8_t fields[RECORD_FIELDS_END - RECORD_LSN_FIELD];
        PutRecordFields(fields, entry);
        platform::Seek(iso, int64_t{entry.record_offset} + RECORD_LSN_FIELD);
        std::fwrite(fields, 1, sizeof fields, iso);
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
    bool ok = WriteZeros(out, bytes);
    console.Line("The dummy block has been inserted");
    const int64_t at = platform::Tell(out);
    if (at < 0) return false;
    const uint64_t end = Padding(out, static_cast<uint64_t>(at), SECTOR_SIZE);
    return ok && end % SECTOR_SIZE == 0;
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
    for (size_t i = 0; i < 4; ++i) sector[TAG_LOCATION + i] = static_cast<uint8_t>(lsn >> (8 * i));
    unsigned sum = 0;
    for (size_t i = 0; i < TAG_LENGTH; ++i) {
        if (i != TAG_CHECKSUM) sum += sector[i];
    }
    sector[TAG_CHECKSUM] = static_cast<uint8_t>(sum);
}

UniqueFile OpenHostFile(const std::string& path, uint64_t& size) {
#if defined(_WIN32)
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
    UniqueFile file = OpenFile(path, "rb");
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
    UniqueFile file(fdopen(fd, "rb"));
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
#if defined(__linux__)
    // Let the kernel move the bytes (no copy through user space; a reflink
    // where the file system offers one), then bring the stream in step.
    if (length >= KERNEL_COPY_MIN && std::fflush(destination) == 0) {
        off_t in_offset = 0;
        auto out_offset = static_cast<off_t>(position);
        uint64_t left = length;
        while (left > 0) {
            const ssize_t moved = copy_file_range(fileno(source), &in_offset, fileno(destination), &out_offset,
                                                  static_cast<size_t>(std::min(left, KERNEL_COPY_CHUNK)), 0);
            if (moved <= 0) break;  // not offered here, or the source ended: the streams go on
            left -= static_cast<uint64_t>(moved);
        }
        if (!platform::Seek(destination, static_cast<int64_t>(out_offset))) return false;
        if (left == 0) return true;
        if (!platform::Seek(source, static_cast<int64_t>(in_offset))) return false;
        return SaveFile(source, destination, left);
    }
#endif
    (void)position;  // the destination stands there already
    return SaveFile(source, destination, length);
}

// ---- the rebuild -----------------------------------------------------------

namespace {

// The list as typed, else upper-cased as extraction names it.
UniqueFile OpenList(const std::string& list_path) {
    UniqueFile list = OpenFile(list_path, "rb");
    if (!list) {
        std::string upper = list_path;
        StringToUpper(upper);
        if (upper != list_path) list = OpenFile(upper, "rb");
    }
    return list;
}

bool DumpFolderExists(const std::string& folder) {
    if (platform::DirectoryExists(folder)) return true;
    std::string upper = folder;
    StringToUpper(upper);
    return upper != folder && platform::DirectoryExists(upper);
}

bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

void FailWithKey(platform::Console& console, const std::string& message) {
    console.Line(message);
    console.WaitKey();
}

}  // namespace

RunResult Build_ISO(std::FILE* iso, const std::string& list_path, const std::string& iso_name,
                    const std::string& iso_path, platform::Console& console) {
    // ---- the file list and the dump folder
    UniqueFile list = OpenList(list_path);
    if (!list) {
        console.Printf("The files log '%s' was not found!\n", list_path.c_str());
        console.WaitKey();
        return RunResult::Failed;
    }
    const std::string dump_folder = "@" + iso_name;
    if (!DumpFolderExists(dump_folder)) {
        console.Printf("The directory '%s' with the dumped files was not found!\n", dump_folder.c_str());
        list.reset();
        console.WaitKey();
        return RunResult::Failed;
    }
    const int32_t files_num = GetFilesNum(list.get());
    if (files_num < 0) {
        list.reset();
        FailWithKey(console, Format("The files log '%s' does not end with a '//' count line.", list_path.c_str()));
        return RunResult::Failed;
    }
    std::vector<TOC_ENTRY> toc;
    std::string problem;
    bool list_read = false;
    try {
        list_read = ReadFileList(list.get(), files_num, toc, problem);
    } catch (const std::bad_alloc&) {
        toc = std::vector<TOC_ENTRY>();
        problem = "Failed to allocate memory to load the filelist";
    }
    list.reset();
    if (!list_read) {
        FailWithKey(console, problem);
        return RunResult::Failed;
    }
    const size_t lines = toc.size();

    // ---- the one title whose files are replaced inside the source image
    if (TheGameIs(iso)) {
        InsertFiles(iso, toc, console);
        console.Line("Complete");
        return RunResult::Completed;
    }

    // ---- the source's header
    const int64_t source_size = GetFilesize(iso);
    if (source_size < SECTOR_SIZE) {
        FailWithKey(console, "The ISO image is shorter than one sector.");
        return RunResult::Failed;
    }
    std::unique_ptr<uint8_t[]> header = alloc_mem(HEADER_BUFFER_SIZE);
    if (!header) {
        console.Line("Failed when allocating memory to load the TOC and the ISO Volume");
        console.WaitKey();
        return RunResult::Failed;
    }
    platform::Seek(iso, 0);
    const size_t header_read = std::fread(header.get(), 1, HEADER_BUFFER_SIZE, iso);
    const int64_t header_length = GetISOHeader(files_num, header.get(), header_read);
    if (header_length < 0) {
        FailWithKey(console, Format("The ISO header holds fewer than the %lld UDF File Entries the files log counts, "
                                    "so this image cannot be rebuilt.",
                                    static_cast<long long>(files_num) + 1));
        return RunResult::Failed;
    }
    if (static_cast<uint64_t>(header_length) > header_read) {
        FailWithKey(console,
                    "The ISO header runs past the end of the image or its first 16 MiB, so this image cannot be rebuilt.");
        return RunResult::Failed;
    }
    if (header_length < PVD_VOLUME_SPACE_SIZE_BE + 4) {
        FailWithKey(console, "The ISO header ends before its volume descriptor, so this image cannot be rebuilt.");
        return RunResult::Failed;
    }
    for (size_t k = 0; k < lines; ++k) {
        if (!IsDummyEntry(toc[k].path) && int64_t{toc[k].record_offset} + RECORD_FIELDS_END > header_length) {
            FailWithKey(console, Format("The record offset of '%s' lies outside the ISO header.", toc[k].path.c_str()));
            return RunResult::Failed;
        }
    }

    // ---- alignment
    int32_t alignment = ALIGNMENT_UNDECIDED;
    CheckISOAlignment(toc, lines, iso, alignment);
    if (alignment == ALIGNMENT_UNDECIDED) {
        console.Write("Couldn't to verify the default alignment used in this ISO image.\nMaybe this ISO is damaged. "
                      "The alignment with 32768 bytes will be used\n'");
        console.Line("Press any key to continue");
        console.WaitKey();
        alignment = ALIGNMENT_LARGE;
    } else if (alignment == ALIGNMENT_NO_SYSTEM_CNF) {
        console.Line("SYSTEM.CNF file not found in ISO. The ISO may be damaged!");
        console.WaitKey();
        return RunResult::Failed;
    }

    // ---- the source's last sector
    uint8_t last_sector[SECTOR_SIZE] = {};
    platform::Seek(iso, source_size - SECTOR_SIZE);
    if (std::fread(last_sector, 1, sizeof last_sector, iso) != sizeof last_sector) {
        FailWithKey(console, "The last sector of the ISO image could not be read.");
        return RunResult::Failed;
    }

    // ---- the new image: header, then the files in list order
    const std::string out_path = "NEW_" + iso_path;
    if (SameFile(out_path, platform::ResolveCaseInsensitive(iso_path))) {
        FailWithKey(console, Format("The output '%s' is the source ISO itself, so it cannot be written.", out_path.c_str()));
        return RunResult::Failed;
    }
    // Small files and padding reach the disc in large writes; the buffer
    // outlives the stream that uses it.
    std::unique_ptr<char[]> out_buffer(new (std::nothrow) char[OUTPUT_BUFFER_SIZE]);
    UniqueFile out = OpenFile(out_path, "wb");
    if (!out) {
        FailWithKey(console, Format("Could not create the ISO '%s'.", out_path.c_str()));
        return RunResult::Failed;
    }
    if (out_buffer) std::setvbuf(out.get(), out_buffer.get(), _IOFBF, OUTPUT_BUFFER_SIZE);
    const std::string write_failed = Format("Could not write the ISO '%s'; the disk may be full.", out_path.c_str());
    if (std::fwrite(header.get(), 1, static_cast<size_t>(header_length), out.get()) !=
        static_cast<size_t>(header_length)) {
        out.reset();
        FailWithKey(console, write_failed);
        return RunResult::Failed;
    }
    header.reset();

    uint64_t position = static_cast<uint64_t>(header_length);  // where the output stands
    uint64_t data_end = position;  // end of the last header, file or dummy data
    bool executable_found = false;
    bool japan = false;
    size_t executable = 0;
    for (size_t k = 0; k < lines; ++k) {
        TOC_ENTRY& entry = toc[k];
        if (IsDummyEntry(entry.path)) {
            const std::optional<int32_t> sectors = GetDummySectors(entry.path);
            if (!sectors) {
                console.Latin1Line("O tamanho do bloco dummy n\xE3o foi informado ap\xF3s a string 'dummy:'");
                console.Latin1Line("ou o tamanho informado n\xE3o \xE9 v\xE1lido!");
                console.Latin1Line("Pressione qualquer tecla para continuar");
                console.WaitKey();
                continue;
            }
            const uint64_t bytes = static_cast<uint64_t>(*sectors) * SECTOR_SIZE;
            if (!InsertDummyBlock(out.get(), bytes, console)) {
                out.reset();
                FailWithKey(console, write_failed);
                return RunResult::Failed;
            }
            position = static_cast<uint64_t>(platform::Tell(out.get()));
            if (bytes > 0) data_end = position;
            continue;
        }

        UniqueFile file = OpenHostFile(entry.path, entry.size);
        if (!file) {
            console.Printf("File not found '%s'!\n", entry.path.c_str());
            return RunResult::Completed;  // the partial output stays; the run ends with status 1
        }
        entry.lsn = static_cast<int32_t>(position / SECTOR_SIZE);
        CopyFileData(file.get(), out.get(), position, entry.size);  // a file that shrank meanwhile is made up with zeros
        file.reset();
        position += entry.size;
        if (entry.size > 0) data_end = position;
        position = Padding(out.get(), position, static_cast<uint64_t>(alignment));
        if (std::ferror(out.get()) || position % static_cast<uint64_t>(alignment) != 0) {
            out.reset();
            FailWithKey(console, write_failed);
            return RunResult::Failed;
        }
        console.Line(entry.path);

        if (!executable_found) {
            const bool is_japan = entry.path.find(JAPAN_EXECUTABLE) != std::string::npos;
            if (is_japan || entry.path.find(PAL_EXECUTABLE) != std::string::npos) {
                executable_found = true;
                japan = is_japan;
                executable = k;
            }
        }
    }

    // ---- the image's end: a whole 32768, and room for the last sector
    const uint64_t padded = Padding(out.get(), position, IMAGE_END_MULTIPLE);
    const uint64_t image_length = FinalImageLength(padded, data_end);
    WriteZeros(out.get(), image_length - padded);
    if (std::fflush(out.get()) != 0 || std::ferror(out.get()) ||
        static_cast<uint64_t>(platform::Tell(out.get())) != image_length) {
        out.reset();
        FailWithKey(console, write_failed);
        return RunResult::Failed;
    }
    out.reset();
    const auto sector_count = static_cast<uint32_t>(image_length / SECTOR_SIZE);
    const int64_t last_sector_offset = static_cast<int64_t>(image_length) - SECTOR_SIZE;

    out = OpenFile(out_path, "rb+");
    if (!out) {
        FailWithKey(console, Format("Could not reopen the ISO '%s' to update it.", out_path.c_str()));
        return RunResult::Failed;
    }
    Update_ISO_TOC(out.get(), toc, lines);

    platform::Seek(out.get(), PVD_VOLUME_SPACE_SIZE_LE);
    WriteUint32LE(out.get(), sector_count);
    WriteUint32BE(out.get(), sector_count);

    SetLastSectorLocation(last_sector, static_cast<uint32_t>(last_sector_offset / SECTOR_SIZE));
    platform::Seek(out.get(), last_sector_offset);
    std::fwrite(last_sector, 1, sizeof last_sector, out.get());
    std::fflush(out.get());

    std::vector<UdfMove> moves;
    for (size_t k = 0; k < lines; ++k) {
        if (IsDummyEntry(toc[k].path)) continue;
        moves.push_back(UdfMove{ImagePathOf(toc[k].path), static_cast<uint32_t>(toc[k].lsn), toc[k].size});
    }
    UpdateUdfSide(out.get(), moves, sector_count, console);

    if (executable_found) {
        const TOC_ENTRY& elf = toc[executable];
        const int64_t elf_offset = int64_t{elf.lsn} * SECTOR_SIZE;
        if (japan) {
            JAPAN_Fix_ELF_Table_Yu_Gi_Oh_DM(out.get(), toc, elf_offset, elf.size, console);
        } else {
            PAL_Fix_ELF_Table_Yu_Gi_Oh_DM(out.get(), toc, elf_offset, elf.size, console);
        }
    }
    const bool updated = std::fflush(out.get()) == 0 && !std::ferror(out.get());
    out.reset();
    if (!updated) {
        FailWithKey(console, write_failed);
        return RunResult::Failed;
    }

    console.Write(console.Colours() ? "\x1b[32;1m\nRebuild complete!\n\x1b[0m" : "\nRebuild complete!\n");
    console.Printf("Default alignment: %d bytes\n", alignment);
    console.PlayFinishSound();
    return RunResult::Completed;
}
