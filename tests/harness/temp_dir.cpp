/*
 * Gives tests a folder of their own and moves whole files in and out of it as raw bytes. The text
 * helpers go through the byte helpers, so a "\r\n" reaches the disk and comes back unchanged. A
 * file that cannot be opened is thrown as a runtime_error, while removing the folder drops its
 * errors. Streams for code that wants a FILE* are backed by temporary files with no lasting name.
 */
#include "temp_dir.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() /
                             ("sectorsmith-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
        std::error_code ec;
        // create_directory gives false for a folder that is already there, so only one made by
        // this call is taken; a clash or an error leads to the next name.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // The error_code overloads report failures here instead of throwing, which would end the
    // program if it happened in a destructor.
    std::error_code ec;
    // Tests may leave read-only files; make them writable before removal.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

std::vector<uint8_t> ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const fs::path& file) {
    const auto bytes = ReadBytes(file);
    return std::string(bytes.begin(), bytes.end());
}

void WriteBytes(const fs::path& file, const std::vector<uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

void WriteText(const fs::path& file, const std::string& text) {
    WriteBytes(file, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<std::string> ListFiles(const fs::path& root) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Folders are skipped, so an empty one leaves no trace in the result.
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), root).generic_string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

namespace {

#ifdef _WIN32
// The C runtime's tmpfile() creates its file in the root of the current drive,
// which is not writable everywhere: this one lies in the temporary folder and
// goes when closed.
std::FILE* AnonymousFile() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path name = fs::temp_directory_path() /
                              ("sectorsmith-stream-" + std::to_string(rd()) + "-" + std::to_string(counter++));
        // _O_EXCL makes the call fail for a name already in use, so an existing file is never
        // opened or cut.
        const int fd = _open(name.string().c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
                             _S_IREAD | _S_IWRITE);
        if (fd < 0) continue;
        // From here the stream owns the descriptor; only when _fdopen fails must it be closed by
        // hand.
        if (std::FILE* f = _fdopen(fd, "w+b")) return f;
        _close(fd);
    }
    return nullptr;
}
#else
std::FILE* AnonymousFile() { return std::tmpfile(); }
#endif

}  // namespace

TestStream StreamWith(const std::vector<uint8_t>& bytes) {
    TestStream stream(AnonymousFile());
    if (!stream) throw std::runtime_error("tmpfile failed");
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stream.get());
    std::rewind(stream.get());
    return stream;
}

std::vector<uint8_t> StreamBytes(std::FILE* stream) {
    // A stream just written to must be flushed or repositioned before it is read.
    std::fflush(stream);
    const long keep = std::ftell(stream);
    std::rewind(stream);
    std::vector<uint8_t> bytes;
    int c;
    while ((c = std::fgetc(stream)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    // The seek puts the caller's position back and also clears the end-of-file mark the loop left.
    std::fseek(stream, keep, SEEK_SET);
    return bytes;
}
