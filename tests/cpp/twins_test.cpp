// SPDX-License-Identifier: MIT
// The AVX2 kernels must give exactly the scalar results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kernel_twins.hpp"
#include "v2_core/v2_core.hpp"
#include "v2_simd/channel_planes.hpp"
#include "v2_simd/color_rows.hpp"
#include "v2_simd/grid_sums.hpp"
#include "v2_simd/predict_row.hpp"
#include "v2_simd/restore_band.hpp"
#include "v2_simd/simd.hpp"
#include "v2_simd/wavelet_lift.hpp"
#include "v2_simd/wavelet_records.hpp"

namespace {

using kernel_test::Avx2TwinsWith;
using kernel_test::runnable_sets;
namespace simd = quor::v2::simd;
using simd::KernelSet;

// Feeds random and extreme rows to the SIMD kernel tables and compares the results exactly. The
// left filter, band and place tests set the AVX2 table against the scalar one; the cost, plane,
// color and grid tests hold the sets from runnable_sets() against the rule written out in plain
// C++. Random generators are seeded from the case or a constant, so a failure repeats with the
// same data. Many buffers start a byte or a sample late and carry guard values, which gives the
// kernels unaligned pointers and exposes stray writes. The last test flips the forced-scalar
// switch and ends with it off.
TEST(LeftFilter, FixedExamples) {
    // A residual costs its distance to zero modulo 256, the shorter way round: 200 costs 256 - 200
    // = 56.
    const std::uint8_t one[] = {200};
    EXPECT_EQ(simd::scalar::left_filter_cost(one, 1), 56u);
    // 128 is equally far from zero both ways and is the highest cost a byte can have.
    const std::uint8_t half[] = {0, 128};
    EXPECT_EQ(simd::scalar::left_filter_cost(half, 2), 128u);
    // The first byte costs 10; the second has residual 5 - 10 = 251 modulo 256, which costs 5.
    // Together that is 15.
    const std::uint8_t down[] = {10, 5};
    EXPECT_EQ(simd::scalar::left_filter_cost(down, 2), 15u);
    // An empty row costs nothing, and its pointer may be null.
    EXPECT_EQ(simd::scalar::left_filter_cost(nullptr, 0), 0u);
    std::uint8_t out[1] = {0};
    simd::scalar::left_filter_emit(one, out, 1);
    // The first byte has no left neighbour, so it is emitted unchanged.
    EXPECT_EQ(out[0], 200);
}

// twin_name() indexes its name table with these values, so the order must match there.
enum class Fill { Random, Extremes, Ramp };

struct TwinCase {
    std::size_t width;
    Fill fill;
};

class LeftFilterTwins : public Avx2TwinsWith<TwinCase> {};

std::vector<std::uint8_t> make_row(const TwinCase& c, std::mt19937& rng) {
    std::vector<std::uint8_t> row(c.width + 1);  // +1: start at an odd address
    for (std::size_t i = 0; i < row.size(); ++i) {
        switch (c.fill) {
            case Fill::Random: row[i] = static_cast<std::uint8_t>(rng()); break;
            // A step from 0 to 255 leaves residual 255 and the step back leaves 1. Both cost 1, so
            // these rows test the wrap rather than high costs.
            case Fill::Extremes: row[i] = (rng() & 1) ? 255 : 0; break;
            // Neighbours differ by 37 modulo 256 all along the row, and the values wrap about
            // every seven bytes.
            case Fill::Ramp: row[i] = static_cast<std::uint8_t>(i * 37 + 128); break;
        }
    }
    return row;
}

TEST_P(LeftFilterTwins, Identical) {
    const simd::LeftFilter& scalar = simd::kernels<simd::LeftFilter>(KernelSet::Scalar);
    const simd::LeftFilter& avx2 = simd::kernels<simd::LeftFilter>(KernelSet::Avx2);
    std::mt19937 rng(static_cast<unsigned>(GetParam().width) * 31 + 5);
    for (int trial = 0; trial < 20; ++trial) {
        const auto buffer = make_row(GetParam(), rng);
        // The byte in front of the row holds generated data. A kernel that took it for the first
        // left neighbour would give a different result.
        const std::uint8_t* row = buffer.data() + 1;
        const std::size_t w = GetParam().width;
        EXPECT_EQ(avx2.left_filter_cost(row, w), scalar.left_filter_cost(row, w));
        // Both buffers start out equal and are compared whole, so byte 0, just ahead of the
        // target, is covered too.
        std::vector<std::uint8_t> a(w + 1, 0xAA), b(w + 1, 0xAA);
        avx2.left_filter_emit(row, a.data() + 1, w);
        scalar.left_filter_emit(row, b.data() + 1, w);
        EXPECT_EQ(a, b);
    }
}

std::vector<TwinCase> twin_cases() {
    std::vector<TwinCase> cases;
    // An AVX2 register holds 32 bytes. The widths sit on and beside multiples of that, and include
    // rows that are empty or too short for one register.
    for (std::size_t w : {0, 1, 2, 31, 32, 33, 63, 64, 65, 97, 255, 256, 4096}) {
        for (Fill f : {Fill::Random, Fill::Extremes, Fill::Ramp}) cases.push_back({w, f});
    }
    return cases;
}

std::string twin_name(const ::testing::TestParamInfo<TwinCase>& info) {
    static const char* const fills[] = {"random", "extremes", "ramp"};
    return "w" + std::to_string(info.param.width) + "_" + fills[static_cast<int>(info.param.fill)];
}

INSTANTIATE_TEST_SUITE_P(Widths, LeftFilterTwins, ::testing::ValuesIn(twin_cases()), twin_name);

#ifndef QUOR_HAVE_AVX2
// A build without the twins must never report or pick one.
TEST(ScalarBuild, OffersNoTwins) {
    EXPECT_FALSE(simd::features().avx2);
    EXPECT_FALSE(simd::features().pclmul);
    EXPECT_EQ(quor::v2::runtime_info().simd, "scalar");
}
#endif

// --- predictor costs ------------------------------------------------------------

// The costs and Paeth residuals of one row as the predictive coder defines
// them, in 64-bit signed arithmetic.
struct RowCosts {
    // Indexed by predictor code: 0 predicts zero, 1 the left sample, 2 the one above, 3 Paeth.
    std::uint64_t cost[4] = {0, 0, 0, 0};
    std::vector<std::uint8_t> paeth;  // little-endian residuals
};

template <typename T>
RowCosts plain_costs(const T* cur, const T* up, std::size_t width) {
    // Residuals wrap at the sample's own width, so 8-bit and 16-bit rows share the arithmetic
    // below.
    const std::int64_t modulus = sizeof(T) == 1 ? 256 : 65536;
    RowCosts out;
    for (std::size_t x = 0; x < width; ++x) {
        // Left and upper-left count as 0 at x = 0. The caller's buffers hold a generated sample in
        // front of each row, so a kernel that reads it instead can be caught.
        const std::int64_t s = cur[x], a = x ? cur[x - 1] : 0, b = up[x], c = x ? up[x - 1] : 0;
        const std::int64_t p = a + b - c;
        const std::int64_t pa = std::llabs(p - a), pb = std::llabs(p - b), pc = std::llabs(p - c);
        // On a tie the left sample wins over the upper, and the upper over the upper-left. With a
        // = 8, b = 11, c = 10, p is 9 and the distances are 1, 2 and 1, so a is chosen although c
        // is just as near.
        const std::int64_t paeth = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        const std::int64_t predictions[4] = {0, a, b, paeth};
        for (int k = 0; k < 4; ++k) {
            // The remainder of a negative number is negative in C++, hence the added modulus and
            // second remainder. For 8 bits, s = 5 predicted as 10 gives -5, then 251, and the cost
            // is min(251, 5) = 5.
            const std::int64_t r = ((s - predictions[k]) % modulus + modulus) % modulus;
            out.cost[k] += static_cast<std::uint64_t>(std::min(r, modulus - r));
            // Only the Paeth residuals are kept as bytes; the other predictors contribute a cost
            // alone.
            if (k == 3) {
                out.paeth.push_back(static_cast<std::uint8_t>(r));
                if (sizeof(T) == 2) out.paeth.push_back(static_cast<std::uint8_t>(r >> 8));
            }
        }
    }
    return out;
}

// cost_name() uses these values as indexes, so a new entry needs its name at the same position
// there.
enum class Samples { Random, Extremes, Ramp, Flat, Halves };

struct CostCase {
    std::size_t width;
    int bits;  // 8 or 16
    Samples fill;
};

template <typename T>
std::vector<T> make_samples(const CostCase& c, std::size_t count, std::mt19937& rng) {
    const std::uint32_t top = sizeof(T) == 1 ? 0xFF : 0xFFFF;
    std::vector<T> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t v = 0;
        switch (c.fill) {
            case Samples::Random: v = rng(); break;
            case Samples::Extremes: v = (rng() & 1) ? top : 0; break;
            case Samples::Ramp: v = static_cast<std::uint32_t>(i * 37 + 128); break;
            case Samples::Flat: v = 77; break;
            // Residuals of exactly half the modulus and its neighbours.
            case Samples::Halves: v = (top / 2) + (rng() % 3) * (top / 2); break;
        }
        out[i] = static_cast<T>(v & top);
    }
    return out;
}

class PredictCostTwins : public ::testing::TestWithParam<CostCase> {
protected:
    // Rows start one sample into their buffers, so vector loads are unaligned.
    template <typename T, typename Kernel>
    void check(Kernel kernel, int trials) {
        const CostCase& c = GetParam();
        // The fill is not part of the seed, so cases of equal width and depth draw from the same
        // random sequence.
        std::mt19937 rng(static_cast<unsigned>(c.width * 13 + c.bits));
        for (int trial = 0; trial < trials; ++trial) {
            const std::vector<T> cur = make_samples<T>(c, c.width + 1, rng);
            const std::vector<T> up = make_samples<T>(c, c.width + 1, rng);
            const RowCosts want = plain_costs(cur.data() + 1, up.data() + 1, c.width);
            RowCosts got;
            // One guard byte goes on each side of the residuals. Because the output starts one
            // byte in, 16-bit residuals are written to an odd offset as well.
            got.paeth.assign(c.width * sizeof(T) + 2, 0xAA);
            kernel(cur.data() + 1, up.data() + 1, c.width, got.cost, got.paeth.data() + 1);
            for (int k = 0; k < 4; ++k) EXPECT_EQ(got.cost[k], want.cost[k]) << "code " << k;
            EXPECT_EQ(got.paeth.front(), 0xAA);
            EXPECT_EQ(got.paeth.back(), 0xAA) << "wrote past the row";
            ASSERT_TRUE(std::equal(want.paeth.begin(), want.paeth.end(), got.paeth.begin() + 1));
        }
    }
};

TEST_P(PredictCostTwins, MatchDefinition) {
    // The longest rows have over half a million samples, so one trial has to do for them.
    const int trials = GetParam().width > 10000 ? 1 : 8;
    for (KernelSet set : runnable_sets()) {
        // Every set is held against plain_costs(), not against another set, so a mistake shared by
        // scalar and AVX2 code would still show.
        const simd::PredictRow& kernels = simd::kernels<simd::PredictRow>(set);
        if (GetParam().bits == 8) {
            check<std::uint8_t>(kernels.predict_costs_u8, trials);
        } else {
            check<std::uint16_t>(kernels.predict_costs_u16, trials);
        }
    }
}

std::vector<CostCase> cost_cases() {
    std::vector<CostCase> cases;
    for (int bits : {8, 16}) {
        // A 256-bit register holds 16 samples of 16 bits or 32 of 8 bits. The widths fall on and
        // next to those counts, to exercise the change from full vectors to the remainder.
        for (std::size_t w : {0, 1, 2, 15, 16, 17, 18, 31, 32, 33, 34, 48, 63, 64, 65, 97, 256, 1001}) {
            for (Samples f : {Samples::Random, Samples::Extremes, Samples::Ramp, Samples::Flat,
                              Samples::Halves}) {
                cases.push_back({w, bits, f});
            }
        }
    }
    // 16-bit lanes fold their 32-bit sums every 32768 steps of 16 samples.
    cases.push_back({32768 * 16 + 40, 16, Samples::Extremes});
    // 32768 * 16 is 524288 samples, and the extra 40 carry the row past the fold, so sums from
    // before and after it must both reach the result.
    cases.push_back({32768 * 16 + 40, 16, Samples::Halves});
    return cases;
}

std::string cost_name(const ::testing::TestParamInfo<CostCase>& info) {
    static const char* const fills[] = {"random", "extremes", "ramp", "flat", "halves"};
    return "u" + std::to_string(info.param.bits) + "_w" + std::to_string(info.param.width) + "_" +
           fills[static_cast<int>(info.param.fill)];
}

INSTANTIATE_TEST_SUITE_P(Rows, PredictCostTwins, ::testing::ValuesIn(cost_cases()), cost_name);

// --- band kernel of the predictive decoder -------------------------------------------

struct BandCase {
    // Number of bytes restored in each lane; the rows themselves may be longer, as stride allows.
    std::size_t steps;
    unsigned channels;
    int codes;  // 0..3 for one code in every lane, 4 for random codes
};

class RestoreBandTwins : public Avx2TwinsWith<BandCase> {};

TEST_P(RestoreBandTwins, Identical) {
    const BandCase& c = GetParam();
    std::mt19937 rng(static_cast<unsigned>(c.steps * 7 + c.channels * 3 + c.codes));
    // Rounds steps up to a multiple of 16 and adds 0, 16 or 32 bytes. For 17 steps that is 32 + 16
    // * 2 = 64, for 3 steps it stays at 16.
    const std::size_t stride = (c.steps + 15) / 16 * 16 + 16 * (c.steps % 3);  // some rows padded more
    for (int trial = 0; trial < 10; ++trial) {
        // Mostly extremes, so Paeth meets its ties and the widest differences.
        auto sample = [&] { return static_cast<std::uint8_t>(rng() % 3 ? (rng() & 1) * 255 : rng() & 0xFF); };
        std::vector<std::uint8_t> res(simd::kBandLanes * stride), above(c.steps * c.channels);
        for (auto& r : res) r = sample();
        for (auto& a : above) a = sample();
        simd::Band band{};
        band.res = res.data();
        band.stride = stride;
        band.steps = c.steps;
        band.above = above.data();
        // Either steps or one less, so a band of a single step can come with no steps above at
        // all.
        band.above_steps = c.steps - rng() % 2;  // the first row may outrun the row above
        band.channels = c.channels;
        // Each lane has its own predictor code. Code 4 in the case is no predictor but a request
        // to draw one per lane, so neighbouring lanes can differ.
        for (auto& k : band.code) k = static_cast<std::uint8_t>(c.codes == 4 ? rng() % 4 : c.codes);
        std::vector<std::uint8_t> a(res.size(), 0xAB), b(res.size(), 0xAB);
        // Both runs share one band and differ only in the output pointer, so they see the same
        // residuals, upper row and codes.
        band.out = a.data();
        simd::kernels<simd::RestoreBand>(KernelSet::Scalar).restore_band_u8(band);
        band.out = b.data();
        simd::kernels<simd::RestoreBand>(KernelSet::Avx2).restore_band_u8(band);
        // Only the first c.steps bytes of a lane are compared. What a kernel leaves in the padding
        // up to the stride may differ between the twins.
        for (unsigned l = 0; l < simd::kBandLanes; ++l) {
            for (std::size_t t = 0; t < c.steps; ++t) {
                ASSERT_EQ(a[l * stride + t], b[l * stride + t]) << "trial " << trial << " lane " << l << " step " << t;
            }
        }
    }
}

std::vector<BandCase> band_cases() {
    std::vector<BandCase> cases;
    for (std::size_t steps : {1, 2, 3, 16, 17, 19, 70, 95}) {
        for (unsigned channels : {1u, 2u, 3u, 4u}) {
            for (int codes = 0; codes <= 4; ++codes) cases.push_back({steps, channels, codes});
        }
    }
    return cases;
}

std::string band_name(const ::testing::TestParamInfo<BandCase>& info) {
    // Indexed by BandCase::codes, where the fifth name stands for the random mix.
    static const char* const codes[] = {"zero", "left", "up", "paeth", "mixed"};
    return "s" + std::to_string(info.param.steps) + "_c" + std::to_string(info.param.channels) +
           "_" + codes[info.param.codes];
}

INSTANTIATE_TEST_SUITE_P(Steps, RestoreBandTwins, ::testing::ValuesIn(band_cases()), band_name);

// --- pixel rows and channel planes --------------------------------------------------

struct PlaneCase {
    unsigned channels;
    std::size_t width;
};

class ChannelPlaneTwins : public ::testing::TestWithParam<PlaneCase> {};

// Both directions against the layouts written out, from odd addresses, with
// planes further apart than a row and guard bytes that must stay untouched.
TEST_P(ChannelPlaneTwins, MatchDefinition) {
    const PlaneCase& c = GetParam();
    std::mt19937 rng(static_cast<unsigned>(c.width * 11 + c.channels));
    // The seven bytes between planes belong to no channel and serve as guards.
    const std::size_t stride = c.width + 7, row_bytes = c.width * c.channels;
    // One guard byte before the pixels and one after. The planes need only a leading one, since
    // the last plane's spare stride bytes follow it.
    std::vector<std::uint8_t> pixels(row_bytes + 2);
    for (auto& b : pixels) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> planes(c.channels * stride + 1);
    for (auto& b : planes) b = static_cast<std::uint8_t>(rng());
    // The expected buffers start as copies of what the kernels will write into. Bytes the loop
    // below does not set must therefore come back with their old content.
    std::vector<std::uint8_t> want_planes = planes, want_pixels = pixels;
    for (unsigned k = 0; k < c.channels; ++k) {
        for (std::size_t x = 0; x < c.width; ++x) {
            // Pixels keep their channels side by side, planes keep them apart: with 3 channels,
            // channel 1 of pixel 2 is pixel byte 2 * 3 + 1 = 7 and plane byte stride + 2, both
            // counted after the guard.
            want_planes[1 + k * stride + x] = pixels[1 + x * c.channels + k];
            want_pixels[1 + x * c.channels + k] = planes[1 + k * stride + x];
        }
    }
    for (KernelSet set : runnable_sets()) {
        const simd::ChannelPlanes& kernels = simd::kernels<simd::ChannelPlanes>(set);
        // The two directions work on unrelated random data, so a mistake in one cannot be undone
        // by the other, as it could be in a round trip.
        std::vector<std::uint8_t> got_planes = planes, got_pixels = pixels;
        kernels.deinterleave_u8(pixels.data() + 1, c.channels, c.width, got_planes.data() + 1,
                                stride);
        kernels.interleave_u8(planes.data() + 1, stride, c.channels, c.width,
                              got_pixels.data() + 1);
        EXPECT_EQ(got_planes, want_planes);
        EXPECT_EQ(got_pixels, want_pixels);
    }
}

std::vector<PlaneCase> plane_cases() {
    std::vector<PlaneCase> cases;
    for (unsigned channels : {1u, 2u, 3u, 4u, 5u}) {
        for (std::size_t width : {0, 1, 15, 16, 17, 31, 32, 33, 47, 64, 100}) cases.push_back({channels, width});
    }
    return cases;
}

std::string plane_name(const ::testing::TestParamInfo<PlaneCase>& info) {
    return "c" + std::to_string(info.param.channels) + "_w" + std::to_string(info.param.width);
}

INSTANTIATE_TEST_SUITE_P(Rows, ChannelPlaneTwins, ::testing::ValuesIn(plane_cases()), plane_name);

struct PlaceCase {
    std::size_t width, height, channels;
};

class PlaceTwins : public Avx2TwinsWith<PlaceCase> {};

// Rows a few bytes apart beyond their pixels: those bytes stay untouched.
TEST_P(PlaceTwins, WriteOnlyTheirChannel) {
    const PlaceCase& p = GetParam();
    std::mt19937 rng(static_cast<unsigned>(p.width * 31 + p.channels));
    // The source plane is packed without padding; only the target rows have a stride.
    std::vector<std::uint8_t> plane(p.width * p.height);
    for (auto& v : plane) v = static_cast<std::uint8_t>(rng());
    const std::size_t stride = p.width * p.channels + 5;
    std::vector<std::uint8_t> start(stride * p.height + 1);
    for (auto& v : start) v = static_cast<std::uint8_t>(rng());
    for (std::size_t c = 0; c < p.channels; ++c) {
        // Both targets start from the same random bytes, which start keeps for checking what was
        // not written.
        std::vector<std::uint8_t> x = start, y = start;
        simd::kernels<simd::ChannelPlanes>(KernelSet::Scalar)
            .place_channel_u8(plane.data(), p.width, p.height, p.channels, c, x.data() + 1, stride);
        simd::kernels<simd::ChannelPlanes>(KernelSet::Avx2)
            .place_channel_u8(plane.data(), p.width, p.height, p.channels, c, y.data() + 1, stride);
        ASSERT_EQ(x, y) << "channel " << c;
        // i counts from the address handed to the kernel, one byte into the buffer, hence the i +
        // 1 when reading.
        for (std::size_t i = 0; i + 1 < x.size(); ++i) {
            const std::size_t in_row = i % stride;
            // A byte belongs to the channel if it lies within the row's pixels and at the right
            // place in its pixel. With width 15, 3 channels and stride 50, byte 53 is row 1,
            // offset 3: channel 0 of pixel 1, taken from plane[15 + 1].
            const bool ours = in_row < p.width * p.channels && in_row % p.channels == c;
            const std::uint8_t want = ours ? plane[i / stride * p.width + in_row / p.channels] : start[i + 1];
            ASSERT_EQ(x[i + 1], want) << "byte " << i << " channel " << c;
        }
    }
}

// Widths lie on, beside and between multiples of 16, and the last row has five channels.
INSTANTIATE_TEST_SUITE_P(Rows, PlaceTwins,
                         ::testing::Values(PlaceCase{1, 2, 3}, PlaceCase{15, 3, 3}, PlaceCase{16, 2, 3},
                                           PlaceCase{17, 3, 4}, PlaceCase{64, 4, 3}, PlaceCase{50, 3, 4},
                                           PlaceCase{33, 2, 2}, PlaceCase{20, 2, 5}));

// --- color decorrelation ----------------------------------------------------------

struct ColorCase {
    unsigned channels;
    std::size_t pixels;
    bool in_place;
};

class ColorRowTwins : public ::testing::TestWithParam<ColorCase> {};

using Correlate = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t, unsigned);

// Each twin against the rule written out, in place and into another row,
// with guard bytes on both sides of the target.
TEST_P(ColorRowTwins, MatchDefinition) {
    const ColorCase& c = GetParam();
    std::mt19937 rng(static_cast<unsigned>(c.pixels * 13 + c.channels * 2 + c.in_place));
    const std::size_t bytes = c.pixels * c.channels;
    std::vector<std::uint8_t> from(bytes + 2);
    // About a third of the bytes are 0 or 255, so the sums and differences wrap often.
    for (auto& b : from) b = static_cast<std::uint8_t>(rng() % 3 ? rng() : (rng() & 1) * 255);
    std::vector<std::pair<Correlate, int>> twins;
    for (KernelSet set : runnable_sets()) {
        // The sign tells the shared rule below which way to go: -1 subtracts channel 1 from
        // channels 0 and 2, +1 adds it back.
        twins.push_back({simd::kernels<simd::ColorRows>(set).decorrelate_u8, -1});
        twins.push_back({simd::kernels<simd::ColorRows>(set).recorrelate_u8, 1});
    }
    for (auto [twin, sign] : twins) {
        std::vector<std::uint8_t> want = from;
        want.front() = want.back() = 0x5A;
        for (std::size_t p = 0; p < c.pixels; ++p) {
            std::uint8_t* px = want.data() + 1 + p * c.channels;
            // The cast wraps modulo 256, which makes the step reversible: 10 - 200 becomes 66, and
            // 66 + 200 becomes 10 again. Channel 1 is left as it is, so both lines use the same
            // value.
            px[0] = static_cast<std::uint8_t>(px[0] + sign * px[1]);
            px[2] = static_cast<std::uint8_t>(px[2] + sign * px[1]);
        }
        // The separate target holds only filler, so the twin must also copy channel 1 and any
        // channel after the third, not just write the two it changes.
        std::vector<std::uint8_t> got(bytes + 2, 0x5A);
        if (c.in_place) {
            got = from;
            got.front() = got.back() = 0x5A;
            // Source and target are the same pointer here, so a twin must not read a byte again
            // after it has overwritten it.
            twin(got.data() + 1, got.data() + 1, c.pixels, c.channels);
        } else {
            twin(from.data() + 1, got.data() + 1, c.pixels, c.channels);
        }
        EXPECT_EQ(got, want) << (sign < 0 ? "decorrelate" : "recorrelate");
    }
}

std::vector<ColorCase> color_cases() {
    std::vector<ColorCase> cases;
    for (unsigned channels : {3u, 4u, 5u}) {
        for (std::size_t pixels : {0, 1, 7, 8, 9, 31, 32, 33, 64, 65, 97, 200}) {
            for (bool in_place : {false, true}) cases.push_back({channels, pixels, in_place});
        }
    }
    return cases;
}

std::string color_name(const ::testing::TestParamInfo<ColorCase>& info) {
    return "c" + std::to_string(info.param.channels) + "_n" + std::to_string(info.param.pixels) +
           (info.param.in_place ? "_in_place" : "_copy");
}

INSTANTIATE_TEST_SUITE_P(Rows, ColorRowTwins, ::testing::ValuesIn(color_cases()), color_name);

// --- classifier sums ---------------------------------------------------------------

struct GridCase {
    std::size_t count;
    bool upper, alpha, extremes;
};

class GridSumsTwins : public ::testing::TestWithParam<GridCase> {};

// Both twins against the sums written out plainly; sums start nonzero
// because the kernel adds to them.
TEST_P(GridSumsTwins, MatchDefinition) {
    const GridCase& c = GetParam();
    std::mt19937 rng(static_cast<unsigned>(c.count * 5 + c.upper * 2 + c.alpha));
    auto sample = [&] { return static_cast<std::uint16_t>(c.extremes ? (rng() & 1) * 255 : rng() & 0xFF); };
    std::vector<std::uint16_t> gray(c.count), first(c.count), second(c.count), upper(c.count), alpha(c.count);
    for (std::size_t i = 0; i < c.count; ++i) {
        first[i] = sample();
        second[i] = sample();
        // Gray is a sum of three samples and reaches 765, so it needs more than a byte; upper is
        // scaled to the same range.
        gray[i] = static_cast<std::uint16_t>(first[i] + second[i] + sample());
        upper[i] = static_cast<std::uint16_t>(sample() * 3);
        alpha[i] = sample();
    }
    // A null pointer marks a missing upper row or alpha channel.
    const simd::GridRun run{gray.data(), first.data(), second.data(), c.upper ? upper.data() : nullptr,
                            c.alpha ? alpha.data() : nullptr};
    // Eight different start values, so a sum that is overwritten or added to the wrong slot gives
    // a wrong total.
    std::uint64_t want[simd::kGridSums] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto step = [](std::int64_t a, std::int64_t b) { return static_cast<std::uint64_t>(std::llabs(a - b)); };
    for (std::size_t i = 0; i < c.count; ++i) {
        want[0] += gray[i];
        want[1] += std::uint64_t{gray[i]} * gray[i];
        want[2] += std::uint64_t{first[i]} * second[i];
        want[3] += std::uint64_t{first[i]} * first[i];
        want[4] += std::uint64_t{second[i]} * second[i];
        // Steps along the row need an earlier sample and begin at i = 1, while the step to the
        // upper row also counts at i = 0. Without upper or alpha, slots 6 and 7 must keep their
        // start values 7 and 8.
        if (i > 0) want[5] += step(gray[i], gray[i - 1]);
        if (c.upper) want[6] += step(gray[i], upper[i]);
        if (c.alpha && i > 0) want[7] += step(alpha[i], alpha[i - 1]);
    }
    for (KernelSet set : runnable_sets()) {
        std::uint64_t got[simd::kGridSums] = {1, 2, 3, 4, 5, 6, 7, 8};
        simd::kernels<simd::GridSums>(set).grid_sums_u8(run, c.count, got);
        EXPECT_TRUE(std::equal(got, got + simd::kGridSums, want));
    }
}

std::vector<GridCase> grid_cases() {
    std::vector<GridCase> cases;
    // Runs start at one sample, where the sums along the row have nothing to add; an empty run is
    // not tried.
    for (std::size_t count : {1, 2, 15, 16, 17, 31, 32, 33, 64, 100, 255, 256}) {
        for (bool upper : {false, true}) {
            for (bool alpha : {false, true}) {
                for (bool extremes : {false, true}) cases.push_back({count, upper, alpha, extremes});
            }
        }
    }
    return cases;
}

std::string grid_name(const ::testing::TestParamInfo<GridCase>& info) {
    const GridCase& c = info.param;
    return "n" + std::to_string(c.count) + (c.upper ? "_upper" : "") + (c.alpha ? "_alpha" : "") +
           (c.extremes ? "_extremes" : "_random");
}

INSTANTIATE_TEST_SUITE_P(Runs, GridSumsTwins, ::testing::ValuesIn(grid_cases()), grid_name);

// Calls the entry points that take no kernel set, so the result must equal the scalar one
// whichever table they pick on this machine. A length of 300 is not a multiple of 32 and leaves a
// remainder.
TEST(Dispatch, MatchesScalar) {
    std::vector<std::uint8_t> row(300);
    std::mt19937 rng(3);
    for (auto& b : row) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(simd::left_filter_cost(row.data(), row.size()),
              simd::scalar::left_filter_cost(row.data(), row.size()));
    std::vector<std::uint8_t> a(row.size()), b(row.size());
    simd::left_filter_emit(row.data(), a.data(), row.size());
    simd::scalar::left_filter_emit(row.data(), b.data(), row.size());
    EXPECT_EQ(a, b);
}

// The corpus test's forced-scalar runs mean something only if every table
// taken follows the switch: the kernel families by AVX2, the CRC by
// carry-less multiply.
TEST(Dispatch, TablesFollowTheSwitch) {
    // The order matters: the pass with false comes last, so the switch is off again for tests that
    // run afterwards.
    for (bool forced : {true, false}) {
        simd::force_scalar_kernels(forced);
        const bool wide = !forced && simd::has_avx2();
        // Compares addresses, not results. The twins give equal output by design, so only the
        // table's identity shows which one was taken.
        EXPECT_EQ(&simd::kernels<simd::WaveletLift>(),
                  &simd::kernels<simd::WaveletLift>(wide ? KernelSet::Avx2 : KernelSet::Scalar));
        // Depends on the carry-less multiply feature alone, not on AVX2, since a processor may
        // offer one without the other.
        const bool folding = !forced && simd::features().pclmul;
        EXPECT_EQ(&simd::crc(), &simd::crc(folding ? KernelSet::Clmul : KernelSet::Scalar));
    }
}

}  // namespace
