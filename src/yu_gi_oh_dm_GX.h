// Yu-Gi-Oh Duel Monsters GX Tag Force Evolution (NTSC-J SLPM_669.15, PAL
// SLES_550.17): the executable keeps its own table of file positions and
// lengths, rewritten after a rebuild moves the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "misc.h"
#include "platform/console.h"

// Writes `count` table entries from the stream's position: list entry first,
// first + 1, ... give their new LSN (entry bytes 4-7) and length (12-15).
void Update_TOC(std::FILE* iso, const std::vector<TOC_ENTRY>& toc, size_t first, size_t count);

// Patch the executable at byte offset elf_offset of the new image (elf_size
// bytes long). `toc` holds the list lines read, dummy lines included.
void JAPAN_Fix_ELF_Table_Yu_Gi_Oh_DM(std::FILE* iso, const std::vector<TOC_ENTRY>& toc, int64_t elf_offset,
                                     uint64_t elf_size, platform::Console& console);
void PAL_Fix_ELF_Table_Yu_Gi_Oh_DM(std::FILE* iso, const std::vector<TOC_ENTRY>& toc, int64_t elf_offset,
                                   uint64_t elf_size, platform::Console& console);
