// Every output of a run checked before any work against what the run reads
// and against the run's other outputs: by name, and by file (a hard link, a
// folder reached through a link, another spelling of the same name). An
// output may replace only a regular file or a link at its name.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/safe_output.h"

// A file a run reads or writes, as its messages name it.
struct RunFile {
    std::string role;            // "new ISO", "LBA map", "source ISO", "file list", "listed file", ...
    std::string path;            // empty: a stream only (`open`)
    std::FILE* open = nullptr;   // already open: its identity is the open file's
};

// Inputs of a run that are many (a rebuild's listed files), made one at a time
// as they are checked, so that their paths are not all copied at once:
// `count` of them, the k-th by `at` (nothing: none to check for that k).
struct ManyInputs {
    size_t count = 0;
    std::function<std::optional<RunFile>(size_t)> at;
};

// Checks each output against every input and every output before it. Empty
// when they are all apart; else one sentence naming both files, that ends in
// ", so " + `consequence` + ".". An output whose name holds a folder, a
// device, a FIFO or a socket is refused by name as well.
std::string CheckRunOutputs(const std::vector<RunFile>& outputs, const std::vector<RunFile>& inputs,
                            std::string_view consequence = "nothing was written");
// The same, with the `many` inputs checked after `inputs`.
std::string CheckRunOutputs(const std::vector<RunFile>& outputs, const std::vector<RunFile>& inputs,
                            const ManyInputs& many, std::string_view consequence = "nothing was written");

// Whether `path` names `folder` itself or something below it (by comparable name).
bool LiesInside(const std::string& path, const std::string& folder);

// "The <role> '<path>' is <a folder>, not a regular file or a link, so <consequence>."
std::string NotReplacedMessage(const std::string& role, const std::string& path, platform::NameHolds holds,
                               std::string_view consequence = "it was not replaced");
