// SPDX-License-Identifier: MIT
// Dyadic 2-D wavelet transform of one plane with uniform quantisation.
//
// Mallat layout: each level lifts every row, then every column, of the current
// low band (rw x rh, starting at w x h) in place; a line of n values ends up as
// its ceil(n/2) low-pass values followed by its floor(n/2) high-pass values,
// and the next level works on the top-left ceil(rw/2) x ceil(rh/2) corner.
// The inverse undoes the deepest level first, columns before rows.
//
// Filters: reversible 5/3 in 64-bit integers, irreversible CDF 9/7 in double.
// Line ends use whole-sample symmetric extension, which comes down to clamping
// the neighbour index. Each 9/7 step is (sum of neighbours) * constant + target
// and the build forbids contraction, so every machine rounds the same way.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "internal.hpp"
#include "wavelet_internal.hpp"

namespace quor::v2 {
namespace {

constexpr double kAlpha = -1.586134342;
constexpr double kBeta = -0.05298011854;
constexpr double kGamma = 0.8829110762;
constexpr double kDelta = 0.4435068522;
constexpr double kScale = 1.149604398;

// wavelet_forward refuses deeper requests; 8 levels already reduce the
// largest tile side (256) to a 2-value band.
constexpr unsigned kMaxLevels = 8;

// Beyond 32 halvings every band of a 32-bit side is one value wide.
constexpr unsigned kMaxUsefulLevels = 32;

// ceil(v / 2^shift) without overflow for any shift.
std::uint64_t ceil_shift(std::uint32_t v, unsigned shift) {
    if (shift >= 32) return v == 0 ? 0 : 1;
    return (std::uint64_t{v} + (std::uint64_t{1} << shift) - 1) >> shift;
}

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    const std::int64_t remainder = value % divisor;
    return (remainder != 0 && (remainder < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// The inverse takes any coefficients, so 5/3 sums wrap instead of
// overflowing; for everything the forward transform produces they are exact.
std::int64_t wrapping_add(std::int64_t x, std::int64_t y) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y));
}

std::int64_t wrapping_sub(std::int64_t x, std::int64_t y) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(y));
}

// Truncation toward zero. Out-of-range values and NaN give INT64_MIN, the
// answer of the x86 conversion, without the undefined behaviour of a cast.
std::int64_t truncate_to_int64(double v) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (v >= -kLimit && v < kLimit) return static_cast<std::int64_t>(v);
    return std::numeric_limits<std::int64_t>::min();
}

void load(double v, double& out) { out = v; }
void load(double v, std::int64_t& out) { out = truncate_to_int64(v); }

// The lifting steps work on e[0..half) and o[0..odds) with half >= odds >= 1.
// o[-1] reads as o[0], e[half] as e[half-1], o[odds] as o[odds-1].

std::int64_t predict53(const std::int64_t* e, std::size_t half, std::size_t i) {
    return floor_div(wrapping_add(e[i], e[std::min(i + 1, half - 1)]), 2);
}

std::int64_t update53(const std::int64_t* o, std::size_t odds, std::size_t i) {
    const std::int64_t sum = wrapping_add(o[i == 0 ? 0 : i - 1], o[std::min(i, odds - 1)]);
    return floor_div(wrapping_add(sum, 2), 4);
}

void lift53_forward(std::int64_t* e, std::int64_t* o, std::size_t half, std::size_t odds) {
    for (std::size_t i = 0; i < odds; ++i) o[i] = wrapping_sub(o[i], predict53(e, half, i));
    for (std::size_t i = 0; i < half; ++i) e[i] = wrapping_add(e[i], update53(o, odds, i));
}

void lift53_inverse(std::int64_t* e, std::int64_t* o, std::size_t half, std::size_t odds) {
    for (std::size_t i = 0; i < half; ++i) e[i] = wrapping_sub(e[i], update53(o, odds, i));
    for (std::size_t i = 0; i < odds; ++i) o[i] = wrapping_add(o[i], predict53(e, half, i));
}

void predict97(const double* e, double* o, std::size_t half, std::size_t odds, double c) {
    for (std::size_t i = 0; i < odds; ++i) o[i] = (e[i] + e[std::min(i + 1, half - 1)]) * c + o[i];
}

void update97(double* e, const double* o, std::size_t half, std::size_t odds, double c) {
    for (std::size_t i = 0; i < half; ++i) {
        e[i] = (o[i == 0 ? 0 : i - 1] + o[std::min(i, odds - 1)]) * c + e[i];
    }
}

void unpredict97(const double* e, double* o, std::size_t half, std::size_t odds, double c) {
    for (std::size_t i = 0; i < odds; ++i) o[i] = o[i] - (e[i] + e[std::min(i + 1, half - 1)]) * c;
}

void unupdate97(double* e, const double* o, std::size_t half, std::size_t odds, double c) {
    for (std::size_t i = 0; i < half; ++i) {
        e[i] = e[i] - (o[i == 0 ? 0 : i - 1] + o[std::min(i, odds - 1)]) * c;
    }
}

void lift97_forward(double* e, double* o, std::size_t half, std::size_t odds) {
    predict97(e, o, half, odds, kAlpha);
    update97(e, o, half, odds, kBeta);
    predict97(e, o, half, odds, kGamma);
    update97(e, o, half, odds, kDelta);
    for (std::size_t i = 0; i < half; ++i) e[i] = e[i] * kScale;
    for (std::size_t i = 0; i < odds; ++i) o[i] = o[i] / kScale;  // not * (1/k): that rounds differently
}

void lift97_inverse(double* e, double* o, std::size_t half, std::size_t odds) {
    for (std::size_t i = 0; i < half; ++i) e[i] = e[i] / kScale;
    for (std::size_t i = 0; i < odds; ++i) o[i] = o[i] * kScale;
    unupdate97(e, o, half, odds, kDelta);
    unpredict97(e, o, half, odds, kGamma);
    unupdate97(e, o, half, odds, kBeta);
    unpredict97(e, o, half, odds, kAlpha);
}

template <typename T>
using Lift = void (*)(T*, T*, std::size_t, std::size_t);

// One line of n >= 2 values, `stride` apart. The scratch holds e then o, so
// splitting happens on the way in and the result is written straight back.
template <typename T>
void forward_line(double* p, std::size_t stride, std::size_t n, T* x, Lift<T> lift) {
    const std::size_t half = (n + 1) / 2;
    for (std::size_t i = 0; i < half; ++i) load(p[2 * i * stride], x[i]);
    for (std::size_t i = 0; i < n / 2; ++i) load(p[(2 * i + 1) * stride], x[half + i]);
    lift(x, x + half, half, n / 2);
    for (std::size_t i = 0; i < n; ++i) p[i * stride] = static_cast<double>(x[i]);
}

template <typename T>
void inverse_line(double* p, std::size_t stride, std::size_t n, T* x, Lift<T> lift) {
    const std::size_t half = (n + 1) / 2;
    for (std::size_t i = 0; i < n; ++i) load(p[i * stride], x[i]);
    lift(x, x + half, half, n / 2);
    for (std::size_t i = 0; i < half; ++i) p[2 * i * stride] = static_cast<double>(x[i]);
    for (std::size_t i = 0; i < n / 2; ++i) p[(2 * i + 1) * stride] = static_cast<double>(x[half + i]);
}

// Callers have checked levels_fit, so every line has at least two values.
template <typename T>
void forward_levels(std::vector<double>& a, std::uint32_t w, std::uint32_t h, unsigned levels,
                    Lift<T> lift) {
    if (levels == 0) return;
    std::vector<T> scratch(std::max(w, h));
    std::size_t rw = w;
    std::size_t rh = h;
    for (unsigned level = 0; level < levels; ++level) {
        for (std::size_t y = 0; y < rh; ++y) forward_line(a.data() + y * w, 1, rw, scratch.data(), lift);
        for (std::size_t x = 0; x < rw; ++x) forward_line(a.data() + x, w, rh, scratch.data(), lift);
        rw = (rw + 1) / 2;
        rh = (rh + 1) / 2;
    }
}

// The inverse checks no levels: lines of a single value are left unchanged.
template <typename T>
void inverse_levels(std::vector<double>& a, std::uint32_t w, std::uint32_t h, unsigned levels,
                    Lift<T> lift) {
    levels = std::min(levels, kMaxUsefulLevels);
    if (levels == 0 || a.empty()) return;
    std::vector<T> scratch(std::max(w, h));
    for (unsigned level = levels; level-- > 0;) {
        const std::size_t rw = ceil_shift(w, level);
        const std::size_t rh = ceil_shift(h, level);
        if (rh >= 2) {
            for (std::size_t x = 0; x < rw; ++x) inverse_line(a.data() + x, w, rh, scratch.data(), lift);
        }
        if (rw >= 2) {
            for (std::size_t y = 0; y < rh; ++y) inverse_line(a.data() + y * w, 1, rw, scratch.data(), lift);
        }
    }
}

}  // namespace

bool levels_fit(std::uint32_t w, std::uint32_t h, unsigned levels) {
    if (levels == 0) return true;
    return ceil_shift(w, levels - 1) >= 2 && ceil_shift(h, levels - 1) >= 2;
}

std::vector<std::int64_t> wavelet_forward(const std::uint8_t* data, std::uint32_t w,
                                          std::uint32_t h, std::uint8_t bps, bool rev,
                                          unsigned levels, double q) {
    if (data == nullptr || w == 0 || h == 0 || q == 0 || levels > kMaxLevels ||
        !levels_fit(w, h, levels)) {
        throw std::invalid_argument("invalid wavelet input");
    }
    const std::size_t count = std::size_t{w} * h;
    std::vector<double> a(count);
    if (bps == 1) {
        for (std::size_t i = 0; i < count; ++i) a[i] = data[i];
    } else {
        for (std::size_t i = 0; i < count; ++i) a[i] = read16(data + 2 * i);
    }
    if (rev) {
        forward_levels<std::int64_t>(a, w, h, levels, lift53_forward);
    } else {
        forward_levels<double>(a, w, h, levels, lift97_forward);
    }
    std::vector<std::int64_t> coefficients(count);
    for (std::size_t i = 0; i < count; ++i) coefficients[i] = std::llround(a[i] / q);
    return coefficients;
}

std::vector<std::uint8_t> wavelet_inverse(const std::int64_t* coeff, std::size_t count,
                                          std::uint32_t w, std::uint32_t h, std::uint8_t bps,
                                          bool rev, unsigned levels, double q) {
    if (count != std::size_t{w} * h) throw std::invalid_argument("invalid coefficient count");
    std::vector<double> a(count);
    for (std::size_t i = 0; i < count; ++i) a[i] = static_cast<double>(coeff[i]) * q;
    if (rev) {
        inverse_levels<std::int64_t>(a, w, h, levels, lift53_inverse);
    } else {
        inverse_levels<double>(a, w, h, levels, lift97_inverse);
    }
    const bool wide = bps != 1;
    const long long top = wide ? 65535 : 255;
    Bytes out(count * (wide ? 2 : 1));
    for (std::size_t i = 0; i < count; ++i) {
        const long long v = std::clamp(std::llround(a[i]), 0LL, top);
        if (wide) {
            out[2 * i] = static_cast<std::uint8_t>(v);
            out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        } else {
            out[i] = static_cast<std::uint8_t>(v);
        }
    }
    return out;
}

}  // namespace quor::v2
