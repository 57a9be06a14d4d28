#include "udf.h"

void UpdateUdfSide(std::FILE*, const std::vector<UdfMove>&, uint32_t, platform::Console&) {}
