// The copy threads: how many a run uses (the SECTORSMITH_THREADS setting),
// and the ordered worker pool that runs the copies whose places are known
// beforehand.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// ---- ordered worker pool ------------------------------------------------------
// Copies whose places are known beforehand (the new image's files, the files an
// extraction hands over) can run on a few threads. The jobs are numbered in the
// order they are submitted, and a failure is reported as the one the serial
// run would have met first: the failed job with the lowest number.

// One copy job: an empty string when it succeeded, otherwise its failure message.
using PoolJob = std::function<std::string()>;

// Copy threads when SECTORSMITH_THREADS is not set, unless the caller names its own.
constexpr unsigned DEFAULT_COPY_THREADS = 4;

// The number of copy threads for a setting (the SECTORSMITH_THREADS text, or
// null when it is not set) on a machine with `hardware` threads (0: unknown);
// `default_threads` when the setting names none and the machine has them, and
// never fewer than `fewest` then.
unsigned CopyThreadsFor(const char* setting, unsigned hardware, unsigned default_threads = DEFAULT_COPY_THREADS,
                        unsigned fewest = 1);
// The number of copy threads of this process: SECTORSMITH_THREADS when it names
// one (1 runs every copy on the calling thread), otherwise a few of the cores
// it may run on.
unsigned CopyThreads(unsigned default_threads = DEFAULT_COPY_THREADS, unsigned fewest = 1);

class OrderedPool {
public:
    // `threads` workers (1: every job runs inside Submit, on the calling thread);
    // at most `max_in_flight` submitted jobs are unfinished at any time.
    OrderedPool(unsigned threads, size_t max_in_flight);
    ~OrderedPool();
    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    // Hands over the next job, waiting while max_in_flight jobs are unfinished.
    // Once a job has failed, later jobs that have not started are not run.
    void Submit(PoolJob job);
    // Whether any job has failed so far (the submitter may stop handing over more).
    bool Failed() const;
    // Waits until every submitted job has finished or been passed over; returns
    // the message of the failed job submitted first, empty when none failed.
    std::string Wait();

    unsigned Threads() const { return threads_.empty() ? 1u : static_cast<unsigned>(threads_.size()); }
    // The most jobs that were unfinished at one time.
    size_t PeakInFlight() const;

private:
    void Work();
    void Finish(size_t number, std::string message);

    static constexpr size_t NO_FAILURE = static_cast<size_t>(-1);
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable slot_free_;
    std::deque<std::pair<size_t, PoolJob>> queue_;
    std::vector<std::thread> threads_;
    size_t max_in_flight_;
    size_t submitted_ = 0;
    size_t in_flight_ = 0;
    size_t peak_in_flight_ = 0;
    size_t idle_workers_ = 0;        // workers waiting for a job
    size_t waiting_submitters_ = 0;  // callers of Submit or Wait waiting for a slot
    size_t failed_number_ = NO_FAILURE;
    std::string failure_;
    bool stopping_ = false;
};
