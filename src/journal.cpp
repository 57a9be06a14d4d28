/*
 * Changes an image in place so that a run stopped half-way can be undone. WriteInPlace first saves
 * the old bytes of the ranges it will change to a journal beside the image, then writes the
 * patches and removes the journal; each stage is flushed to the disk before the next begins.
 * RecoverImage looks for such a journal later: a whole one is copied back into the image, and one
 * that breaks off is deleted, because the image was not yet touched. WritePatches applies the same
 * patches with no journal. JournalStep marks the points at which a run can be made to stop.
 */
#include "journal.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "bytes.h"
#include "misc.h"
#include "platform/platform.h"
#include "platform/safe_output.h"

// The journal file, all numbers little-endian:
//   16 bytes  JOURNAL_MAGIC
//    8 bytes  the image's length when the journal was written
//    8 bytes  the number of ranges
//   per range: 8 bytes offset, 8 bytes length, then the range's old bytes
//    4 bytes  CRC-32 of everything before it
//    8 bytes  JOURNAL_END
// A journal is whole only when it ends in its CRC and end mark; one that is
// not was stopped while being written, before the image changed.
namespace {

// Exactly 16 characters with no terminating zero, so sizeof gives the number of bytes written and
// compared.
constexpr char JOURNAL_MAGIC[16] = {'s', 'e', 'c', 't', 'o', 'r', 's', 'm', 'i', 't', 'h', ' ', 'j', 'n', 'l', '1'};
constexpr char JOURNAL_END[8] = {'c', 'o', 'm', 'p', 'l', 'e', 't', 'e'};
// 16 + 8 + 8 = 32 bytes.
constexpr size_t HEADER_BYTES = sizeof JOURNAL_MAGIC + 8 + 8;
constexpr size_t RANGE_HEADER_BYTES = 16;
// 4 + 8 = 12 bytes, so the shortest journal, one with no ranges, is 44 bytes long.
constexpr size_t TRAILER_BYTES = 4 + sizeof JOURNAL_END;

// CRC-32 (the polynomial of zlib and PNG, reflected, initial and final value all ones).
class Crc32 {
public:
    // May be called piece by piece: crc_ holds the running state without the final inversion, so
    // the pieces give the same result as one call over all the bytes.
    void Add(const uint8_t* data, size_t length) {
        static const std::array<uint32_t, 256> table = [] {
            std::array<uint32_t, 256> t{};
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t c = i;
                // Eight shifts work one byte value through the polynomial, so the loop over the
                // data needs one lookup per byte.
                for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                t[i] = c;
            }
            return t;
        }();
        for (size_t i = 0; i < length; ++i) crc_ = table[(crc_ ^ data[i]) & 0xFF] ^ (crc_ >> 8);
    }
    uint32_t Value() const { return crc_ ^ 0xFFFFFFFFu; }

private:
    uint32_t crc_ = 0xFFFFFFFFu;
};

void Put64(uint8_t* p, uint64_t v) { Put64LE(p, v); }

struct Range {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The ranges the patches cover, in order, overlapping and touching ones joined.
std::vector<Range> CoveredRanges(const std::vector<ImagePatch>& patches) {
    // Sorting by offset means each range need only be compared with the last joined one. For
    // example {0,10}, {5,10}, {15,5}: 5 <= 10 extends the first to length 15, then 15 <= 15
    // extends it to 20, giving the single range {0,20}.
    std::vector<Range> ranges;
    // Empty patches change nothing, so they take no place in the journal.
    for (const ImagePatch& p : patches)
        if (p.length > 0) ranges.push_back({p.offset, p.length});
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.offset < b.offset; });
    std::vector<Range> joined;
    for (const Range& r : ranges) {
        if (!joined.empty() && r.offset <= joined.back().offset + joined.back().length) {
            Range& last = joined.back();
            // The larger end is taken because a range may lie wholly inside the one before:
            // {0,100} followed by {10,5} must stay 100 long.
            last.length = std::max(last.offset + last.length, r.offset + r.length) - last.offset;
        } else {
            joined.push_back(r);
        }
    }
    return joined;
}

// Writes with the CRC kept up to date.
class JournalWriter {
public:
    explicit JournalWriter(std::FILE* out) : out_(out) {}
    bool Write(const uint8_t* data, size_t length) {
        // The CRC is updated even if the write then fails; that does no harm, since a false result
        // makes WriteJournal give the file up.
        crc_.Add(data, length);
        return std::fwrite(data, 1, length, out_) == length;
    }
    bool Write64(uint64_t value) {
        uint8_t bytes[8];
        Put64(bytes, value);
        return Write(bytes, sizeof bytes);
    }
    // Must be the last call. It writes past Write() on purpose: the CRC covers neither itself nor
    // the end mark, which is how ParseJournal computes it.
    bool Finish() {
        uint8_t crc[4];
        Put32LE(crc, crc_.Value());
        return std::fwrite(crc, 1, sizeof crc, out_) == sizeof crc &&
               std::fwrite(JOURNAL_END, 1, sizeof JOURNAL_END, out_) == sizeof JOURNAL_END;
    }

private:
    // Borrowed; WriteJournal owns the stream and closes it.
    std::FILE* out_;
    Crc32 crc_;
};

// The variable is read once per process. When it is unset or not a number the result is 0, which
// JournalStep takes as no stop.
long StopAt() {
    static const long at = [] {
        const char* text = std::getenv("SECTORSMITH_STOP_AT");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    return at;
}

// Copies one host file's first `length` bytes into the image at `offset`,
// with a step half-way, so that a stop can fall inside the file's data.
bool CopyHost(std::FILE* image, const ImagePatch& p, bool steps) {
    // The copy below works at explicit offsets, not at the stream's position, so bytes still
    // buffered in the stream are pushed out first.
    if (std::fflush(image) != 0) return false;
    // With steps a length of 5 is copied as 2 bytes and then 3; without steps the first copy takes
    // everything.
    const uint64_t first = steps ? p.length / 2 : p.length;
    bool write_failed = false;
    // The returned count alone decides: fewer bytes than asked is a failure, whether the host file
    // was too short or the write failed.
    if (platform::CopyAtOffsets(p.host, 0, image, p.offset, first, write_failed) != first) return false;
    if (steps) {
        JournalStep();
        const uint64_t rest = p.length - first;
        if (platform::CopyAtOffsets(p.host, first, image, p.offset + first, rest, write_failed) != rest) return false;
    }
    return true;
}

// Writes from one shared 64 KiB block, so a long run needs no buffer of its own size: 150000 bytes
// go out as 65536, 65536 and 18928.
bool WriteZeros(std::FILE* image, uint64_t offset, uint64_t length) {
    if (!platform::Seek(image, static_cast<int64_t>(offset))) return false;
    static const std::vector<uint8_t> zeros(64 * 1024, 0);
    while (length > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, zeros.size()));
        if (std::fwrite(zeros.data(), 1, n, image) != n) return false;
        length -= n;
    }
    return true;
}

// A host stream takes precedence over the zeros flag, and that over the patch's own bytes.
bool WriteOne(std::FILE* image, const ImagePatch& p, bool steps) {
    if (p.length == 0) return true;
    if (p.host) return CopyHost(image, p, steps);
    if (p.zeros) return WriteZeros(image, p.offset, p.length);
    // The journal saved p.length bytes at this place. Writing a different number could change
    // bytes whose old contents were not saved, so a mismatch is refused.
    if (p.bytes.size() != p.length || !platform::Seek(image, static_cast<int64_t>(p.offset))) return false;
    return std::fwrite(p.bytes.data(), 1, p.bytes.size(), image) == p.bytes.size();
}

// Patches are written in the caller's order, not sorted as the journal's ranges are, so where two
// overlap the later one wins.
bool WriteAll(std::FILE* image, const std::vector<ImagePatch>& patches, bool steps) {
    for (const ImagePatch& p : patches) {
        if (!WriteOne(image, p, steps)) return false;
        if (steps) JournalStep();
    }
    // Buffered bytes may fail only when they are flushed, so success is not reported before that.
    return std::fflush(image) == 0 && !std::ferror(image);
}

// A journal read back: where its ranges' bytes lie in the journal file.
struct ReadJournal {
    // Recovery compares this with the image's present length before it writes anything.
    uint64_t image_length = 0;
    struct Piece {
        uint64_t offset;     // in the image
        uint64_t length;
        // Only the position is kept, so the old bytes need not fit in memory; PutBack reads them
        // again in chunks.
        uint64_t data_at;    // in the journal
    };
    std::vector<Piece> pieces;
};

// Reads and checks the whole journal. False when it is not whole (stopped
// while being written, or not a journal at all).
bool ParseJournal(std::FILE* journal, ReadJournal& out) {
    const int64_t size = GetFilesize(journal);
    // Checked before the subtraction below, which would otherwise wrap round for a file shorter
    // than a trailer.
    if (size < static_cast<int64_t>(HEADER_BYTES + TRAILER_BYTES)) return false;
    const uint64_t body_end = static_cast<uint64_t>(size) - TRAILER_BYTES;
    BoundedReader reader(journal, size);
    Crc32 crc;
    uint8_t header[HEADER_BYTES];
    if (!reader.ReadExactly(0, header, sizeof header) || std::memcmp(header, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0)
        return false;
    crc.Add(header, sizeof header);
    out.image_length = Get64LE(header + sizeof JOURNAL_MAGIC);
    const uint64_t count = Get64LE(header + sizeof JOURNAL_MAGIC + 8);
    // The count is not yet covered by a checked CRC, so it is bounded before it drives the loop.
    if (count > MAX_JOURNAL_RANGES) return false;
    uint64_t at = HEADER_BYTES;
    std::vector<uint8_t> buffer(JOURNAL_CHUNK);
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t range[RANGE_HEADER_BYTES];
        // This keeps `at` no greater than body_end after the range header is passed, so body_end -
        // at below cannot wrap.
        if (at + RANGE_HEADER_BYTES > body_end || !reader.ReadExactly(static_cast<int64_t>(at), range, sizeof range))
            return false;
        crc.Add(range, sizeof range);
        at += RANGE_HEADER_BYTES;
        const uint64_t offset = Get64LE(range), length = Get64LE(range + 8);
        // Written as subtractions so that a huge length cannot overflow a sum. With an image of
        // 1000 bytes and offset 900, a length of 200 is refused because 200 > 100.
        if (length > body_end - at || offset > out.image_length || length > out.image_length - offset) return false;
        // The pieces are collected before the CRC is known to match, so `out` may be used only
        // when the function returns true.
        out.pieces.push_back({offset, length, at});
        for (uint64_t done = 0; done < length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, buffer.size()));
            if (!reader.ReadExactly(static_cast<int64_t>(at + done), buffer.data(), n)) return false;
            crc.Add(buffer.data(), n);
            done += n;
        }
        at += length;
    }
    uint8_t trailer[TRAILER_BYTES];
    // The ranges must end exactly where the trailer begins; left-over bytes mean that the count
    // and the contents disagree.
    if (at != body_end || !reader.ReadExactly(static_cast<int64_t>(at), trailer, sizeof trailer)) return false;
    return Get32LE(trailer) == crc.Value() && std::memcmp(trailer + 4, JOURNAL_END, sizeof JOURNAL_END) == 0;
}

// Writes the journal's old bytes back into the image and flushes it to the disk.
bool PutBack(std::FILE* image, std::FILE* journal, const ReadJournal& read, bool steps) {
    // Can be repeated: the journal is only read, and the same bytes go to the same places, so a
    // put-back that was itself stopped simply starts again from the first piece.
    std::vector<uint8_t> buffer(JOURNAL_CHUNK);
    BoundedReader reader(journal, GetFilesize(journal));
    for (const ReadJournal::Piece& piece : read.pieces) {
        for (uint64_t done = 0; done < piece.length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.length - done, buffer.size()));
            if (!reader.ReadExactly(static_cast<int64_t>(piece.data_at + done), buffer.data(), n)) return false;
            if (!platform::Seek(image, static_cast<int64_t>(piece.offset + done)) ||
                std::fwrite(buffer.data(), 1, n, image) != n)
                return false;
            done += n;
        }
        if (steps) JournalStep();
    }
    // Callers remove the journal once this returns true, so the restored bytes must have been
    // flushed to the disk by then.
    return platform::FlushToDisk(image);
}

// A journal that is already gone counts as removed, since std::filesystem::remove reports no error
// for a missing file.
bool RemoveJournal(const std::string& journal_path) {
    std::error_code ec;
    std::filesystem::remove(journal_path, ec);
    if (ec) return false;
    platform::FlushFolderOf(journal_path);
    return true;
}

// Writes the old contents of `ranges` of the image to a new journal and
// flushes it to the disk. Refused with the reason; no journal is then left.
Outcome WriteJournal(const std::string& journal_path, std::FILE* image, uint64_t image_length,
                     const std::vector<Range>& ranges) {
    // `what` completes the sentence "could not be ...".
    const auto cannot = [&](const char* what) {
        return Outcome::Refusal(
            Format("The journal '%s' could not be %s, so the image was not changed.", journal_path.c_str(), what));
    };
    // ParseJournal refuses a journal above the same limit. Writing one would leave a journal that
    // recovery could not use after the image had been changed.
    if (ranges.size() > MAX_JOURNAL_RANGES) return cannot("made for so many changes");
    platform::OwnedStream journal = platform::CreateReplacing(journal_path);
    if (!journal) return cannot("created beside the image");
    JournalWriter writer(journal.get());
    bool ok = writer.Write(reinterpret_cast<const uint8_t*>(JOURNAL_MAGIC), sizeof JOURNAL_MAGIC) &&
              writer.Write64(image_length) && writer.Write64(ranges.size());
    JournalStep();
    BoundedReader reader(image, static_cast<int64_t>(image_length));
    std::vector<uint8_t> buffer(JOURNAL_CHUNK);
    // The first failure clears `ok`, which ends both loops and leads to the clean-up below.
    for (size_t i = 0; ok && i < ranges.size(); ++i) {
        const Range& r = ranges[i];
        ok = writer.Write64(r.offset) && writer.Write64(r.length);
        for (uint64_t done = 0; ok && done < r.length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(r.length - done, buffer.size()));
            ok = reader.ReadExactly(static_cast<int64_t>(r.offset + done), buffer.data(), n) &&
                 writer.Write(buffer.data(), n);
            done += n;
        }
        JournalStep();
    }
    // The trailer and the flush come before any change to the image: recovery takes a journal
    // without its trailer as proof that the image is untouched.
    ok = ok && writer.Finish() && platform::FlushToDisk(journal.get());
    // Ownership is released so that the result of fclose can be checked, as closing may still
    // report a failed write.
    const bool closed = std::fclose(journal.release()) == 0;
    if (!ok || !closed) {
        RemoveJournal(journal_path);
        return cannot("written whole");
    }
    // The folder is flushed too, so that the journal's name, not just its contents, is on the disk
    // before the image changes.
    platform::FlushFolderOf(journal_path);
    JournalStep();
    return {};
}

}  // namespace

ImagePatch BytesPatch(uint64_t offset, std::vector<uint8_t> bytes) {
    ImagePatch p;
    p.offset = offset;
    // Taken before the move below, which empties the source vector.
    p.length = bytes.size();
    p.bytes = std::move(bytes);
    return p;
}

ImagePatch ZerosPatch(uint64_t offset, uint64_t length) {
    ImagePatch p;
    p.offset = offset;
    p.length = length;
    p.zeros = true;
    return p;
}

// The stream is borrowed: it must stay open until the patches are written, and nothing here closes
// it.
ImagePatch HostPatch(uint64_t offset, uint64_t length, std::FILE* host) {
    ImagePatch p;
    p.offset = offset;
    p.length = length;
    p.host = host;
    return p;
}

// With no journal, a failure part-way leaves the patches written so far in the image.
Outcome WritePatches(std::FILE* image, const std::vector<ImagePatch>& patches) {
    if (WriteAll(image, patches, false)) return {};
    return Outcome::WriteFailure("Writing the changes into the image failed.");
}

std::string JournalPathFor(const std::string& image_path) { return image_path + JOURNAL_SUFFIX; }

// The count runs through the whole process. For one patch of plain bytes, steps 1 to 3 fall after
// the journal's header, its range and its final flush, step 4 after the patch, step 5 after the
// image's flush and step 6 after the journal's removal. A host patch adds one step in its middle.
void JournalStep() {
    static long step = 0;
    if (StopAt() > 0 && ++step == StopAt()) platform::KillThisProcess();
}

// Needs a stream open for reading and writing, since the old bytes are read through it before the
// new ones are written. The checks and the journal come first, so a refusal leaves the image
// unchanged.
Outcome WriteInPlace(const std::string& image_path, std::FILE* image, int64_t image_length,
                     const std::vector<ImagePatch>& patches) {
    const std::string journal_path = JournalPathFor(image_path);
    const std::vector<Range> ranges = CoveredRanges(patches);
    for (const Range& r : ranges) {
        // The sign is tested before the cast, which would turn a negative length into a huge one
        // that lets any range pass.
        if (image_length < 0 || r.offset + r.length > static_cast<uint64_t>(image_length))
            return Outcome::Refusal("A change would reach past the image's end, so the image was not changed.");
    }
    std::error_code ec;
    // A journal already there may hold the only copy of an earlier change's old bytes, so it must
    // not be replaced. symlink_status does not follow links, so even a dangling link counts as
    // something standing there.
    if (std::filesystem::exists(std::filesystem::symlink_status(journal_path, ec))) {
        return Outcome::Refusal(
            Format("Something stands at the journal's name '%s', so the image was not changed.", journal_path.c_str()));
    }
    if (Outcome journalled = WriteJournal(journal_path, image, static_cast<uint64_t>(image_length), ranges);
        !journalled.done())
        return journalled;

    if (!WriteAll(image, patches, true) || !platform::FlushToDisk(image)) {
        // Put back what was written so far while the journal is at hand.
        platform::OwnedStream journal = platform::OpenStream(journal_path, "rb");
        ReadJournal read;
        // The failed write may have left the stream's error flag set, and the same stream is now
        // used to put the old bytes back.
        std::clearerr(image);
        if (journal && ParseJournal(journal.get(), read) && PutBack(image, journal.get(), read, false)) {
            // Closed before the removal, because some systems refuse to delete an open file.
            journal.reset();
            RemoveJournal(journal_path);
            return Outcome::WriteFailure("Writing the changes into the image failed, so it was put back as it was.");
        }
        return Outcome::WriteFailure(Format("Writing the changes into the image failed, and it could not be put back: "
                                            "its old contents are in the journal '%s', and the next sectorsmith "
                                            "command run on the image puts them back.",
                                            journal_path.c_str()));
    }
    // The new contents are on the disk here. A stop before the removal still leaves a whole
    // journal, so the next recovery takes the image back to its old contents.
    JournalStep();
    RemoveJournal(journal_path);
    JournalStep();
    return {};
}

namespace {

std::string NotAJournal(const std::string& journal_path, const std::string& image_path) {
    return Format("'%s' stands where the journal of '%s' would be but is no journal file; move it away and run "
                  "sectorsmith again.",
                  journal_path.c_str(), image_path.c_str());
}

// A journal that does not parse: removed when it is one this program began to
// write (then the image was not touched yet), else left as the user's file.
Outcome DiscardUnfinished(platform::OwnedStream journal, const std::string& journal_path,
                          const std::string& image_path, Recovery& what) {
    const std::vector<uint8_t> head = ReadAt(journal.get(), 0, sizeof JOURNAL_MAGIC);
    // Only the bytes that were read are compared, so a journal cut off inside its first 16 bytes
    // is still recognised as begun here.
    if (std::memcmp(head.data(), JOURNAL_MAGIC, head.size()) != 0) {
        return Outcome::Refusal(NotAJournal(journal_path, image_path));
    }
    journal.reset();
    if (!RemoveJournal(journal_path)) {
        return Outcome::Refusal(
            Format("The unfinished journal '%s' cannot be removed; remove it and run sectorsmith again "
                   "(the image had not been changed).",
                   journal_path.c_str()));
    }
    // Set only once the journal is gone; the refusals above leave the None that RecoverImage
    // stored.
    what = Recovery::Discarded;
    return {OutcomeKind::Done, Format("An in-place change of '%s' was stopped before it began to write the image; its "
                                      "unfinished journal '%s' was removed.",
                                      image_path.c_str(), journal_path.c_str())};
}

// Writes the journal's old contents back into the image and removes the journal.
Outcome PutBackFromJournal(platform::OwnedStream journal, const ReadJournal& read, const std::string& journal_path,
                           const std::string& image_path, Recovery& what) {
    const char* image = image_path.c_str();
    const char* journal_name = journal_path.c_str();
    const std::string what_to_do =
        Format("The image '%s' was left half-changed by an in-place change that was stopped; its old contents "
               "are in the journal '%s'.",
               image, journal_name);
    // Mode "rb+" keeps the existing contents, where "wb+" would empty the image.
    platform::OwnedStream target = platform::IsWritable(image_path) ? platform::OpenStream(image_path, "rb+") : nullptr;
    if (!target) {
        return Outcome::Refusal(what_to_do +
                                " The image cannot be opened for writing: make it writable (and its disk not "
                                "full), then run sectorsmith again to put it back.");
    }
    // The recovery runs before anything has read the image, on a stream of its
    // own opened for writing: it measures that stream itself, which is the
    // check that the journal still belongs to the image as it stands.
    if (GetFilesize(target.get()) != static_cast<int64_t>(read.image_length)) {
        return Outcome::Refusal(what_to_do +
                                " The image's length is no longer the one the journal was written for, so it "
                                "was not put back: if the image is known to be whole, move the journal away.");
    }
    // On failure the journal stays in place, so a later run can do the whole put-back again.
    if (!PutBack(target.get(), journal.get(), read, true)) {
        return Outcome::Refusal(what_to_do +
                                " Writing the old contents back failed: free the disk or make the image "
                                "writable, then run sectorsmith again.");
    }
    target.reset();
    journal.reset();
    if (!RemoveJournal(journal_path)) {
        return Outcome::Refusal(
            Format("The image '%s' was put back from its journal '%s', but the journal cannot be removed; "
                   "remove it by hand.",
                   image, journal_name));
    }
    JournalStep();
    what = Recovery::Restored;
    return {OutcomeKind::Done,
            Format("The image '%s' was put back as it was before an in-place change that was stopped half-way "
                   "(from its journal '%s').",
                   image, journal_name)};
}

}  // namespace

// Returns a plain done with None when there is no journal. It opens the image itself, so it should
// run before the caller opens or measures it.
Outcome RecoverImage(const std::string& image_path, Recovery* asked) {
    Recovery unasked = Recovery::None;
    // Bound to a local when the caller passes null, so the code below can set the result without
    // testing for it.
    Recovery& what = asked ? *asked : unasked;
    what = Recovery::None;
    const std::string journal_path = JournalPathFor(image_path);
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(journal_path, ec);
    if (!std::filesystem::exists(status)) return {};
    // The status is that of the name itself, so a link is refused here like a folder, even if it
    // leads to a regular file.
    if (!std::filesystem::is_regular_file(status)) {
        return Outcome::Refusal(NotAJournal(journal_path, image_path));
    }
    platform::OwnedStream journal = platform::OpenStream(journal_path, "rb");
    if (!journal) {
        return Outcome::Refusal(
            Format("The journal '%s' of an in-place change that was stopped half-way cannot be read, so "
                   "'%s' may be half-changed; make the journal readable and run sectorsmith again.",
                   journal_path.c_str(), image_path.c_str()));
    }
    ReadJournal read;
    // Only what this program began to write is taken for an unfinished
    // journal: a file that does not start as one is the user's.
    if (!ParseJournal(journal.get(), read))
        return DiscardUnfinished(std::move(journal), journal_path, image_path, what);
    return PutBackFromJournal(std::move(journal), read, journal_path, image_path, what);
}

