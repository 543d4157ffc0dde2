// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "thrown_message.hpp"
#include "v2_core/v2_core.hpp"
#include "v2_simd/simd.hpp"

namespace {

namespace v2 = quor::v2;
using codec_test::thrown_message;
using Bytes = std::vector<std::uint8_t>;
using Coefficients = std::vector<std::int64_t>;

// A plain transcription of the transform: every line is copied into fresh
// vectors, split, lifted and copied back. The library lifts in place without
// per-line allocations and must give the same bits.
namespace reference {

using Line = std::vector<double>;

// C++ division truncates toward zero, so the quotient drops by one when a remainder is left and
// the signs differ: -29 / 2 gives -14 with remainder -1, which becomes -15.
std::int64_t floor_div(std::int64_t v, std::int64_t d) {
    const std::int64_t q = v / d;
    return (v % d != 0 && (v % d < 0) != (d < 0)) ? q - 1 : q;
}

// Counts of even and odd positions in a line. Five values give 3 and 2; a single value gives 1 and
// 0, and the lifts below read o[0], so they need lines of at least two values.
struct Split {
    std::size_t half, odds;
};

Split split(std::size_t n) { return {(n + 1) / 2, n / 2}; }

// Predicts the odd values from their even neighbours, then updates the evens from the new odds,
// and returns evens followed by odds. For 1 2 6 the odd becomes 2 - floor(7 / 2) = -1, both evens
// gain floor(0 / 4) = 0, and the result is 1 6 -1.
Line lift53_forward(const Line& x) {
    const auto [half, odds] = split(x.size());
    std::vector<std::int64_t> e(half), o(odds);
    for (std::size_t i = 0; i < half; ++i) e[i] = static_cast<std::int64_t>(x[2 * i]);
    for (std::size_t i = 0; i < odds; ++i) o[i] = static_cast<std::int64_t>(x[2 * i + 1]);
    // In a line of even length the last odd value has no even neighbour on its right. The clamped
    // index then counts the left one twice, which mirrors the line at its end.
    for (std::size_t i = 0; i < odds; ++i) o[i] -= floor_div(e[i] + e[std::min(i + 1, half - 1)], 2);
    // The first even value has no odd neighbour on its left, so o[0] counts twice. The clamp in
    // the next loop does the same for the last even value of an odd-length line.
    e[0] += floor_div(2 * o[0] + 2, 4);
    for (std::size_t i = 1; i < half; ++i) e[i] += floor_div(o[i - 1] + o[std::min(i, odds - 1)] + 2, 4);
    Line out;
    for (auto v : e) out.push_back(static_cast<double>(v));
    for (auto v : o) out.push_back(static_cast<double>(v));
    return out;
}

// Undoes lift53_forward in the opposite order. The evens come back first because their update used
// the odds as stored here; the odds need the restored evens. 1 6 -1 leaves the evens at 1 and 6,
// and the odd becomes -1 + floor(7 / 2) = 2, giving 1 2 6.
Line lift53_inverse(const Line& x) {
    const auto [half, odds] = split(x.size());
    std::vector<std::int64_t> e(half), o(odds);
    for (std::size_t i = 0; i < half; ++i) e[i] = static_cast<std::int64_t>(x[i]);
    for (std::size_t i = 0; i < odds; ++i) o[i] = static_cast<std::int64_t>(x[half + i]);
    e[0] -= floor_div(2 * o[0] + 2, 4);
    for (std::size_t i = 1; i < half; ++i) e[i] -= floor_div(o[i - 1] + o[std::min(i, odds - 1)] + 2, 4);
    for (std::size_t i = 0; i < odds; ++i) o[i] += floor_div(e[i] + e[std::min(i + 1, half - 1)], 2);
    Line out(x.size());
    for (std::size_t i = 0; i < half; ++i) out[2 * i] = static_cast<double>(e[i]);
    for (std::size_t i = 0; i < odds; ++i) out[2 * i + 1] = static_cast<double>(o[i]);
    return out;
}

// a and g weight the two predict passes, b and d the two updates, and k scales the halves. The
// tests compare coefficients down to the low bits of a double, so a changed digit shows up as a
// mismatch.
constexpr double a = -1.586134342, b = -0.05298011854, g = 0.8829110762, d = 0.4435068522,
                 k = 1.149604398;

// Works in doubles with two predict and update pairs, then scales. Rounding depends on how each
// expression is grouped, so an algebraically equal rewrite, such as multiplying by 1 / k in place
// of dividing, can change the result's bits.
Line lift97_forward(const Line& x) {
    const auto [half, odds] = split(x.size());
    Line e(half), o(odds);
    for (std::size_t i = 0; i < half; ++i) e[i] = x[2 * i];
    for (std::size_t i = 0; i < odds; ++i) o[i] = x[2 * i + 1];
    const auto predict = [&](double c) {
        for (std::size_t i = 0; i < odds; ++i) o[i] = (e[i] + e[std::min(i + 1, half - 1)]) * c + o[i];
    };
    const auto update = [&](double c) {
        e[0] = (o[0] + o[0]) * c + e[0];
        for (std::size_t i = 1; i < half; ++i) e[i] = (o[i - 1] + o[std::min(i, odds - 1)]) * c + e[i];
    };
    predict(a);
    update(b);
    predict(g);
    update(d);
    for (auto& v : e) v = v * k;
    for (auto& v : o) v = v / k;
    Line out = e;
    out.insert(out.end(), o.begin(), o.end());
    return out;
}

// Runs the steps of lift97_forward backwards with each sign turned: scaling first, then d, g, b,
// a. Each step subtracts what the forward one added, but rounding in doubles means the input comes
// back only approximately.
Line lift97_inverse(const Line& x) {
    const auto [half, odds] = split(x.size());
    Line e(x.begin(), x.begin() + half), o(x.begin() + half, x.end());
    for (auto& v : e) v = v / k;
    for (auto& v : o) v = v * k;
    const auto unupdate = [&](double c) {
        e[0] = e[0] - (o[0] + o[0]) * c;
        for (std::size_t i = 1; i < half; ++i) e[i] = e[i] - (o[i - 1] + o[std::min(i, odds - 1)]) * c;
    };
    const auto unpredict = [&](double c) {
        for (std::size_t i = 0; i < odds; ++i) o[i] = o[i] - (e[i] + e[std::min(i + 1, half - 1)]) * c;
    };
    unupdate(d);
    unpredict(g);
    unupdate(b);
    unpredict(a);
    Line out(x.size());
    for (std::size_t i = 0; i < half; ++i) out[2 * i] = e[i];
    for (std::size_t i = 0; i < odds; ++i) out[2 * i + 1] = o[i];
    return out;
}

using Filter = Line (*)(const Line&);

// Filters the first n values of row y. The stride stays the full width w however small the current
// band is, and the filter has to return n values so that they fit the place they came from.
void transform_row(Line& a, std::size_t w, std::size_t y, std::size_t n, Filter f) {
    Line line(a.begin() + y * w, a.begin() + y * w + n);
    line = f(line);
    std::copy(line.begin(), line.end(), a.begin() + y * w);
}

void transform_column(Line& a, std::size_t w, std::size_t x, std::size_t n, Filter f) {
    Line line(n);
    for (std::size_t i = 0; i < n; ++i) line[i] = a[i * w + x];
    line = f(line);
    for (std::size_t i = 0; i < n; ++i) a[i * w + x] = line[i];
}

// Returns the coefficients in raster order of the whole plane, with the low band of each level in
// the top left corner, where the next level works on it.
Coefficients forward(const Bytes& data, std::size_t w, std::size_t h, int bps, bool rev,
                     unsigned levels, double q) {
    Line a(w * h);
    // A width other than one byte is read as 16 bits, low byte first. The shift binds tighter than
    // the or, so 0x34, 0x12 becomes 0x1234.
    for (std::size_t i = 0; i < w * h; ++i) a[i] = bps == 1 ? data[i] : data[2 * i] | data[2 * i + 1] << 8;
    const Filter f = rev ? lift53_forward : lift97_forward;
    std::size_t rw = w, rh = h;
    for (unsigned l = 0; l < levels; ++l) {
        // Rows come before columns, and the inverse takes columns before rows. The floors in the
        // 5/3 filter make this order part of the exact result.
        for (std::size_t y = 0; y < rh; ++y) transform_row(a, w, y, rw, f);
        for (std::size_t x = 0; x < rw; ++x) transform_column(a, w, x, rh, f);
        // The low half is the larger one for odd sides, so halving rounds up: a side of 5 is
        // lifted at 5, 3 and 2 over three levels.
        rw = (rw + 1) / 2;
        rh = (rh + 1) / 2;
    }
    Coefficients out;
    for (double v : a) out.push_back(std::llround(v / q));
    return out;
}

Bytes inverse(const Coefficients& c, std::size_t w, std::size_t h, int bps, bool rev,
              unsigned levels, double q) {
    Line a;
    for (auto v : c) a.push_back(static_cast<double>(v) * q);
    const Filter f = rev ? lift53_inverse : lift97_inverse;
    // Counts down from levels - 1 to 0 with an unsigned counter, so the smallest band is undone
    // first; with zero levels the body does not run.
    for (unsigned l = levels; l-- > 0;) {
        // The side divided by 2^l, rounded up, equals the repeated halving of the forward
        // transform: for w = 5 and l = 2, (4 + 4) >> 2 = 2, as in 5, 3, 2.
        const std::size_t rw = (w - 1 + (std::size_t{1} << l)) >> l;
        const std::size_t rh = (h - 1 + (std::size_t{1} << l)) >> l;
        for (std::size_t x = 0; x < rw; ++x) transform_column(a, w, x, rh, f);
        for (std::size_t y = 0; y < rh; ++y) transform_row(a, w, y, rw, f);
    }
    Bytes out;
    for (double v : a) {
        // Rounding comes before clamping, and the clamp keeps the casts below from wrapping: 300
        // in an 8-bit plane becomes 255, not 44.
        const long long s = std::clamp(std::llround(v), 0LL, bps == 1 ? 255LL : 65535LL);
        out.push_back(static_cast<std::uint8_t>(s));
        if (bps != 1) out.push_back(static_cast<std::uint8_t>(s >> 8));
    }
    return out;
}

}  // namespace reference

// The standard fixes the output of mt19937, so a seed gives the same plane on every platform. Each
// byte is drawn by itself, which lets 16-bit samples span their whole range.
Bytes random_plane(std::size_t samples, int bps, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes plane(samples * bps);
    for (auto& b : plane) b = static_cast<std::uint8_t>(rng());
    return plane;
}

TEST(WaveletForward, TwoByTwoExample) {
    // Rows first: 10 20 -> 15 10 and 40 10 -> 25 -30; then the columns
    // 15 25 -> 20 10 and 10 -30 -> -10 -40. Both negative updates need a
    // floor (-14.5 -> -15, -19.5 -> -20), not truncation.
    const Bytes plane = {10, 20, 40, 10};
    const Coefficients expected = {20, -10, 10, -40};
    EXPECT_EQ(v2::wavelet_forward(plane.data(), 2, 2, 1, true, 1, 1.0), expected);
    // The forward result is in raster order, so the column 20, 10 stands at positions 0 and 2. The
    // inverse takes that same array along with its length, 4.
    EXPECT_EQ(v2::wavelet_inverse(expected.data(), 4, 2, 2, 1, true, 1, 1.0), plane);
}

TEST(WaveletForward, LevelZeroOnlyQuantizes) {
    const Bytes plane = {0, 5, 7, 255, 1, 3};
    EXPECT_EQ(v2::wavelet_forward(plane.data(), 3, 2, 1, false, 0, 2.0),
              (Coefficients{0, 3, 4, 128, 1, 2}));  // halves round away from zero
    // The step applies to the reversible filter too and may be negative; 5 / -2 = -2.5 rounds away
    // from zero to -3.
    EXPECT_EQ(v2::wavelet_forward(plane.data(), 3, 2, 1, true, 0, -2.0),
              (Coefficients{0, -3, -4, -128, -1, -2}));
    const Bytes wide = {0x34, 0x12};
    EXPECT_EQ(v2::wavelet_forward(wide.data(), 1, 1, 2, true, 0, 1.0), (Coefficients{0x1234}));
}

TEST(WaveletInverse, ClampsToTheSampleRange) {
    const Coefficients c = {-3, 300, 70000, 42};
    EXPECT_EQ(v2::wavelet_inverse(c.data(), 4, 2, 2, 1, true, 0, 1.0), (Bytes{0, 255, 255, 42}));
    // 300 is 0x012C, written low byte first as 2C 01, and 70000 clamps to 65535.
    EXPECT_EQ(v2::wavelet_inverse(c.data(), 4, 4, 1, 2, false, 0, 1.0),
              (Bytes{0, 0, 0x2C, 0x01, 0xFF, 0xFF, 42, 0}));
    // The step multiplies before the clamp: 300 * 0.5 is 150, where clamping first would have
    // given about half of 255.
    EXPECT_EQ(v2::wavelet_inverse(c.data(), 4, 4, 1, 1, true, 0, 0.5), (Bytes{0, 150, 255, 21}));
}

struct PlaneCase {
    std::uint32_t w, h;
    unsigned levels;
    int bps;
};

// Test names have to be unique and made of letters, digits and underscores. The two 5x7 cases
// differ only in the bit depth, so it must stay in the name.
std::string plane_name(const ::testing::TestParamInfo<PlaneCase>& info) {
    const auto& p = info.param;
    return std::to_string(p.w) + "x" + std::to_string(p.h) + "_l" + std::to_string(p.levels) + "_" +
           std::to_string(8 * p.bps) + "bit";
}

class WaveletPlanes : public ::testing::TestWithParam<PlaneCase> {};

// Exactness needs both the 5/3 filter and a step of 1. Another step would round coefficients, and
// the 9/7 filter does not return its input exactly.
TEST_P(WaveletPlanes, ReversibleRoundTripIsExact) {
    const auto& p = GetParam();
    const Bytes plane = random_plane(std::size_t{p.w} * p.h, p.bps, p.w * 131 + p.h);
    const Coefficients c = v2::wavelet_forward(plane.data(), p.w, p.h, p.bps, true, p.levels, 1.0);
    EXPECT_EQ(v2::wavelet_inverse(c.data(), c.size(), p.w, p.h, p.bps, true, p.levels, 1.0), plane);
}

// Both kernel families, the detected one first; scalar ones are forced for
// the rest of the scope.
class EachKernelFamily {
public:
    // Puts detection back even when the body throws, so later tests in the process do not inherit
    // the scalar kernels.
    ~EachKernelFamily() { quor::v2::simd::force_scalar_kernels(false); }
    template <typename Body>
    void run(Body body) {
        // A failed ASSERT inside the body returns from the body only, so the second family still
        // runs. The trace below names the family that a failure belongs to.
        for (bool scalar : {false, true}) {
            quor::v2::simd::force_scalar_kernels(scalar);
            SCOPED_TRACE(scalar ? "scalar kernels" : "detected kernels");
            body();
        }
    }
};

void expect_transcription(const PlaneCase& p) {
    const Bytes plane = random_plane(std::size_t{p.w} * p.h, p.bps, p.w * 17 + p.h);
    for (bool rev : {true, false}) {
        // 2^-44 turns the low bits of every double into integer digits.
        for (double q : {1.0, 0.75, 3.3, std::ldexp(1.0, -44)}) {
            const Coefficients c = v2::wavelet_forward(plane.data(), p.w, p.h, p.bps, rev, p.levels, q);
            // A mismatch here ends the function, because the inverse check below feeds these
            // coefficients to both sides and would say little about wrong ones.
            ASSERT_EQ(c, reference::forward(plane, p.w, p.h, p.bps, rev, p.levels, q))
                << "rev " << rev << " q " << q;
            EXPECT_EQ(v2::wavelet_inverse(c.data(), c.size(), p.w, p.h, p.bps, rev, p.levels, q),
                      reference::inverse(c, p.w, p.h, p.bps, rev, p.levels, q))
                << "rev " << rev << " q " << q;
        }
    }
}

TEST_P(WaveletPlanes, MatchesPlainTranscription) {
    EachKernelFamily().run([] { expect_transcription(GetParam()); });
}

// Several shapes go as deep as their shorter side allows: 9 is lifted at 9, 5, 3 and 2 in four
// levels, and 129 takes all eight levels before it would reach one value. 7x1 works only at level
// 0, as its columns hold one value.
INSTANTIATE_TEST_SUITE_P(Shapes, WaveletPlanes,
                         ::testing::Values(PlaneCase{2, 2, 1, 1}, PlaneCase{3, 2, 1, 1},
                                           PlaneCase{5, 7, 3, 1}, PlaneCase{5, 7, 3, 2},
                                           PlaneCase{33, 9, 4, 1}, PlaneCase{64, 3, 2, 2},
                                           PlaneCase{2, 256, 1, 2}, PlaneCase{129, 130, 8, 1},
                                           PlaneCase{256, 256, 3, 2}, PlaneCase{7, 1, 0, 1}),
                         plane_name);

// The reversible inverse lifts int32 values while the coefficients stay
// within 2^(30 - 3 levels), int64 ones while a double plane would hold the
// same integers (below 2^28), and a double plane otherwise: both sides of
// each limit and levels past 8 must match the transcription. Coefficients of
// 2^30 make int32 sums wrap at once, should they ever reach int32 lanes.
struct InverseCase {
    std::uint32_t w, h;
    unsigned levels;
    int bps;
    // Bound on the absolute value of the coefficients, which are drawn evenly from -largest to
    // largest.
    std::int64_t largest;
};

class WaveletInverseRange : public ::testing::TestWithParam<InverseCase> {};

TEST_P(WaveletInverseRange, MatchesPlainTranscription) {
    const auto& p = GetParam();
    std::mt19937_64 rng(p.w * 7 + p.levels);
    std::uniform_int_distribution<std::int64_t> value(-p.largest, p.largest);
    Coefficients c(std::size_t{p.w} * p.h);
    for (auto& v : c) v = value(rng);
    c[c.size() / 2] = p.largest;  // the limit itself appears once
    // The transcription uses no kernels, so one expected result serves both families.
    const Bytes expected = reference::inverse(c, p.w, p.h, p.bps, true, p.levels, 1.0);
    EachKernelFamily().run([&] {
        EXPECT_EQ(v2::wavelet_inverse(c.data(), c.size(), p.w, p.h, p.bps, true, p.levels, 1.0), expected);
    });
}

// With three levels the int32 limit is 2^(30 - 9) = 2^21, tested at the limit and one above; with
// one level it is 2^27. The pair around 2^28 has eight levels, so it is far past the int32 limit
// and sits on both sides of the int64 one.
INSTANTIATE_TEST_SUITE_P(
    Magnitudes, WaveletInverseRange,
    ::testing::Values(InverseCase{64, 64, 3, 1, 300}, InverseCase{33, 70, 4, 2, 70000},
                      InverseCase{64, 64, 3, 2, std::int64_t{1} << 21},
                      InverseCase{64, 64, 3, 2, (std::int64_t{1} << 21) + 1},
                      InverseCase{64, 48, 1, 1, std::int64_t{1} << 27},
                      InverseCase{64, 48, 1, 2, std::int64_t{1} << 30},
                      InverseCase{256, 256, 8, 2, (std::int64_t{1} << 28) - 1},
                      InverseCase{256, 256, 8, 2, std::int64_t{1} << 28},
                      InverseCase{17, 9, 2, 1, std::int64_t{1} << 40},
                      InverseCase{260, 260, 9, 1, 255}));

TEST(WaveletInverse, HugeCoefficientsRoundThroughTheDoublePlane) {
    // The double plane holds 2^53 + 3 as 2^53 + 4, and the odd sample comes
    // out as 12; exact integers would give 11.
    const std::int64_t two53 = std::int64_t{1} << 53;
    const Coefficients c = {-(two53 / 2) + 10, two53 + 3};
    // The even value becomes -2^52 + 10 - (2^52 + 2) = -2^53 + 8, which clamps to 0. Adding it to
    // 2^53 + 4 leaves 12.
    EXPECT_EQ(v2::wavelet_inverse(c.data(), 2, 2, 1, 1, true, 1, 1.0), (Bytes{0, 12}));
}

TEST(WaveletForward, IrreversibleIsCloseButNotExact) {
    Bytes ramp(64 * 64);
    // The largest value is 63 * 3 + 63 = 252, so the ramp never wraps in a byte and stays smooth.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>((i % 64) * 3 + (i / 64));
    const Coefficients c = v2::wavelet_forward(ramp.data(), 64, 64, 1, false, 3, 1.0);
    const Bytes back = v2::wavelet_inverse(c.data(), c.size(), 64, 64, 1, false, 3, 1.0);
    int worst = 0;
    for (std::size_t i = 0; i < ramp.size(); ++i) worst = std::max(worst, std::abs(back[i] - ramp[i]));
    EXPECT_LE(worst, 2);
    // Shows that the flag really chose another filter; a transform that ignored it could still
    // pass the bound above.
    EXPECT_NE(c, v2::wavelet_forward(ramp.data(), 64, 64, 1, true, 3, 1.0));
}

struct ForwardRefusal {
    const char* name;
    bool null_data;
    std::uint32_t w, h;
    unsigned levels;
    double q;
};

class WaveletForwardRefusals : public ::testing::TestWithParam<ForwardRefusal> {};

TEST_P(WaveletForwardRefusals, InvalidWaveletInput) {
    const auto& r = GetParam();
    // Holds enough bytes for the largest shape in the list, so an accepted case would fail on the
    // missing message rather than on a read past the end.
    const Bytes plane(2 * 512 * 512, 7);
    const std::uint8_t* data = r.null_data ? nullptr : plane.data();
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { v2::wavelet_forward(data, r.w, r.h, 1, true, r.levels, r.q); }),
              "invalid wavelet input");
}

// A side of 4 is lifted at 4 and 2, so a third level would meet one value, and 128 runs out after
// seven. 512 could be halved nine times, so nine_levels tests the cap of eight by itself. Negative
// zero compares equal to zero and is refused with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveletForwardRefusals,
    ::testing::Values(ForwardRefusal{"null_data", true, 1, 1, 0, 1.0},
                      ForwardRefusal{"zero_width", false, 0, 4, 0, 1.0},
                      ForwardRefusal{"zero_height", false, 4, 0, 0, 1.0},
                      ForwardRefusal{"zero_step", false, 4, 4, 1, 0.0},
                      ForwardRefusal{"negative_zero_step", false, 4, 4, 1, -0.0},
                      ForwardRefusal{"nine_levels", false, 512, 512, 9, 1.0},
                      // The deepest level would lift a line of one value.
                      ForwardRefusal{"one_column", false, 1, 8, 1, 1.0},
                      ForwardRefusal{"one_row", false, 8, 1, 1, 1.0},
                      ForwardRefusal{"too_deep_square", false, 4, 4, 3, 1.0},
                      ForwardRefusal{"too_deep_odd", false, 5, 9, 4, 1.0},
                      ForwardRefusal{"eight_levels_on_128", false, 128, 300, 8, 1.0}),
    [](const ::testing::TestParamInfo<ForwardRefusal>& info) { return info.param.name; });

// The counterparts of the refusals: one level less on the same 4x4 and 5x9 shapes is accepted, and
// 129 is the shortest side that takes eight levels.
TEST(WaveletForward, DeepestAcceptedLevels) {
    const Bytes plane(512 * 512, 9);
    EXPECT_EQ(v2::wavelet_forward(plane.data(), 129, 129, 1, true, 8, 1.0).size(), 129u * 129u);
    EXPECT_EQ(v2::wavelet_forward(plane.data(), 4, 4, 1, true, 2, 1.0).size(), 16u);
    EXPECT_EQ(v2::wavelet_forward(plane.data(), 5, 9, 3, true, 3, 1.0).size(), 45u);
    EXPECT_EQ(v2::wavelet_forward(plane.data(), 1, 1, 1, true, 0, 1.0), (Coefficients{9}));
}

TEST(WaveletInverse, RefusesAWrongCount) {
    const Coefficients c(11, 0);
    // 3 x 4 needs 12 coefficients, one more than given. Width 0 needs none, and must give the same
    // message rather than pass or divide by zero.
    for (const std::uint32_t w : {3u, 0u}) {
        EXPECT_EQ(thrown_message<std::invalid_argument>(
                      [&] { v2::wavelet_inverse(c.data(), 11, w, 4, 1, true, 1, 1.0); }),
                  "invalid coefficient count")
            << "width " << w;
    }
}

TEST(WaveletInverse, SingleValueLinesAreLeftAlone) {
    // Levels past the 1x1 band, however many, change nothing further.
    const Coefficients one = {77};
    // The expected values are written out because the shift in reference::inverse is undefined
    // once the level reaches 64.
    EXPECT_EQ(v2::wavelet_inverse(one.data(), 1, 1, 1, 1, true, 4000000000u, 1.0), (Bytes{77}));
    const Coefficients c = {20, -10, 10, -40};
    const Bytes expected = {10, 20, 40, 10};
    EXPECT_EQ(v2::wavelet_inverse(c.data(), 4, 2, 2, 1, true, 40, 1.0), expected);
    const Coefficients row = {15, 10};
    // The columns hold one value and stay as they are while the row is still lifted: 15 - floor(22
    // / 4) = 10, then 10 + 10 = 20.
    EXPECT_EQ(v2::wavelet_inverse(row.data(), 2, 2, 1, 1, true, 3, 1.0), (Bytes{10, 20}));
}

TEST(WaveletInverse, HostileCoefficientsStayDefined) {
    // Wrapping sums and a defined float-to-integer conversion: under the
    // sanitizer build any overflow here would abort.
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const std::int64_t small = std::numeric_limits<std::int64_t>::min();
    const Coefficients c = {big, small, big, small, small, big, 1, -1, big};
    for (bool rev : {true, false}) {
        for (double q : {1.0, 1e300, -1e300, std::nan("")}) {
            const Bytes out = v2::wavelet_inverse(c.data(), c.size(), 3, 3, 2, rev, 2, q);
            // Only the size is checked, 3 * 3 samples of two bytes; the sample values for such
            // input are left open.
            EXPECT_EQ(out.size(), 18u);
        }
    }
}

}  // namespace
