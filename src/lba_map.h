// The LBA map of a rebuild: where every list line's file lay in the source
// image and where it lies in the new one, as CSV for scripts that patch a
// game's own sector tables.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "file_list.h"

constexpr std::string_view LBA_MAP_HEADER = "path,old_lsn,old_size,new_lsn,new_size,layer";

// One CSV field: quoted, with its quotes doubled, when it holds a ',', a '"'
// or a line end; as it is otherwise.
std::string CsvField(std::string_view text);

// The map's text: the header, then one row per entry in list order. A file's
// row gives its path inside the image (the listed path without `dump_folder`),
// the LSN and size its record at the listed offset has in `source`, and its
// LSN and size in the new image; a dummy line's row gives the line's text,
// two empty fields, and where its zeros start and their byte count. The last
// field is the line's layer (0 on a single-layer image). LSNs are image
// sectors on both layers: a layer-1 file's LSN inside its own volume is the
// LSN given here - (its image's layer break - 16).
std::string LbaMapText(std::FILE* source, const std::vector<TOC_ENTRY>& toc, std::string_view dump_folder);
