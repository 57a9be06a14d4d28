// The file list reader: the count line (GetFilesNum), the line reader that
// fills the TOC_ENTRY table (ReadFileList), and what rebuilding takes from the
// lines it read (dummy block sizes, paths inside the image, the paths placed
// in another dump folder), and that a path the list carries reads back whole.
//
// Input: the list's bytes.
#include <string>
#include <vector>

#include "build_iso.h"
#include "fuzz_support.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* list = fuzz::ScratchStream("list", data, size);
    const int32_t files_num = GetFilesNum(list);
    if (platform::Tell(list) != 0) fuzz::Fail("GetFilesNum did not leave the list at its start");
    if (files_num < -1 || files_num > 999999) fuzz::Fail("count outside what the last 8 bytes can hold");
    if (files_num < 0) return 0;

    std::vector<TOC_ENTRY> toc;
    const Outcome read = ReadFileList(list, files_num, toc);
    const std::string& problem = read.message;
    if (!read.done() && problem.empty()) fuzz::Fail("list refused without a message");
    if (read.done() && !problem.empty()) fuzz::Fail("list accepted with a message");
    if (problem.find('\n') != std::string::npos) fuzz::Fail("message of more than one line");

    int64_t files = 0;
    for (const TOC_ENTRY& entry : toc) {
        if (entry.path.size() > MAX_PATH_CHARS) fuzz::Fail("entry path longer than a path field");
        if (!entry.inside().empty()) fuzz::Fail("reader recorded an image path before the list was placed");
        if (entry.IsDummy()) {
            if (entry.record_offset != 0) fuzz::Fail("dummy line with a record offset");
            const auto sectors = entry.dummy_sectors;
            if (sectors != GetDummySectors(entry.path)) fuzz::Fail("dummy count read two ways");
            if (sectors && *sectors < 0) fuzz::Fail("dummy block of a negative sector count");
        } else {
            ++files;
            if (entry.record_offset < 0) fuzz::Fail("negative record offset");
            if (entry.path.empty()) fuzz::Fail("entry without a path");
            const std::string inside = ImagePathOf(entry.path);
            if (inside.size() > entry.path.size()) fuzz::Fail("image path longer than the list path");
        }
    }
    if (files > files_num) fuzz::Fail("more entry lines than the count line allows");

    // A path the list carries reads back as itself.
    for (const TOC_ENTRY& entry : toc) {
        if (entry.IsDummy() || !ListCarriesPath(entry.path)) continue;
        const std::string line = "|" + std::to_string(entry.record_offset) + "||" + entry.path + "|\r\n//1";
        std::FILE* again = fuzz::ScratchStream("again", reinterpret_cast<const uint8_t*>(line.data()), line.size());
        std::vector<TOC_ENTRY> read;
        if (!ReadFileList(again, 1, read).done() || read.size() != 1 || read[0].path != entry.path)
            fuzz::Fail("a path the list carries read back otherwise");
    }
    // Placed in another dump folder, every entry lies in it, or the list is refused.
    if (!toc.empty() && !toc[0].IsDummy()) {
        const std::string from = toc[0].path.substr(0, toc[0].path.find('/'));
        std::vector<TOC_ENTRY> placed = toc;
        const Outcome place = PlaceInDumpFolder(placed, from, "other");
        const std::string& why = place.message;
        if (place.done()) {
            for (const TOC_ENTRY& entry : placed) {
                if (entry.IsDummy()) continue;
                if (entry.path.compare(0, 6, "other/") != 0)
                    fuzz::Fail("a placed entry outside the folder given");
                if (entry.path.find("/../") != std::string::npos || entry.path.ends_with("/.."))
                    fuzz::Fail("a placed entry climbing out of the folder given");
                if (entry.inside() != ImagePathOf(entry.path, "other"))
                    fuzz::Fail("a placed entry's image path is not its path inside the folder given");
            }
        } else if (why.empty() || why.find('\n') != std::string::npos) {
            fuzz::Fail("a placement refused without a one-line message");
        }
    }
    return 0;
}
