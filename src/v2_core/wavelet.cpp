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

// Beyond 32 halvings every band of a 32-bit side is one value wide.
constexpr unsigned kMaxUsefulLevels = 32;

// ceil(v / 2^shift) without overflow for any shift.
std::uint64_t ceil_shift(std::uint32_t v, unsigned shift) {
    if (shift >= 32) return v == 0 ? 0 : 1;
    return (std::uint64_t{v} + (std::uint64_t{1} << shift) - 1) >> shift;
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

// std::llround without the library call where the answer fits easily:
// below 2^52 the truncation and the fraction v - t are exact, so halves go
// away from zero exactly as llround sends them.
long long round_half_away(double v) {
    constexpr double kExact = 4503599627370496.0;  // 2^52
    if (!(std::fabs(v) < kExact)) return std::llround(v);
    const long long t = static_cast<long long>(v);
    const double fraction = v - static_cast<double>(t);
    return t + (fraction >= 0.5) - (fraction <= -0.5);
}

void load(double v, double& out) { out = v; }
void load(double v, std::int64_t& out) { out = truncate_to_int64(v); }
void load(std::int64_t v, std::int64_t& out) { out = v; }

// Lines are lifted kLanes at a time, value i of lane l at x[i * lanes + l]:
// the innermost loops then run over neighbouring lines, which is where the
// work is independent and memory is contiguous.
constexpr std::size_t kLanes = 16;

// The low-pass values e[0..half) followed by the high-pass o[0..odds),
// half >= odds >= 1.
template <typename T>
struct Band {
    T* e;
    T* o;
    std::size_t half, odds, lanes;
};

// target[i] = op(target[i], source[near], source[far]) on every lane, with
// symmetric extension at both ends: a predict step reads e[i] and e[i+1]
// (e[half] reads as e[half-1]); an update step reads o[i-1] and o[i] (o[-1]
// as o[0], o[odds] as o[odds-1]).
template <typename T, typename Op>
void lift_step(T* target, std::size_t count, const T* source, std::size_t source_count,
               bool update, std::size_t lanes, Op op) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t near = update ? (i == 0 ? 0 : i - 1) : i;
        const std::size_t far = std::min(update ? i : i + 1, source_count - 1);
        const T* a = source + near * lanes;
        const T* b = source + far * lanes;
        T* t = target + i * lanes;
        for (std::size_t l = 0; l < lanes; ++l) t[l] = op(t[l], a[l], b[l]);
    }
}

template <typename T, typename Op>
void predict(const Band<T>& b, Op op) {
    lift_step(b.o, b.odds, b.e, b.half, false, b.lanes, op);
}

template <typename T, typename Op>
void update(const Band<T>& b, Op op) {
    lift_step(b.e, b.half, b.o, b.odds, true, b.lanes, op);
}

// Floor division by 2 and 4 as arithmetic shifts (what GCC and Clang do with
// a negative left operand, and C++20 requires).
std::int64_t predict53(std::int64_t x, std::int64_t y) { return wrapping_add(x, y) >> 1; }

std::int64_t update53(std::int64_t x, std::int64_t y) {
    return wrapping_add(wrapping_add(x, y), 2) >> 2;
}

void lift53_forward(const Band<std::int64_t>& b) {
    predict(b, [](std::int64_t t, std::int64_t x, std::int64_t y) {
        return wrapping_sub(t, predict53(x, y));
    });
    update(b, [](std::int64_t t, std::int64_t x, std::int64_t y) {
        return wrapping_add(t, update53(x, y));
    });
}

void lift53_inverse(const Band<std::int64_t>& b) {
    update(b, [](std::int64_t t, std::int64_t x, std::int64_t y) {
        return wrapping_sub(t, update53(x, y));
    });
    predict(b, [](std::int64_t t, std::int64_t x, std::int64_t y) {
        return wrapping_add(t, predict53(x, y));
    });
}

// Forward steps are (x + y) * c + t, inverse steps t - (x + y) * c.
auto lift97(double c) {
    return [c](double t, double x, double y) { return (x + y) * c + t; };
}

auto unlift97(double c) {
    return [c](double t, double x, double y) { return t - (x + y) * c; };
}

// Dividing by k is not multiplying by 1/k: that would round differently.
void scale97_forward(const Band<double>& b) {
    for (std::size_t i = 0; i < b.half * b.lanes; ++i) b.e[i] = b.e[i] * kScale;
    for (std::size_t i = 0; i < b.odds * b.lanes; ++i) b.o[i] = b.o[i] / kScale;
}

void scale97_inverse(const Band<double>& b) {
    for (std::size_t i = 0; i < b.half * b.lanes; ++i) b.e[i] = b.e[i] / kScale;
    for (std::size_t i = 0; i < b.odds * b.lanes; ++i) b.o[i] = b.o[i] * kScale;
}

void lift97_forward(const Band<double>& b) {
    predict(b, lift97(kAlpha));
    update(b, lift97(kBeta));
    predict(b, lift97(kGamma));
    update(b, lift97(kDelta));
    scale97_forward(b);
}

void lift97_inverse(const Band<double>& b) {
    scale97_inverse(b);
    update(b, unlift97(kDelta));
    predict(b, unlift97(kGamma));
    update(b, unlift97(kBeta));
    predict(b, unlift97(kAlpha));
}

template <typename T>
using Lift = void (*)(const Band<T>&);

// `lanes` lines of n >= 2 values: value i of line l is p[i * step + l * lane_step].
// The plane holds doubles, or integers on the reversible fast path.
template <typename P>
struct Lines {
    P* p;
    std::size_t step, lane_step, n, lanes;
    P& at(std::size_t i, std::size_t l) const { return p[i * step + l * lane_step]; }
};

// Where value i of a line of n values lands when its ceil(n/2) evens move
// ahead of its odds.
std::size_t split_position(std::size_t i, std::size_t half) {
    return i % 2 == 0 ? i / 2 : half + i / 2;
}

// A run of up to kLanes lines of the longest side, and never more values
// than the plane itself holds.
std::size_t scratch_size(std::uint32_t w, std::uint32_t h) {
    return std::max(std::size_t{w} * std::min<std::size_t>(kLanes, h),
                    std::size_t{h} * std::min<std::size_t>(kLanes, w));
}

// Value i of every lane to and from slot[0 .. lanes). In a column pass the
// lanes are neighbours in memory, and the separate loop for that case
// becomes plain vector copies.
template <typename P, typename T>
void take(const Lines<P>& lines, std::size_t i, T* slot) {
    const P* from = &lines.at(i, 0);
    if (lines.lane_step == 1) {
        for (std::size_t l = 0; l < lines.lanes; ++l) load(from[l], slot[l]);
    } else {
        for (std::size_t l = 0; l < lines.lanes; ++l) load(from[l * lines.lane_step], slot[l]);
    }
}

template <typename P, typename T>
void put(const Lines<P>& lines, std::size_t i, const T* slot) {
    P* to = &lines.at(i, 0);
    if (lines.lane_step == 1) {
        for (std::size_t l = 0; l < lines.lanes; ++l) to[l] = static_cast<P>(slot[l]);
    } else {
        for (std::size_t l = 0; l < lines.lanes; ++l) to[l * lines.lane_step] = static_cast<P>(slot[l]);
    }
}

// Splitting into e and o happens on the way into the scratch; the result
// goes straight back.
template <typename P, typename T>
void forward_lines(const Lines<P>& lines, T* x, Lift<T> lift) {
    const std::size_t half = (lines.n + 1) / 2;
    const std::size_t lanes = lines.lanes;
    for (std::size_t i = 0; i < lines.n; ++i) take(lines, i, x + split_position(i, half) * lanes);
    lift({x, x + half * lanes, half, lines.n / 2, lanes});
    for (std::size_t i = 0; i < lines.n; ++i) put(lines, i, x + i * lanes);
}

template <typename P, typename T>
void inverse_lines(const Lines<P>& lines, T* x, Lift<T> lift) {
    const std::size_t half = (lines.n + 1) / 2;
    const std::size_t lanes = lines.lanes;
    for (std::size_t i = 0; i < lines.n; ++i) take(lines, i, x + i * lanes);
    lift({x, x + half * lanes, half, lines.n / 2, lanes});
    for (std::size_t i = 0; i < lines.n; ++i) put(lines, i, x + split_position(i, half) * lanes);
}

// Runs `pass` over the rows (first `rw` values of rows 0..rh) or the
// columns (first `rh` values of columns 0..rw) of the band, kLanes at a time.
template <typename P, typename Pass>
void each_row(P* a, std::size_t w, std::size_t rw, std::size_t rh, Pass pass) {
    for (std::size_t y = 0; y < rh; y += kLanes) {
        pass(Lines<P>{a + y * w, 1, w, rw, std::min(kLanes, rh - y)});
    }
}

template <typename P, typename Pass>
void each_column(P* a, std::size_t w, std::size_t rw, std::size_t rh, Pass pass) {
    for (std::size_t x = 0; x < rw; x += kLanes) {
        pass(Lines<P>{a + x, w, 1, rh, std::min(kLanes, rw - x)});
    }
}

// Callers have checked levels_fit, so every line has at least two values.
template <typename T, typename P>
void forward_levels(std::vector<P>& a, std::uint32_t w, std::uint32_t h, unsigned levels,
                    Lift<T> lift) {
    if (levels == 0) return;
    std::vector<T> scratch(scratch_size(w, h));
    const auto pass = [&](const Lines<P>& lines) { forward_lines(lines, scratch.data(), lift); };
    std::size_t rw = w;
    std::size_t rh = h;
    for (unsigned level = 0; level < levels; ++level) {
        each_row(a.data(), w, rw, rh, pass);
        each_column(a.data(), w, rw, rh, pass);
        rw = (rw + 1) / 2;
        rh = (rh + 1) / 2;
    }
}

// The inverse checks no levels: lines of a single value are left unchanged.
template <typename T, typename P>
void inverse_levels(std::vector<P>& a, std::uint32_t w, std::uint32_t h, unsigned levels,
                    Lift<T> lift) {
    levels = std::min(levels, kMaxUsefulLevels);
    if (levels == 0 || a.empty()) return;
    std::vector<T> scratch(scratch_size(w, h));
    const auto pass = [&](const Lines<P>& lines) { inverse_lines(lines, scratch.data(), lift); };
    for (unsigned level = levels; level-- > 0;) {
        const std::size_t rw = ceil_shift(w, level);
        const std::size_t rh = ceil_shift(h, level);
        if (rh >= 2) each_column(a.data(), w, rw, rh, pass);
        if (rw >= 2) each_row(a.data(), w, rw, rh, pass);
    }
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

// An inverse 5/3 level at most multiplies the largest magnitude by 6.25 (plus
// a little), so coefficients below 2^28 stay below 2^50 through 8 levels: a
// double plane would hold the very same integers, and the integer plane gives
// the same samples. Anything else takes the double plane.
bool integers_stay_exact(const std::int64_t* coeff, std::size_t count, unsigned levels) {
    constexpr std::int64_t kLimit = std::int64_t{1} << 28;
    if (levels > kMaxLevels) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (coeff[i] >= kLimit || coeff[i] <= -kLimit) return false;
    }
    return true;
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

std::vector<std::int64_t> wavelet_forward(const std::uint8_t* data, std::uint32_t w,
                                          std::uint32_t h, std::uint8_t bps, bool rev,
                                          unsigned levels, double q) {
    if (data == nullptr || w == 0 || h == 0 || q == 0 || levels > kMaxLevels ||
        !levels_fit(w, h, levels)) {
        throw std::invalid_argument("invalid wavelet input");
    }
    const std::size_t count = std::size_t{w} * h;
    std::vector<std::int64_t> coefficients(count);
    if (rev) {
        // 16-bit samples grow below 2^33 through 8 levels, where a double
        // plane holds the same integers: lift them in place, no conversions.
        std::vector<std::int64_t> a = samples_of<std::int64_t>(data, count, bps);
        forward_levels<std::int64_t>(a, w, h, levels, lift53_forward);
        if (q == 1.0) return a;
        for (std::size_t i = 0; i < count; ++i) {
            coefficients[i] = round_half_away(static_cast<double>(a[i]) / q);
        }
        return coefficients;
    }
    std::vector<double> a = samples_of<double>(data, count, bps);
    forward_levels<double>(a, w, h, levels, lift97_forward);
    for (std::size_t i = 0; i < count; ++i) coefficients[i] = round_half_away(a[i] / q);
    return coefficients;
}

std::vector<std::uint8_t> wavelet_inverse(const std::int64_t* coeff, std::size_t count,
                                          std::uint32_t w, std::uint32_t h, std::uint8_t bps,
                                          bool rev, unsigned levels, double q) {
    if (count != std::size_t{w} * h) throw std::invalid_argument("invalid coefficient count");
    if (rev && q == 1.0 && integers_stay_exact(coeff, count, levels)) {
        std::vector<std::int64_t> a(coeff, coeff + count);
        inverse_levels<std::int64_t>(a, w, h, levels, lift53_inverse);
        return clamped_samples(a, bps, [](std::int64_t v) { return v; });
    }
    std::vector<double> a(count);
    for (std::size_t i = 0; i < count; ++i) a[i] = static_cast<double>(coeff[i]) * q;
    if (rev) {
        inverse_levels<std::int64_t>(a, w, h, levels, lift53_inverse);
    } else {
        inverse_levels<double>(a, w, h, levels, lift97_inverse);
    }
    return clamped_samples(a, bps, round_half_away);
}

}  // namespace quor::v2
