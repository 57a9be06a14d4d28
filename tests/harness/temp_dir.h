// A fresh folder under the system's temporary folder, removed at scope end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::vector<uint8_t> ReadBytes(const std::filesystem::path& file);
std::string ReadText(const std::filesystem::path& file);
void WriteBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes);
void WriteText(const std::filesystem::path& file, const std::string& text);
// Every regular file below root, as paths relative to it with '/' separators, sorted.
std::vector<std::string> ListFiles(const std::filesystem::path& root);

#include <cstdio>
#include <memory>

// An anonymous temporary stream holding bytes, positioned at its start.
struct StreamCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using TestStream = std::unique_ptr<std::FILE, StreamCloser>;
TestStream StreamWith(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> StreamBytes(std::FILE* stream);
