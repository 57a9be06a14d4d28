// The titles that get more than the common rebuild: one row each, saying how
// the title is recognised and what a rebuild does for it. The rebuild, info,
// verify, replace and the menu all read this table; a new title is a row here
// plus its own module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_list.h"
#include "outcome.h"
#include "platform/console.h"
#include "source_image.h"
#include "yu_gi_oh_dm_GX.h"

// Where a run that writes files into the source image tells what it does, as
// it does it. The run prints nothing itself: the mode hands it a report and
// shows each message as it comes.
class InsertionReport {
public:
    virtual ~InsertionReport() = default;
    // The run begins with this line; the mode's pause, if any, follows it,
    // before anything is read or written.
    virtual void Starting(const std::string& line) = 0;
    // What the run did or refused: whole lines, each with its line end.
    virtual void Told(const std::string& lines) = 0;
    // Why writing into the image failed: one line, for the error stream.
    virtual void WriteFailed(const std::string& line) = 0;
};

// The report on a mode's console: the lines as they come, a failed write as
// an error, and a pause of `pause_seconds` after the first line.
class ConsoleInsertionReport final : public InsertionReport {
public:
    ConsoleInsertionReport(platform::Console& console, unsigned pause_seconds)
        : console_(console), pause_seconds_(pause_seconds) {}
    void Starting(const std::string& line) override {
        console_.Line(line);
        console_.Sleep(pause_seconds_);
    }
    void Told(const std::string& lines) override { console_.Write(lines); }
    void WriteFailed(const std::string& line) override { console_.Error(line); }

private:
    platform::Console& console_;
    unsigned pause_seconds_;
};

enum class TitleAction {
    PatchAfterRebuild,  // the new image is written, then the title's executable is patched in it
    RebuildInPlace,     // no new image: the marked files are written inside the source image
};

struct Title {
    std::string_view name;        // as info and verify name it
    std::string_view called;      // as the run's messages call it
    std::string_view executable;  // the executable SYSTEM.CNF boots
    TitleAction action;
    std::string_view does;        // what a rebuild does for it, as info tells it
    std::string_view menu_line;   // the menu's line for it (empty: another row's line covers it)

    // How the title is recognised in an image. Without it the executable's
    // name is looked for: in the boot file (info) or a listed path (rebuild).
    bool (*in_image)(const SourceImage& image) = nullptr;

    // PatchAfterRebuild: the executable's file table and its patch.
    std::span<const ElfTableRun> (*runs)() = nullptr;
    Outcome (*patch)(std::FILE* out, const std::vector<TOC_ENTRY>& toc, const std::vector<EntryPlace>& places,
                     int64_t elf_offset, uint64_t elf_size) = nullptr;

    // RebuildInPlace: writes the marked files into the source image (see
    // InsertFiles), telling what it does through `report`; the menu pauses
    // `pause_seconds` after the run's first line.
    Outcome (*insert)(std::FILE* iso, const std::string& image_path, std::vector<TOC_ENTRY>& toc,
                      InsertionReport& report) = nullptr;
    unsigned pause_seconds = 0;
};

// Every row, in the order info names them.
std::span<const Title> KnownTitles();

// The title rebuilt in place that the image is, if any.
const Title* InPlaceTitle(const SourceImage& image);

// The titles info names for an image whose SYSTEM.CNF boots `boot_file`, each
// as "name: what a rebuild does".
std::vector<std::string> TitlesOf(const SourceImage& image, const std::string& boot_file);

// The title patched after the rebuild whose executable a listed path names.
const Title* PatchedTitleNamedIn(std::string_view path);

// The menu's lines about the titles that are patched, then those rebuilt in place.
std::vector<std::string_view> TitleMenuLines(TitleAction action);

// The first list entry (dummy lines passed over) that is a patched title's
// executable, as the rebuild finds it.
struct TableExecutable {
    size_t index = 0;  // its list entry
    const Title* title = nullptr;
};
std::optional<TableExecutable> FindTableExecutable(const std::vector<TOC_ENTRY>& toc);
