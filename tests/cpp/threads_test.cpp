// SPDX-License-Identifier: MIT
// Threaded encode and decode with both callbacks firing from every worker.
// Built normally it checks the reports and results; built with QUOR_TSAN it
// is the program ThreadSanitizer watches for races in the pipelines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "v2_core/v2_core.hpp"

namespace {

using quor::v2::ErrorCode;
using quor::v2::ExecutionPolicy;
using quor::v2::Status;

constexpr std::uint32_t kSide = 128;
constexpr std::uint16_t kTile = 16;
constexpr std::uint64_t kTiles = (kSide / kTile) * (kSide / kTile);

std::vector<std::uint8_t> test_image() {
    std::vector<std::uint8_t> pixels(kSide * kSide * 3);
    std::uint32_t noise = 7;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        pixels[i] = static_cast<std::uint8_t>((i / 3) % kSide + ((noise >> 28) & 3));
    }
    return pixels;
}

quor::v2::ImageView view_of(const std::vector<std::uint8_t>& pixels) {
    return {pixels.data(), kSide, kSide, 3, 1, kSide * 3};
}

// What the callbacks saw. Shared by every worker, so all of it is atomic or
// under the mutex; `finished` catches a report arriving after the call returned.
struct Observer {
    std::atomic<std::uint64_t> cancel_checks{0};
    std::uint64_t cancel_after = UINT64_MAX;  // is_cancelled turns true on this call
    std::atomic<bool> cancel_now{false};
    std::atomic<bool> finished{false};
    std::atomic<int> late_reports{0};
    std::mutex mutex;
    std::map<std::string, std::multiset<std::uint64_t>> completed;
    std::set<std::uint64_t> totals;

    quor::v2::OperationControl control() {
        quor::v2::OperationControl c;
        c.context = this;
        c.is_cancelled = [](void* context) {
            auto* self = static_cast<Observer*>(context);
            if (self->finished.load()) self->late_reports.fetch_add(1);
            return self->cancel_checks.fetch_add(1) + 1 >= self->cancel_after ||
                   self->cancel_now.load();
        };
        c.on_progress = [](void* context, const char* stage, std::uint64_t done,
                           std::uint64_t total) {
            auto* self = static_cast<Observer*>(context);
            if (self->finished.load()) self->late_reports.fetch_add(1);
            std::lock_guard<std::mutex> lock(self->mutex);
            self->completed[stage].insert(done);
            self->totals.insert(total);
        };
        return c;
    }
};

quor::v2::EncodeOptions encode_options(ExecutionPolicy execution, unsigned threads) {
    quor::v2::EncodeOptions options;
    options.bit_depth = 8;
    options.quality = 7;
    options.lossless = true;
    options.preset = quor::v2::SearchPreset::Fast;
    options.codec = quor::v2::CodecMode::Auto;
    options.tile_size = kTile;
    options.threads = threads;
    options.execution = execution;
    return options;
}

quor::v2::DecodeOptions decode_options(ExecutionPolicy execution, unsigned threads) {
    quor::v2::DecodeOptions options;
    options.threads = threads;
    options.execution = execution;
    options.max_output_bytes = 1u << 30;
    return options;
}

std::vector<std::uint8_t> reference_container() {
    static const std::vector<std::uint8_t> encoded = [] {
        const std::vector<std::uint8_t> pixels = test_image();
        std::vector<std::uint8_t> out;
        const Status s = quor::v2::encode_image(
            view_of(pixels), encode_options(ExecutionPolicy::Synchronous, 1), out, nullptr);
        EXPECT_TRUE(s) << s.message;
        return out;
    }();
    return encoded;
}

std::multiset<std::uint64_t> zero_to(std::uint64_t n) {
    std::multiset<std::uint64_t> values;
    for (std::uint64_t k = 0; k <= n; ++k) values.insert(k);
    return values;
}

// What a pipeline left in the caller's output, and how many workers it used.
struct Outcome {
    std::vector<std::uint8_t> output;  // encoded bytes or decoded pixels
    unsigned effective_threads = 0;
};

// Encode and decode run through the same cases: the tile reports each stage
// makes, the cancellation checks of a whole run, and how many of those come
// before the caller's output is touched.
struct Pipeline {
    const char* name;
    Status (*run)(const quor::v2::OperationControl& control, unsigned threads, Outcome& out);
    std::vector<std::uint8_t> (*synchronous)();
    std::map<std::string, std::multiset<std::uint64_t>> reports;
    std::uint64_t checks;
    std::uint64_t checks_before_output;
};

Status run_encode(const quor::v2::OperationControl& control, unsigned threads, Outcome& out) {
    const std::vector<std::uint8_t> pixels = test_image();
    quor::v2::EncodeOptions options = encode_options(ExecutionPolicy::Threaded, threads);
    options.control = &control;
    quor::v2::CodecStats stats;
    const Status status = quor::v2::encode_image(view_of(pixels), options, out.output, &stats);
    out.effective_threads = stats.effective_threads;
    return status;
}

Status run_decode(const quor::v2::OperationControl& control, unsigned threads, Outcome& out) {
    const std::vector<std::uint8_t> encoded = reference_container();
    quor::v2::DecodeOptions options = decode_options(ExecutionPolicy::Threaded, threads);
    options.control = &control;
    quor::v2::DecodeResult decoded;
    decoded.pixels = out.output;
    const Status status = quor::v2::decode_image(encoded.data(), encoded.size(), options, decoded);
    out.output = decoded.pixels;
    out.effective_threads = decoded.stats.effective_threads;
    return status;
}

std::vector<std::uint8_t> synchronous_decode() {
    const std::vector<std::uint8_t> encoded = reference_container();
    quor::v2::DecodeResult decoded;
    const Status status = quor::v2::decode_image(
        encoded.data(), encoded.size(), decode_options(ExecutionPolicy::Synchronous, 1), decoded);
    EXPECT_TRUE(status) << status.message;
    EXPECT_EQ(decoded.pixels, test_image());
    return decoded.pixels;
}

const Pipeline kEncode{"encode", run_encode, reference_container,
                       {{"encode", zero_to(kTiles)}, {"container", {kTiles}}},
                       kTiles + 2,  // two per operation plus one per tile
                       UINT64_MAX};  // the output is only assigned on success
const Pipeline kDecode{"decode", run_decode, synchronous_decode,
                       {{"decode", zero_to(kTiles)}},
                       kTiles + 1,
                       1};  // the output is reset after the first check

void PrintTo(const Pipeline& p, std::ostream* os) { *os << p.name; }

class Workers : public ::testing::TestWithParam<std::tuple<Pipeline, unsigned>> {};

TEST_P(Workers, ReportEveryTileOnceAndMatchSynchronous) {
    const auto& [pipeline, threads] = GetParam();
    Observer observer;
    const quor::v2::OperationControl control = observer.control();
    Outcome out;
    const Status status = pipeline.run(control, threads, out);
    observer.finished = true;
    ASSERT_TRUE(status) << status.message;
    EXPECT_EQ(out.output, pipeline.synchronous());
    EXPECT_EQ(out.effective_threads, threads);
    EXPECT_EQ(observer.completed, pipeline.reports);
    EXPECT_EQ(observer.totals, std::set<std::uint64_t>{kTiles});
    EXPECT_EQ(observer.cancel_checks.load(), pipeline.checks);
    EXPECT_EQ(observer.late_reports.load(), 0);
}

template <typename Param>
std::string case_name(const ::testing::TestParamInfo<Param>& info) {
    return std::string(std::get<0>(info.param).name) + "_" +
           std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Counts, Workers,
                         ::testing::Combine(::testing::Values(kEncode, kDecode),
                                            ::testing::Values(2u, 4u, 8u, 17u)),
                         case_name<Workers::ParamType>);

// The k-th cancellation check says yes; the operation must stop with
// Cancelled, let no worker report late, and leave the caller's output alone
// unless the pipeline had already reset it.
class CancelAt : public ::testing::TestWithParam<std::tuple<Pipeline, std::uint64_t>> {};

TEST_P(CancelAt, Stops) {
    const auto& [pipeline, check] = GetParam();
    Observer observer;
    observer.cancel_after = check;
    const quor::v2::OperationControl control = observer.control();
    Outcome out;
    out.output = {1, 2, 3};
    const Status status = pipeline.run(control, 4, out);
    observer.finished = true;
    EXPECT_EQ(status.code, ErrorCode::Cancelled);
    EXPECT_EQ(status.message, "operation cancelled");
    EXPECT_EQ(observer.late_reports.load(), 0);
    if (check <= pipeline.checks_before_output) {
        EXPECT_EQ(out.output, (std::vector<std::uint8_t>{1, 2, 3}));
    }
}

// First check, early tiles, a middle tile, the last tile.
INSTANTIATE_TEST_SUITE_P(Checks, CancelAt,
                         ::testing::Combine(::testing::Values(kEncode, kDecode),
                                            ::testing::Values(1u, 2u, 5u, kTiles / 2, kTiles + 1)),
                         case_name<CancelAt::ParamType>);

// Another thread cancels at an arbitrary moment: the call ends either way,
// and when it got through, its result is the uncancelled one.
TEST(Cancel, FromAnotherThreadWhileRunning) {
    const std::vector<std::uint8_t> pixels = test_image();
    for (int delay_us : {0, 50, 200, 1000, 5000}) {
        Observer observer;
        const quor::v2::OperationControl control = observer.control();
        quor::v2::EncodeOptions options = encode_options(ExecutionPolicy::Threaded, 4);
        options.control = &control;
        std::thread canceller([&observer, delay_us] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            observer.cancel_now = true;
        });
        std::vector<std::uint8_t> encoded;
        const Status status = quor::v2::encode_image(view_of(pixels), options, encoded, nullptr);
        canceller.join();
        if (status) {
            EXPECT_EQ(encoded, reference_container());
        } else {
            EXPECT_EQ(status.code, ErrorCode::Cancelled);
            EXPECT_TRUE(encoded.empty());
        }
    }
}

// One control shared by concurrent operations, as one token passed to
// several calls: each call still gets its own correct result.
TEST(SharedControl, ConcurrentEncodesAndDecodes) {
    const std::vector<std::uint8_t> pixels = test_image();
    const std::vector<std::uint8_t> encoded = reference_container();
    Observer observer;
    const quor::v2::OperationControl control = observer.control();
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&, i] {
            if (i % 2 == 0) {
                quor::v2::EncodeOptions options = encode_options(ExecutionPolicy::Threaded, 3);
                options.control = &control;
                std::vector<std::uint8_t> out;
                if (!quor::v2::encode_image(view_of(pixels), options, out, nullptr) || out != encoded) {
                    wrong.fetch_add(1);
                }
            } else {
                quor::v2::DecodeOptions options = decode_options(ExecutionPolicy::Threaded, 3);
                options.control = &control;
                quor::v2::DecodeResult decoded;
                if (!quor::v2::decode_image(encoded.data(), encoded.size(), options, decoded) ||
                    decoded.pixels != pixels) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(observer.completed["encode"].count(kTiles), 2u);
    EXPECT_EQ(observer.completed["decode"].count(kTiles), 2u);
}

}  // namespace
