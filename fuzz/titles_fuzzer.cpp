// The executable table patch of the two Yu-Gi-Oh editions on a fuzzed
// executable and list: the list is read as the rebuild reads it, its entries
// get new places as the copy loop would give them, and the edition's patch is
// applied to an image holding the executable.
//
// Input: one byte (bit 0: PAL edition, else NTSC-J; bits 1-7: the
// executable's sector in the image), 3 bytes of executable length
// (little-endian, modulo 2 MiB), 4 bytes seeding the new places, then the list's bytes; the
// executable's content is a pattern (the patch only writes).
//
// Only the executable's bytes may change, and there only the LSN and length
// fields (bytes 4-7 and 12-15) of 16-byte table entries.
#include <cstring>
#include <string>
#include <vector>

#include "build_iso.h"
#include "fuzz_support.h"
#include "yu_gi_oh_dm_GX.h"

// Executables of the two editions are somewhat over 0xD4870 bytes long.
constexpr uint64_t MAX_ELF_SIZE = 0x200000;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const bool pal = data[0] & 1;
    const int64_t elf_offset = int64_t{data[0] >> 1} * 2048;
    const uint64_t elf_size = (uint64_t{data[1]} | (uint64_t{data[2]} << 8) | (uint64_t{data[3]} << 16)) % MAX_ELF_SIZE;
    uint32_t seed;
    std::memcpy(&seed, data + 4, 4);
    data += 8;
    size -= 8;

    std::FILE* list = fuzz::ScratchStream("list", data, size);
    const int32_t files_num = GetFilesNum(list);
    if (files_num < 0) return 0;
    std::vector<TOC_ENTRY> toc;
    if (!ReadFileList(list, files_num, toc).done()) return 0;
    std::vector<EntryPlace> places(toc.size());
    for (size_t k = 0; k < toc.size(); ++k) {
        if (toc[k].IsDummy()) continue;
        places[k].lsn = static_cast<int32_t>(seed + 16 * k);
        places[k].size = (uint64_t{seed} << 16) ^ (k * 2654435761u);
    }

    // The image: a pattern up to 4096 bytes past the executable's end.
    static const std::vector<uint8_t> pattern = [] {
        std::vector<uint8_t> p(127 * 2048 + MAX_ELF_SIZE + 4096);
        for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + 1);
        return p;
    }();
    static std::vector<uint8_t> after;
    const size_t image_size = static_cast<size_t>(elf_offset + elf_size) + 4096;
    const uint8_t* image = pattern.data();
    std::FILE* iso = fuzz::ScratchStream("new.iso", image, image_size);

    const Outcome fixed = pal ? PAL_Fix_ELF_Table_Yu_Gi_Oh_DM(iso, toc, places, elf_offset, elf_size)
                              : JAPAN_Fix_ELF_Table_Yu_Gi_Oh_DM(iso, toc, places, elf_offset, elf_size);
    const bool patched = fixed.done();
    if (patched != fixed.message.empty()) fuzz::Fail("the patch said something and patched, or refused without a word");

    fuzz::StreamContent(iso, after);
    if (after.size() != image_size) fuzz::Fail("the patch changed the image's length");
    for (size_t i = 0; i < image_size; ++i) {
        if (after[i] == image[i]) continue;
        const int64_t at = static_cast<int64_t>(i) - elf_offset;
        if (at < 0 || static_cast<uint64_t>(at) >= elf_size) fuzz::Fail("the patch wrote outside the executable");
        const int64_t field = at % ELF_TABLE_ENTRY_SIZE;
        if (!(field >= 4 && field < 8) && !(field >= 12 && field < 16)) {
            fuzz::Fail("the patch wrote byte " + std::to_string(field) + " of a table entry");
        }
    }
    return 0;
}
