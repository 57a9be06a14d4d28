// The replace command on a fuzzed image, and the putting back of an image from
// a fuzzed journal.
//
// Input: one selector byte, a 16-bit little-endian length and that many bytes
// (the new file's bytes, or the journal's), then the image bytes from the root
// directory extent (sector 261) on; the sectors before it come from the
// builder's sample image.
//
// Replace (selector bit 0 clear): the file record the selector's upper bits
// pick is replaced with -o and, on a copy, in place. The source stays as it
// was; the two runs agree, and when they succeed they write the same bytes,
// of the image's length; only the output, the copy and its journal are
// written, and no journal is left.
// Journal (bit 0 set): the bytes stand beside a copy of the image as its
// journal (bit 1 set: with a CRC and end mark that hold). Putting back keeps
// the image's length, writes nothing else, and leaves no journal unless it
// says it failed.
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "journal.h"
#include "misc.h"
#include "replace.h"

namespace fs = std::filesystem;

namespace {

const fs::path& Work() {
    static const fs::path work = [] {
        const fs::path w = fuzz::ScratchFolder() / "replace";
        fs::create_directories(w);
        return w;
    }();
    return work;
}

void WriteFile(const fs::path& path, const uint8_t* data, size_t size) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) fuzz::Fail("cannot write " + path.string());
    if (size) std::fwrite(data, 1, size, out);
    std::fclose(out);
}

std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return {};
    std::vector<uint8_t> bytes = fuzz::StreamContent(in);
    std::fclose(in);
    return bytes;
}

uint32_t Crc32(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

void FuzzReplace(uint8_t selector, std::string_view replacement, const std::vector<uint8_t>& image) {
    const fs::path& work = Work();
    const fs::path source = work / "GAME.ISO", copy = work / "COPY.ISO", output = work / "OUT.ISO";
    const fs::path host = work / "new.bin";
    WriteFile(source, image.data(), image.size());
    WriteFile(copy, image.data(), image.size());
    WriteFile(host, reinterpret_cast<const uint8_t*>(replacement.data()), replacement.size());

    std::string path = "SYSTEM.CNF";
    {
        std::FILE* iso = std::fopen(source.c_str(), "rb");
        if (!iso) fuzz::Fail("cannot open the image");
        const ImageRecords walk = ReadImageRecords(iso, GetFilesize(iso));
        std::fclose(iso);
        std::vector<const ImageRecord*> files;
        for (const ImageRecord& r : walk.records)
            if (!r.is_directory) files.push_back(&r);
        if (!files.empty()) path = files[(selector >> 1) % files.size()]->path;
    }

    ReplaceRequest request;
    request.image = source.string();
    request.files = {{path, host.string()}};
    request.output = output.string();
    bool out_done = false, in_place_done = false;
    ScriptedConsole out_console, in_place_console;
    {
        fuzz::WriteGuard guard({}, {output});
        const Outcome outcome = ReplaceFiles(request, out_console);
        out_done = outcome.done();
        out_console.output += outcome.message;
        guard.CheckNoEscape();
    }
    if (ReadFile(source) != image) fuzz::Fail("replace -o changed the source image");
    request.image = copy.string();
    request.in_place = true;
    {
        fuzz::WriteGuard guard({}, {copy, fs::path(copy.string() + JOURNAL_SUFFIX)});
        const Outcome outcome = ReplaceFiles(request, in_place_console);
        in_place_done = outcome.done();
        in_place_console.output += outcome.message;
        guard.CheckNoEscape();
    }
    if (out_done != in_place_done) {
        fuzz::Fail("replace -o and --in-place decided differently:\n" + out_console.output + "--\n" +
                   in_place_console.output);
    }
    if (fs::exists(copy.string() + JOURNAL_SUFFIX)) fuzz::Fail("replace left a journal beside the image");
    const std::vector<uint8_t> changed = ReadFile(copy);
    if (changed.size() != image.size()) fuzz::Fail("replace --in-place changed the image's length");
    if (out_done) {
        if (ReadFile(output) != changed) fuzz::Fail("replace -o and --in-place wrote other bytes");
    } else if (changed != image || fs::exists(output)) {
        fuzz::Fail("a refused replace wrote something");
    }
    std::error_code ec;
    fs::remove(output, ec);
}

void FuzzJournal(uint8_t selector, std::string_view journal_bytes, const std::vector<uint8_t>& image) {
    const fs::path& work = Work();
    const fs::path target = work / "J.ISO";
    const fs::path journal = work / ("J.ISO" + std::string(JOURNAL_SUFFIX));
    WriteFile(target, image.data(), image.size());
    std::vector<uint8_t> bytes(journal_bytes.begin(), journal_bytes.end());
    if ((selector & 2) && bytes.size() >= 12) {
        const size_t body = bytes.size() - 12;
        const uint32_t crc = Crc32(bytes.data(), body);
        for (int i = 0; i < 4; ++i) bytes[body + size_t(i)] = uint8_t(crc >> (8 * i));
        std::copy_n("complete", 8, bytes.begin() + long(body + 4));
    }
    WriteFile(journal, bytes.data(), bytes.size());
    Recovery recovery = Recovery::None;
    Outcome recovered;
    {
        fuzz::WriteGuard guard({}, {target, journal});
        recovered = RecoverImage(target.string(), &recovery);
        if ((!recovered.done() || recovery != Recovery::None) && recovered.message.empty())
            fuzz::Fail("putting back said nothing");
        guard.CheckNoEscape();
    }
    if (ReadFile(target).size() != image.size()) fuzz::Fail("putting back changed the image's length");
    if (recovered.done() && fs::exists(journal)) fuzz::Fail("putting back left the journal");
    if (recovery == Recovery::Discarded && ReadFile(target) != image) fuzz::Fail("a discarded journal changed the image");
    std::error_code ec;
    fs::remove(journal, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    const std::string_view part = fuzz::TakePart(data, size);
    static std::vector<uint8_t> image;
    const std::vector<uint8_t>& sample = fuzz::SampleImage();
    image.assign(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(fuzz::ROOT_EXTENT_OFFSET));
    image.insert(image.end(), data, data + size);
    if (selector & 1) {
        FuzzJournal(selector, part, image);
    } else {
        FuzzReplace(selector, part, image);
    }
    return 0;
}
