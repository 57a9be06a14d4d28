// Changes written into an image, and the journal that makes an in-place change
// safe against a stop at any moment.
//
// Before the first byte of the image changes, the old contents of every range
// about to change are written to a journal file beside the image and flushed
// to the disk; then the image is written and flushed, and the journal removed.
// A journal found beside an image means a change was stopped half-way: the
// image is put back from it before anything else looks at the image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "outcome.h"

// ---- limits of the journal ---------------------------------------------------
// Ranges one journal may hold.
constexpr uint64_t MAX_JOURNAL_RANGES = 1u << 20;
// Bytes copied through memory at a time while the journal is written or read.
constexpr size_t JOURNAL_CHUNK = 1u << 20;
// What the journal's name adds to the image's.
constexpr const char* JOURNAL_SUFFIX = ".sectorsmith-journal";

// One change to an image: `length` bytes at `offset`, taken from `bytes`, from
// the first bytes of the open host file `host`, or zeros.
struct ImagePatch {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::vector<uint8_t> bytes;  // the new bytes when neither host nor zeros
    std::FILE* host = nullptr;   // copied from its byte 0 (not owned)
    bool zeros = false;
};

ImagePatch BytesPatch(uint64_t offset, std::vector<uint8_t> bytes);
ImagePatch ZerosPatch(uint64_t offset, uint64_t length);
ImagePatch HostPatch(uint64_t offset, uint64_t length, std::FILE* host);

// Writes the patches in order into `image` (open for writing) and flushes the
// stream. A write failure, with the reason, when a write failed or a host file
// gave fewer bytes than its patch's length.
Outcome WritePatches(std::FILE* image, const std::vector<ImagePatch>& patches);

// The journal beside the image at `image_path`.
std::string JournalPathFor(const std::string& image_path);

// Writes the patches into the image at `image_path`, open for reading and
// writing as `image` and `image_length` bytes long (as the source image's
// model read that same stream), through its journal. Done: the image holds
// every patch. Refused: nothing was written to the image (a patch reaches past
// its end, or the journal could not be written). A write failure: a write
// failed, and the message says whether the image was put back as it was or
// could not be, its journal then staying beside it for the next run.
Outcome WriteInPlace(const std::string& image_path, std::FILE* image, int64_t image_length,
                     const std::vector<ImagePatch>& patches);

// What a recovery did, when it did not fail.
enum class Recovery {
    None,       // no journal beside the image
    Restored,   // the image was put back as it was before the stopped change
    Discarded,  // the journal was never completed, so the image had not been changed: it was removed
};

// Puts the image at `image_path` back from a journal beside it, when there is
// one. Done without a message when there is none; done with what was done when
// the image was put back or an unfinished journal removed (`what` then tells
// which, when asked for); refused, with what the user must do, when a journal
// is there but the image could not be put back.
Outcome RecoverImage(const std::string& image_path, Recovery* what = nullptr);

// Test support: when the environment variable SECTORSMITH_STOP_AT holds n,
// the n-th step of an in-place change or of a recovery ends the process as a
// kill would (see platform::KillThisProcess). Each call is one step.
void JournalStep();
