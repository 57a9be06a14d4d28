// A plain reading of the extraction walk, for checking the program's walk: it
// works on the image stream alone, one record at a time, rescans from the root
// after every file, and keeps no cache and no memory of earlier passes. It
// takes the same decisions where the program departs from the bare algorithm
// (files whose path would leave the dump folder are passed over, reads at the
// image's end, extents beyond 2 GiB and paths over the limit stop it), and
// stands in for the no-progress check with a bound on the times it goes back
// (restarts and directory entries) without a new file: every other step moves
// forward, and a forward run ends at the image's end.
//
// It walks in one of two ways: as the bare algorithm has it, every record
// tested by its LSN against LIST (literal), or as the program does, a file
// record tested by its record offset against the file records handled (so
// files that share an LSN, or have LSN 0, are each extracted), a directory by
// its LSN; a directory record with LSN 0 is then reported. In the second way
// it also tells whether the two ways ever answered a test differently: where
// they never did, the two walks are the same step for step.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "dump_isofiles.h"
#include "misc.h"
#include "platform/platform.h"

namespace walkref {

struct Extraction {
    std::string path;
    uint32_t lsn = 0;
    uint64_t size = 0;
    bool create_empty = false;
    bool operator==(const Extraction&) const = default;
};

struct Result {
    WalkStop stop = WalkStop::None;
    std::string detail;  // the path concerned, where the stop names one
    std::vector<FILE_RECORD> files;
    std::vector<Extraction> extractions;
    LSN_LIST list;
    std::string output;
    uint64_t longest_gap = 0;  // most restarts and entries between two files (or up to the end)
    uint64_t rounds = 0;       // records read and runs of fill passed, as the program's walk counts its steps
    bool keyings_differ = false;  // by record: a test the literal walk would have answered otherwise
};

enum class Keying { Literal, FilesByRecord };

class Walk {
public:
    Walk(std::FILE* image, const std::string& dump_dir, uint64_t step_bound, Keying keying)
        : f_(image), dump_(dump_dir), bound_(step_bound), by_record_(keying == Keying::FilesByRecord) {
        platform::Seek(f_, 0, SEEK_END);
        size_ = platform::Tell(f_);
    }

    Result Run() {
        try {
            Main();
        } catch (const WalkStop& stop) {
            r_.stop = stop;
        }
        r_.longest_gap = std::max(r_.longest_gap, steps_);
        return std::move(r_);
    }

private:
    [[noreturn]] static void Stop(WalkStop s) { throw s; }
    int64_t Pos() { return platform::Tell(f_); }
    void SeekTo(int64_t p) { platform::Seek(f_, p); }
    uint32_t U32At(int64_t p) {
        SeekTo(p);
        uint8_t bytes[4] = {0, 0, 0, 0};
        const size_t got = std::fread(bytes, 1, sizeof bytes, f_);
        (void)got;  // bytes past the end of the stream read as zero
        return Get32LE(bytes);
    }
    void GoneBack() {
        if (++steps_ > bound_) Stop(WalkStop::NoProgress);
    }
    int32_t Limit() const { return deeper_ != 0 ? deeper_end_ : top_end_; }
    bool In(int64_t lsn) const { return CHECK_IN_LIST(r_.list, static_cast<int32_t>(lsn)) == '1'; }
    // Whether the record starting at rs is handled.
    bool Handled(int64_t rs, const INFOS_RECORD& rec) {
        const bool literal = In(rec.lsn);
        if (!by_record_) return literal;
        const bool handled = rec.kind == '2' ? literal : done_.count(rs) != 0;
        if (handled != literal) r_.keyings_differ = true;
        return handled;
    }

    int64_t Base(uint64_t lsn) {
        const int64_t base = static_cast<int64_t>(lsn) * 2048;
        if (base + 96 >= size_) Stop(WalkStop::PastEnd);
        return base;
    }
    int64_t EndOf(int64_t base) {
        const int64_t end = base + U32At(base + 10);
        if (end >= (int64_t{1} << 31)) Stop(WalkStop::OutsideArea);
        return end;
    }

    int32_t GetLast(int32_t limit) {
        int32_t last = 0;
        while (Pos() < limit) {
            const int64_t before = Pos();
            Seek_Next_Record(f_, limit);
            const int64_t p = Pos();
            uint8_t b[6] = {0, 0, 0, 0, 0, 0};
            const size_t got = std::fread(b, 1, 6, f_);
            (void)got;
            last = static_cast<int32_t>(Get32LE(b + 2));
            SeekTo(p + b[0]);
            if (Pos() == before) Stop(WalkStop::PastEnd);
        }
        return last;
    }

    size_t ClosePrev(size_t slot, char selector) {
        int64_t p = Pos();
        for (;;) {
            p = p - 1;
            if (p < 0) Stop(WalkStop::NoExtentStart);
            if (p % 2048 == 0) {
                SeekTo(p + 33);
                uint8_t b[4] = {0, 0, 0, 0};
                const size_t got = std::fread(b, 1, 4, f_);
                (void)got;
                if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) break;
            }
        }
        const uint32_t d = U32At(p + (selector == '1' ? 2 : 50));
        const int64_t base = Base(d);
        const int64_t end = EndOf(base);
        SeekTo(base + 96);
        bool open = false;
        while (Pos() < end) {
            const int64_t rs = Pos();
            const int len = std::fgetc(f_);
            if (len == EOF) Stop(WalkStop::PastEnd);
            std::vector<uint8_t> body(len > 0 ? len - 1 : 0);
            if (std::fread(body.data(), 1, body.size(), f_) != body.size()) Stop(WalkStop::PastEnd);
            INFOS_RECORD rec;
            Get_INFOS_Record(body, &rec);
            if (!Handled(rs, rec)) open = true;
            const int c = std::fgetc(f_);
            if (c == EOF) Stop(WalkStop::PastEnd);
            if (c != 0) {
                SeekTo(Pos() - 1);
            } else if (Seek_Next_Record(f_, static_cast<int32_t>(end)) == '0') {
                break;
            }
        }
        if (!open) ADD_IN_LIST(r_.list, slot, static_cast<int32_t>(d));
        return slot;
    }

    void Main() {
        const uint32_t root = U32At(526338);
        if (root == 0 || U32At(int64_t(root) * 2048 + 2) != root) Stop(WalkStop::NoRoot);
        SeekTo(int64_t(root) * 2048);
        if (std::fgetc(f_) != 48) Stop(WalkStop::NoRoot);
        SeekTo(int64_t(root) * 2048 + 48);
        if (std::fgetc(f_) != 48) Stop(WalkStop::NoRoot);
        const int64_t root_base = Base(root);
        root_end_ = EndOf(root_base);
        restart_ = root_base + 96;
        SeekTo(restart_);
        path_ = dump_ + "/";
        unsafe_at_ = -1;
        bool in_fill = false;
        while (cont_ == '1') {
            const int64_t rs = Pos();
            const int len = std::fgetc(f_);
            if (len == EOF && Pos() != root_end_ + 1) Stop(WalkStop::PastEnd);
            if (len > 47 || !in_fill) ++r_.rounds;
            in_fill = len <= 47;
            if (len > 47) Record(rs, len);
            if (Pos() == root_end_ + 1) cont_ = '0';
        }
    }

    void Record(int64_t rs, int len) {
        std::vector<uint8_t> body(static_cast<size_t>(len - 1));
        if (std::fread(body.data(), 1, body.size(), f_) != body.size()) Stop(WalkStop::PastEnd);
        const int64_t next = Pos();
        INFOS_RECORD rec;
        Get_INFOS_Record(body, &rec);
        if (rec.kind == '2') {
            if (by_record_ && rec.lsn == 0 && zero_dirs_.insert(rs).second) {
                r_.keyings_differ = true;
                r_.output += "Passed over the directory record at offset " + std::to_string(rs) +
                             ": it gives LSN 0, where no directory can lie, so nothing below it was extracted.\n";
            }
            const char v = Handled(rs, rec) ? '1' : '0';
            char path_set = '0';
            if (v == '1') {
                if (next == top_end_) {
                    new_path_ = '1';
                    slot_ = ClosePrev(slot_, '1');
                    ++slot_;
                    SeekTo(restart_);
                    GoneBack();
                } else {
                    const int c = std::fgetc(f_);
                    if (c != 0) {
                        SeekTo(next);
                    } else {
                        const char found = Seek_Next_Record(f_, Limit());
                        if (deeper_ != 0 && found == '0' && !In(deeper_)) {
                            ADD_IN_LIST(r_.list, slot_, deeper_);
                            ++slot_;
                        }
                    }
                }
                path_set = '1';
            } else {
                const int64_t base = Base(static_cast<uint32_t>(rec.lsn));
                const int64_t end = EndOf(base);
                if (root_end_ + 1 < next) {
                    deeper_ = static_cast<int32_t>(rec.lsn);
                    deeper_end_ = static_cast<int32_t>(end);
                    top_end_ = 0;
                } else {
                    top_dir_ = static_cast<int32_t>(rec.lsn);
                    top_end_ = static_cast<int32_t>(end);
                    SeekTo(base + 96);
                    top_last_ = GetLast(top_end_);
                }
                SeekTo(base + 96);
                GoneBack();
            }
            if (new_path_ == '1' && v == '0') {
                path_ = dump_ + "/" + rec.name + "/";
                unsafe_at_ = IsUnsafeName(rec.name) ? rs : -1;
                new_path_ = '0';
                path_set = '1';
            }
            if (path_set == '0') {
                path_ += rec.name + "/";
                if (unsafe_at_ < 0 && IsUnsafeName(rec.name)) unsafe_at_ = rs;
            }
            return;
        }
        if (Handled(rs, rec)) {
            Seek_Next_Record(f_, Limit());
            return;
        }
        Extract(rs, next, rec);
    }

    void Extract(int64_t rs, int64_t next, const INFOS_RECORD& rec) {
        if (rs < root_end_) {
            path_ = dump_ + "/";
            unsafe_at_ = -1;
        }
        path_ += rec.name;
        if (unsafe_at_ < 0 && IsUnsafeName(rec.name)) unsafe_at_ = rs;
        const auto lsn = static_cast<int32_t>(rec.lsn);
        if (unsafe_at_ == rs) {
            r_.output += "Passed over the file record at offset " + std::to_string(rs) +
                         ": its identifier cannot name a file inside the dump folder.\n";
        } else if (unsafe_at_ >= 0) {
            r_.output += "Passed over the file record at offset " + std::to_string(rs) +
                         ": it lies under the directory record at offset " + std::to_string(unsafe_at_) +
                         ", whose identifier cannot name a folder inside the dump folder.\n";
        } else {
            if (path_.size() > 259) {
                r_.detail = path_;
                Stop(WalkStop::PathTooLong);
            }
            const bool dummy = rec.name == "DUMMY1.BIN" || rec.name == "DUMMY2.BIN" || rec.name == "DUMMY3.BIN" ||
                               rec.name == "DUMMY4.BIN";
            const bool empty = dummy && rec.size <= 255;
            r_.extractions.push_back({path_, static_cast<uint32_t>(rec.lsn), rec.size, empty});
            r_.output += path_ + "\n";
            if (!empty && rec.size > 0 && static_cast<int64_t>(rec.lsn * 2048 + rec.size) > size_) {
                r_.output += "The file '" + path_ +
                             "' runs past the end of the image; its copy is filled with zeros to its recorded size.\n";
            }
            r_.files.push_back({path_, lsn, static_cast<int32_t>(rs)});
        }
        done_.insert(rs);
        ADD_IN_LIST(r_.list, slot_, lsn);
        ++slot_;
        new_path_ = '1';
        SeekTo(next);
        if (next == root_end_) cont_ = '0';
        if (std::fgetc(f_) == 0 && Seek_Next_Record(f_, Limit()) == '0') {
            if (lsn == top_last_) {
                ADD_IN_LIST(r_.list, slot_, top_dir_);
            } else if (deeper_ == top_last_) {
                ADD_IN_LIST(r_.list, slot_, top_dir_);
                deeper_ = 0;
            } else {
                ADD_IN_LIST(r_.list, slot_, deeper_);
                ++slot_;
                slot_ = ClosePrev(slot_, '0');
                ++slot_;
                slot_ = ClosePrev(slot_, '0');
            }
            ++slot_;
        }
        SeekTo(restart_);
        r_.longest_gap = std::max(r_.longest_gap, steps_);
        steps_ = 0;
    }

    std::FILE* f_;
    std::string dump_;
    uint64_t bound_;
    bool by_record_;
    std::set<int64_t> done_;       // file records handled
    std::set<int64_t> zero_dirs_;  // directory records with LSN 0 reported
    int64_t size_ = 0;
    Result r_;
    int64_t root_end_ = 0, restart_ = 0;
    int32_t top_dir_ = 0, top_end_ = 0, top_last_ = 0, deeper_ = 0, deeper_end_ = 0;
    size_t slot_ = 0;
    char new_path_ = '1', cont_ = '1';
    std::string path_;
    int64_t unsafe_at_ = -1;
    uint64_t steps_ = 0;  // times gone back since the last file
};

// Runs the plain walk; a walk that goes back `step_bound` times without
// extracting a file counts as making no progress.
inline Result Run(std::FILE* image, const std::string& dump_dir, uint64_t step_bound,
                  Keying keying = Keying::FilesByRecord) {
    return Walk(image, dump_dir, step_bound, keying).Run();
}

}  // namespace walkref
