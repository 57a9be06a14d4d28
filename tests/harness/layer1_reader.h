// A small reading of layer 1 of a dual-layer (DVD-9) image, written apart
// from the program: it looks layer 1 up the way the console's readers do (the
// volume descriptor at X, the volume space size of layer 0's descriptor; its
// root; every LSN relative to B = X - 16) and lists its files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct Layer1File {
    std::string path;          // "DATA/X.BIN", identifiers without ";1"
    uint32_t relative_lsn = 0; // as the record gives it
    uint64_t image_lsn = 0;    // B + relative_lsn
    uint32_t size = 0;
    uint64_t record_offset = 0;  // image offset of the record's length byte
};

struct Layer1Volume {
    bool found = false;            // a volume descriptor stands at X
    std::string problem;           // why layer 1 could not be read
    uint32_t break_sector = 0;     // X
    uint32_t base = 0;             // B
    uint32_t volume_space_size = 0;  // layer 1's own, from B
    uint32_t path_table_root = 0;  // the root LSN its type-L path table gives
    uint32_t root_lsn = 0;         // the root LSN its volume descriptor gives
    std::vector<Layer1File> files;
};

Layer1Volume ReadLayer1(const std::filesystem::path& image);
// The bytes of one layer-1 file.
std::vector<uint8_t> ReadLayer1File(const std::filesystem::path& image, const Layer1File& file);
