// SPDX-License-Identifier: MIT
// Dyadic 2-D wavelet transform of one plane with uniform quantization.
//
// Mallat layout: each level lifts every row, then every column, of the current
// low band (rw x rh, starting at w x h) in place; a line of n values ends up as
// its ceil(n/2) low-pass values followed by its floor(n/2) high-pass values,
// and the next level works on the top-left ceil(rw/2) x ceil(rh/2) corner.
// The inverse undoes the deepest level first, columns before rows.
//
// Filters: reversible 5/3 on integers, irreversible CDF 9/7 in double, both
// lifted by the processor kernels (simd::kernels<simd::WaveletLift>()), which
// follow the stated order of operations per value on every machine. The 5/3
// planes are int32 where the magnitudes provably fit, int64 otherwise, and
// for coefficients too large for exact integers a double plane truncated to
// int64 around every pass, as a transform on doubles would see them.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "v2_core/internal.hpp"
#include "v2_core/wavelet_internal.hpp"
#include "v2_simd/wavelet_lift.hpp"

namespace quor::v2 {
namespace {


// Beyond 32 halvings every band of a 32-bit side is one value wide.
constexpr unsigned kMaxUsefulLevels = 32;

// ceil(v / 2^shift) without overflow for any shift.
std::uint64_t ceil_shift(std::uint32_t v, unsigned shift) {
    if (shift >= 32) return v == 0 ? 0 : 1;
    return (std::uint64_t{v} + (std::uint64_t{1} << shift) - 1) >> shift;
}

// Truncation toward zero. Out-of-range values and NaN give INT64_MIN, the
// answer of the x86 conversion, without the undefined behaviour of a cast.
std::int64_t truncate_to_int64(double v) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (v >= -kLimit && v < kLimit) return static_cast<std::int64_t>(v);
    return std::numeric_limits<std::int64_t>::min();
}

// Grows and never shrinks, so each thread allocates once per plane size.
template <typename T>
T* scratch(std::size_t count) {
    thread_local std::vector<T> buffer;
    if (buffer.size() < count) buffer.resize(count);
    return buffer.data();
}

// pass(columns, band width, band height) for every pass of every level.
// Callers have checked levels_fit, so every line has at least two values.
template <typename Pass>
void forward_levels(std::uint32_t w, std::uint32_t h, unsigned levels, Pass pass) {
    std::size_t rw = w;
    std::size_t rh = h;
    for (unsigned level = 0; level < levels; ++level) {
        pass(false, rw, rh);
        pass(true, rw, rh);
        rw = (rw + 1) / 2;
        rh = (rh + 1) / 2;
    }
}

// The inverse checks no levels: lines of a single value are left unchanged.
template <typename Pass>
void inverse_levels(std::uint32_t w, std::uint32_t h, unsigned levels, Pass pass) {
    levels = std::min(levels, kMaxUsefulLevels);
    for (unsigned level = levels; level-- > 0;) {
        const std::size_t rw = ceil_shift(w, level);
        const std::size_t rh = ceil_shift(h, level);
        if (rh >= 2) pass(true, rw, rh);
        if (rw >= 2) pass(false, rw, rh);
    }
}

template <typename T>
using PassKernel = void (*)(T*, std::size_t, std::size_t, std::size_t, bool, T*);

template <typename T>
void lift_levels(T* plane, std::uint32_t w, std::uint32_t h, unsigned levels, bool inverse,
                 PassKernel<T> rows, PassKernel<T> columns) {
    T* work = scratch<T>(simd::lift_scratch_size(w, h));
    const auto pass = [&](bool on_columns, std::size_t rw, std::size_t rh) {
        (on_columns ? columns : rows)(plane, w, rw, rh, inverse, work);
    };
    inverse ? inverse_levels(w, h, levels, pass) : forward_levels(w, h, levels, pass);
}

void lift97(double* plane, std::uint32_t w, std::uint32_t h, unsigned levels, bool inverse) {
    const simd::WaveletLift& k = simd::kernels<simd::WaveletLift>();
    lift_levels<double>(plane, w, h, levels, inverse, k.lift97_rows, k.lift97_columns);
}

void lift53(std::int32_t* plane, std::uint32_t w, std::uint32_t h, unsigned levels, bool inverse) {
    const simd::WaveletLift& k = simd::kernels<simd::WaveletLift>();
    lift_levels<std::int32_t>(plane, w, h, levels, inverse, k.lift53_rows, k.lift53_columns);
}

// Only the scalar twin lifts int64 lanes: they serve magnitudes real tiles
// never reach.
void lift53(std::int64_t* plane, std::uint32_t w, std::uint32_t h, unsigned levels, bool inverse) {
    lift_levels<std::int64_t>(plane, w, h, levels, inverse, simd::scalar::lift53_rows_int64,
                              simd::scalar::lift53_columns_int64);
}

// The reversible inverse on a double plane: every pass sees the band
// truncated to int64 and writes its integers back as doubles.
void inverse53_through_doubles(double* plane, std::uint32_t w, std::uint32_t h, unsigned levels) {
    const std::size_t area = std::size_t{w} * h;
    std::int64_t* band = scratch<std::int64_t>(area + simd::lift_scratch_size(w, h));
    std::int64_t* work = band + area;
    inverse_levels(w, h, levels, [&](bool on_columns, std::size_t rw, std::size_t rh) {
        for (std::size_t y = 0; y < rh; ++y) {
            for (std::size_t x = 0; x < rw; ++x) {
                band[y * rw + x] = truncate_to_int64(plane[y * w + x]);
            }
        }
        if (on_columns) {
            simd::scalar::lift53_columns_int64(band, rw, rw, rh, true, work);
        } else {
            simd::scalar::lift53_rows_int64(band, rw, rw, rh, true, work);
        }
        for (std::size_t y = 0; y < rh; ++y) {
            for (std::size_t x = 0; x < rw; ++x) {
                plane[y * w + x] = static_cast<double>(band[y * rw + x]);
            }
        }
    });
}

template <typename P>
std::vector<P> samples_of(const std::uint8_t* data, std::size_t count, std::uint8_t bps) {
    std::vector<P> a(count);
    if (bps == 1) {
        for (std::size_t i = 0; i < count; ++i) a[i] = data[i];
    } else {
        for (std::size_t i = 0; i < count; ++i) a[i] = read16(data + 2 * i);
    }
    return a;
}

template <typename T>
std::vector<std::int64_t> quantized(const std::vector<T>& a, double q) {
    std::vector<std::int64_t> coefficients(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        coefficients[i] = q == 1.0 && std::is_integral_v<T>
                              ? static_cast<std::int64_t>(a[i])
                              : simd::round_half_away(static_cast<double>(a[i]) / q);
    }
    return coefficients;
}

std::uint64_t largest_magnitude(const std::int64_t* values, std::size_t count) {
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t bits = static_cast<std::uint64_t>(values[i]);
        largest = std::max(largest, values[i] < 0 ? 0 - bits : bits);
    }
    return largest;
}

// An inverse 5/3 level at most multiplies the largest magnitude by 6.25 (plus
// a little), so coefficients below 2^28 stay below 2^50 through 8 levels: a
// double plane would hold the very same integers, and an int64 plane gives
// the same samples.
bool int64_stays_exact(std::uint64_t largest, unsigned levels) {
    return levels <= kMaxLevels && largest < (std::uint64_t{1} << 28);
}

template <typename P, typename Round>
Bytes clamped_samples(const std::vector<P>& a, std::uint8_t bps, Round round) {
    const bool wide = bps != 1;
    const long long top = wide ? 65535 : 255;
    Bytes out(a.size() * (wide ? 2 : 1));
    for (std::size_t i = 0; i < a.size(); ++i) {
        const long long v = std::clamp<long long>(round(a[i]), 0LL, top);
        if (wide) {
            out[2 * i] = static_cast<std::uint8_t>(v);
            out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        } else {
            out[i] = static_cast<std::uint8_t>(v);
        }
    }
    return out;
}

}  // namespace

bool levels_fit(std::uint32_t w, std::uint32_t h, unsigned levels) {
    if (levels == 0) return true;
    return ceil_shift(w, levels - 1) >= 2 && ceil_shift(h, levels - 1) >= 2;
}

// Each forward 5/3 pass at most doubles the largest magnitude M (the predict
// gives |o'| <= M + M, the update |e'| <= M + floor((4M + 2) / 4) = 2M), and
// its sums stay within 4M + 2. Samples below 2^bits therefore reach at most
// 2^(bits + 2L - 1) before the last of 2L passes, whose sums stay below
// 2^(bits + 2L + 1) + 2: int32 holds that while bits + 2L + 1 <= 30.
bool forward53_fits_int32(std::uint8_t bps, unsigned levels) {
    const unsigned bits = bps == 1 ? 8 : 16;
    return levels <= kMaxLevels && bits + 2 * levels + 1 <= 30;
}

// An inverse 5/3 pass turns a largest magnitude M >= 1 into at most
// M + (M + 1) / 2 (undo update) and then 2.5M + 0.5 (undo predict), with sums
// up to 3M + 1; a level of two passes stays below 8M and its sums below 10M.
// Coefficients up to 2^(30 - 3L) thus keep every value within 2^30 and every
// sum within 2^31 * 10/16 through L levels.
std::uint64_t inverse53_int32_limit(unsigned levels) {
    return levels > 10 ? 0 : std::uint64_t{1} << (30 - 3 * levels);
}

void forward97(double* plane, std::uint32_t w, std::uint32_t h, unsigned levels) {
    lift97(plane, w, h, levels, false);
}

void inverse97(double* plane, std::uint32_t w, std::uint32_t h, unsigned levels) {
    lift97(plane, w, h, levels, true);
}

namespace {

// The last inverse pass lifts the rows at full width; it writes samples
// instead of lifted values, and only of the rows the caller keeps.
template <typename T>
using LastPass = void (*)(T*, std::size_t, std::size_t, const simd::SampleRows&, T*);
template <typename T>
using ToSamples = void (*)(const T*, std::size_t, std::uint8_t, std::uint8_t*);

template <typename T>
void inverse_to_samples(T* plane, std::uint32_t w, std::uint32_t h, unsigned levels,
                        const simd::SampleRows& to, PassKernel<T> rows, PassKernel<T> columns,
                        LastPass<T> last, ToSamples<T> convert) {
    T* work = scratch<T>(simd::lift_scratch_size(w, h));
    bool converted = false;
    inverse_levels(w, h, levels, [&](bool on_columns, std::size_t rw, std::size_t rh) {
        if (on_columns) {
            columns(plane, w, rw, rh, true, work);
        } else if (rw == w) {
            last(plane, w, rw, to, work);
            converted = true;
        } else {
            rows(plane, w, rw, rh, true, work);
        }
    });
    if (converted) return;
    for (std::size_t y = 0; y < to.rows; ++y) {
        convert(plane + y * w, to.columns, to.bps, to.out + y * to.out_stride);
    }
}

}  // namespace

void inverse97_to_samples(double* plane, std::uint32_t w, std::uint32_t h, unsigned levels,
                          const simd::SampleRows& to) {
    const simd::WaveletLift& k = simd::kernels<simd::WaveletLift>();
    inverse_to_samples<double>(plane, w, h, levels, to, k.lift97_rows, k.lift97_columns,
                               k.lift97_rows_to_samples, k.round_to_samples);
}

void inverse53_to_samples(std::int32_t* plane, std::uint32_t w, std::uint32_t h, unsigned levels,
                          const simd::SampleRows& to) {
    const simd::WaveletLift& k = simd::kernels<simd::WaveletLift>();
    inverse_to_samples<std::int32_t>(plane, w, h, levels, to, k.lift53_rows, k.lift53_columns,
                                     k.lift53_rows_to_samples, k.clamp_to_samples);
}

void forward53(std::int32_t* plane, std::uint32_t w, std::uint32_t h, unsigned levels) {
    lift53(plane, w, h, levels, false);
}

void inverse53(std::int32_t* plane, std::uint32_t w, std::uint32_t h, unsigned levels) {
    lift53(plane, w, h, levels, true);
}

std::vector<std::int64_t> wavelet_forward(const std::uint8_t* data, std::uint32_t w,
                                          std::uint32_t h, std::uint8_t bps, bool rev,
                                          unsigned levels, double q) {
    if (data == nullptr || w == 0 || h == 0 || q == 0 || levels > kMaxLevels ||
        !levels_fit(w, h, levels)) {
        throw std::invalid_argument("invalid wavelet input");
    }
    const std::size_t count = std::size_t{w} * h;
    if (rev && forward53_fits_int32(bps, levels)) {
        std::vector<std::int32_t> a = samples_of<std::int32_t>(data, count, bps);
        lift53(a.data(), w, h, levels, false);
        return quantized(a, q);
    }
    if (rev) {
        std::vector<std::int64_t> a = samples_of<std::int64_t>(data, count, bps);
        lift53(a.data(), w, h, levels, false);
        return quantized(a, q);
    }
    std::vector<double> a = samples_of<double>(data, count, bps);
    lift97(a.data(), w, h, levels, false);
    return quantized(a, q);
}

std::vector<std::uint8_t> wavelet_inverse(const std::int64_t* coeff, std::size_t count,
                                          std::uint32_t w, std::uint32_t h, std::uint8_t bps,
                                          bool rev, unsigned levels, double q) {
    if (count != std::size_t{w} * h) throw std::invalid_argument("invalid coefficient count");
    if (count == 0) return {};
    const std::uint64_t largest = rev && q == 1.0 ? largest_magnitude(coeff, count) : 0;
    if (rev && q == 1.0 && largest <= inverse53_int32_limit(levels)) {
        std::vector<std::int32_t> a(coeff, coeff + count);
        lift53(a.data(), w, h, levels, true);
        Bytes out(count * (bps == 1 ? 1 : 2));
        simd::kernels<simd::WaveletLift>().clamp_to_samples(a.data(), count, bps, out.data());
        return out;
    }
    if (rev && q == 1.0 && int64_stays_exact(largest, levels)) {
        std::vector<std::int64_t> a(coeff, coeff + count);
        lift53(a.data(), w, h, levels, true);
        return clamped_samples(a, bps, [](std::int64_t v) { return v; });
    }
    std::vector<double> a(count);
    for (std::size_t i = 0; i < count; ++i) a[i] = static_cast<double>(coeff[i]) * q;
    if (rev) {
        inverse53_through_doubles(a.data(), w, h, levels);
        return clamped_samples(a, bps, simd::round_half_away);
    }
    lift97(a.data(), w, h, levels, true);
    Bytes out(count * (bps == 1 ? 1 : 2));
    simd::kernels<simd::WaveletLift>().round_to_samples(a.data(), count, bps, out.data());
    return out;
}

}  // namespace quor::v2
