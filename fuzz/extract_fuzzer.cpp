// The whole extraction walk on an image made of the input bytes.
//
// Input: one mode byte, then the image from a fixed place on. The image starts
// with the builder's sample image up to its root directory extent (even mode
// byte) or up to its path table (odd mode byte, so that the path table and the
// root's place are fuzzed too); the input bytes follow.
//
// Each run extracts into a fresh work folder. Afterwards the work folder must
// hold nothing but the dump folder and the file list, nothing may have been
// created or written anywhere else, and the image must be unchanged.
//
// The mode byte's bits 1-4 also plant links in the work folder before the run:
// a symbolic link at the list, a symbolic link and a hard link at dump files
// (to files outside the work folder), and a symbolic link at a folder level
// inside the dump folder. No write-open may go through any of them (the write
// guard checks every one), and the files they lead to must be unchanged.
#include <filesystem>
#include <string>
#include <vector>

#include "build_iso.h"
#include "dump_isofiles.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* IMAGE_NAME = "GAME.ISO";
constexpr const char* LIST_NAME = "GAME.ISO-FILELIST-LSN.TXT";
constexpr const char* DUMP_NAME = "@GAME.ISO";
constexpr const char* OUTSIDE_NAME = "outside";
constexpr const char* OUTSIDE_TEXT = "a file the extraction must not write";

enum PlantedLink : uint8_t {
    LINK_AT_LIST = 1 << 1,
    SYMLINK_AT_DUMP_FILE = 1 << 2,
    HARD_LINK_AT_DUMP_FILE = 1 << 3,
    LINK_AT_FOLDER_LEVEL = 1 << 4,
};

// Plants the links the mode byte asks for; they lead into `outside`.
void PlantLinks(uint8_t mode, const fs::path& work, const fs::path& outside) {
    std::error_code ec;
    fs::create_directories(outside / "folder", ec);
    for (const char* name : {"target.txt", "hard.txt"}) {
        std::FILE* f = std::fopen((outside / name).c_str(), "wb");
        if (f == nullptr) fuzz::Fail("cannot write the link targets");
        std::fputs(OUTSIDE_TEXT, f);
        std::fclose(f);
    }
    if (mode & LINK_AT_LIST) fs::create_symlink(outside / "target.txt", work / LIST_NAME, ec);
    if (mode & (SYMLINK_AT_DUMP_FILE | HARD_LINK_AT_DUMP_FILE | LINK_AT_FOLDER_LEVEL))
        fs::create_directory(work / DUMP_NAME, ec);
    if (mode & SYMLINK_AT_DUMP_FILE) fs::create_symlink(outside / "target.txt", work / DUMP_NAME / "SYSTEM.CNF", ec);
    if (mode & HARD_LINK_AT_DUMP_FILE) fs::create_hard_link(outside / "hard.txt", work / DUMP_NAME / "MOVIE.PSS", ec);
    if (mode & LINK_AT_FOLDER_LEVEL) fs::create_directory_symlink(outside / "folder", work / DUMP_NAME / "DATA", ec);
}

void CheckOutside(const fs::path& outside) {
    for (const char* name : {"target.txt", "hard.txt"}) {
        std::FILE* f = std::fopen((outside / name).c_str(), "rb");
        char text[128] = {};
        const size_t got = f ? std::fread(text, 1, sizeof text - 1, f) : 0;
        if (f) std::fclose(f);
        if (std::string(text, got) != OUTSIDE_TEXT) fuzz::Fail(std::string("a link's target was written: ") + name);
    }
    std::error_code ec;
    if (!fs::is_empty(outside / "folder", ec)) fuzz::Fail("something was written below a linked folder level");
}

void CheckTree(const fs::path& work) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(work, ec)) {
        const std::string name = entry.path().filename().string();
        if (name == DUMP_NAME) {
            if (!entry.is_directory() || entry.is_symlink()) fuzz::Fail("the dump folder is not a plain folder");
        } else if (name == LIST_NAME) {
            // A planted link stays where the run stopped before writing the list.
            if (!entry.is_symlink() && !entry.is_regular_file()) fuzz::Fail("the file list is not a plain file");
        } else {
            fuzz::Fail("extraction left \"" + name + "\" beside the dump folder");
        }
    }
    if (!fs::exists(work / DUMP_NAME)) return;
    for (auto it = fs::recursive_directory_iterator(work / DUMP_NAME, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        // Only the planted links may be there (a run stops before it replaces some).
        if (it->is_symlink() && it->path().filename() != "SYSTEM.CNF" && it->path().filename() != "DATA")
            fuzz::Fail("extraction made a symbolic link " + it->path().string());
    }
}

// A list the extraction wrote must read back as the rebuild reads it, with
// every entry inside the dump folder.
void CheckList(const fs::path& list_path) {
    platform::OwnedStream list = platform::OpenStream(list_path.string(), "rb");
    if (!list) return;
    const int32_t files_num = GetFilesNum(list.get());
    if (files_num < 0) fuzz::Fail("the list written has no count line");
    std::vector<TOC_ENTRY> toc;
    if (const Outcome read = ReadFileList(list.get(), files_num, toc); !read.done())
        fuzz::Fail("the list written does not read back: " + read.message);
    for (const TOC_ENTRY& entry : toc) {
        if (entry.path.rfind(std::string(DUMP_NAME) + "/", 0) != 0) fuzz::Fail("list entry outside the dump folder: " + entry.path);
        if (entry.IsDummy()) fuzz::Fail("the list written holds a dummy line: " + entry.path);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::vector<uint8_t>& sample = fuzz::SampleImage();
    const size_t prefix = (data[0] & 1) ? fuzz::PATH_TABLE_OFFSET : fuzz::ROOT_EXTENT_OFFSET;
    // Buffers kept from run to run: large allocations per run cost more than the walk.
    static std::vector<uint8_t> image;
    static std::vector<uint8_t> after;
    image.assign(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(prefix));
    image.insert(image.end(), data + 1, data + size);

    const fs::path scratch = fuzz::ScratchFolder();
    const fs::path work = scratch / "work";
    const fs::path outside = scratch / OUTSIDE_NAME;
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::remove_all(outside, ec);
    fs::create_directory(work);
    PlantLinks(data[0], work, outside);
    std::FILE* iso = fuzz::ScratchStream(IMAGE_NAME, image);

    const fs::path before = fs::current_path();
    fs::current_path(work);
    {
        fuzz::WriteGuard guard({work / DUMP_NAME}, {work / LIST_NAME});
        std::string list_path = LIST_NAME;
        ScriptedConsole console = fuzz::KeyedConsole();
        try {
            Dump_ISOFiles(iso, list_path, IMAGE_NAME, console);
        } catch (const platform::InputEnded&) {
        }
        guard.CheckNoEscape();
    }
    fs::current_path(before);

    CheckTree(work);
    if (!fs::is_symlink(work / LIST_NAME)) CheckList(work / LIST_NAME);
    CheckOutside(outside);
    for (const auto& entry : fs::directory_iterator(scratch)) {
        const std::string name = entry.path().filename().string();
        if (name != "work" && name != IMAGE_NAME && name != OUTSIDE_NAME)
            fuzz::Fail("extraction left \"" + name + "\" outside its work folder");
    }
    fuzz::StreamContent(iso, after);
    if (after != image) fuzz::Fail("extraction changed the image");
    fs::remove_all(work, ec);
    fs::remove_all(outside, ec);
    return 0;
}
