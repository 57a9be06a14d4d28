// Shared by the extraction tests: running the walk on an image held in memory,
// and checking it against the plain reference walk.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "dump_isofiles.h"
#include "scripted_console.h"
#include "temp_dir.h"
#include "walk_reference.h"

namespace dumptest {

inline const std::string kDumpDir = "@GAME.ISO";

#ifndef _WIN32
// Every write past `bytes` in a file fails (no space left, as far as the
// program can tell), for the life of the object.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_signal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*old_signal_)(int) = nullptr;
};
#else
// No such limit here: the tests that need one are left out.
struct FileSizeLimit {
    explicit FileSizeLimit(uint64_t) {}
};
#endif

// Records what the walk asks to extract instead of writing files.
class RecordingExtractor final : public Extractor {
public:
    explicit RecordingExtractor(int64_t image_size) : image_size_(image_size) {}
    Answer<FileCopy> Extract(const std::string& path, uint32_t lsn, uint64_t size, bool create_empty) override {
        got.push_back({path, lsn, size, create_empty});
        FileCopy r;
        r.truncated = !create_empty && size > 0 && int64_t(lsn) * 2048 + int64_t(size) > image_size_;
        return r;
    }
    std::vector<walkref::Extraction> got;

private:
    int64_t image_size_;
};

struct Walked {
    WalkResult result;
    DumpTables tables;
    std::string output;
    std::vector<walkref::Extraction> extractions;
    uint64_t sector_loads = 0;
};

inline Walked WalkImage(std::FILE* image, size_t cache_sectors = MAX_CACHED_SECTORS) {
    platform::Seek(image, 0, SEEK_END);
    const int64_t size = platform::Tell(image);
    ImageReader reader(image, size, cache_sectors);
    RecordingExtractor extractor(size);
    ScriptedConsole console;
    Walked w;
    w.result = Walk_Directories(reader, kDumpDir, w.tables, extractor, console);
    w.output = console.output;
    w.extractions = extractor.got;
    w.sector_loads = reader.SectorLoads();
    return w;
}

inline Walked WalkBytes(const std::vector<uint8_t>& bytes, size_t cache_sectors = MAX_CACHED_SECTORS) {
    TestStream s = StreamWith(bytes);
    return WalkImage(s.get(), cache_sectors);
}

inline bool SameFiles(const std::vector<FILE_RECORD>& a, const std::vector<FILE_RECORD>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].path != b[i].path || a[i].lsn != b[i].lsn || a[i].record_offset != b[i].record_offset) return false;
    return true;
}

// The walk (with its remembered runs and caches), the same with a small cache,
// and the reference walk, a plain record-by-record rescan, give the same
// extractions, paths, messages, stop and (when the walk stops for a definite
// reason) the same LIST. The reference walks as
// the program does (file records told apart by their record offsets); where
// that never answers a test otherwise than the literal walk (always so on an
// image where no file shares an LSN or has LSN 0: `no_shared_lsns`), the walk
// is also the literal walk, step for step.
inline void ExpectSameAsReference(const std::vector<uint8_t>& bytes, const std::string& what,
                                  bool no_shared_lsns = false) {
    TestStream s = StreamWith(bytes);
    const Walked fast = WalkImage(s.get());
    const Walked small_cache = WalkImage(s.get(), 3);
    // On the test images the walk goes back (restarts or enters a directory)
    // about ten times at most from one file to the next. The reference reads the
    // image from memory (where the system offers that) so that long runs take
    // little time.
    const uint64_t bound = 200;
#ifndef _WIN32
    std::vector<uint8_t> copy = bytes;
    TestStream in_memory(fmemopen(copy.data(), copy.size(), "rb"));
    std::FILE* ref_stream = in_memory ? in_memory.get() : s.get();
#else
    std::FILE* ref_stream = s.get();
#endif
    std::vector<walkref::Result> refs;
    refs.push_back(walkref::Run(ref_stream, kDumpDir, bound, walkref::Keying::FilesByRecord));
    if (no_shared_lsns) {
        EXPECT_FALSE(refs[0].keyings_differ) << what;
    }
    if (!refs[0].keyings_differ) refs.push_back(walkref::Run(ref_stream, kDumpDir, bound, walkref::Keying::Literal));
    for (const walkref::Result& ref : refs) {
        const char* keying = &ref == &refs[0] ? "by record" : "literal";
        for (const Walked* w : {&fast, &small_cache}) {
            const std::string which = std::string(w == &fast ? "fast" : "small cache") +
                                      ", reference " + keying;
            // The same stop: the same message, path included.
            EXPECT_EQ(w->result.outcome.message, ref.stop == WalkStop::None ? "" : WalkStopMessage(ref.stop, ref.detail))
                << what << " (" << which << ")";
            EXPECT_TRUE(SameFiles(w->tables.FILES, ref.files)) << what << " (" << which << ")";
            EXPECT_EQ(w->extractions, ref.extractions) << what << " (" << which << ")";
            EXPECT_EQ(w->output, ref.output) << what << " (" << which << ")";
            if (ref.stop != WalkStop::NoProgress) {
                EXPECT_EQ(w->tables.LIST.slots, ref.list.slots) << what << " (" << which << ")";
            }
        }
    }
}

// The foreign images, each as a file: the .gz ones unpacked into `scratch`
// (left out when gzip cannot be run). Empty when the folder is missing.
inline std::vector<std::filesystem::path> PeerImages([[maybe_unused]] const std::filesystem::path& scratch) {
    namespace fs = std::filesystem;
    std::vector<fs::path> images;
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(PEER_IMAGES_DIR, missing)) {
        const fs::path p = entry.path();
        if (p.extension() == ".iso") {
            images.push_back(p);
        } else if (p.extension() == ".gz") {
#ifndef _WIN32
            const fs::path out = scratch / p.stem();
            const pid_t pid = fork();
            if (pid == 0) {
                const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
                execlp("gzip", "gzip", "-dc", p.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                images.push_back(out);
#endif
        }
    }
    std::sort(images.begin(), images.end());
    return images;
}

}  // namespace dumptest
