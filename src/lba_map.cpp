#include "lba_map.h"

#include "iso9660.h"
#include "layers.h"
#include "misc.h"

std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string LbaMapText(std::FILE* source, const std::vector<TOC_ENTRY>& toc, std::string_view dump_folder) {
    const int64_t length = GetFilesize(source);
    const BoundedReader image(source, length);
    // A layer-1 record holds an LSN relative to the source's layer-1 base.
    LayerInfo layers;
    std::string problem;
    const uint32_t layer1_base = DetectLayers(source, length, layers, problem) == LayerCheck::Dual ? layers.base : 0;
    std::string text(LBA_MAP_HEADER);
    text += '\n';
    for (const TOC_ENTRY& entry : toc) {
        const std::string new_fields = std::to_string(entry.lsn) + "," + std::to_string(entry.size) + "," +
                                       std::to_string(int{entry.layer}) + "\n";
        if (IsDummyEntry(entry.path)) {
            text += CsvField(entry.path) + ",,," + new_fields;
            continue;
        }
        const int64_t record = entry.record_offset;
        text += CsvField(ImagePathOf(entry.path, dump_folder)) + "," +
                std::to_string(uint64_t{image.Uint32At(record + RECORD_LSN_OFFSET)} +
                               (entry.layer == 1 ? layer1_base : 0)) +
                "," +
                std::to_string(image.Uint32At(record + RECORD_SIZE_OFFSET)) + "," + new_fields;
    }
    return text;
}
