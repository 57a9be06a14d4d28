#include "yu_gi_oh_dm_GX.h"

void Update_TOC(std::FILE*, const std::vector<TOC_ENTRY>&, size_t, size_t) {}

void JAPAN_Fix_ELF_Table_Yu_Gi_Oh_DM(std::FILE*, const std::vector<TOC_ENTRY>&, int64_t, uint64_t,
                                     platform::Console&) {}

void PAL_Fix_ELF_Table_Yu_Gi_Oh_DM(std::FILE*, const std::vector<TOC_ENTRY>&, int64_t, uint64_t,
                                   platform::Console&) {}
