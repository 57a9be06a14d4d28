#include "copy_pool.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>

#include "platform/platform.h"

// ---- ordered worker pool ------------------------------------------------------

// Copy threads: at most this many however SECTORSMITH_THREADS is set; a few
// (the caller's default) when it is not, and none beside the calling thread on
// machines of at most SERIAL_HARDWARE_THREADS, where more threads only compete.
constexpr unsigned MAX_COPY_THREADS = 64;
constexpr unsigned SERIAL_HARDWARE_THREADS = 2;

unsigned CopyThreadsFor(const char* setting, unsigned hardware, unsigned default_threads, unsigned fewest) {
    if (setting != nullptr && *setting != '\0') {
        char* end = nullptr;
        const unsigned long asked = std::strtoul(setting, &end, 10);
        if (*end == '\0' && setting[0] >= '0' && setting[0] <= '9' && asked >= 1)
            return static_cast<unsigned>(std::min<unsigned long>(asked, MAX_COPY_THREADS));
    }
    const unsigned machine = hardware <= SERIAL_HARDWARE_THREADS ? 1 : std::max(1u, std::min(hardware, default_threads));
    return std::min(std::max(machine, fewest), MAX_COPY_THREADS);
}

unsigned CopyThreads(unsigned default_threads, unsigned fewest) {
    return CopyThreadsFor(std::getenv("SECTORSMITH_THREADS"), platform::UsableCores(), default_threads, fewest);
}

namespace {
// Runs one job; an exception it throws counts as its failure.
std::string RunJob(const PoolJob& job) {
    try {
        return job();
    } catch (const std::bad_alloc&) {
        return "There is not enough memory for a copy.";
    } catch (const std::exception& e) {
        return std::string("A copy failed: ") + e.what() + ".";
    }
}
}  // namespace

OrderedPool::OrderedPool(unsigned threads, size_t max_in_flight)
    : max_in_flight_(std::max<size_t>(max_in_flight, 1)) {
    if (threads <= 1) return;
    for (unsigned i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this] { Work(); });
        } catch (const std::exception&) {
            break;  // the threads already started do the work; with none, Submit runs it
        }
    }
}

OrderedPool::~OrderedPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void OrderedPool::Submit(PoolJob job) {
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t number = submitted_++;
    if (threads_.empty()) {
        if (failed_number_ != NO_FAILURE) return;
        in_flight_ = 1;
        peak_in_flight_ = std::max<size_t>(peak_in_flight_, 1);
        lock.unlock();
        std::string message = RunJob(job);
        lock.lock();
        in_flight_ = 0;
        if (!message.empty()) {
            failed_number_ = number;
            failure_ = std::move(message);
        }
        return;
    }
    ++waiting_submitters_;
    slot_free_.wait(lock, [this] { return in_flight_ < max_in_flight_; });
    --waiting_submitters_;
    ++in_flight_;
    peak_in_flight_ = std::max(peak_in_flight_, in_flight_);
    queue_.emplace_back(number, std::move(job));
    const bool wake = idle_workers_ > 0;
    lock.unlock();
    if (wake) work_ready_.notify_one();
}

bool OrderedPool::Failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_number_ != NO_FAILURE;
}

std::string OrderedPool::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_submitters_;
    slot_free_.wait(lock, [this] { return in_flight_ == 0; });
    --waiting_submitters_;
    return failure_;
}

size_t OrderedPool::PeakInFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_in_flight_;
}

void OrderedPool::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_workers_;
        work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_workers_;
        if (queue_.empty()) return;  // stopping, nothing left
        auto [number, job] = std::move(queue_.front());
        queue_.pop_front();
        // A job after a known failure would not have run in the serial order.
        const bool passed_over = number > failed_number_;
        lock.unlock();
        std::string message = passed_over ? std::string() : RunJob(job);
        job = nullptr;  // what the job holds is released outside the lock
        lock.lock();
        Finish(number, std::move(message));
    }
}

void OrderedPool::Finish(size_t number, std::string message) {
    if (!message.empty() && number < failed_number_) {
        failed_number_ = number;
        failure_ = std::move(message);
    }
    --in_flight_;
    // A waiting submitter is woken when half the slots are free (it then hands
    // over several jobs in a row) or when all are, for Wait.
    if (waiting_submitters_ > 0 && (in_flight_ <= max_in_flight_ / 2 || in_flight_ == 0))
        slot_free_.notify_all();
}
