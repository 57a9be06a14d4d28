// The whole rebuild (Build_ISO) on a fuzzed list and image, with a dump folder
// holding the files of the builder's sample images: the list reader, the
// in-place title's insertion, the header and alignment checks, the copy loop
// with its dummy blocks, the record and volume updates and the final sector.
//
// Input: a 16-bit little-endian length and the list's bytes, then the image
// bytes from the root directory extent (sector 261) on; the sectors before it
// come from the builder's sample image.
//
// The rebuild may create and write the new image and nothing else; the source
// image changes only when it is the in-place title, and then keeps its length.
// Lists that ask for dummy blocks of more than 8 MiB in all, or name files
// outside the working folder, are passed over (the harness keeps its disk).
#include <filesystem>
#include <string>
#include <vector>

#include "build_iso.h"
#include "fuzz_support.h"
#include "journal.h"
#include "ps2_image.h"
#include "the_great_escape.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* IMAGE_NAME = "GAME.ISO";
constexpr const char* LIST_NAME = "GAME.ISO-FILELIST-LSN.TXT";
constexpr const char* NEW_IMAGE = "NEW_GAME.ISO";
constexpr int64_t MAX_DUMMY_SECTORS = 4096;

// The working folder with @GAME.ISO holding every file of two builder images.
const fs::path& Work() {
    static const fs::path work = [] {
        const fs::path w = fuzz::ScratchFolder() / "rebuild";
        for (const ps2test::Layout& layout : {ps2test::GreatEscapeLayout(), ps2test::SampleLayout()}) {
            ps2test::ImageInfo info;
            const std::vector<uint8_t> image = ps2test::BuildImageBytes(layout, &info);
            for (const ps2test::FileInfo& f : info.files) {
                const fs::path file = w / "@GAME.ISO" / f.path;
                fs::create_directories(file.parent_path());
                const size_t at = std::min<size_t>(size_t{f.lsn} * 2048, image.size());
                const size_t n = std::min<size_t>(f.size, image.size() - at);
                std::FILE* out = std::fopen(file.c_str(), "wb");
                if (!out) fuzz::Fail("cannot write " + file.string());
                std::fwrite(image.data() + at, 1, n, out);
                std::fclose(out);
            }
        }
        return w;
    }();
    return work;
}

bool HarnessTakes(const std::string_view list_text) {
    std::FILE* list = fuzz::ScratchStream("list-check", reinterpret_cast<const uint8_t*>(list_text.data()), list_text.size());
    const int32_t files_num = GetFilesNum(list);
    if (files_num < 0) return true;
    std::vector<TOC_ENTRY> toc;
    ReadFileList(list, files_num, toc);
    int64_t dummy_sectors = 0;
    for (const TOC_ENTRY& entry : toc) {
        if (entry.IsDummy()) {
            dummy_sectors += entry.dummy_sectors.value_or(0);
        } else if (entry.path.empty() || entry.path[0] == '/' || entry.path.find("..") != std::string::npos) {
            return false;
        }
    }
    return dummy_sectors <= MAX_DUMMY_SECTORS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view list_text = fuzz::TakePart(data, size);
    if (!HarnessTakes(list_text)) return 0;
    const fs::path& work = Work();
    static std::vector<uint8_t> image;
    static std::vector<uint8_t> after;
    const std::vector<uint8_t>& sample = fuzz::SampleImage();
    image.assign(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(fuzz::ROOT_EXTENT_OFFSET));
    image.insert(image.end(), data, data + size);

    {
        std::FILE* list = std::fopen((work / LIST_NAME).c_str(), "wb");
        if (!list) fuzz::Fail("cannot write the list");
        std::fwrite(list_text.data(), 1, list_text.size(), list);
        std::fclose(list);
    }
    std::FILE* iso = fuzz::ScratchStream(IMAGE_NAME, image);
    const bool in_place = TheGameIs(ReadSourceImage(iso)) == 1;
    // The in-place mode reopens the source by its name to write into it: it
    // then gets a real file in the working folder, the one file besides the
    // new image that the run may write.
    std::FILE* source = iso;
    std::FILE* named = nullptr;
    if (in_place) {
        std::FILE* copy = std::fopen((work / IMAGE_NAME).c_str(), "wb");
        if (!copy) fuzz::Fail("cannot write the source image");
        std::fwrite(image.data(), 1, image.size(), copy);
        std::fclose(copy);
        named = std::fopen((work / IMAGE_NAME).c_str(), "rb");
        if (!named) fuzz::Fail("cannot open the source image");
        source = named;
    }
    std::vector<fs::path> writable{work / NEW_IMAGE};
    if (in_place) {
        writable.push_back(work / IMAGE_NAME);
        writable.push_back(work / (std::string(IMAGE_NAME) + JOURNAL_SUFFIX));  // written and removed again
    }

    const fs::path before = fs::current_path();
    fs::current_path(work);
    {
        fuzz::WriteGuard guard({}, writable);
        ScriptedConsole console = fuzz::KeyedConsole();
        try {
            Build_ISO(source, LIST_NAME, IMAGE_NAME, IMAGE_NAME, console);
        } catch (const platform::InputEnded&) {
        }
        guard.CheckNoEscape();
    }
    fs::current_path(before);

    for (const auto& entry : fs::directory_iterator(work)) {
        const std::string name = entry.path().filename().string();
        if (name != "@GAME.ISO" && name != LIST_NAME && name != NEW_IMAGE && !(in_place && name == IMAGE_NAME)) {
            fuzz::Fail("the rebuild left \"" + name + "\" in the working folder");
        }
    }
    fuzz::StreamContent(iso, after);
    if (after != image) fuzz::Fail("the rebuild changed the source stream it was given");
    if (in_place) {
        fuzz::StreamContent(named, after);
        std::fclose(named);
        if (after.size() != image.size()) fuzz::Fail("the in-place insertion changed the image's length");
        std::error_code gone;
        fs::remove(work / IMAGE_NAME, gone);
    }
    std::error_code ec;
    fs::remove(work / NEW_IMAGE, ec);
    return 0;
}
