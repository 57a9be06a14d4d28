// Yu-Gi-Oh Duel Monsters GX Tag Force Evolution (NTSC-J SLPM_669.15, PAL
// SLES_550.17): the executable keeps its own table of file positions and
// lengths, rewritten after a rebuild moves the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_list.h"
#include "misc.h"
#include "outcome.h"

// The two editions' executables, as their paths name them.
constexpr std::string_view JAPAN_EXECUTABLE = "SLPM_669.15";
constexpr std::string_view PAL_EXECUTABLE = "SLES_550.17";

// One entry of the executable's file table: 16 bytes, the file's LSN at bytes
// 4-7 and its length at bytes 12-15 (both little-endian); bytes 0-3 and 8-11
// belong to the game and are left alone.
constexpr int64_t ELF_TABLE_ENTRY_SIZE = 16;
constexpr int64_t ELF_TABLE_LSN_OFFSET = 4;
constexpr int64_t ELF_TABLE_SIZE_OFFSET = 12;

// A run of back-to-back table entries: the first lies at `offset` from the
// executable's start and takes list entry `first`, the next takes first + 1, ...
struct ElfTableRun {
    int64_t offset;
    size_t first;
    size_t count;
};

// The runs of each edition, in the order they are written.
std::span<const ElfTableRun> JapanElfTableRuns();
std::span<const ElfTableRun> PalElfTableRuns();

// Writes `count` table entries from the stream's position: list entry first,
// first + 1, ... give their new LSN (entry bytes 4-7) and length (12-15), the
// places the rebuild gave them; the stream is left just after the last entry.
// Writes nothing and returns false when there is no place first + count - 1;
// false also when a write fails.
bool Update_TOC(std::FILE* iso, const std::vector<EntryPlace>& places, size_t first, size_t count);

// Patch the executable at byte offset elf_offset of the new image (elf_size
// bytes long). `toc` holds the list lines read, dummy lines included, and
// `places` where the rebuild put each of them. The
// table is left as it was, with a message, when the list or the executable
// cannot be the edition's (too few list entries, a dummy line where the table
// takes a file, an executable too short for the table), or when a write
// fails: the outcome's message is then the one line the run should tell.
// Done when patched.
Outcome JAPAN_Fix_ELF_Table_Yu_Gi_Oh_DM(std::FILE* iso, const std::vector<TOC_ENTRY>& toc,
                                        const std::vector<EntryPlace>& places, int64_t elf_offset,
                                        uint64_t elf_size);
Outcome PAL_Fix_ELF_Table_Yu_Gi_Oh_DM(std::FILE* iso, const std::vector<TOC_ENTRY>& toc,
                                      const std::vector<EntryPlace>& places, int64_t elf_offset, uint64_t elf_size);

// Why the runs cannot be written for this list and an executable of elf_size
// bytes (too few list entries, a dummy line where the table takes a file, an
// executable too short): one sentence; empty when they can.
std::string ElfTableRefusal(const std::vector<TOC_ENTRY>& toc, uint64_t elf_size, std::span<const ElfTableRun> runs,
                            const char* executable);

// One 32-bit little-endian field the patch writes, at `offset` from the
// executable's start.
struct ElfTableField {
    uint64_t offset;
    uint32_t value;
};
// The fields the runs write for this list with its lines at `places`, sorted
// by offset (a field written twice keeps its last value), as the rebuild
// writes them. Empty when ElfTableRefusal refuses.
std::vector<ElfTableField> ElfTableFields(const std::vector<TOC_ENTRY>& toc, const std::vector<EntryPlace>& places,
                                          uint64_t elf_size, std::span<const ElfTableRun> runs,
                                          const char* executable);
