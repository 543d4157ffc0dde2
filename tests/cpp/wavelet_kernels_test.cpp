// SPDX-License-Identifier: MIT
// The wavelet kernels: the AVX2 twin must give the scalar twin's bits, on
// bands inside larger planes at unaligned starts, with vector tails, and on
// values where rounding, clamping or wrapping decide.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "v2_simd/simd.hpp"

namespace {

namespace simd = quor::v2::simd;
using Bytes = std::vector<std::uint8_t>;

TEST(RoundHalfAway, IsLlround) {
    const double values[] = {0.0, -0.0, 0.49999999999999994, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5,
                             254.5, 255.4, -3.5, 4503599627370495.5, 4503599627370497.0,
                             -4503599627370497.0, 9007199254740993.0, 1e18, -1e18};
    for (double v : values) EXPECT_EQ(simd::round_half_away(v), std::llround(v)) << v;
}

// The twins exist only where the AVX2 kernels are built.
#ifdef QUOR_HAVE_AVX2

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// --- lifting passes -----------------------------------------------------------

enum class Fill { Random, Extreme };

struct BandCase {
    std::size_t width, height, stride_extra, offset;
    Fill fill;
};

std::string band_name(const ::testing::TestParamInfo<BandCase>& info) {
    const auto& p = info.param;
    return std::to_string(p.width) + "x" + std::to_string(p.height) + "_pad" +
           std::to_string(p.stride_extra) + "_at" + std::to_string(p.offset) +
           (p.fill == Fill::Random ? "_random" : "_extreme");
}

class LiftTwins : public ::testing::TestWithParam<BandCase> {
protected:
    void SetUp() override {
        if (!simd::has_avx2()) GTEST_SKIP() << "this CPU or OS does not offer AVX2";
    }
    std::size_t stride() const { return GetParam().width + GetParam().stride_extra; }
    std::size_t values() const { return GetParam().offset + GetParam().height * stride() + 3; }
    bool in_band(std::size_t i) const {
        const auto& p = GetParam();
        if (i < p.offset) return false;
        const std::size_t at = i - p.offset;
        return at / stride() < p.height && at % stride() < p.width;
    }
};

std::vector<double> double_plane(std::size_t count, Fill fill, std::mt19937& rng) {
    std::uniform_real_distribution<double> value(-70000.0, 70000.0);
    std::vector<double> plane(count);
    for (auto& v : plane) v = value(rng);
    if (fill == Fill::Extreme) {
        // Overflow to infinity and on to NaN, subnormals, exact halves.
        const double specials[] = {1e308, -1e308, 5e-324, -0.0, 0.5, -2.5, 1e300};
        for (std::size_t i = 0; i < count; i += 3) plane[i] = specials[rng() % 7];
    }
    return plane;
}

std::vector<std::int32_t> int_plane(std::size_t count, Fill fill, std::mt19937& rng) {
    std::vector<std::int32_t> plane(count);
    for (auto& v : plane) {
        v = fill == Fill::Random ? static_cast<std::int32_t>(rng() % 200001) - 100000
                                 : static_cast<std::int32_t>(rng());  // sums wrap
    }
    return plane;
}

using DoublePass = void (*)(double*, std::size_t, std::size_t, std::size_t, bool, double*);
using IntPass = void (*)(std::int32_t*, std::size_t, std::size_t, std::size_t, bool, std::int32_t*);

TEST_P(LiftTwins, NineSeven) {
    const auto& p = GetParam();
    const DoublePass pairs[2][2] = {{simd::scalar::lift97_rows, simd::avx2::lift97_rows},
                                    {simd::scalar::lift97_columns, simd::avx2::lift97_columns}};
    std::mt19937 rng(static_cast<unsigned>(p.width * 100 + p.height));
    for (int pass = 0; pass < 2; ++pass) {
        if ((pass == 0 ? p.width : p.height) < 2) continue;
        for (bool inverse : {false, true}) {
            const std::vector<double> original = double_plane(values(), p.fill, rng);
            std::vector<double> a = original, b = original;
            std::vector<double> scratch(simd::lift_scratch_size(p.width, p.height));
            pairs[pass][0](a.data() + p.offset, stride(), p.width, p.height, inverse, scratch.data());
            pairs[pass][1](b.data() + p.offset, stride(), p.width, p.height, inverse, scratch.data());
            EXPECT_TRUE(same_bits(a, b)) << "pass " << pass << " inverse " << inverse;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!in_band(i)) {
                    ASSERT_EQ(a[i], original[i]) << "outside the band at " << i;
                }
            }
        }
    }
}

TEST_P(LiftTwins, FiveThree) {
    const auto& p = GetParam();
    const IntPass pairs[2][2] = {{simd::scalar::lift53_rows, simd::avx2::lift53_rows},
                                 {simd::scalar::lift53_columns, simd::avx2::lift53_columns}};
    std::mt19937 rng(static_cast<unsigned>(p.width * 100 + p.height + 1));
    for (int pass = 0; pass < 2; ++pass) {
        if ((pass == 0 ? p.width : p.height) < 2) continue;
        for (bool inverse : {false, true}) {
            const std::vector<std::int32_t> original = int_plane(values(), p.fill, rng);
            std::vector<std::int32_t> a = original, b = original;
            std::vector<std::int32_t> scratch(simd::lift_scratch_size(p.width, p.height));
            pairs[pass][0](a.data() + p.offset, stride(), p.width, p.height, inverse, scratch.data());
            pairs[pass][1](b.data() + p.offset, stride(), p.width, p.height, inverse, scratch.data());
            EXPECT_EQ(a, b) << "pass " << pass << " inverse " << inverse;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!in_band(i)) {
                    ASSERT_EQ(a[i], original[i]) << "outside the band at " << i;
                }
            }
        }
    }
}

std::vector<BandCase> band_cases() {
    std::vector<BandCase> cases;
    for (std::size_t width : {2, 3, 5, 8, 9, 16, 17, 31, 32, 33, 64, 256}) {
        for (std::size_t height : {2, 3, 7, 16, 33}) {
            cases.push_back({width, height, 0, 0, Fill::Random});
        }
        cases.push_back({width, 9, 5, 1, Fill::Random});
        cases.push_back({width, 8, 3, 3, Fill::Extreme});
    }
    cases.push_back({1, 40, 2, 1, Fill::Random});  // columns of one value's width
    cases.push_back({40, 1, 0, 0, Fill::Random});  // a single row
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Bands, LiftTwins, ::testing::ValuesIn(band_cases()), band_name);

// --- quantising, dequantising and samples ---------------------------------------

class ValueTwins : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        if (!simd::has_avx2()) GTEST_SKIP() << "this CPU or OS does not offer AVX2";
    }
};

// Halves of both signs and the edges of the sample ranges.
std::vector<double> edge_values(std::size_t count, std::mt19937& rng, double spread) {
    const double specials[] = {0.5, -0.5, 1.5, -2.5, 254.5, 255.5, 256.0, -0.49999999999999994,
                               65534.5, 65535.5, 70000.0, -3.0, 0.0, -0.0};
    std::uniform_real_distribution<double> value(-spread, spread);
    std::vector<double> v(count + 1);  // +1: start at an odd element
    for (auto& x : v) {
        switch (rng() % 4) {
            case 0: x = specials[rng() % 14]; break;
            case 1: x = std::floor(value(rng)) + 0.5; break;  // ties of both parities
            case 2: x = std::nextafter(std::floor(value(rng)) + 0.5, rng() % 2 ? 1e9 : -1e9); break;
            default: x = value(rng); break;
        }
    }
    return v;
}

TEST_P(ValueTwins, Quantize) {
    const std::size_t n = GetParam();
    std::mt19937 rng(static_cast<unsigned>(n));
    for (double q : {1.0, 0.75, 3.3, -2.0, 1e-9}) {
        const std::vector<double> a = edge_values(n, rng, 5000.0);
        std::vector<std::int32_t> x(n + 1, 7), y(n + 1, 7);
        const bool fits = simd::scalar::quantize(a.data() + 1, n, q, x.data() + 1);
        ASSERT_EQ(simd::avx2::quantize(a.data() + 1, n, q, y.data() + 1), fits) << "q " << q;
        if (fits) {
            EXPECT_EQ(x, y) << "q " << q;
        }
        for (std::size_t i = 0; fits && i < n; ++i) {
            ASSERT_EQ(x[i + 1], std::llround(a[i + 1] / q)) << a[i + 1] << " / " << q;
        }
    }
}

TEST_P(ValueTwins, QuantizeKeepsToInt32) {
    const std::size_t n = GetParam();
    if (n == 0) return;
    for (double good : {2147483646.4, -2147483646.6}) {
        std::vector<double> a(n, 1.0);
        a[n - 1] = good;
        std::vector<std::int32_t> x(n), y(n);
        ASSERT_TRUE(simd::scalar::quantize(a.data(), n, 1.0, x.data())) << good;
        ASSERT_TRUE(simd::avx2::quantize(a.data(), n, 1.0, y.data())) << good;
        EXPECT_EQ(x, y);
        EXPECT_EQ(x[n - 1], std::llround(good));
    }
    for (double bad : {2147483648.0, -2147483647.0, std::nan(""), HUGE_VAL}) {
        std::vector<double> a(n, 1.0);
        a[n - 1] = bad;
        std::vector<std::int32_t> out(n);
        EXPECT_FALSE(simd::scalar::quantize(a.data(), n, 1.0, out.data())) << bad;
        EXPECT_FALSE(simd::avx2::quantize(a.data(), n, 1.0, out.data())) << bad;
    }
}

TEST_P(ValueTwins, Dequantize) {
    const std::size_t n = GetParam();
    std::mt19937 rng(static_cast<unsigned>(n) + 9);
    std::vector<std::int32_t> c(n + 1);
    for (auto& v : c) v = static_cast<std::int32_t>(rng());
    for (double q : {1.0, 2.4206147193908691, 3.0e38}) {
        std::vector<double> a(n + 1, 5.0), b(n + 1, 5.0);
        simd::scalar::dequantize(c.data() + 1, n, q, a.data() + 1);
        simd::avx2::dequantize(c.data() + 1, n, q, b.data() + 1);
        EXPECT_TRUE(same_bits(a, b)) << "q " << q;
    }
}

TEST_P(ValueTwins, RoundToSamples) {
    const std::size_t n = GetParam();
    std::mt19937 rng(static_cast<unsigned>(n) + 3);
    for (std::uint8_t bps : {1, 2}) {
        std::vector<double> a = edge_values(n, rng, 80000.0);
        // Past 2^52, past int64, infinite and NaN: the one-by-one path.
        if (n > 9) {
            a[3] = 4503599627370497.0;
            a[5] = 1e300;
            a[6] = -HUGE_VAL;
            a[8] = std::nan("");
        }
        Bytes x(2 * n + 1, 0xAA), y(2 * n + 1, 0xAA);
        simd::scalar::round_to_samples(a.data() + 1, n, bps, x.data() + 1);
        simd::avx2::round_to_samples(a.data() + 1, n, bps, y.data() + 1);
        EXPECT_EQ(x, y) << "bps " << int{bps};
    }
}

TEST_P(ValueTwins, ClampToSamples) {
    const std::size_t n = GetParam();
    std::mt19937 rng(static_cast<unsigned>(n) + 5);
    std::vector<std::int32_t> c(n + 1);
    for (auto& v : c) v = static_cast<std::int32_t>(rng() % 140000) - 4000;
    if (n > 2) c[2] = std::numeric_limits<std::int32_t>::min();
    for (std::uint8_t bps : {1, 2}) {
        Bytes x(2 * n + 1, 0xAA), y(2 * n + 1, 0xAA);
        simd::scalar::clamp_to_samples(c.data() + 1, n, bps, x.data() + 1);
        simd::avx2::clamp_to_samples(c.data() + 1, n, bps, y.data() + 1);
        EXPECT_EQ(x, y) << "bps " << int{bps};
    }
}

TEST_P(ValueTwins, NonzeroBits) {
    const std::size_t n = GetParam();
    std::mt19937 rng(static_cast<unsigned>(n) + 11);
    std::vector<std::int32_t> c(n + 1);
    for (auto& v : c) v = rng() % 3 == 0 ? static_cast<std::int32_t>(rng()) : 0;
    const std::size_t words = (n + 63) / 64;
    std::vector<std::uint64_t> x(words + 1, ~0ull), y(words + 1, ~0ull);
    simd::scalar::nonzero_bits(c.data() + 1, n, x.data());
    simd::avx2::nonzero_bits(c.data() + 1, n, y.data());
    EXPECT_EQ(x, y);
    for (std::size_t i = 0; i < 64 * words; ++i) {
        ASSERT_EQ((x[i / 64] >> (i % 64)) & 1, i < n && c[i + 1] != 0) << i;
    }
    EXPECT_EQ(x[words], ~0ull);  // nothing past the last word
}

INSTANTIATE_TEST_SUITE_P(Lengths, ValueTwins,
                         ::testing::Values(0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 63, 256, 1000));

#endif  // QUOR_HAVE_AVX2

TEST(SampleKernels, ScalarRoundsAndClamps) {
    const double a[] = {-3.0, -0.5, 0.49, 0.5, 254.5, 255.49, 300.0, 70000.0, 65535.5};
    Bytes bytes(9), words(18);
    simd::scalar::round_to_samples(a, 9, 1, bytes.data());
    EXPECT_EQ(bytes, (Bytes{0, 0, 0, 1, 255, 255, 255, 255, 255}));
    simd::scalar::round_to_samples(a, 9, 2, words.data());
    EXPECT_EQ(words, (Bytes{0, 0, 0, 0, 0, 0, 1, 0, 255, 0, 255, 0, 44, 1, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
