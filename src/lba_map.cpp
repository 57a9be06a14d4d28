#include "lba_map.h"

#include "iso9660.h"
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
    const BoundedReader image(source, GetFilesize(source));
    std::string text(LBA_MAP_HEADER);
    text += '\n';
    for (const TOC_ENTRY& entry : toc) {
        const std::string new_fields = std::to_string(entry.lsn) + "," + std::to_string(entry.size) + "\n";
        if (IsDummyEntry(entry.path)) {
            text += CsvField(entry.path) + ",,," + new_fields;
            continue;
        }
        const int64_t record = entry.record_offset;
        text += CsvField(ImagePathOf(entry.path, dump_folder)) + "," +
                std::to_string(image.Uint32At(record + RECORD_LSN_OFFSET)) + "," +
                std::to_string(image.Uint32At(record + RECORD_SIZE_OFFSET)) + "," + new_fields;
    }
    return text;
}
