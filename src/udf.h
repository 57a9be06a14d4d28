// The UDF side of a UDF/ISO bridge disc: after files move or change length,
// their UDF File Entries are brought up to date as well, so that readers that
// prefer UDF (PC image mounting, 7-Zip) see what the ISO 9660 side sees.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/console.h"

struct UdfMove {
    std::string path;   // path inside the image, "DATA/X.BIN" (ISO names without ";1")
    uint32_t lsn = 0;   // new extent start (absolute sector)
    uint64_t size = 0;  // new length in bytes
};

// Updates the File Entries of the moved files in `image` (open for reading and
// writing). volume_sectors is the image's new length in sectors; the partition
// and integrity tables grow with it where needed. Files whose entries cannot
// be matched or parsed are left as they are and named in one message.
void UpdateUdfSide(std::FILE* image, const std::vector<UdfMove>& moves, uint32_t volume_sectors,
                   platform::Console& console);
