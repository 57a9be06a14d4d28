// Shared pieces of the fuzz targets: scratch streams, a sandbox folder for the
// modes that write host files, a guard that refuses (and reports) any file
// creation outside the places a target allows, and the image prefix that
// several targets put in front of the fuzzed bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "scripted_console.h"

namespace fuzz {

namespace fs = std::filesystem;

// A console with keys for every wait a mode can make in one run.
ScriptedConsole KeyedConsole();

// A stream over a file of the scratch folder, rewritten with `bytes` on every
// call (one file per name and process), open for reading and writing and
// positioned at its start.
std::FILE* ScratchStream(const std::string& name, const uint8_t* bytes, size_t size);
std::FILE* ScratchStream(const std::string& name, const std::vector<uint8_t>& bytes);
// The whole content of a stream; leaves the position at the end.
std::vector<uint8_t> StreamContent(std::FILE* stream);
// The same into a buffer kept by the caller (no new allocation per run).
void StreamContent(std::FILE* stream, std::vector<uint8_t>& out);

// The process's scratch folder (under TMPDIR, /dev/shm preferred), removed at exit.
const fs::path& ScratchFolder();

// Host writes allowed while a guard is active: whole folders (and what lies
// below them) and single files, as absolute paths. A creation, write-open,
// rename or removal of anything else is refused with EACCES and remembered.
// An allowed file may also be written under its staged name beside it
// (".<name>.partial-..."). A write-open that would write through a link (a
// symbolic link among the levels of a relative name, or at the name a symbolic
// link or a file of several names, unless the open is exclusive or does not
// follow links) is refused and remembered too.
class WriteGuard {
public:
    WriteGuard(std::vector<fs::path> folders, std::vector<fs::path> files);
    ~WriteGuard();
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    // What was refused, one line each; aborts the process when not empty.
    void CheckNoEscape() const;
};

// Reports a broken promise with its detail and aborts (libFuzzer keeps the input).
[[noreturn]] void Fail(const std::string& what);

// The builder's sample image (SampleLayout with 2048-byte alignment), whole; its
// root directory extent starts at sector 261, after the path tables.
const std::vector<uint8_t>& SampleImage();
constexpr size_t ROOT_EXTENT_OFFSET = 261 * 2048;
constexpr size_t PATH_TABLE_OFFSET = 257 * 2048;

// Reads a little-endian 16-bit length and then that many bytes (fewer at the
// end of the input) from data; advances data and size.
std::string_view TakePart(const uint8_t*& data, size_t& size);

}  // namespace fuzz
