#include "dump_isofiles.h"

RunResult Dump_ISOFiles(std::FILE* iso, std::string& list_path, const std::string& iso_name,
                        platform::Console& console) {
    (void)iso;
    (void)list_path;
    (void)iso_name;
    console.Line("Extraction is not built yet.");
    console.WaitKey();
    return RunResult::Failed;
}
