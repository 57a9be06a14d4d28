#include "misc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <new>
#include <set>
#include <string_view>

#include "platform/platform.h"

// Copies go through buffers of at most this size, so that large files never
// need a buffer of their full length.
constexpr uint64_t MAX_COPY_BUFFER = 8u * 1024 * 1024;

void WriteUint32LE(std::FILE* stream, uint64_t value) {
    uint8_t bytes[4];
    Put32LE(bytes, static_cast<uint32_t>(value));
    std::fwrite(bytes, 1, sizeof bytes, stream);
}

void WriteUint32BE(std::FILE* stream, uint64_t value) {
    uint8_t bytes[4];
    Put32BE(bytes, static_cast<uint32_t>(value));
    std::fwrite(bytes, 1, sizeof bytes, stream);
}

size_t BoundedReader::ReadAt(int64_t at, uint8_t* out, size_t n) const {
    if (at < 0 || at >= end_ || n == 0) return 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(end_ - at)));
    if (!platform::Seek(image_, at)) return 0;
    return std::fread(out, 1, want, image_);
}

bool BoundedReader::ReadExactly(int64_t at, uint8_t* out, size_t n) const {
    if (at < 0 || at > end_ || n > static_cast<uint64_t>(end_ - at)) return false;
    if (!platform::Seek(image_, at)) return false;
    return std::fread(out, 1, n, image_) == n;
}

uint32_t BoundedReader::Uint32At(int64_t at) const {
    uint8_t bytes[4] = {0, 0, 0, 0};
    ReadAt(at, bytes, sizeof bytes);
    return Get32LE(bytes);
}

RecordExtent ReadRecordExtent(const BoundedReader& image, int64_t record_offset) {
    return RecordExtent{image.Uint32At(record_offset + RECORD_LSN_OFFSET),
                        image.Uint32At(record_offset + RECORD_SIZE_OFFSET)};
}

void PutRecordExtent(uint8_t* fields, uint32_t lsn, uint32_t size) {
    PutBoth32(fields, lsn);
    PutRecordSize(fields + (RECORD_SIZE_OFFSET - RECORD_LSN_OFFSET), size);
}

void PutRecordSize(uint8_t* field, uint32_t size) { PutBoth32(field, size); }

INFOS_RECORD* Get_INFOS_Record(std::vector<uint8_t> buffer, INFOS_RECORD* record) {
    return Get_INFOS_Record(buffer.data(), buffer.size(), record);
}

INFOS_RECORD* Get_INFOS_Record(const uint8_t* body, size_t body_size, INFOS_RECORD* record) {
    // Offsets here are one less than in the record: the length byte is not in the body.
    auto le = [body, body_size](size_t at) -> uint32_t { return at + 4 > body_size ? 0 : Get32LE(body + at); };
    auto be = [body, body_size](size_t at) -> uint32_t { return at + 4 > body_size ? 0 : Get32BE(body + at); };
    record->lsn = le(RECORD_LSN_OFFSET - 1);
    record->size = le(RECORD_SIZE_OFFSET - 1);
    record->lsn_be = be(RECORD_LSN_OFFSET - 1 + 4);
    record->size_be = be(RECORD_SIZE_OFFSET - 1 + 4);
    record->flags = body_size > RECORD_FLAGS_OFFSET - 1 ? body[RECORD_FLAGS_OFFSET - 1] : 0;

    const size_t name_at = RECORD_NAME_OFFSET - 1;
    size_t n = body_size > RECORD_NAME_LENGTH_OFFSET - 1 ? body[RECORD_NAME_LENGTH_OFFSET - 1] : 0;
    n = std::min(n, body_size > name_at ? body_size - name_at : size_t{0});
    // No pointer into the body unless the identifier has bytes: an empty
    // buffer has no storage at all.
    const std::string_view id =
        n > 0 ? std::string_view(reinterpret_cast<const char*>(body + name_at), n) : std::string_view();

    const bool has_version = id.find(';') != std::string_view::npos;
    record->kind = has_version ? '1' : '2';
    record->is_directory = (record->flags & RECORD_FLAG_DIRECTORY) != 0 || !has_version;
    // A file's version suffix (";1") is dropped without looking at it.
    const size_t keep = record->kind == '1' ? (n >= 2 ? n - 2 : 0) : n;
    record->name.assign(id.substr(0, keep));
    record->identifier.assign(id);
    return record;
}

bool IsAcceptedIdentifierChar(uint8_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("_.,-@#()+~;", c) != nullptr && c != '\0';
}

namespace {

// A standard stream as the record scan reads it.
class StreamBytes {
public:
    explicit StreamBytes(std::FILE* stream) : stream_(stream) {}
    int64_t Tell() const { return platform::Tell(stream_); }
    void Seek(int64_t at) { platform::Seek(stream_, at); }
    int Getc() { return std::fgetc(stream_); }
    size_t Read(uint8_t* out, size_t n) { return std::fread(out, 1, n, stream_); }

private:
    std::FILE* stream_;
};

}  // namespace

char Seek_Next_Record(std::FILE* stream, int32_t limit) {
    StreamBytes bytes(stream);
    return ScanToNextRecord(bytes, limit);
}

void StringToUpper(std::string& text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
}

int64_t GetFilesize(std::FILE* stream) {
    platform::Seek(stream, 0, SEEK_END);
    const int64_t size = platform::Tell(stream);
    platform::Seek(stream, 0, SEEK_SET);
    return size < 0 ? 0 : size;
}

uint64_t KernelCopy(std::FILE* source, std::FILE* destination, uint64_t length, uint64_t min_length) {
    if (!platform::KernelCopiesFiles()) return 0;
    if (length < min_length || std::fflush(destination) != 0) return 0;
    const int64_t in_start = platform::Tell(source);
    const int64_t out_start = platform::Tell(destination);
    if (in_start < 0 || out_start < 0) return 0;
    bool write_failed = false;  // the caller's buffered copy meets the same failure and reports it
    const uint64_t copied = platform::CopyAtOffsets(source, static_cast<uint64_t>(in_start), destination,
                                                    static_cast<uint64_t>(out_start), length, write_failed);
    if (copied == 0) return 0;
    platform::Seek(source, in_start + static_cast<int64_t>(copied));
    platform::Seek(destination, out_start + static_cast<int64_t>(copied));
    return copied;
}

bool SaveFile(std::FILE* source, std::FILE* destination, uint64_t length, uint64_t kernel_copy_from) {
    if (length == 0) return true;
    // What the kernel leaves (all of it where it cannot copy; the rest when the
    // source ended or a write failed) goes through the buffer, which reads the
    // source's end, fills with zeros and meets write errors as it always does.
    length -= KernelCopy(source, destination, length, kernel_copy_from);
    if (length == 0) return true;
    const size_t block = static_cast<size_t>(std::min(length, MAX_COPY_BUFFER));
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[block]);
    if (!buffer) return false;
    bool complete = true;
    bool source_ended = false;
    while (length > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, block));
        size_t got = 0;
        if (!source_ended) {
            got = std::fread(buffer.get(), 1, chunk, source);
            if (got < chunk) source_ended = true;
        }
        if (got < chunk) {
            std::memset(buffer.get() + got, 0, chunk - got);
            complete = false;
        }
        if (std::fwrite(buffer.get(), 1, chunk, destination) != chunk) return false;
        length -= chunk;
    }
    return complete;
}

bool CreateDir(const std::string& path) {
    bool ok = true;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (slash > MAX_PATH_CHARS) return false;
        if (slash == 0) continue;  // a leading '/' names no directory to create
        if (!platform::MakeDirectory(path.substr(0, slash))) ok = false;
    }
    return ok;
}

HostFileKind StatHostFile(const std::string& path, uint64_t& size) {
    // A regular file's length is had with one look at the path (a rebuild
    // looks at every listed file); only a failure asks what stands there.
    std::error_code ec;
    const uintmax_t length = std::filesystem::file_size(path, ec);
    if (!ec) {
        size = static_cast<uint64_t>(length);
        return HostFileKind::Regular;
    }
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) return HostFileKind::Missing;
    if (!std::filesystem::is_regular_file(status)) return HostFileKind::NotRegular;
    return HostFileKind::Missing;  // it went between the two looks
}

void ADD_IN_LIST(LSN_LIST& list, size_t slot, int32_t lsn) {
    if (slot >= list.slots.size()) list.slots.resize(slot + 1, 0);
    int32_t& at = list.slots[slot];
    if (at != 0) {
        auto it = list.counts.find(at);
        if (it != list.counts.end() && --it->second == 0) list.counts.erase(it);
    }
    at = lsn;
    if (lsn != 0) ++list.counts[lsn];
}

char CHECK_IN_LIST(const LSN_LIST& list, int32_t lsn) {
    if (lsn == 0) return '1';
    return list.counts.count(lsn) != 0 ? '1' : '0';
}

// ---- the directory tree as the image records it ---------------------------
namespace {

// Limits of the directory walk: an image that goes past them is not walked
// further (the walk then says it is not complete).
constexpr size_t MAX_DIRECTORIES = 65536;
constexpr uint64_t MAX_DIRECTORY_EXTENT = 16u * 1024 * 1024;
constexpr uint64_t MAX_DIRECTORY_BYTES = 64u * 1024 * 1024;

struct PendingDirectory {
    uint32_t lsn;
    uint32_t length;   // data length given by the record that names it
    std::string path;  // its path inside the image ("" for the root)
};

// Adds the records of one directory extent; directories among them are queued.
void ParseDirectoryExtent(const std::vector<uint8_t>& extent, int64_t extent_offset, const std::string& dir_path,
                          ImageRecords& out, std::deque<PendingDirectory>& pending) {
    for (size_t sector = 0; sector < extent.size(); sector += SECTOR_SIZE) {
        const size_t sector_end = std::min(extent.size(), sector + static_cast<size_t>(SECTOR_SIZE));
        size_t at = sector;
        while (at < sector_end) {
            const size_t length = extent[at];
            // Zero fill ends the sector's records; a damaged record ends them too.
            if (length < SHORTEST_RECORD || at + length > sector_end) break;
            const uint8_t* record = extent.data() + at;
            const size_t name_length = record[RECORD_NAME_LENGTH_OFFSET];
            if (name_length == 0 || RECORD_NAME_OFFSET + name_length > length) break;
            const uint8_t* name = record + RECORD_NAME_OFFSET;
            const bool self_or_parent = name_length == 1 && (name[0] == 0 || name[0] == 1);
            if (!self_or_parent) {
                INFOS_RECORD decoded;
                Get_INFOS_Record(record + 1, length - 1, &decoded);
                ImageRecord found;
                found.lsn = decoded.lsn;
                found.size = decoded.size;
                found.identifier = std::move(decoded.identifier);
                found.lsn_be = decoded.lsn_be;
                found.size_be = decoded.size_be;
                found.flags = decoded.flags;
                found.kind = decoded.kind;
                found.is_directory = decoded.is_directory;
                found.record_offset = extent_offset + static_cast<int64_t>(at);
                const std::string base = WithoutVersion(found.identifier);
                found.path = dir_path.empty() ? base : dir_path + "/" + base;
                if (found.is_directory) {
                    pending.push_back({static_cast<uint32_t>(found.lsn), static_cast<uint32_t>(found.size), found.path});
                }
                out.records.push_back(std::move(found));
            }
            at += length;
        }
    }
}

}  // namespace

std::string WithoutVersion(const std::string& identifier) {
    const size_t semi = identifier.rfind(';');
    if (semi == std::string::npos) return identifier;
    const bool digits = std::all_of(identifier.begin() + static_cast<std::ptrdiff_t>(semi) + 1, identifier.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    return digits ? identifier.substr(0, semi) : identifier;
}

std::vector<uint8_t> ReadAt(std::FILE* iso, int64_t offset, size_t count) {
    std::vector<uint8_t> bytes(count);
    bytes.resize(BoundedReader(iso, std::numeric_limits<int64_t>::max()).ReadAt(offset, bytes.data(), count));
    return bytes;
}

uint32_t ReadUint32At(std::FILE* iso, int64_t offset, int64_t image_length) {
    uint8_t bytes[4];
    return BoundedReader(iso, image_length).ReadExactly(offset, bytes, sizeof bytes) ? Get32LE(bytes) : 0;
}

ImageRecords ReadImageRecords(std::FILE* iso, int64_t image_length, uint32_t base_sector) {
    ImageRecords out;
    std::deque<PendingDirectory> pending;
    const int64_t base = int64_t{base_sector} << SECTOR_SHIFT;
    // The root as the path table names it, and as the volume descriptor does;
    // when the two differ both trees are walked.
    pending.push_back({ReadUint32At(iso, base + ROOT_LSN_AT, image_length), 0, ""});
    pending.push_back({ReadUint32At(iso, base + PVD_ROOT_RECORD_AT + RECORD_LSN_OFFSET, image_length),
                       ReadUint32At(iso, base + PVD_ROOT_RECORD_AT + RECORD_SIZE_OFFSET, image_length), ""});

    std::set<uint32_t> visited;
    uint64_t bytes_read = 0;
    bool stopped = false;
    while (!pending.empty()) {
        const PendingDirectory dir = std::move(pending.front());
        pending.pop_front();
        if (visited.count(dir.lsn)) continue;
        const int64_t offset = base + (int64_t{dir.lsn} << SECTOR_SHIFT);
        if (offset + RECORD_SIZE_OFFSET + 4 > image_length) continue;  // names no extent of this image
        if (visited.size() >= MAX_DIRECTORIES) {
            stopped = true;
            break;
        }
        visited.insert(dir.lsn);

        // The extent runs as far as its "." record or the naming record says, whichever is longer.
        uint64_t length = std::max(dir.length, ReadUint32At(iso, offset + DOT_SIZE_OFFSET, image_length));
        length = std::min<uint64_t>(length, static_cast<uint64_t>(image_length - offset));
        if (length > MAX_DIRECTORY_EXTENT || bytes_read + length > MAX_DIRECTORY_BYTES) {
            stopped = true;
            break;
        }
        bytes_read += length;
        out.directory_lsns.push_back(dir.lsn);
        ParseDirectoryExtent(ReadAt(iso, offset, static_cast<size_t>(length)), offset, dir.path, out, pending);
    }
    out.complete = !stopped && !out.directory_lsns.empty();
    // The tree is kept for the whole run: without the room its growth left.
    out.records.shrink_to_fit();
    return out;
}

std::string Printable(std::string text) {
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return text;
}

std::string JoinNames(const std::vector<std::string>& names, size_t most) {
    std::string joined;
    for (size_t i = 0; i < names.size() && i < most; ++i) {
        if (i) joined += ", ";
        joined += names[i];
    }
    if (names.size() > most) joined += Format(", and %zu more", names.size() - most);
    return joined;
}
