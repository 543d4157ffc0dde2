// SPDX-License-Identifier: MIT
// Tile tasks on worker threads, cancellation points and progress reports.
// Workers live for one parallel_for call; no pool outlives an operation.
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

namespace {

// Shared by the workers of one threaded run.
class TaskQueue {
public:
    TaskQueue(std::size_t count, const std::function<void(std::size_t)>& fn)
        : count_(count), fn_(fn) {}

    void work() {
        try {
            for (;;) {
                const std::uint64_t i = next_.fetch_add(1);
                if (i >= count_) return;
                fn_(static_cast<std::size_t>(i));
            }
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // Keeps the first failure and stops every worker from claiming more.
    void fail(std::exception_ptr failure) {
        std::lock_guard<std::mutex> lock(error_mutex_);
        if (!error_) error_ = failure;
        next_.store(count_);
    }

    void rethrow_error() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    const std::uint64_t count_;
    const std::function<void(std::size_t)>& fn_;
    std::atomic<std::uint64_t> next_{0};
    std::mutex error_mutex_;
    std::exception_ptr error_;
};

}  // namespace

void parallel_for(std::size_t count, unsigned workers,
                  const std::function<void(std::size_t)>& fn) {
    if (workers <= 1) {
        for (std::size_t i = 0; i < count; ++i) fn(i);
        return;
    }
    TaskQueue queue(count, fn);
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
