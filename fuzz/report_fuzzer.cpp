// What info and verify read of an image (SummariseImage, VerifyImage) on a
// fuzzed image.
//
// Input: one byte choosing the image's start; 0: the input's remaining bytes
// are the whole image; otherwise the sectors before the root directory extent
// (volume descriptors, UDF descriptors, anchor, path tables) come from the
// builder's sample image and the remaining bytes follow from sector 261 on.
//
// Neither call may change the image; every problem is one sentence.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "image_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool whole = data[0] == 0;
    ++data;
    --size;
    static std::vector<uint8_t> image;
    static std::vector<uint8_t> after;
    image.clear();
    if (!whole) {
        const std::vector<uint8_t>& sample = fuzz::SampleImage();
        image.assign(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(fuzz::ROOT_EXTENT_OFFSET));
    }
    image.insert(image.end(), data, data + size);

    std::FILE* iso = fuzz::ScratchStream("report.iso", image);
    const ImageSummary summary = SummariseImage(iso);
    if (summary.image_bytes != static_cast<int64_t>(image.size())) fuzz::Fail("image length misread");
    (void)ImageSummaryJson(summary);
    const VerifyReport report = VerifyImage(iso);
    for (const VerifyProblem& p : report.problems) {
        if (p.message.empty() || p.message.back() != '.' || p.message.find('\n') != std::string::npos) {
            fuzz::Fail("problem is not one sentence: " + p.message);
        }
    }
    fuzz::StreamContent(iso, after);
    if (after != image) fuzz::Fail("info or verify changed the image");
    return 0;
}
