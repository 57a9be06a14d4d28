#include "the_great_escape.h"

int TheGameIs(std::FILE*) { return 0; }

void InsertFiles(std::FILE*, std::vector<TOC_ENTRY>&, platform::Console&, unsigned) {}
