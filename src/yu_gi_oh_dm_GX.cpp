/*
 * Patches the table of file positions and lengths that a game executable keeps, once that
 * executable lies in a rebuilt image. The runs of each edition map stretches of the table to
 * stretches of the file list. The two public patch functions pass their runs to FixElfTable, which
 * seeks to each run and lets Update_TOC write it from the stream's position. ElfTableFields works
 * out the same fields without a stream, so its offsets and its cut to 32 bits must stay in step
 * with Update_TOC.
 */
#include "yu_gi_oh_dm_GX.h"

#include <algorithm>
#include <array>
#include <cinttypes>

#include "platform/platform.h"

namespace {

// NTSC-J (SLPM_669.15). The table runs without gaps from 0xD3B40 to 0xD4870;
// list entries 14, 15 and 16 have no table entry.
constexpr std::array<ElfTableRun, 9> JAPAN_RUNS = {{
    {0xD3DE0, 1, 1},
    {0xD3DF0, 0, 1},
    {0xD3D20, 2, 12},
    {0xD3B40, 17, 30},
    {0xD3E00, 47, 12},
    {0xD3EC0, 213, 1},
    {0xD3ED0, 68, 2},
    {0xD3EF0, 59, 9},
    {0xD3F80, 70, 143},
}};

// PAL-Europe (SLES_550.17). The table runs without gaps from 0xD1340 to
// 0xD2430 and takes every list entry from 0 to 270 once: the 20 entries from
// 0xD1A50 to 0xD1B80 take list entries 113 to 132 in order.
constexpr std::array<ElfTableRun, 29> PAL_RUNS = {{
    {0xD15E0, 1, 1},
    {0xD15F0, 0, 1},
    {0xD1520, 2, 12},
    {0xD1340, 14, 30},
    {0xD1600, 44, 32},
    {0xD1990, 95, 2},
    {0xD1800, 97, 6},
    {0xD1860, 76, 9},
    {0xD18F0, 85, 10},
    {0xD1D60, 162, 2},
    {0xD1A30, 111, 2},
    {0xD19B0, 103, 5},
    {0xD1D80, 164, 4},
    {0xD1B80, 132, 1},
    {0xD1B90, 133, 29},
    {0xD1A50, 113, 19},
    {0xD1A00, 108, 3},
    {0xD1DC0, 168, 1},
    {0xD1DF0, 171, 4},
    {0xD1E30, 175, 1},
    {0xD1E40, 176, 24},
    {0xD1FC0, 200, 24},
    {0xD2140, 224, 12},
    {0xD2200, 236, 5},
    {0xD2250, 241, 9},
    {0xD2390, 261, 5},
    {0xD22E0, 250, 11},
    {0xD23E0, 266, 5},
    {0xD1DD0, 169, 2},
}};

// Where the table ends in the executable, and the highest list entry it takes.
void TableExtent(std::span<const ElfTableRun> runs, size_t& highest_index, uint64_t& table_end) {
    highest_index = 0;
    table_end = 0;
    for (const ElfTableRun& run : runs) {
        // The run {70, 143} reaches list entry 212 and {213, 1} entry 213, so the NTSC-J runs give
        // 213. The sum is unsigned: a run must hold at least one entry, as those above do.
        highest_index = std::max(highest_index, run.first + run.count - 1);
        // One past the run's last byte: 143 entries from 0xD3F80 take 0x8F0 bytes and end at
        // 0xD4870.
        table_end = std::max(table_end, static_cast<uint64_t>(run.offset + ELF_TABLE_ENTRY_SIZE *
                                                                               static_cast<int64_t>(run.count)));
    }
}

// Checks that the list and the executable fit the runs, then writes them.
Outcome FixElfTable(std::FILE* iso, const std::vector<TOC_ENTRY>& toc, const std::vector<EntryPlace>& places,
                    int64_t elf_offset, uint64_t elf_size, std::span<const ElfTableRun> runs,
                    const char* executable) {
    if (elf_offset < 0) {
        return Outcome::Refusal(
            Format("The place of %s in the new image is not valid, so its file table was not patched.", executable));
    }
    // Checked over all runs before the first write, so a refusal leaves the stream as it was.
    std::string refusal = ElfTableRefusal(toc, elf_size, runs, executable);
    if (!refusal.empty()) return Outcome::Refusal(std::move(refusal));
    for (const ElfTableRun& run : runs) {
        // The runs do not follow each other by offset (0xD3DF0, then back to 0xD3D20), so each one
        // starts with its own seek instead of going on from where the last one ended.
        if (!platform::Seek(iso, elf_offset + run.offset) || !Update_TOC(iso, places, run.first, run.count))
            return Outcome::WriteFailure(Format("Writing the file table of %s into the new image failed.", executable));
    }
    return {};
}

}  // namespace

std::string ElfTableRefusal(const std::vector<TOC_ENTRY>& toc, uint64_t elf_size, std::span<const ElfTableRun> runs,
                            const char* executable) {
    size_t highest_index = 0;
    uint64_t table_end = 0;
    TableExtent(runs, highest_index, table_end);
    // A highest index of 213 needs 214 entries, so equality is already too few.
    if (toc.size() <= highest_index) {
        return Format("The file list has %zu entries, but the file table of %s needs %zu, so it was not patched.",
                      toc.size(), executable, highest_index + 1);
    }
    if (elf_size < table_end) {
        return Format("%s is %" PRIu64 " bytes long, too short to hold its file table (%" PRIu64
                      " bytes), so the table was not patched.",
                      executable, elf_size, table_end);
    }
    for (const ElfTableRun& run : runs) {
        // Indexing the list is in range here because its size was checked first.
        for (size_t i = run.first; i < run.first + run.count; ++i) {
            if (toc[i].IsDummy()) {
                return Format("List entry %zu is a dummy line where the file table of %s takes a file, so the "
                              "table was not patched.",
                              i, executable);
            }
        }
    }
    return {};
}

std::vector<ElfTableField> ElfTableFields(const std::vector<TOC_ENTRY>& toc, const std::vector<EntryPlace>& places,
                                          uint64_t elf_size, std::span<const ElfTableRun> runs,
                                          const char* executable) {
    std::vector<ElfTableField> fields;
    // The refusal looks at the list alone; `places` is indexed by the same line numbers and so
    // must be at least as long.
    if (!ElfTableRefusal(toc, elf_size, runs, executable).empty() || places.size() < toc.size()) return fields;
    // Written as Update_TOC writes them: the LSN at entry + 4, the length's low 32 bits at entry + 12.
    for (const ElfTableRun& run : runs) {
        for (size_t k = 0; k < run.count; ++k) {
            const EntryPlace& place = places[run.first + k];
            const auto at = static_cast<uint64_t>(run.offset + ELF_TABLE_ENTRY_SIZE * static_cast<int64_t>(k));
            fields.push_back({at + ELF_TABLE_LSN_OFFSET, static_cast<uint32_t>(place.lsn)});
            fields.push_back({at + ELF_TABLE_SIZE_OFFSET, static_cast<uint32_t>(place.size)});
        }
    }
    // Stable, so that fields at one offset keep the order in which the runs write them, which the
    // pass below relies on.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const ElfTableField& a, const ElfTableField& b) { return a.offset < b.offset; });
    // Of a field written twice the last write stands.
    std::vector<ElfTableField> last;
    for (const ElfTableField& f : fields) {
        if (!last.empty() && last.back().offset == f.offset) {
            last.back() = f;
        } else {
            last.push_back(f);
        }
    }
    return last;
}

std::span<const ElfTableRun> JapanElfTableRuns() { return JAPAN_RUNS; }
std::span<const ElfTableRun> PalElfTableRuns() { return PAL_RUNS; }

bool Update_TOC(std::FILE* iso, const std::vector<EntryPlace>& places, size_t first, size_t count) {
    // Compared by subtraction, once `first` is known to be in range, so that a huge count cannot
    // wrap around and pass.
    if (first > places.size() || count > places.size() - first) return false;
    for (size_t i = first; i < first + count; ++i) {
        const int64_t entry = platform::Tell(iso);
        if (entry < 0 || !platform::Seek(iso, entry + ELF_TABLE_LSN_OFFSET)) return false;
        WriteUint32LE(iso, static_cast<uint32_t>(places[i].lsn));
        if (!platform::Seek(iso, entry + ELF_TABLE_SIZE_OFFSET)) return false;
        WriteUint32LE(iso, places[i].size);
        // Four bytes written at entry + 12 end at entry + 16, which the next round takes as its
        // entry's start; any other position means a write or seek went astray.
        if (std::ferror(iso) || platform::Tell(iso) != entry + ELF_TABLE_ENTRY_SIZE) return false;
    }
    return true;
}

Outcome JAPAN_Fix_ELF_Table_Yu_Gi_Oh_DM(std::FILE* iso, const std::vector<TOC_ENTRY>& toc,
                                        const std::vector<EntryPlace>& places, int64_t elf_offset,
                                        uint64_t elf_size) {
    // The view covers a whole string literal, so its data() ends in a NUL and can be printed with
    // %s.
    return FixElfTable(iso, toc, places, elf_offset, elf_size, JAPAN_RUNS, JAPAN_EXECUTABLE.data());
}

Outcome PAL_Fix_ELF_Table_Yu_Gi_Oh_DM(std::FILE* iso, const std::vector<TOC_ENTRY>& toc,
                                      const std::vector<EntryPlace>& places, int64_t elf_offset, uint64_t elf_size) {
    return FixElfTable(iso, toc, places, elf_offset, elf_size, PAL_RUNS, PAL_EXECUTABLE.data());
}
