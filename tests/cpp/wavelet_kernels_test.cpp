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

#include "kernel_twins.hpp"
#include "v2_simd/wavelet_lift.hpp"
#include "v2_simd/wavelet_records.hpp"

namespace {

using kernel_test::Avx2TwinsWith;
namespace simd = quor::v2::simd;
using Bytes = std::vector<std::uint8_t>;

using simd::KernelSet;
// Namespace-scope references, so all four tables are looked up during static initialization,
// before a test body or fixture runs. The tests take the scalar table as the reference and hold
// the AVX2 one to it.
const simd::WaveletLift& scalar = simd::kernels<simd::WaveletLift>(KernelSet::Scalar);
const simd::WaveletLift& avx2 = simd::kernels<simd::WaveletLift>(KernelSet::Avx2);
const simd::WaveletRecords& scalar_records = simd::kernels<simd::WaveletRecords>(KernelSet::Scalar);
const simd::WaveletRecords& avx2_records = simd::kernels<simd::WaveletRecords>(KernelSet::Avx2);

TEST(RoundHalfAway, IsLlround) {
    // 0.49999999999999994 is the largest double below 0.5, and adding 0.5 to it rounds up to 1.0,
    // so a plain floor(v + 0.5) would return 1 instead of 0. The same sum fails at
    // 4503599627370497 (2^52 + 1), where doubles are 1 apart: the added half is a tie that goes to
    // the even neighbour, 4503599627370498. All values stay inside the range of long long, where
    // llround is defined.
    const double values[] = {0.0, -0.0, 0.49999999999999994, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5,
                             254.5, 255.4, -3.5, 4503599627370495.5, 4503599627370497.0,
                             -4503599627370497.0, 9007199254740993.0, 1e18, -1e18};
    for (double v : values) EXPECT_EQ(simd::round_half_away(v), std::llround(v)) << v;
}

// Compares representations, not values: 0.0 and -0.0 differ here, and a NaN equals a NaN of the
// same payload. Comparing the vectors with == would do the opposite in both cases, and the extreme
// planes can produce NaN.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// --- lifting passes -----------------------------------------------------------

enum class Fill { Random, Extreme };

// A band of width by height values inside a larger plane. offset is the index of its first value,
// and stride_extra counts the unused values between the end of one row and the start of the next.
struct BandCase {
    std::size_t width, height, stride_extra, offset;
    Fill fill;
};

// The test framework needs a distinct name for each case, made of letters, digits and underscores,
// so every field goes in, such as 5x9_pad5_at1_random.
std::string band_name(const ::testing::TestParamInfo<BandCase>& info) {
    const auto& p = info.param;
    return std::to_string(p.width) + "x" + std::to_string(p.height) + "_pad" +
           std::to_string(p.stride_extra) + "_at" + std::to_string(p.offset) +
           (p.fill == Fill::Random ? "_random" : "_extreme");
}

// Band geometry shared by the lifting tests. Sizes and indexes count elements of the plane,
// whatever their type, so the double and the int32 tests use the same helpers.
class LiftTwins : public Avx2TwinsWith<BandCase> {
protected:
    std::size_t stride() const { return GetParam().width + GetParam().stride_extra; }
    // The last 3 values lie past the final row and catch a vector store that runs over the end.
    // Width 5, height 9, padding 5 and offset 1 give a stride of 10 and 1 + 90 + 3 = 94 values.
    std::size_t values() const { return GetParam().offset + GetParam().height * stride() + 3; }
    bool in_band(std::size_t i) const {
        const auto& p = GetParam();
        // Must come before the subtraction, which would wrap around for an unsigned index below
        // the offset.
        if (i < p.offset) return false;
        const std::size_t at = i - p.offset;
        // The row test excludes the values after the last row, the column test the padding. With
        // offset 1, stride 10 and width 5, index 7 is row 0, column 6, so it is outside.
        return at / stride() < p.height && at % stride() < p.width;
    }
};

// Draws from the caller's generator, so successive calls give different planes. No value is NaN or
// infinite at the start; those arise only while lifting, which lets the callers compare untouched
// values with ==.
std::vector<double> double_plane(std::size_t count, Fill fill, std::mt19937& rng) {
    std::uniform_real_distribution<double> value(-70000.0, 70000.0);
    std::vector<double> plane(count);
    for (auto& v : plane) v = value(rng);
    if (fill == Fill::Extreme) {
        // Overflow to infinity and on to NaN, subnormals, exact halves.
        const double specials[] = {1e308, -1e308, 5e-324, -0.0, 0.5, -2.5, 1e300};
        // Every third value becomes a special one, leaving ordinary neighbours between them, so
        // that the lifting sums mix huge, tiny and normal operands.
        for (std::size_t i = 0; i < count; i += 3) plane[i] = specials[rng() % 7];
    }
    return plane;
}

std::vector<std::int32_t> int_plane(std::size_t count, Fill fill, std::mt19937& rng) {
    std::vector<std::int32_t> plane(count);
    for (auto& v : plane) {
        // Random gives -100000 to 100000, while Extreme uses all 32 bits of the generator.
        v = fill == Fill::Random ? static_cast<std::int32_t>(rng() % 200001) - 100000
                                 : static_cast<std::int32_t>(rng());  // sums wrap
    }
    return plane;
}

using DoublePass = void (*)(double*, std::size_t, std::size_t, std::size_t, bool, double*);
using IntPass = void (*)(std::int32_t*, std::size_t, std::size_t, std::size_t, bool, std::int32_t*);

TEST_P(LiftTwins, NineSeven) {
    const auto& p = GetParam();
    // First index is the pass, rows then columns; second is the twin, scalar then AVX2.
    const DoublePass pairs[2][2] = {{scalar.lift97_rows, avx2.lift97_rows},
                                    {scalar.lift97_columns, avx2.lift97_columns}};
    // Seeded from the band's size, so a failing case sees the same values when it is run again
    // alone.
    std::mt19937 rng(static_cast<unsigned>(p.width * 100 + p.height));
    for (int pass = 0; pass < 2; ++pass) {
        // A pass needs at least two values along its own direction. The 1x40 band therefore runs
        // only the column pass and the 40x1 band only the row pass.
        if ((pass == 0 ? p.width : p.height) < 2) continue;
        for (bool inverse : {false, true}) {
            // Each direction starts from fresh values; the inverse is not fed the forward result.
            // This compares the twins with each other and does not test that the inverse undoes
            // the forward pass.
            const std::vector<double> original = double_plane(values(), p.fill, rng);
            std::vector<double> a = original, b = original;
            // Both twins get the same scratch, and the second one starts with what the first left
            // there, so the result must not depend on the scratch's initial contents.
            std::vector<double> scratch(simd::lift_scratch_size(p.width, p.height));
            pairs[pass][0](a.data() + p.offset, stride(), p.width, p.height, inverse, scratch.data());
            pairs[pass][1](b.data() + p.offset, stride(), p.width, p.height, inverse, scratch.data());
            EXPECT_TRUE(same_bits(a, b)) << "pass " << pass << " inverse " << inverse;
            // Padding and the values around the band must come through unchanged. Only the scalar
            // result is checked, because the bit comparison above already ties the AVX2 plane to
            // it.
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
    // Same layout and course as in NineSeven. Plain equality of the integer vectors is enough
    // here, since int32 has no NaN and no signed zero.
    const IntPass pairs[2][2] = {{scalar.lift53_rows, avx2.lift53_rows},
                                 {scalar.lift53_columns, avx2.lift53_columns}};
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

// The last inverse rows pass straight to samples, over fewer rows and
// columns than the band (as edge tiles keep), into rows with a gap between
// them; plane_of(count, bps) gives a plane with values near the samples.
template <typename T, typename Pass, typename Plane>
void check_rows_to_samples(const BandCase& p, std::size_t stride, std::size_t values,
                           const Pass twins[2], Plane plane_of) {
    // bps is the number of bytes a sample takes in the output: columns * bps bytes make up a row.
    for (std::uint8_t bps : {1, 2}) {
        // The full height and half of it rounded up: 33 rows give 33 and 17. The lifting still
        // covers the full width when fewer columns are kept, so p.width goes to the kernel
        // separately from columns.
        for (std::size_t rows : {p.height, (p.height + 1) / 2}) {
            for (std::size_t columns : {p.width, p.width - 1}) {
                // plane_of may advance a random generator, so it is called once and its plane
                // copied; a second call would hand the twins different input.
                std::vector<T> planes[2] = {plane_of(values, bps), {}};
                planes[1] = planes[0];
                std::vector<T> scratch(simd::lift_scratch_size(p.width, p.height));
                // Leaves 3 bytes between output rows: 5 columns of 2 bytes give a stride of 13.
                const std::size_t out_stride = columns * bps + 3;
                // The extra leading byte makes the output start at an odd offset and also guards
                // the front. 0xAA marks bytes that nobody has written.
                Bytes out[2] = {Bytes(rows * out_stride + 1, 0xAA), Bytes(rows * out_stride + 1, 0xAA)};
                for (int k = 0; k < 2; ++k) {
                    const simd::SampleRows to{out[k].data() + 1, out_stride, rows, columns, bps};
                    // The planes are not compared afterwards, since only the samples count as this
                    // pass's result.
                    twins[k](planes[k].data() + p.offset, stride, p.width, to, scratch.data());
                }
                EXPECT_EQ(out[0], out[1]) << "bps " << int{bps} << " rows " << rows << " columns " << columns;
                for (std::size_t i = 0; i < out[1].size(); ++i) {
                    // Drops the leading byte, then finds the place within the row. With a stride
                    // of 13 and 10 bytes of samples, bytes 1 to 10 are written, 11 to 13 are the
                    // gap and byte 14 starts the next row.
                    const bool written = i >= 1 && (i - 1) % out_stride < columns * bps;
                    if (!written) {
                        ASSERT_EQ(out[1][i], 0xAA) << "outside the samples at " << i;
                    }
                }
            }
        }
    }
}

using DoubleToSamples = void (*)(double*, std::size_t, std::size_t, const simd::SampleRows&, double*);
using IntToSamples = void (*)(std::int32_t*, std::size_t, std::size_t, const simd::SampleRows&,
                              std::int32_t*);

TEST_P(LiftTwins, NineSevenRowsToSamples) {
    const auto& p = GetParam();
    // The 1x40 band has a column pass only, and the narrower run would keep width - 1 = 0 columns.
    if (p.width < 2) GTEST_SKIP() << "rows of one value are not lifted";
    std::mt19937 rng(static_cast<unsigned>(p.width * 100 + p.height + 2));
    const DoubleToSamples twins[2] = {scalar.lift97_rows_to_samples,
                                      avx2.lift97_rows_to_samples};
    check_rows_to_samples<double>(p, stride(), values(), twins, [&](std::size_t n, std::uint8_t bps) {
        std::vector<double> plane = double_plane(n, p.fill, rng);
        // Moves the values around the sample range, so that some clamp at each end and many do
        // not. Random values of up to 70000 either way become -250 to 450 for one byte and -69900
        // to 70100 for two.
        for (auto& v : plane) v = v / (bps == 1 ? 200.0 : 1.0) + 100.0;
        return plane;
    });
}

TEST_P(LiftTwins, FiveThreeRowsToSamples) {
    const auto& p = GetParam();
    if (p.width < 2) GTEST_SKIP() << "rows of one value are not lifted";
    std::mt19937 rng(static_cast<unsigned>(p.width * 100 + p.height + 3));
    const IntToSamples twins[2] = {scalar.lift53_rows_to_samples,
                                   avx2.lift53_rows_to_samples};
    check_rows_to_samples<std::int32_t>(p, stride(), values(), twins, [&](std::size_t n, std::uint8_t bps) {
        std::vector<std::int32_t> plane = int_plane(n, p.fill, rng);
        // Random values shrink to -150 to 350 for one byte, or shift to -99900 to 100100 for two.
        // Extreme planes stay as drawn, so that sums still wrap before they are clamped.
        if (p.fill == Fill::Random) {
            for (auto& v : plane) v = v / (bps == 1 ? 400 : 1) + 100;
        }
        return plane;
    });
}

// Widths lie on and beside powers of two, so rows end both on whole vectors and with tails of
// several lengths. Every width is tried packed at several heights, then padded at an odd offset,
// then with extreme values.
std::vector<BandCase> band_cases() {
    std::vector<BandCase> cases;
    for (std::size_t width : {2, 3, 4, 5, 6, 8, 9, 16, 17, 31, 32, 33, 64, 256}) {
        for (std::size_t height : {2, 3, 4, 5, 7, 16, 33}) {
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

// --- quantizing, dequantizing and samples ---------------------------------------

class ValueTwins : public Avx2TwinsWith<std::size_t> {};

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
            // One ulp above or below a tie, where rounding must not treat the value as the tie
            // itself. 1e9 and -1e9 lie far beyond the spreads in use and only set the direction.
            case 2: x = std::nextafter(std::floor(value(rng)) + 0.5, rng() % 2 ? 1e9 : -1e9); break;
            default: x = value(rng); break;
        }
    }
    return v;
}

TEST_P(ValueTwins, Quantize) {
    const std::size_t n = GetParam();
    std::mt19937 rng(static_cast<unsigned>(n));
    // With 1e-9 a value of 5000 becomes 5e12, far past int32, so this step usually makes the
    // kernels refuse; -2.0 flips the signs.
    for (double q : {1.0, 0.75, 3.3, -2.0, 1e-9}) {
        const std::vector<double> a = edge_values(n, rng, 5000.0);
        // Element 0 is outside the range handed to the kernel, as the pointers start at element 1,
        // and the whole vectors are compared.
        std::vector<std::int32_t> x(n + 1, 7), y(n + 1, 7);
        const bool fits = scalar.quantize(a.data() + 1, n, q, x.data() + 1);
        // The twins must agree on refusing as well. After a refusal the outputs are not compared,
        // so callers cannot count on what they hold.
        ASSERT_EQ(avx2.quantize(a.data() + 1, n, q, y.data() + 1), fits) << "q " << q;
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
    // Good values stay below 2147483647 in magnitude before rounding: -2147483646.6 is accepted
    // and becomes -2147483647, yet -2147483647.0 itself is refused below. The limit thus applies
    // to the quotient, not to the rounded result.
    for (double good : {2147483646.4, -2147483646.6}) {
        std::vector<double> a(n, 1.0);
        // The last element falls in the tail when the length leaves one, and in the last lane of a
        // vector otherwise; one value out of range there must fail the whole call.
        a[n - 1] = good;
        std::vector<std::int32_t> x(n), y(n);
        ASSERT_TRUE(scalar.quantize(a.data(), n, 1.0, x.data())) << good;
        ASSERT_TRUE(avx2.quantize(a.data(), n, 1.0, y.data())) << good;
        EXPECT_EQ(x, y);
        EXPECT_EQ(x[n - 1], std::llround(good));
    }
    for (double bad : {2147483648.0, -2147483647.0, std::nan(""), HUGE_VAL}) {
        std::vector<double> a(n, 1.0);
        a[n - 1] = bad;
        std::vector<std::int32_t> out(n);
        EXPECT_FALSE(scalar.quantize(a.data(), n, 1.0, out.data())) << bad;
        EXPECT_FALSE(avx2.quantize(a.data(), n, 1.0, out.data())) << bad;
    }
}

// --- quantizing by the reciprocal ------------------------------------------------
// The AVX2 quantizer multiplies by 1/q and divides only near ties and
// limits; it must give round_half_away(a / q) and the same refusals.

struct StepCase {
    const char* name;
    double q;
};

class QuantizeSteps : public Avx2TwinsWith<StepCase> {};

// Products of q with halves, and their neighbours a few ulps away, so that
// a / q lands on a tie or just beside one; magnitudes up to 2^30 and across
// the lane limit of the shortcut.
std::vector<double> near_ties(double q, std::mt19937& rng) {
    std::vector<double> a;
    // Each magnitude gives 12 products, and each product 3 places and 2 signs, so 72 values. The
    // product is itself rounded, which is why the neighbours are needed to hit the tie or its
    // close surroundings.
    for (double top : {4.0, 300.0, 70000.0, 1073741823.0, 1073741825.0, 2147483000.0}) {
        std::uniform_int_distribution<long long> whole(-static_cast<long long>(top),
                                                       static_cast<long long>(top));
        for (int i = 0; i < 12; ++i) {
            double v = (static_cast<double>(whole(rng)) + 0.5) * q;
            for (int ulps = 0; ulps < 3; ++ulps) {
                a.push_back(v);
                a.push_back(-v);
                // Odd draws walk up and even ones down, so over the draws both sides of the tie
                // are covered: the product itself, then 1 and 2 ulps away.
                v = std::nextafter(v, i % 2 ? HUGE_VAL : -HUGE_VAL);
            }
        }
    }
    // Zeros of both signs, the smallest subnormals, the smallest normal double and plain ones.
    // These seven stand at the end of the list, which is where AsDivided takes its short runs
    // from.
    for (double v : {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1.0, -1.0}) a.push_back(v);
    return a;
}

// Checks both twins on one input: same verdict, same values and, if accepted, the rounded true
// quotient. The additional element at the end keeps its 7 unless a kernel writes too far. A failed
// ASSERT leaves only this helper, so the calling test goes on with its next input.
void expect_as_divided(const std::vector<double>& a, double q) {
    std::vector<std::int32_t> x(a.size() + 1, 7), y(a.size() + 1, 7);
    const bool fits = scalar.quantize(a.data(), a.size(), q, x.data());
    ASSERT_EQ(avx2.quantize(a.data(), a.size(), q, y.data()), fits);
    // On refusal some quotient may be NaN or too large for llround, so there is nothing further to
    // check.
    if (!fits) return;
    EXPECT_EQ(x, y);
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(y[i], std::llround(a[i] / q)) << a[i] << " / " << q;
    }
}

TEST_P(QuantizeSteps, AsDivided) {
    const double q = GetParam().q;
    std::mt19937 rng(17);
    std::vector<double> a = near_ties(q, rng);
    expect_as_divided(a, q);
    // Every length, so each value also runs in the scalar tail.
    for (std::size_t n : {1, 3, 5, 6, 7}) expect_as_divided(std::vector<double>(a.end() - n, a.end()), q);
}

TEST_P(QuantizeSteps, RefusesAsDivided) {
    const double q = GetParam().q;
    const double limit = 2147483647.0;
    std::mt19937 rng(23);
    // Values at and just inside the limit, whose verdict hangs on the last bits of the division.
    // Some may be accepted, depending on q; then the quotients are compared instead.
    for (double bad : {limit * q, std::nextafter(limit * q, 0.0), -limit * q, 2147483646.5 * q,
                       std::nan(""), HUGE_VAL, -HUGE_VAL, 1e308}) {
        // Six doubles are one 256-bit vector of four and two left over: positions 0 and 2 fall in
        // the first four, 5 in the rest. For a finite q the other elements have a quotient near 3,
        // so the verdict depends on the one at this position.
        for (std::size_t at : {0, 2, 5}) {
            std::vector<double> a(6, 3.0 * q);
            a[at] = bad;
            expect_as_divided(a, q);
        }
    }
}

// The last steps strain the reciprocal: 1/5e-324 overflows to infinity, 1/infinity is 0, and NaN
// stays NaN. Multiplying by such a value cannot stand in for dividing by q.
INSTANTIATE_TEST_SUITE_P(
    Steps, QuantizeSteps,
    ::testing::Values(StepCase{"unit", 1.0}, StepCase{"float_step", 2.4206147193908691},
                      StepCase{"quarter", 0.75}, StepCase{"three_point_three", 3.3},
                      StepCase{"negative", -2.5}, StepCase{"one_seventh", 1.0 / 7.0},
                      StepCase{"tiny", 1e-300}, StepCase{"subnormal", 5e-324},
                      StepCase{"huge", 1e300}, StepCase{"infinite", HUGE_VAL},
                      StepCase{"nan", std::nan("")}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

TEST_P(ValueTwins, Dequantize) {
    const std::size_t n = GetParam();
    std::mt19937 rng(static_cast<unsigned>(n) + 9);
    std::vector<std::int32_t> c(n + 1);
    for (auto& v : c) v = static_cast<std::int32_t>(rng());
    // 3.0e38 times a coefficient near 2^31 is about 6e47, past the range of float but well within
    // double, so the product has to be formed in double.
    for (double q : {1.0, 2.4206147193908691, 3.0e38}) {
        std::vector<double> a(n + 1, 5.0), b(n + 1, 5.0);
        scalar.dequantize(c.data() + 1, n, q, a.data() + 1);
        avx2.dequantize(c.data() + 1, n, q, b.data() + 1);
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
        // Sized for two bytes a sample in both rounds. With one byte the second half should stay
        // 0xAA, and comparing whole buffers shows a twin that alone writes into it.
        Bytes x(2 * n + 1, 0xAA), y(2 * n + 1, 0xAA);
        scalar.round_to_samples(a.data() + 1, n, bps, x.data() + 1);
        avx2.round_to_samples(a.data() + 1, n, bps, y.data() + 1);
        EXPECT_EQ(x, y) << "bps " << int{bps};
    }
}

TEST_P(ValueTwins, ClampToSamples) {
    const std::size_t n = GetParam();
    std::mt19937 rng(static_cast<unsigned>(n) + 5);
    std::vector<std::int32_t> c(n + 1);
    // From -4000 to 135999, which passes both ends of the one-byte and the two-byte range.
    for (auto& v : c) v = static_cast<std::int32_t>(rng() % 140000) - 4000;
    if (n > 2) c[2] = std::numeric_limits<std::int32_t>::min();
    for (std::uint8_t bps : {1, 2}) {
        Bytes x(2 * n + 1, 0xAA), y(2 * n + 1, 0xAA);
        scalar.clamp_to_samples(c.data() + 1, n, bps, x.data() + 1);
        avx2.clamp_to_samples(c.data() + 1, n, bps, y.data() + 1);
        EXPECT_EQ(x, y) << "bps " << int{bps};
    }
}

TEST_P(ValueTwins, NonzeroBits) {
    const std::size_t n = GetParam();
    std::mt19937 rng(static_cast<unsigned>(n) + 11);
    std::vector<std::int32_t> c(n + 1);
    // About two thirds are zeros, so set and clear bits mix within each word.
    for (auto& v : c) v = rng() % 3 == 0 ? static_cast<std::int32_t>(rng()) : 0;
    // Rounded up to whole words: 63 values take 1 word, 256 take 4 and none take 0.
    const std::size_t words = (n + 63) / 64;
    // Starts with all bits set, so bits the kernel ought to clear show up if it leaves them, and
    // the additional word shows a write past the end.
    std::vector<std::uint64_t> x(words + 1, ~0ull), y(words + 1, ~0ull);
    scalar.nonzero_bits(c.data() + 1, n, x.data());
    avx2.nonzero_bits(c.data() + 1, n, y.data());
    EXPECT_EQ(x, y);
    // Coefficient i is bit i % 64 of word i / 64, lowest bit first. The loop runs to the end of
    // the last word, as the unused bits there must be zero; i < n is tested first to keep the read
    // inside c.
    for (std::size_t i = 0; i < 64 * words; ++i) {
        ASSERT_EQ((x[i / 64] >> (i % 64)) & 1, i < n && c[i + 1] != 0) << i;
    }
    EXPECT_EQ(x[words], ~0ull);  // nothing past the last word
}

INSTANTIATE_TEST_SUITE_P(Lengths, ValueTwins,
                         ::testing::Values(0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 63, 256, 1000));

// --- coefficient records -------------------------------------------------------------

struct RecordCase {
    bool tagged;
    unsigned long_percent;  // records whose run or value needs a second byte
    unsigned bad_percent;   // format 1 records with a tag other than 00
    std::size_t spare;      // coefficients left after the last record
};

std::string record_name(const ::testing::TestParamInfo<RecordCase>& info) {
    const auto& p = info.param;
    return std::string(p.tagged ? "tagged" : "untagged") + "_long" + std::to_string(p.long_percent) +
           "_bad" + std::to_string(p.bad_percent) + "_spare" + std::to_string(p.spare);
}

// Seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes 0xAC,
// 0x02. Zero still takes one byte, and values up to 127 take exactly one.
void put_varint(Bytes& out, std::uint32_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
    out.push_back(static_cast<std::uint8_t>(v));
}

class RecordTwins : public Avx2TwinsWith<RecordCase> {};

// From every record boundary, both twins stop at the same place with the same
// raster; `count` cuts the last records' values off.
TEST_P(RecordTwins, StopAlike) {
    const RecordCase& p = GetParam();
    std::mt19937 rng(p.long_percent * 7 + p.bad_percent + p.tagged);
    Bytes stream;
    std::vector<std::size_t> starts;
    std::size_t used = 0;
    for (int r = 0; r < 300; ++r) {
        starts.push_back(stream.size());
        const bool wide = rng() % 100 < p.long_percent;
        // Two thirds of the runs are zero. Values below 128 fit one byte; wide records may go
        // beyond that but need not. The value z starts at 1, so it is never an encoded zero.
        const std::uint32_t run = rng() % 3 == 0 ? rng() % (wide ? 300 : 128) : 0;
        const std::uint32_t z = 1 + rng() % (wide ? 5000 : 127);
        if (p.tagged) stream.push_back(rng() % 100 < p.bad_percent ? 1 : 0);
        put_varint(stream, run);
        put_varint(stream, z);
        // A record covers its run of zeros and the one value after it.
        used += run + 1;
    }
    // A spare of 0 makes the raster 40 coefficients shorter than the stream describes, so the
    // kernels must stop for lack of room. 300 records cover at least 300 coefficients, so the
    // subtraction cannot wrap.
    const std::size_t count = used + p.spare - (p.spare == 0 ? 40 : 0);
    std::vector<std::uint32_t> positions(count);
    // Scatters neighbouring coefficients over the raster, so a kernel that ignored positions and
    // wrote in sequence would be caught. As 7919 is prime, no place repeats unless count is a
    // multiple of it.
    for (std::size_t i = 0; i < count; ++i) positions[i] = static_cast<std::uint32_t>((i * 7919) % count);
    // Indexes near count make the windows end at the last coefficient.
    for (std::size_t start = 0; start < starts.size() * 2; start += 3) {
        // start / 2 picks the record and the parity of start picks the index: 6 is record 3 at
        // index 6, while 9 is record 4 at count - 10, close to the end.
        const std::size_t index = start % 2 == 0 ? start % count : count - 1 - start % 11;
        simd::RecordCursor x{starts[start / 2], index, 0}, y = x;
        // Filled with 9 so that it shows which coefficients a twin wrote and which it left alone.
        std::vector<std::int32_t> a(count, 9), b(count, 9);
        scalar_records.unpack_short_records(stream.data(), stream.size(), p.tagged, count,
                                            positions.data(), a.data(), x);
        avx2_records.unpack_short_records(stream.data(), stream.size(), p.tagged, count,
                                          positions.data(), b.data(), y);
        ASSERT_EQ(x.position, y.position) << "from record " << start;
        ASSERT_EQ(x.index, y.index) << "from record " << start;
        ASSERT_EQ(x.bits, y.bits) << "from record " << start;
        ASSERT_EQ(a, b) << "from record " << start;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, RecordTwins,
                         ::testing::Values(RecordCase{true, 0, 0, 5}, RecordCase{true, 5, 0, 5},
                                           RecordCase{true, 40, 0, 0}, RecordCase{true, 0, 3, 5},
                                           RecordCase{false, 0, 0, 5}, RecordCase{false, 5, 0, 0},
                                           RecordCase{false, 40, 0, 5}),
                         record_name);

TEST(SampleKernels, ScalarRoundsAndClamps) {
    // Fixed expected bytes, which the twin comparisons cannot give, since they show only that both
    // agree. Two-byte samples are stored low byte first: 300 is 44, 1. Rounding comes before
    // clamping, so 65535.5 goes to 65536 and then down to 65535.
    const double a[] = {-3.0, -0.5, 0.49, 0.5, 254.5, 255.49, 300.0, 70000.0, 65535.5};
    Bytes bytes(9), words(18);
    scalar.round_to_samples(a, 9, 1, bytes.data());
    EXPECT_EQ(bytes, (Bytes{0, 0, 0, 1, 255, 255, 255, 255, 255}));
    scalar.round_to_samples(a, 9, 2, words.data());
    EXPECT_EQ(words, (Bytes{0, 0, 0, 0, 0, 0, 1, 0, 255, 0, 255, 0, 44, 1, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// Two runs and values, of the encoded stream 5, 0, 0, -1, 1, 2, 0, -2, then
// a record with a two-byte run that the caller's general path reads.
TEST(RecordKernels, ScalarDecodesWholeWindows) {
    // Records of tag, run and value. Values are zigzag encoded, so 10 is 5, 1 is -1, 2 is 1, 4 is
    // 2 and 3 is -2. The last record's run, 0x80 0x01, is 128.
    const Bytes stream = {0, 0, 10, 0, 2, 1, 0, 0, 2, 0, 0, 4, 0, 1, 3, 0, 0x80, 1, 3};
    std::vector<std::uint32_t> positions(300);
    // Each coefficient maps to its own index, so the raster reads in stream order.
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::uint32_t>(i);
    std::vector<std::int32_t> raster(300, 0);
    simd::RecordCursor cursor{0, 0, 0};
    scalar_records.unpack_short_records(stream.data(), stream.size(), true, 300, positions.data(),
                                        raster.data(), cursor);
    // Five records of 3 bytes are consumed, leaving the cursor on the tag of the sixth. They cover
    // 1 + 3 + 1 + 1 + 2 = 8 coefficients.
    EXPECT_EQ(cursor.position, 15u);
    EXPECT_EQ(cursor.index, 8u);
    // The OR of the values as encoded, 10 | 1 | 2 | 4 | 3 = 15; the decoded magnitudes would give
    // only 7.
    EXPECT_EQ(cursor.bits, 0x0Fu);
    // The ninth entry is past the last decoded coefficient and must still hold its initial zero.
    EXPECT_EQ(std::vector<std::int32_t>(raster.begin(), raster.begin() + 9),
              (std::vector<std::int32_t>{5, 0, 0, -1, 1, 2, 0, -2, 0}));
}

}  // namespace
