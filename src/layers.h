// The two layers of a dual-layer (DVD-9) image.
//
// A DVD-9 dump is one flat image holding two ISO 9660 volumes. Layer 0's
// Primary Volume Descriptor gives X, the number of layer-0 sectors, as its
// volume space size. Layer 1's own volume starts at sector X: its Primary
// Volume Descriptor stands there (its relative sector 16), and every LSN in
// its records is relative to the base B = X - 16, so relative sector r is
// image sector B + r. Its volume space size is the image's sectors - B.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "misc.h"
#include "outcome.h"

// ---- limits of a dual-layer disc --------------------------------------------
// Layer 0 of a DVD-9 holds at most this many sectors, the whole disc at most
// MAX_IMAGE_SECTORS (build_iso.h).
constexpr uint32_t MAX_LAYER0_SECTORS = 2084960;
// Pressed discs put the layer break on a multiple of 16 sectors.
constexpr uint32_t LAYER_BREAK_MULTIPLE = 16;
// Layer 1 numbers its sectors from 16 before its volume descriptor.
constexpr uint32_t LAYER1_PVD_RELATIVE = 16;

// The folder inside the dump folder that holds layer 1's files, and the mark
// ahead of a file list line that belongs to layer 1 ("L1 |offset||path|",
// "L1 dummy:16"). Lines without it belong to layer 0, so a single-layer list
// never carries it.
constexpr const char* LAYER1_FOLDER = "@LAYER1";
constexpr const char* LAYER1_LINE_MARK = "L1 ";

struct LayerInfo {
    bool dual = false;
    uint32_t image_sectors = 0;   // whole sectors of the image
    uint32_t break_sector = 0;    // X: layer 0's volume space size, where layer 1's PVD stands
    uint32_t base = 0;            // B = X - 16
    uint32_t layer1_size = 0;     // layer 1's volume space size, in sectors from B
    uint32_t layer1_root = 0;     // layer 1's root extent, relative LSN
    uint32_t layer1_root_length = 0;
    bool layer1_udf = false;      // layer 1 carries a UDF anchor of its own (at relative 256)
};

enum class LayerCheck { Single, Dual, Damaged };

// Whether the image is dual-layer: X below the image's sectors and a volume
// descriptor ("CD001", version 1) at sector X. A claimed layer 1 must hold up:
// its volume space size must end at the image's end, its root record must name
// an extent inside the image whose "." record points at itself, and its type-L
// path table (relative 257) must name the same root. Refused, with the
// message, when a claimed layer 1 does not hold up (Damaged); done otherwise,
// info.dual then telling Dual from Single.
Outcome DetectLayers(const BoundedReader& image, LayerInfo& info);

// The absolute image offset of a layer-relative LSN of layer 1.
inline int64_t Layer1Offset(const LayerInfo& info, uint32_t relative_lsn) {
    return (int64_t{info.base} + relative_lsn) * 2048;
}
