// SPDX-License-Identifier: MIT
// One encode or decode through the core, with where its time went: the
// serial part before the first tile and after the last one, and for each
// worker its busy time (thread CPU time up to its last tile) in the tile
// phase. Progress reports give the moments; the core is not changed for
// it. bench/scaling.py loads this with ctypes.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <mutex>
#include <thread>
#include <vector>

#include "v2_core/v2_core.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace v2 = quor::v2;

constexpr int kMaxWorkers = 64;

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Filled by the progress reports of one call.
struct Timeline {
    Clock::time_point start;
    std::atomic<bool> started{false};
    Clock::time_point tiles_start;
    double caller_cpu_at_start = 0;
    std::thread::id caller;
    std::mutex mutex;  // guards what follows; taken once per tile
    std::uint64_t tiles_done = 0;
    Clock::time_point last_tile;
    std::vector<std::thread::id> workers;
    std::vector<double> busy;

    void report(const char* stage, std::uint64_t completed) {
        const Clock::time_point now = Clock::now();
        const bool tile_stage = std::strcmp(stage, "decode") == 0 || std::strcmp(stage, "encode") == 0;
        if (!tile_stage) return;
        if (completed == 0) {
            tiles_start = now;
            caller = std::this_thread::get_id();
            caller_cpu_at_start = thread_cpu_seconds();
            started = true;
            return;
        }
        const double cpu = thread_cpu_seconds();
        std::lock_guard<std::mutex> lock(mutex);
        ++tiles_done;
        last_tile = now;
        const std::thread::id me = std::this_thread::get_id();
        std::size_t slot = 0;
        while (slot < workers.size() && workers[slot] != me) ++slot;
        if (slot == workers.size()) {
            if (workers.size() == kMaxWorkers) return;
            workers.push_back(me);
            busy.push_back(0);
        }
        busy[slot] = me == caller ? cpu - caller_cpu_at_start : cpu;
    }
};

void on_progress(void* context, const char* stage, std::uint64_t completed, std::uint64_t) {
    static_cast<Timeline*>(context)->report(stage, completed);
}

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// out: total, serial before the tiles, serial after them, tile phase, then
// the busy seconds of each worker (at most `max_workers`); returns the
// number of workers seen, or -1 on failure.
int finish(Timeline& t, Clock::time_point end, double* out, int max_workers) {
    if (!t.started || t.tiles_done == 0) return -1;
    out[0] = seconds(t.start, end);
    out[1] = seconds(t.start, t.tiles_start);
    out[2] = seconds(t.last_tile, end);
    out[3] = seconds(t.tiles_start, t.last_tile);
    const int n = static_cast<int>(t.busy.size());
    for (int i = 0; i < n && i < max_workers; ++i) out[4 + i] = t.busy[static_cast<std::size_t>(i)];
    return n;
}

}  // namespace

extern "C" int quor_scaling_decode(const std::uint8_t* data, std::size_t size, unsigned threads,
                                   double* out, int max_workers) {
    try {
        Timeline t;
        v2::OperationControl control;
        control.context = &t;
        control.on_progress = on_progress;
        v2::DecodeOptions options;
        options.threads = threads;
        options.execution = v2::ExecutionPolicy::Threaded;
        options.max_output_bytes = ~std::uint64_t{0};
        options.control = &control;
        v2::DecodeResult decoded;
        // A fresh output each call, as the Python module allocates one.
        std::unique_ptr<std::uint8_t, decltype(&std::free)> output(nullptr, &std::free);
        t.start = Clock::now();
        const v2::Status status = v2::decode_image(data, size, options, decoded, [&](std::size_t n) {
            output.reset(static_cast<std::uint8_t*>(std::malloc(n)));
            if (!output) throw std::bad_alloc();
            return output.get();
        });
        const Clock::time_point end = Clock::now();
        if (status.code != v2::ErrorCode::Ok) return -1;
        return finish(t, end, out, max_workers);
    } catch (...) {
        return -1;
    }
}

extern "C" int quor_scaling_encode(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                   std::uint8_t channels, std::uint8_t bit_depth, int lossless,
                                   std::uint8_t quality, int preset, std::uint16_t tile_size,
                                   unsigned threads, double* out, int max_workers) {
    try {
        Timeline t;
        v2::OperationControl control;
        control.context = &t;
        control.on_progress = on_progress;
        const v2::ImageView image = v2::compact_view(pixels, width, height, channels, bit_depth > 8 ? 2 : 1);
        v2::EncodeOptions options;
        options.bit_depth = bit_depth;
        options.quality = quality;
        options.lossless = lossless != 0;
        options.preset = static_cast<v2::SearchPreset>(preset);
        options.tile_size = tile_size;
        options.threads = threads;
        options.execution = v2::ExecutionPolicy::Threaded;
        options.control = &control;
        // A fresh output, as the Python module allocates one.
        std::unique_ptr<std::uint8_t, decltype(&std::free)> output(nullptr, &std::free);
        t.start = Clock::now();
        const v2::Status status = v2::encode_image(image, options, [&](std::size_t n) {
            output.reset(static_cast<std::uint8_t*>(std::malloc(n)));
            if (!output) throw std::bad_alloc();
            return output.get();
        }, nullptr);
        const Clock::time_point end = Clock::now();
        if (status.code != v2::ErrorCode::Ok) return -1;
        return finish(t, end, out, max_workers);
    } catch (...) {
        return -1;
    }
}
