// The ordered worker pool: which failure it reports, the serial mode, and the
// bound on unfinished jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "copy_pool.h"
#include "misc.h"

namespace {

using namespace std::chrono_literals;

// Waits (a bounded while, so that a fault fails the test instead of hanging it)
// until the flag is set.
bool WaitFor(const std::atomic<bool>& flag) {
    for (int i = 0; i < 5000 && !flag.load(); ++i) std::this_thread::sleep_for(1ms);
    return flag.load();
}

TEST(CopyThreads, SettingAndMachine) {
    struct Case {
        const char* setting;
        unsigned hardware;
        unsigned expected;
    };
    const Case cases[] = {
        {nullptr, 16, 4}, {nullptr, 4, 4},  {nullptr, 3, 3},   {nullptr, 2, 1},
        {nullptr, 1, 1},  {nullptr, 0, 1},  {"", 16, 4},       {"1", 16, 1},
        {"8", 16, 8},     {"3", 1, 3},      {"1000", 16, 64},  {"0", 16, 4},
        {"-2", 16, 4},    {"3x", 16, 4},    {" 2", 16, 4},     {"many", 16, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CopyThreadsFor(c.setting, c.hardware), c.expected)
            << "setting '" << (c.setting ? c.setting : "(unset)") << "', " << c.hardware << " hardware threads";
    }
    // A caller's own default stands in for the setting only, within the machine's threads.
    const Case own_default[] = {
        {nullptr, 16, 2}, {nullptr, 2, 1}, {"", 16, 2}, {"8", 16, 8}, {"1", 16, 1}, {"x", 16, 2},
    };
    for (const Case& c : own_default) {
        EXPECT_EQ(CopyThreadsFor(c.setting, c.hardware, 2), c.expected)
            << "setting '" << (c.setting ? c.setting : "(unset)") << "', " << c.hardware << " hardware threads";
    }
    EXPECT_EQ(CopyThreadsFor(nullptr, 16, 0), 1u);
    // A floor (the rebuild's two) holds on small machines, never against the setting.
    const Case at_least_two[] = {
        {nullptr, 16, 4}, {nullptr, 2, 2}, {nullptr, 1, 2}, {nullptr, 0, 2}, {"1", 2, 1}, {"3", 16, 3},
    };
    for (const Case& c : at_least_two) {
        EXPECT_EQ(CopyThreadsFor(c.setting, c.hardware, 4, 2), c.expected)
            << "setting '" << (c.setting ? c.setting : "(unset)") << "', " << c.hardware << " hardware threads";
    }
    // A floor as high as the default (the extraction's workers) gives it on any machine.
    const Case whatever_the_cores[] = {
        {nullptr, 16, 12}, {nullptr, 6, 12}, {nullptr, 2, 12}, {nullptr, 1, 12}, {"1", 6, 1}, {"2", 16, 2},
    };
    for (const Case& c : whatever_the_cores) {
        EXPECT_EQ(CopyThreadsFor(c.setting, c.hardware, 12, 12), c.expected)
            << "setting '" << (c.setting ? c.setting : "(unset)") << "', " << c.hardware << " hardware threads";
    }
}

// The job submitted first among the failed ones is reported, even when a later
// one fails first.
TEST(OrderedPool, ReportsTheFirstFailureInSubmissionOrder) {
    OrderedPool pool(4, 64);
    std::atomic<bool> later_failed{false};
    std::atomic<int> ran_before{0};
    for (int i = 0; i < 3; ++i) pool.Submit([&] { ++ran_before; return std::string(); });
    pool.Submit([&] {
        WaitFor(later_failed);
        return std::string("job 3 failed.");
    });
    for (int i = 4; i < 7; ++i) pool.Submit([] { return std::string(); });
    pool.Submit([&] {
        later_failed = true;
        return std::string("job 7 failed.");
    });
    EXPECT_EQ(pool.Wait(), "job 3 failed.");
    EXPECT_EQ(ran_before.load(), 3);
    EXPECT_TRUE(pool.Failed());
}

// And when the earlier job fails first, a later failure does not take its place.
TEST(OrderedPool, AnEarlierFailureStaysWhenALaterJobFailsAfterIt) {
    OrderedPool pool(4, 64);
    std::atomic<bool> earlier_failed{false};
    std::atomic<bool> later_started{false};
    pool.Submit([&] {
        WaitFor(later_started);
        earlier_failed = true;
        return std::string("job 0 failed.");
    });
    pool.Submit([&] {
        later_started = true;
        WaitFor(earlier_failed);
        return std::string("job 1 failed.");
    });
    EXPECT_EQ(pool.Wait(), "job 0 failed.");
}

TEST(OrderedPool, JobsAfterAFailureAreNotRun) {
    // One job in flight at a time: each starts after the one before has finished.
    OrderedPool pool(2, 1);
    std::atomic<int> ran{0};
    pool.Submit([&] { ++ran; return std::string(); });
    pool.Submit([&] { ++ran; return std::string("second failed."); });
    for (int i = 0; i < 5; ++i) pool.Submit([&] { ++ran; return std::string(); });
    EXPECT_EQ(pool.Wait(), "second failed.");
    EXPECT_EQ(ran.load(), 2);
}

TEST(OrderedPool, AnExceptionIsTheJobsFailure) {
    for (unsigned threads : {1u, 3u}) {
        OrderedPool pool(threads, 4);
        pool.Submit([]() -> std::string { throw std::runtime_error("disk gone"); });
        EXPECT_EQ(pool.Wait(), "A copy failed: disk gone.") << threads << " threads";
    }
}

TEST(OrderedPool, OneThreadRunsEveryJobInsideSubmit) {
    OrderedPool pool(1, 8);
    EXPECT_EQ(pool.Threads(), 1u);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> order;
    bool all_on_caller = true;
    for (int i = 0; i < 5; ++i) {
        pool.Submit([&, i] {
            all_on_caller = all_on_caller && std::this_thread::get_id() == caller;
            order.push_back(i);
            return i == 2 ? std::string("third failed.") : std::string();
        });
        // Done before Submit returned; nothing runs after the failure.
        EXPECT_EQ(order.size(), static_cast<size_t>(std::min(i, 2) + 1));
    }
    EXPECT_TRUE(all_on_caller);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(pool.Wait(), "third failed.");
}

TEST(OrderedPool, ManySmallJobsAllRunOnce) {
    constexpr int JOBS = 20000;
    OrderedPool pool(4, 32);
    EXPECT_EQ(pool.Threads(), 4u);
    std::vector<std::atomic<int>> runs(JOBS);
    for (int i = 0; i < JOBS; ++i) pool.Submit([&runs, i] { ++runs[i]; return std::string(); });
    EXPECT_EQ(pool.Wait(), "");
    int wrong = 0;
    for (const auto& r : runs) wrong += r.load() != 1;
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(pool.PeakInFlight(), 32u);
    // The pool takes more work after a Wait.
    std::atomic<bool> again{false};
    pool.Submit([&] { again = true; return std::string(); });
    EXPECT_EQ(pool.Wait(), "");
    EXPECT_TRUE(again.load());
}

TEST(OrderedPool, SubmitWaitsWhileTheBoundIsReached) {
    constexpr size_t BOUND = 3;
    OrderedPool pool(8, BOUND);
    std::atomic<bool> gate{false};
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    std::atomic<size_t> handed_over{0};
    std::thread submitter([&] {
        for (int i = 0; i < 10; ++i) {
            pool.Submit([&] {
                const int now = ++running;
                int seen = most_running.load();
                while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
                }
                WaitFor(gate);
                --running;
                return std::string();
            });
            ++handed_over;
        }
    });
    for (int i = 0; i < 5000 && handed_over.load() < BOUND; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    // Held jobs fill the bound; the next Submit has not returned.
    EXPECT_EQ(handed_over.load(), BOUND);
    gate = true;
    submitter.join();
    EXPECT_EQ(pool.Wait(), "");
    EXPECT_EQ(handed_over.load(), 10u);
    EXPECT_LE(most_running.load(), static_cast<int>(BOUND));
    EXPECT_EQ(pool.PeakInFlight(), BOUND);
}

}  // namespace
