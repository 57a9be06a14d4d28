// The UDF side's reader and updater (udf::ReadVolume, UpdateUdfSide) on a
// fuzzed UDF side.
//
// Input: one byte choosing the base image (a few builder layouts); a 16-bit
// length and the moves as text, one "path|lsn|size" per line; a 16-bit length
// and patches over the base's sectors before its UDF partition (the volume
// descriptors, anchor and integrity sequence), each a 24-bit offset, a length
// byte and that many bytes; then the image from the UDF partition's start on
// (File Set Descriptor, directories, File Entries, file data and the final
// anchor), which also sets the image's length.
//
// The update never changes the image's length, writes nothing when the UDF
// side does not read, and leaves a UDF side that reads.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ps2_image.h"
#include "udf.h"

namespace {

struct Base {
    std::vector<uint8_t> image;
    ps2test::ImageInfo info;
};

const std::vector<Base>& Bases() {
    static const std::vector<Base> bases = [] {
        std::vector<Base> out;
        for (const ps2test::Layout& layout :
             {ps2test::SampleLayout(2048), ps2test::SampleLayout(32768), ps2test::GreatEscapeLayout()}) {
            Base b;
            b.image = ps2test::BuildImageBytes(layout, &b.info);
            out.push_back(std::move(b));
        }
        return out;
    }();
    return bases;
}

std::vector<UdfMove> ParseMoves(std::string_view text) {
    std::vector<UdfMove> moves;
    while (!text.empty() && moves.size() < 64) {
        const size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const size_t a = line.find('|');
        const size_t b = a == std::string_view::npos ? a : line.find('|', a + 1);
        if (b == std::string_view::npos) continue;
        UdfMove m;
        m.path = line.substr(0, a);  // a view into the input, which outlives the update
        std::from_chars(line.data() + a + 1, line.data() + b, m.lsn);
        std::from_chars(line.data() + b + 1, line.data() + line.size(), m.size);
        moves.push_back(std::move(m));
    }
    return moves;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Base& base = Bases()[data[0] % Bases().size()];
    ++data;
    --size;
    const std::vector<UdfMove> moves = ParseMoves(fuzz::TakePart(data, size));
    std::string_view patches = fuzz::TakePart(data, size);

    const size_t partition = size_t{base.info.udf_partition_start} * 2048;
    static std::vector<uint8_t> image;
    static std::vector<uint8_t> after;
    image.assign(base.image.begin(), base.image.begin() + static_cast<std::ptrdiff_t>(partition));
    while (patches.size() >= 4) {
        const size_t at = (size_t{uint8_t(patches[0])} | size_t{uint8_t(patches[1])} << 8 |
                           size_t{uint8_t(patches[2])} << 16) % partition;
        const size_t n = std::min({size_t{uint8_t(patches[3])}, patches.size() - 4, partition - at});
        std::memcpy(image.data() + at, patches.data() + 4, n);
        patches.remove_prefix(4 + n);
    }
    image.insert(image.end(), data, data + size);
    image.resize((image.size() + 2047) / 2048 * 2048, 0);
    const uint32_t sectors = static_cast<uint32_t>(image.size() / 2048);

    std::FILE* file = fuzz::ScratchStream("new.iso", image);
    const BoundedReader reader(file, int64_t(image.size()));
    udf::Volume volume;
    const bool readable = udf::HasUdfRecognition(reader) && udf::ReadVolume(reader, volume).done();

    // The image is its own source: its whole UDF side stands where it was read.
    const std::vector<std::string> said = UpdateUdfSide(file, int64_t(image.size()), udf::ReadSide(reader),
                                                        udf::CopiedVolume{0, 0, UINT64_MAX}, moves, sectors);
    for (const std::string& line : said) {
        if (line.empty() || line.find('\n') != std::string::npos) fuzz::Fail("the UDF update said something not one line");
    }
    fuzz::StreamContent(file, after);
    if (after.size() != image.size()) fuzz::Fail("the UDF update changed the image's length");
    if (after == image) return 0;
    if (!readable) fuzz::Fail("the UDF update wrote to an image whose UDF side does not read");
    udf::Volume again;
    if (const Outcome read = udf::ReadVolume(reader, again); !read.done())
        fuzz::Fail("the UDF update left a UDF side that does not read: " + read.message);
    return 0;
}
