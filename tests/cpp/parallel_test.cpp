// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "thrown_message.hpp"
#include "v2_core/internal.hpp"

namespace {

using codec_test::thrown_message;
using quor::v2::check_cancelled;
using quor::v2::effective_threads;
using quor::v2::ExecutionPolicy;
using quor::v2::OperationCancelled;
using quor::v2::OperationControl;
using quor::v2::parallel_for;
using quor::v2::report_progress;

// One row of the effective_threads table. The rows also ask for zero jobs and still expect 1, so 0
// is not a thread count the table needs, and the test can use it to mark a row whose answer
// depends on the machine.
struct ThreadCase {
    unsigned requested;
    ExecutionPolicy policy;
    std::size_t jobs;
    unsigned expected;  // 0: min(hardware threads, 8, jobs)
};

class EffectiveThreads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(EffectiveThreads, Count) {
    const ThreadCase c = GetParam();
    unsigned expected = c.expected;
    if (expected == 0) {
        unsigned hardware = std::thread::hardware_concurrency();
        // hardware_concurrency may return 0 when the count is not known. Without this line the
        // expected value would become 0 threads.
        if (hardware == 0) hardware = 1;
        // With 16 hardware threads and 100 jobs this is min(16, 8) = 8, and with 2 jobs it is 2.
        // The outer min works in std::size_t, so a large job count is compared before anything is
        // narrowed.
        expected = static_cast<unsigned>(std::min<std::size_t>(std::min(hardware, 8u), c.jobs));
    }
    EXPECT_EQ(effective_threads(c.requested, c.policy, c.jobs), expected);
}

// The rows with 32 requested show that the limit of 8 belongs to the automatic choice (0
// requested): 32 threads stay 32 for 100 jobs and fall to 5 for 5 jobs. Synchronous gives 1
// whatever was requested.
INSTANTIATE_TEST_SUITE_P(
    Cases, EffectiveThreads,
    ::testing::Values(ThreadCase{4, ExecutionPolicy::Synchronous, 100, 1},
                      ThreadCase{4, ExecutionPolicy::Threaded, 1, 1},
                      ThreadCase{0, ExecutionPolicy::Threaded, 0, 1},
                      ThreadCase{32, ExecutionPolicy::Threaded, 100, 32},
                      ThreadCase{32, ExecutionPolicy::Threaded, 5, 5},
                      ThreadCase{2, ExecutionPolicy::Threaded, 100, 2},
                      ThreadCase{0, ExecutionPolicy::Threaded, 2, 0},
                      ThreadCase{0, ExecutionPolicy::Threaded, 100, 0}));

TEST(ParallelFor, EveryIndexExactlyOnce) {
    for (unsigned workers : {1u, 2u, 7u}) {
        // Runs of 3 and 71 do not divide 1000 (14 * 71 = 994 leaves 6), and 5000 is longer than
        // the whole job, so the last claim has to be cut at the end of the range.
        for (std::size_t run : {std::size_t{1}, std::size_t{3}, std::size_t{71}, std::size_t{5000}}) {
            // One counter per index: a skipped index reads 0 and one handed out twice reads 2. The
            // vector is built at full size because atomics can be neither copied nor moved.
            std::vector<std::atomic<int>> hits(1000);
            parallel_for(hits.size(), workers, [&](std::size_t i) { hits[i].fetch_add(1); }, run);
            for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i << " run " << run;
        }
    }
}

struct ClaimCase {
    std::uint64_t remaining;
    unsigned workers;
    std::size_t run;
    std::size_t expected;
};

class ClaimSize : public ::testing::TestWithParam<ClaimCase> {};

// A row of tiles while many are left, a share of the rest near the end, one
// at the last; never zero.
TEST_P(ClaimSize, RunThenShares) {
    const ClaimCase c = GetParam();
    EXPECT_EQ(quor::v2::claim_size(c.remaining, c.workers, c.run), c.expected);
}

// The rows agree with remaining / (2 * workers), held between 1 and the run: 284 / 4 = 71, 200 / 4
// = 50, 7 / 4 = 1, and 1 / 16 = 0 raised to 1. A run of 0 still claims one index, and 0 workers
// must not divide by zero.
INSTANTIATE_TEST_SUITE_P(Cases, ClaimSize,
                         ::testing::Values(ClaimCase{3408, 2, 71, 71}, ClaimCase{284, 2, 71, 71},
                                           ClaimCase{200, 2, 71, 50}, ClaimCase{7, 2, 71, 1},
                                           ClaimCase{1, 8, 71, 1}, ClaimCase{1000, 2, 1, 1},
                                           ClaimCase{1000, 2, 0, 1}, ClaimCase{1000, 0, 10, 10}));

// A failure stops the other worker inside its run, not at its end.
TEST(ParallelFor, FailureStopsOtherWorkersMidRun) {
    std::atomic<int> started{0};
    std::atomic<bool> other_running{false};
    EXPECT_THROW(parallel_for(
                     400, 2,
                     [&](std::size_t i) {
                         started.fetch_add(1);
                         // Index 0 waits until the other worker is inside a task. If it threw
                         // sooner, that worker might not have started at all, and a low count
                         // would prove nothing.
                         if (i == 0) {
                             while (!other_running.load()) std::this_thread::yield();
                             throw std::runtime_error("first");
                         }
                         other_running.store(true);
                         std::this_thread::sleep_for(std::chrono::milliseconds(2));
                     },
                     100),
                 std::runtime_error);
    // The margin covers the failing task and the few 2 ms tasks that may begin before the failure
    // is seen. A worker that finished its claimed run first would start dozens.
    EXPECT_LE(started.load(), 4);
}

// The vector is filled without a lock, which is valid because a single worker runs one task at a
// time. Its exact contents show that index 3 was entered and index 4 was not.
TEST(ParallelFor, SequentialRunsInOrderAndStopsAtFirstError) {
    std::vector<std::size_t> order;
    EXPECT_THROW(parallel_for(10, 1,
                              [&](std::size_t i) {
                                  order.push_back(i);
                                  if (i == 3) throw std::runtime_error("tile 3");
                              }),
                 std::runtime_error);
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
}

// The failing task blocks until the other worker is inside a long task, so
// the rethrow can only be correct if it waits for that worker's join.
TEST(ParallelFor, FirstErrorRethrownAfterJoinAndNoFurtherClaims) {
    std::atomic<int> started{0};
    std::atomic<bool> slow_running{false};
    std::atomic<bool> slow_finished{false};
    const std::string message = thrown_message<std::invalid_argument>([&] {
        parallel_for(100, 2, [&](std::size_t i) {
            started.fetch_add(1);
            // Holding index 0 until index 1 runs makes both tasks start before the failure. It
            // relies on the default run handing out single indices: with 0 and 1 in one claim,
            // index 0 would wait forever for a task queued behind it on its own worker.
            if (i == 0) {
                while (!slow_running.load()) std::this_thread::yield();
                throw std::invalid_argument("first");
            }
            if (i == 1) {
                slow_running.store(true);
                // Long enough that a rethrow which did not wait for the join would most likely
                // reach the checks below while slow_finished is still false.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                slow_finished.store(true);
            }
        });
    });
    EXPECT_EQ(message, "first");
    EXPECT_TRUE(slow_finished.load());
    // Indices 0 and 1 were both claimed before the throw, so a third start would mean that a
    // worker claimed again after the failure.
    EXPECT_EQ(started.load(), 2);
}

TEST(ParallelFor, LaterErrorsAreDiscarded) {
    std::mutex m;
    std::vector<std::string> thrown;
    const std::string message = thrown_message<std::runtime_error>([&] {
        parallel_for(8, 8, [&](std::size_t i) {
            std::string what = "task " + std::to_string(i);
            {
                // The text is recorded before the throw, so whichever error wins is already in the
                // list. The inner scope releases the mutex before the exception leaves the task.
                std::lock_guard<std::mutex> lock(m);
                thrown.push_back(what);
            }
            throw std::runtime_error(what);
        });
    });
    EXPECT_NE(std::find(thrown.begin(), thrown.end(), message), thrown.end()) << message;
}

#if !defined(__SANITIZE_ADDRESS__)
// Threads are refused by capping the address space in a child process; the
// run must end with the system's error after joining what did start.
[[noreturn]] void run_with_capped_address_space() {
    std::atomic<int> calls{0};
    // The first field of statm is the process's total size in pages. If it cannot be read, pages
    // stays 0 and the cap below is the 64 MiB alone.
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    // Present size plus 64 MiB: 10000 pages give 40960000 + 67108864 = 108068864 bytes. Thread
    // stacks reserve address space, so at the usual 8 MiB each, 200 of them cannot fit.
    const rlim_t cap = static_cast<rlim_t>(pages) * 4096 + (64u << 20);
    const rlimit limit{cap, cap};
    setrlimit(RLIMIT_AS, &limit);
    try {
        parallel_for(1000, 200, [&](std::size_t) {
            calls.fetch_add(1);
            // The pause keeps the threads that did start from finishing all 1000 tasks before one
            // is refused.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
    } catch (const std::system_error&) {
        // Exit code 3 means the system error came out with tasks left undone, 4 that it came after
        // all the tasks had run, and 5 below that no system error arrived. _Exit skips exit
        // handlers and static destructors in the capped process.
        std::_Exit(calls.load() < 1000 ? 3 : 4);
    }
    std::_Exit(5);
}
#endif

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so the child is created
// before other tests have started threads. The cap stays in that child.
TEST(ParallelForDeathTest, RefusedThreadFailsCleanly) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address-space cap conflicts with the sanitizer's shadow memory";
#else
    EXPECT_EXIT(run_with_capped_address_space(), ::testing::ExitedWithCode(3), "");
#endif
}

// Serves as the context pointer for both callbacks below. The reports vector has no lock, so
// progress must arrive from one thread at a time.
struct Hooks {
    std::atomic<int> asked{0};
    int cancel_on = 0;  // 0: never
    std::vector<std::string> reports;
};

bool hooks_cancelled(void* context) {
    auto* h = static_cast<Hooks*>(context);
    // fetch_add returns the old count, so adding 1 gives the number of this call, starting at 1.
    // With cancel_on = 2 the answers are false, true, false; 0 matches no call.
    return h->asked.fetch_add(1) + 1 == h->cancel_on;
}

void hooks_progress(void* context, const char* stage, std::uint64_t completed, std::uint64_t total) {
    static_cast<Hooks*>(context)->reports.push_back(std::string(stage) + " " +
                                                    std::to_string(completed) + "/" +
                                                    std::to_string(total));
}

TEST(Control, NullHooksDoNothing) {
    EXPECT_NO_THROW(check_cancelled(nullptr));
    EXPECT_NO_THROW(report_progress(nullptr, "encode", 1, 2));
    // A second way to have no hooks: the control exists but its callbacks are null. Both helpers
    // must accept this as well as a null control.
    const OperationControl empty{};
    EXPECT_NO_THROW(check_cancelled(&empty));
    EXPECT_NO_THROW(report_progress(&empty, "encode", 1, 2));
}

TEST(Control, CancelledAndProgressReachCallbacks) {
    Hooks hooks;
    hooks.cancel_on = 2;
    // The control holds a plain pointer to hooks, so hooks must outlive it. The first check is
    // call 1 and passes; the second is call 2 and throws.
    const OperationControl control{&hooks, hooks_cancelled, hooks_progress};
    EXPECT_NO_THROW(check_cancelled(&control));
    EXPECT_EQ(thrown_message<OperationCancelled>([&] { check_cancelled(&control); }),
              "operation cancelled");
    report_progress(&control, "decode", 3, 9);
    EXPECT_EQ(hooks.reports, std::vector<std::string>{"decode 3/9"});
}

}  // namespace
