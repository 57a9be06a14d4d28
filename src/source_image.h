// The source image of a run, read once: its stream and length, the fields of
// its primary volume descriptor the modes use, its layers and the directory
// records of each layer with their paths and record offsets. A run reads it
// at its start and hands it to each of its phases, which then read image
// bytes only through it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "layers.h"
#include "misc.h"
#include "udf.h"

// A volume's descriptors, numbered from its sector 0: the primary volume
// descriptor at sector 16 (ECMA-119 8.4) and the descriptors that follow it.
// A field that does not lie whole inside the image reads as zero.
struct VolumeDescriptorFacts {
    bool whole = false;                 // the primary descriptor's sector lies whole inside the image
    bool has_volume = false;            // "CD001" stands there
    uint32_t volume_space_size = 0;     // little-endian half
    uint32_t volume_space_size_be = 0;  // big-endian half
    INFOS_RECORD root;                  // the root's directory record, decoded
    uint32_t path_table_size = 0;
    // The type-L path table and its optional copy (little-endian), the
    // type-M table and its copy (big-endian): their first sectors, 0 for none.
    uint32_t path_tables[4] = {};

    // The sectors from 16 on, in a row, that hold a volume descriptor or a
    // UDF volume recognition descriptor (ECMA-119 8.1, ECMA-167 2/9.1), up
    // to the first that holds neither (at most MAX_VOLUME_DESCRIPTORS).
    struct Head {
        uint8_t type = 0;     // the descriptor's type byte
        char id[6] = {};      // "CD001", "BEA01", "NSR02", ...
        bool IsIso() const;   // an ISO 9660 volume descriptor ("CD001")
    };
    std::vector<Head> descriptors;
};

struct SourceImage {
    std::FILE* stream = nullptr;  // the open image; whoever opened it closes it
    int64_t length = 0;           // its length in bytes

    // Layer 0's volume descriptors, and on a dual-layer image layer 1's,
    // numbered from layers.base.
    VolumeDescriptorFacts descriptor;
    VolumeDescriptorFacts layer1_descriptor;

    // Its layers: Dual with a sound layer 1, Damaged with the message in
    // layer_problem, Single otherwise.
    LayerCheck layer_check = LayerCheck::Single;
    LayerInfo layers;
    std::string layer_problem;

    // Layer 0's tree, and on a dual-layer image layer 1's, whose LSNs stay
    // relative to layers.base and whose paths are its own (no folder ahead).
    ImageRecords records;
    ImageRecords layer1_records;

    // The UDF side of the bridge: layer 0's volume (on some dual-layer images
    // one volume describes both layers), and on a dual-layer image whose
    // layer 1 carries a volume of its own, that one (numbered from
    // layers.base). Each says why it could not be read.
    udf::Side udf;
    udf::Side layer1_udf;
    bool udf_anchor = false;  // sector 256 holds an anchor, with or without a recognition sequence

    // Reads within the image's length.
    BoundedReader Bytes() const { return BoundedReader(stream, length); }
    bool Dual() const { return layer_check == LayerCheck::Dual; }
};

// Which trees ReadSourceImage walks. The extraction walks layer 0 its own way,
// record by record as it copies, so it asks for layer 1's tree alone; layer
// 0's records are then left empty (and not complete).
enum class SourceTrees { Both, Layer1Only };

// How far the run of volume descriptors from sector 16 is followed.
constexpr uint32_t MAX_VOLUME_DESCRIPTORS = 64;

// Whether ReadSourceImage reads the UDF side. The extraction never needs it.
// The rebuild needs layer 0's volume of a dual-layer image (its header ends
// with it; the UDF update then takes it too) and reads any other in the new
// image when it brings it up to date: a volume kept for the whole run would
// add its tree to the run's peak memory.
enum class SourceUdf { Read, Skip, Layer0OnDualLayer };

// Reads the facts above from the stream; a damaged or foreign image gives
// what could be read (a tree that is not complete, a Damaged layer check).
SourceImage ReadSourceImage(std::FILE* iso, SourceTrees trees = SourceTrees::Both, SourceUdf udf = SourceUdf::Read);

// Layer 0's records followed by layer 1's, each of the latter with its path
// under the dump's layer-1 folder ("@LAYER1/DATA/X.BIN"); layer 1's LSNs are
// made image sectors when `absolute_lsns`, else kept relative. Complete when
// both trees are.
ImageRecords BothLayersRecords(const SourceImage& source, bool absolute_lsns);
