// The LBA map of a rebuild: where every list line's file lay in the source
// image and where it lies in the new one, as CSV for scripts that patch a
// game's own sector tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_list.h"
#include "platform/safe_output.h"
#include "source_image.h"

constexpr std::string_view LBA_MAP_HEADER = "path,old_lsn,old_size,new_lsn,new_size,layer";
// The map's name that sends it to standard output.
constexpr std::string_view LBA_MAP_TO_STANDARD_OUTPUT = "-";

// One CSV field: quoted, with its quotes doubled, when it holds a ',', a '"'
// or a line end; as it is otherwise.
std::string CsvField(std::string_view text);

// Where a file's directory record places it: an image sector on either layer.
struct RecordPlace {
    uint64_t lsn = 0;
    uint64_t size = 0;
};
// The LSN and data length the record of every entry holds in `image` (at the
// entry's record offset; a layer-1 record's LSN counted from the image's
// start); none for a dummy line.
std::vector<std::optional<RecordPlace>> ListedRecordPlaces(const SourceImage& image, const std::vector<TOC_ENTRY>& toc);

// The map's text: the header, then one row per entry in list order. A file's
// row gives its path inside the image (the entry's `inside`), its place in
// `before` and its place in `after`. A dummy line's row gives the line's text
// and two empty fields, then its place in `after` (a rebuild's: where its
// zeros start and their byte count; none: two empty fields). The last field is
// the line's layer (0 on a single-layer image). LSNs are image sectors on both
// layers: a layer-1 file's LSN inside its own volume is the LSN given here -
// (its image's layer break - 16).
std::string LbaMapText(const std::vector<TOC_ENTRY>& toc, const std::vector<std::optional<RecordPlace>>& before,
                       const std::vector<std::optional<RecordPlace>>& after);
// The map of a rebuild: the old places read from `source`, the new ones where
// the plan put each line (`places`, one per line).
std::string LbaMapText(const SourceImage& source, const std::vector<TOC_ENTRY>& toc,
                       const std::vector<EntryPlace>& places);

// Where the map goes: begun before the run writes anything, so that a name
// that cannot be had fails the run before its work.
class LbaMapOutput {
public:
    // No map for an empty `path`; standard output for "-"; otherwise a
    // staged file (see platform::StagedFile), created now.
    explicit LbaMapOutput(std::string path, std::FILE* standard_output = stdout);
    bool wanted() const { return !path_.empty(); }
    // Whether the map can be written (or none is wanted); else failure() says why.
    bool ok() const { return failure_ == platform::FileFailure::None; }
    platform::FileFailure failure() const { return failure_; }
    const std::string& path() const { return path_; }
    // Writes the text into the staged file (kept for Finish on standard output).
    bool Put(const std::string& text);
    // Gives the staged map its name, or writes it to standard output.
    bool Finish();

private:
    std::string path_;
    std::FILE* standard_output_;
    std::unique_ptr<platform::StagedFile> staged_;
    std::string held_;
    platform::FileFailure failure_ = platform::FileFailure::None;
};
