// SPDX-License-Identifier: MIT
// Tile tasks on worker threads, cancellation points and progress reports.
// Workers live for one parallel_for call; no pool outlives an operation.
// Tiles are claimed in runs of neighbours, a tile row at most: two workers
// decoding side by side in the same rows of the output slowed each other
// (13.7 MP, two workers: 1.6-1.8x one worker when claiming single tiles,
// 2.0-2.2x claiming rows, with the CPU time of one worker).
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "v2_core/internal.hpp"

namespace quor::v2 {

OperationCancelled::OperationCancelled() : std::runtime_error("operation cancelled") {}

OperationCancelled::~OperationCancelled() = default;

void check_cancelled(const OperationControl* control) {
    if (control != nullptr && control->is_cancelled != nullptr &&
        control->is_cancelled(control->context)) {
        throw OperationCancelled();
    }
}

void report_progress(const OperationControl* control, const char* stage, std::uint64_t completed,
                     std::uint64_t total) {
    if (control != nullptr && control->on_progress != nullptr) {
        control->on_progress(control->context, stage, completed, total);
    }
}

// An explicit request is bounded only by the task count; the automatic
// choice is also capped at 8 so small machines and images stay lean.
unsigned effective_threads(unsigned requested, ExecutionPolicy policy, std::size_t jobs) {
    if (policy == ExecutionPolicy::Synchronous || jobs < 2) return 1;
    unsigned available = std::thread::hardware_concurrency();
    if (available == 0) available = 1;
    const unsigned wanted = requested != 0 ? requested : std::min(available, 8u);
    const std::size_t bounded = std::min<std::size_t>(wanted, jobs);
    return static_cast<unsigned>(std::max<std::size_t>(1, bounded));
}

std::size_t claim_size(std::uint64_t remaining, unsigned workers, std::size_t run) {
    const std::uint64_t share = remaining / (2 * std::uint64_t{std::max(workers, 1u)});
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(share, 1, std::max<std::size_t>(run, 1)));
}

namespace {

// Shared by the workers of one threaded run.
class TaskQueue {
public:
    TaskQueue(std::size_t count, unsigned workers, std::size_t run,
              const std::function<void(std::size_t)>& fn)
        : count_(count), workers_(workers), run_(run), fn_(fn) {}

    void work() {
        try {
            std::uint64_t first = 0;
            std::uint64_t last = 0;
            while (claim(first, last)) {
                for (std::uint64_t i = first; i < last; ++i) {
                    if (stopped_.load(std::memory_order_relaxed)) return;
                    fn_(static_cast<std::size_t>(i));
                }
            }
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // Keeps the first failure and stops every worker, mid-run too.
    void fail(std::exception_ptr failure) {
        std::lock_guard<std::mutex> lock(error_mutex_);
        if (!error_) error_ = failure;
        stopped_.store(true);
        next_.store(count_);
    }

    void rethrow_error() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    bool claim(std::uint64_t& first, std::uint64_t& last) {
        std::uint64_t at = next_.load(std::memory_order_relaxed);
        for (;;) {
            if (at >= count_) return false;
            const std::uint64_t take = claim_size(count_ - at, workers_, run_);
            if (next_.compare_exchange_weak(at, at + take)) {
                first = at;
                last = at + take;
                return true;
            }
        }
    }

    const std::uint64_t count_;
    const unsigned workers_;
    const std::size_t run_;
    const std::function<void(std::size_t)>& fn_;
    std::atomic<std::uint64_t> next_{0};
    std::atomic<bool> stopped_{false};
    std::mutex error_mutex_;
    std::exception_ptr error_;
};

}  // namespace

void parallel_for(std::size_t count, unsigned workers, const std::function<void(std::size_t)>& fn,
                  std::size_t run) {
    if (workers <= 1) {
        for (std::size_t i = 0; i < count; ++i) fn(i);
        return;
    }
    TaskQueue queue(count, workers, run, fn);
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) {
        try {
            pool.emplace_back(&TaskQueue::work, &queue);
        } catch (...) {
            // The system refused a thread: the ones already running must
            // stop and be joined before the failure leaves this call.
            queue.fail(std::current_exception());
            break;
        }
    }
    for (std::thread& t : pool) t.join();
    queue.rethrow_error();
}

}  // namespace quor::v2
