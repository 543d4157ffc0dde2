// SPDX-License-Identifier: MIT
// AVX2 twin of wavelet_lift.cpp: the 5/3 steps eight int32 lanes at a time
// through the shared passes, the 9/7 four lines at once in one sweep each;
// every lane does exactly the scalar sequence (no fused multiply-add: the
// build never passes -mfma, and contraction is off). Tails run the scalar
// expressions. Compiled with -mavx2 and run only
// when features().avx2 holds; it instantiates no library template, and its
// shared templates are instantiated on a local Ops, so no AVX2 code can leak
// into the generic build.
#include <immintrin.h>

#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "v2_simd/lift_passes.hpp"
#include "v2_simd/wavelet_lift.hpp"

namespace quor::v2::simd::avx2 {
namespace {

__m256d load(const double* p) { return _mm256_loadu_pd(p); }
void store(double* p, __m256d v) { _mm256_storeu_pd(p, v); }
__m256i load(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
void store(std::int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

template <typename T>
constexpr std::size_t kLanes = 32 / sizeof(T);

__m256i broadcast(const std::int32_t* p) { return _mm256_set1_epi32(*p); }

// [a1 .. a7, b0] and [p7, c0 .. c6]: a line's neighbours from the vectors
// already in registers.
__m256i shift_in_next(__m256i a, __m256i b) {
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(a, b, 0x21), a, 4);
}

__m256i shift_in_previous(__m256i p, __m256i c) {
    return _mm256_alignr_epi8(c, _mm256_permute2x128_si256(p, c, 0x21), 12);
}

// One 5/3 step on eight int32 lanes and on one value, whose sums wrap like
// the scalar twin's.
struct Op53 {
    bool update;
    bool inverse;

    __m256i operator()(__m256i t, __m256i x, __m256i y) const {
        const __m256i sum = _mm256_add_epi32(x, y);
        const __m256i d = update ? _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(2)), 2)
                                 : _mm256_srai_epi32(sum, 1);
        return update != inverse ? _mm256_add_epi32(t, d) : _mm256_sub_epi32(t, d);
    }
    std::int32_t operator()(std::int32_t t, std::int32_t x, std::int32_t y) const {
        std::uint32_t sum = static_cast<std::uint32_t>(x) + static_cast<std::uint32_t>(y);
        if (update) sum += 2u;
        const std::int32_t d = static_cast<std::int32_t>(sum) >> (update ? 2 : 1);
        const std::uint32_t u = static_cast<std::uint32_t>(d);
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(t) + (update != inverse ? u : 0u - u));
    }
};

Op53 op(const lift::Lift53& step) { return {step.update, step.inverse}; }

template <typename T, typename Op>
void apply_op(T* t, const T* x, const T* y, std::size_t n, const Op& op) {
    std::size_t i = 0;
    for (; i + kLanes<T> <= n; i += kLanes<T>) store(t + i, op(load(t + i), load(x + i), load(y + i)));
    for (; i < n; ++i) t[i] = op(t[i], x[i], y[i]);
}

// t[i] op= x[i], x[i+1]: each block of x is loaded once, at the offsets the
// previous step stored it, and its shifted copy built in registers; a load
// across two earlier stores would wait for both to reach the cache.
template <typename T, typename Op>
void next_op(T* t, const T* x, std::size_t n, const Op& op) {
    constexpr std::size_t lanes = kLanes<T>;
    std::size_t i = 0;
    if (n >= lanes) {
        auto a = load(x);
        for (; i + lanes <= n; i += lanes) {
            const auto b = i + lanes == n ? broadcast(x + n) : load(x + i + lanes);
            store(t + i, op(load(t + i), a, shift_in_next(a, b)));
            a = b;
        }
    }
    for (; i < n; ++i) t[i] = op(t[i], x[i], x[i + 1]);
}

// t[i] op= y[i-1], y[i], likewise.
template <typename T, typename Op>
void previous_op(T* t, const T* y, std::size_t n, const Op& op) {
    constexpr std::size_t lanes = kLanes<T>;
    std::size_t i = 0;
    if (n >= lanes) {
        auto p = broadcast(y - 1);
        for (; i + lanes <= n; i += lanes) {
            const auto c = load(y + i);
            store(t + i, op(load(t + i), shift_in_previous(p, c), c));
            p = c;
        }
    }
    const T* before = y - 1;  // y[-1] is the line's extension slot
    for (; i < n; ++i) t[i] = op(t[i], before[i], y[i]);
}

struct Ops {
    template <typename Step, typename T>
    static void apply(const Step& step, T* t, const T* x, const T* y, std::size_t n) {
        apply_op(t, x, y, n, op(step));
    }

    template <typename Step, typename T>
    static void next(const Step& step, T* t, const T* x, std::size_t n) {
        next_op(t, x, n, op(step));
    }

    template <typename Step, typename T>
    static void previous(const Step& step, T* t, const T* y, std::size_t n) {
        previous_op(t, y, n, op(step));
    }

    // Sixteen values to eight evens and eight odds, and back.
    static void split(const std::int32_t* x, std::int32_t* e, std::int32_t* o, std::size_t n) {
        const __m256i evens_first = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            const __m256i a = _mm256_permutevar8x32_epi32(load(x + i), evens_first);
            const __m256i b = _mm256_permutevar8x32_epi32(load(x + i + 8), evens_first);
            store(e + i / 2, _mm256_permute2x128_si256(a, b, 0x20));
            store(o + i / 2, _mm256_permute2x128_si256(a, b, 0x31));
        }
        for (; i + 1 < n; i += 2) {
            e[i / 2] = x[i];
            o[i / 2] = x[i + 1];
        }
        if (i < n) e[i / 2] = x[i];
    }

    static void merge(const std::int32_t* e, const std::int32_t* o, std::int32_t* x, std::size_t n) {
        const __m256i alternate = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            const __m256i ev = load(e + i / 2);
            const __m256i od = load(o + i / 2);
            const __m256i low = _mm256_permute2x128_si256(ev, od, 0x20);
            const __m256i high = _mm256_permute2x128_si256(ev, od, 0x31);
            store(x + i, _mm256_permutevar8x32_epi32(low, alternate));
            store(x + i + 8, _mm256_permutevar8x32_epi32(high, alternate));
        }
        for (; i + 1 < n; i += 2) {
            x[i] = e[i / 2];
            x[i + 1] = o[i / 2];
        }
        if (i < n) x[i] = e[i / 2];
    }
};

using Passes = lift::Passes<Ops>;

// --- 9/7 lines in one pass ------------------------------------------------------
// The four lifting steps and the scaling of a line run as one sweep: step s
// of value i needs step s-1 only of values i-1 .. i+1, so each value is
// carried through all steps a value or two behind the previous step, in
// registers, and leaves the sweep finished. Every value sees exactly the
// scalar twin's operations in its order. V is four lines side by side
// (__m256d) or one (double); in(j) reads value j of the line as stored,
// out(j, v) writes value j of the result, and the two never alias.
__m256d plus(__m256d x, __m256d y) { return _mm256_add_pd(x, y); }
__m256d minus(__m256d x, __m256d y) { return _mm256_sub_pd(x, y); }
__m256d times(__m256d x, __m256d y) { return _mm256_mul_pd(x, y); }
__m256d over(__m256d x, __m256d y) { return _mm256_div_pd(x, y); }
double plus(double x, double y) { return x + y; }
double minus(double x, double y) { return x - y; }
double times(double x, double y) { return x * y; }
double over(double x, double y) { return x / y; }

template <typename V>
V splat(double c) {
    if constexpr (std::is_same_v<V, double>) {
        return c;
    } else {
        return _mm256_set1_pd(c);
    }
}

// (x + y) * c + t, and its undoing t - (x + y) * c.
template <typename V>
V lifted(V t, V x, V y, V c) { return plus(times(plus(x, y), c), t); }

template <typename V>
V unlifted(V t, V x, V y, V c) { return minus(t, times(plus(x, y), c)); }

template <typename V>
struct Constants97 {
    V a, b, g, d, k;
};

template <typename V>
Constants97<V> constants97() {
    return {splat<V>(lift::kAlpha), splat<V>(lift::kBeta), splat<V>(lift::kGamma),
            splat<V>(lift::kDelta), splat<V>(lift::kScale)};
}

// Forward: o1 = predict(a), e1 = update(b), o2 = predict(g), e2 = update(d),
// then e2 * k and o2 / k. Round i reads e[i + 1] and o[i], makes o1[i] and
// e1[i], then o2[i-1] and e2[i-1], and writes low i-1 and high i-1. A value
// past an end is its neighbour inside (whole-sample symmetric extension).
template <typename V, typename In, typename Out>
void forward97_line(std::size_t n, In in, Out out) {
    const std::size_t half = (n + 1) / 2;
    const std::size_t odds = n / 2;
    const auto [a, b, g, d, k] = constants97<V>();
    V e_next = in(0);
    V o1_prev = e_next, e1_prev = e_next, o2_prev = e_next;
    for (std::size_t i = 0; i <= half; ++i) {
        V o1 = o1_prev, e1 = e1_prev;
        if (i < half) {
            const V e = e_next;
            if (i + 1 < half) e_next = in(2 * i + 2);
            if (i < odds) o1 = lifted(in(2 * i + 1), e, e_next, a);
            e1 = lifted(e, i == 0 ? o1 : o1_prev, o1, b);
        }
        if (i > 0) {
            const std::size_t j = i - 1;
            const V o2 = j < odds ? lifted(o1_prev, e1_prev, e1, g) : o2_prev;
            out(j, times(lifted(e1_prev, j == 0 ? o2 : o2_prev, o2, d), k));
            if (j < odds) out(half + j, over(o2, k));
            o2_prev = o2;
        }
        o1_prev = o1;
        e1_prev = e1;
    }
}

// Inverse: e0 = low / k, o0 = high * k, then undo d (e1), g (o1), b (e2)
// and a (o2). Round i reads low i and high i, makes e1[i], then o1[i-1] and
// e2[i-1], then o2[i-2], and writes samples 2(i-2) and 2(i-2) + 1.
template <typename V, typename In, typename Out>
void inverse97_line(std::size_t n, In in, Out out) {
    const std::size_t half = (n + 1) / 2;
    const std::size_t odds = n / 2;
    const auto [a, b, g, d, k] = constants97<V>();
    V o0_prev = in(0);
    V e1_prev = o0_prev, o1_prev = o0_prev, e2_prev = o0_prev;
    for (std::size_t i = 0; i < half + 2; ++i) {
        V o0 = o0_prev, e1 = e1_prev;
        if (i < half) {
            const V e0 = over(in(i), k);
            if (i < odds) o0 = times(in(half + i), k);
            e1 = unlifted(e0, i == 0 ? o0 : o0_prev, o0, d);
        }
        V o1 = o1_prev, e2 = e2_prev;
        if (i >= 1 && i <= half) {
            const std::size_t j = i - 1;
            if (j < odds) o1 = unlifted(o0_prev, e1_prev, e1, g);
            e2 = unlifted(e1_prev, j == 0 ? o1 : o1_prev, o1, b);
        }
        if (i >= 2) {
            const std::size_t m = i - 2;
            out(2 * m, e2_prev);
            if (m < odds) out(2 * m + 1, unlifted(o1_prev, e2_prev, e2, a));
        }
        o0_prev = o0;
        e1_prev = e1;
        o1_prev = o1;
        e2_prev = e2;
    }
}

template <typename V, typename In, typename Out>
void lift97_line(std::size_t n, bool inverse, In in, Out out) {
    inverse ? inverse97_line<V>(n, in, out) : forward97_line<V>(n, in, out);
}

// Four rows (or columns) of doubles to four vectors holding value j of each.
void transpose4(__m256d& r0, __m256d& r1, __m256d& r2, __m256d& r3) {
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1);
    const __m256d t1 = _mm256_unpackhi_pd(r0, r1);
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
    const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
    r0 = _mm256_permute2f128_pd(t0, t2, 0x20);
    r1 = _mm256_permute2f128_pd(t1, t3, 0x20);
    r2 = _mm256_permute2f128_pd(t0, t2, 0x31);
    r3 = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Values 0 .. n-1 of rows r[0..3] to lanes[4j + l] = r[l][j], or back.
template <bool kToLanes>
void swap_layout(double* const r[4], double* lanes, std::size_t n) {
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        double* const block = lanes + 4 * j;
        __m256d v0, v1, v2, v3;
        if (kToLanes) {
            v0 = load(r[0] + j), v1 = load(r[1] + j), v2 = load(r[2] + j), v3 = load(r[3] + j);
        } else {
            v0 = load(block), v1 = load(block + 4), v2 = load(block + 8), v3 = load(block + 12);
        }
        transpose4(v0, v1, v2, v3);
        if (kToLanes) {
            store(block, v0), store(block + 4, v1), store(block + 8, v2), store(block + 12, v3);
        } else {
            store(r[0] + j, v0), store(r[1] + j, v1), store(r[2] + j, v2), store(r[3] + j, v3);
        }
    }
    for (; j < n; ++j) {
        for (int l = 0; l < 4; ++l) {
            double& lane = lanes[4 * j + l];
            kToLanes ? lane = r[l][j] : r[l][j] = lane;
        }
    }
}

// Rows y .. y+3 of the plane lifted side by side, through `from` (4 * width
// values): value j of row y + l lands at lanes[4j + l]. Returns the rows.
std::array<double*, 4> lift_four_rows(double* plane, std::size_t stride, std::size_t y,
                                      std::size_t width, bool inverse, double* from,
                                      double* lanes) {
    const std::array<double*, 4> r = {plane + y * stride, plane + (y + 1) * stride,
                                      plane + (y + 2) * stride, plane + (y + 3) * stride};
    swap_layout<true>(r.data(), from, width);
    lift97_line<__m256d>(
        width, inverse, [&](std::size_t j) { return load(from + 4 * j); },
        [&](std::size_t j, __m256d v) { store(lanes + 4 * j, v); });
    return r;
}

// Rows four at a time, turned into lanes and back; the last few one by one.
// The lanes need 8 * width values of scratch.
void rows97(double* plane, std::size_t stride, std::size_t width, std::size_t height,
            bool inverse, double* scratch) {
    double* from = scratch;
    double* to = scratch + 4 * width;
    std::size_t y = 0;
    for (; y + 4 <= height; y += 4) {
        const std::array<double*, 4> r = lift_four_rows(plane, stride, y, width, inverse, from, to);
        swap_layout<false>(r.data(), to, width);
    }
    for (; y < height; ++y) {
        double* row = plane + y * stride;
        std::memcpy(from, row, width * sizeof(double));
        lift97_line<double>(
            width, inverse, [&](std::size_t j) { return from[j]; },
            [&](std::size_t j, double v) { row[j] = v; });
    }
}

// Columns four at a time, straight from the plane's rows; each column band
// is first copied out, since the lifted values land where later rounds read.
void columns97(double* plane, std::size_t stride, std::size_t width, std::size_t height,
               bool inverse, double* scratch) {
    std::size_t x = 0;
    for (; x + 4 <= width; x += 4) {
        double* column = plane + x;
        for (std::size_t j = 0; j < height; ++j) store(scratch + 4 * j, load(column + j * stride));
        lift97_line<__m256d>(
            height, inverse, [&](std::size_t j) { return load(scratch + 4 * j); },
            [&](std::size_t j, __m256d v) { store(column + j * stride, v); });
    }
    for (; x < width; ++x) {
        double* column = plane + x;
        for (std::size_t j = 0; j < height; ++j) scratch[j] = column[j * stride];
        lift97_line<double>(
            height, inverse, [&](std::size_t j) { return scratch[j]; },
            [&](std::size_t j, double v) { column[j * stride] = v; });
    }
}

// Lanes below 2^52 in magnitude round as t + [f >= 0.5] - [f <= -0.5] with
// t the truncation and f = v - t, both exact; the rest (and NaN) go through
// round_half_away one by one.
// No vector constants at namespace scope: their initialisers would run AVX
// code at start-up on every machine.
__m256d magnitude(__m256d v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }

__m256d round_half_away(__m256d v) {
    const __m256d t = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256d f = _mm256_sub_pd(v, t);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d up = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(0.5), _CMP_GE_OQ), one);
    const __m256d down = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(-0.5), _CMP_LE_OQ), one);
    return _mm256_sub_pd(_mm256_add_pd(t, up), down);
}

// The same integer for every v below 2^52 that a sample can come from: values
// below 0 clamp to 0 either way, and for the others the nearest integer with
// ties to even differs from half away from zero only at ties v = r + 0.5,
// where v - r is exact.
__m256d round_sample(__m256d v) {
    const __m256d r = _mm256_round_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d tie = _mm256_cmp_pd(_mm256_sub_pd(v, r), _mm256_set1_pd(0.5), _CMP_EQ_OQ);
    return _mm256_add_pd(r, _mm256_and_pd(tie, _mm256_set1_pd(1.0)));
}

__m256d below(__m256d v, double limit) {
    return _mm256_cmp_pd(magnitude(v), _mm256_set1_pd(limit), _CMP_LT_OQ);  // false for NaN
}

bool all_below(__m256d v, double limit) { return _mm256_movemask_pd(below(v, limit)) == 0xF; }

bool all_below(__m256d v0, __m256d v1, double limit) {
    return _mm256_movemask_pd(_mm256_and_pd(below(v0, limit), below(v1, limit))) == 0xF;
}

// Eight int32 samples, already inside the sample range, to bytes or to
// little-endian 16-bit values.
void store_samples(__m128i lo, __m128i hi, std::uint8_t bps, std::uint8_t* out) {
    const __m128i words = bps == 1 ? _mm_packs_epi32(lo, hi) : _mm_packus_epi32(lo, hi);
    if (bps == 1) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), words);
    }
}

void lift97_rows(double* plane, std::size_t stride, std::size_t width, std::size_t height,
                 bool inverse, double* scratch) {
    rows97(plane, stride, width, height, inverse, scratch);
}

void lift97_columns(double* plane, std::size_t stride, std::size_t width, std::size_t height,
                    bool inverse, double* scratch) {
    columns97(plane, stride, width, height, inverse, scratch);
}

void lift53_rows(std::int32_t* plane, std::size_t stride, std::size_t width, std::size_t height,
                 bool inverse, std::int32_t* scratch) {
    Passes::rows53(plane, stride, width, height, inverse, scratch);
}

void lift53_columns(std::int32_t* plane, std::size_t stride, std::size_t width,
                    std::size_t height, bool inverse, std::int32_t* scratch) {
    Passes::columns53(plane, stride, width, height, inverse, scratch);
}

// The definition: a true division per value.
bool quantize_dividing(const double* a, std::size_t count, double q, std::int32_t* out) {
    constexpr double kLimit = 2147483647.0;  // 2^31 - 1
    const __m256d vq = _mm256_set1_pd(q);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d v = _mm256_div_pd(load(a + i), vq);
        if (!all_below(v, kLimit)) return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvttpd_epi32(round_half_away(v)));
    }
    return WaveletLift::kScalar.quantize(a + i, count - i, q, out + i);
}

// round_half_away(a / q) as round_half_away(p), p = a * (1/q), wherever that
// gives the same integer; other lanes divide. With u = 2^-53, Q = a / q
// exactly and |q| in [2^-1000, 2^1000], 1/q is normal and within u|1/q|, so
// p lies within |Q|(2u + u^2) + 2^-1075 (underflow) of Q, and the quotient
// v = a / q within |Q|u + 2^-1075: |p - v| <= |Q|(3u + u^2) + 2^-1074,
// below 2^-21 while |p| < 2^30. Then a lane whose p is more than 2^-20 from
// every half-integer has v strictly between the same two half-integers as p,
// where round_half_away is constant, and |v| is far inside 2^31 - 1. The
// distance is ||f| - 0.5| with f = p - trunc(p) exact below 2^52, and
// |f| - 0.5 is exact for |f| >= 0.25 and at most -0.25 below it. NaN,
// infinities and |p| >= 2^30 take the division, as does any other q.
bool quantize(const double* a, std::size_t count, double q, std::int32_t* out) {
    constexpr double kShortcutBelow = 1073741824.0;  // 2^30
    constexpr double kTieMargin = 1.0 / 1048576.0;   // 2^-20
    if (!(std::fabs(q) >= 0x1p-1000 && std::fabs(q) <= 0x1p1000)) {
        return quantize_dividing(a, count, q, out);
    }
    const __m256d reciprocal = _mm256_set1_pd(1.0 / q);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d one = _mm256_set1_pd(1.0);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d p = _mm256_mul_pd(load(a + i), reciprocal);
        const __m256d t = _mm256_round_pd(p, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256d f = _mm256_sub_pd(p, t);
        const __m256d gap = magnitude(_mm256_sub_pd(magnitude(f), half));
        const __m256d near_tie = _mm256_cmp_pd(gap, _mm256_set1_pd(kTieMargin), _CMP_NGT_UQ);
        const __m256d large = _mm256_cmp_pd(magnitude(p), _mm256_set1_pd(kShortcutBelow), _CMP_NLT_UQ);
        if (_mm256_movemask_pd(_mm256_or_pd(near_tie, large)) != 0) {
            if (!WaveletLift::kScalar.quantize(a + i, 4, q, out + i)) return false;
            continue;
        }
        const __m256d up = _mm256_and_pd(_mm256_cmp_pd(f, half, _CMP_GE_OQ), one);
        const __m256d down = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_sub_pd(_mm256_setzero_pd(), half), _CMP_LE_OQ), one);
        const __m256d rounded = _mm256_sub_pd(_mm256_add_pd(t, up), down);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvttpd_epi32(rounded));
    }
    return WaveletLift::kScalar.quantize(a + i, count - i, q, out + i);
}

void dequantize(const std::int32_t* c, std::size_t count, double q, double* a) {
    const __m256d vq = _mm256_set1_pd(q);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
        store(a + i, _mm256_mul_pd(_mm256_cvtepi32_pd(v), vq));
    }
    for (; i < count; ++i) a[i] = static_cast<double>(c[i]) * q;
}

void round_to_samples(const double* a, std::size_t n, std::uint8_t bps, std::uint8_t* out) {
    constexpr double kExact = 4503599627370496.0;  // 2^52
    const double top = bps == 1 ? 255.0 : 65535.0;
    const __m256d zero = _mm256_setzero_pd();
    const __m256d vtop = _mm256_set1_pd(top);
    const std::size_t width = bps == 1 ? 1 : 2;
    const auto one_by_one = [&](std::size_t from, std::size_t to) {
        WaveletLift::kScalar.round_to_samples(a + from, to - from, bps, out + from * width);
    };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d v0 = load(a + i);
        const __m256d v1 = load(a + i + 4);
        if (!all_below(v0, v1, kExact)) {
            one_by_one(i, i + 8);
            continue;
        }
        const __m256d r0 = _mm256_min_pd(_mm256_max_pd(round_sample(v0), zero), vtop);
        const __m256d r1 = _mm256_min_pd(_mm256_max_pd(round_sample(v1), zero), vtop);
        store_samples(_mm256_cvttpd_epi32(r0), _mm256_cvttpd_epi32(r1), bps, out + i * width);
    }
    one_by_one(i, n);
}

void clamp_to_samples(const std::int32_t* c, std::size_t n, std::uint8_t bps, std::uint8_t* out) {
    const std::int32_t top = bps == 1 ? 255 : 65535;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i vtop = _mm256_set1_epi32(top);
    const std::size_t width = bps == 1 ? 1 : 2;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i v = _mm256_min_epi32(_mm256_max_epi32(load(c + i), zero), vtop);
        store_samples(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1), bps, out + i * width);
    }
    WaveletLift::kScalar.clamp_to_samples(c + i, n - i, bps, out + i * width);
}

void nonzero_bits(const std::int32_t* c, std::size_t count, std::uint64_t* bits) {
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        std::uint64_t word = 0;
        for (unsigned k = 0; k < 64; k += 8) {
            const __m256 is_zero = _mm256_castsi256_ps(_mm256_cmpeq_epi32(load(c + i + k), zero));
            word |= std::uint64_t{static_cast<std::uint8_t>(~_mm256_movemask_ps(is_zero))} << k;
        }
        bits[i / 64] = word;
    }
    if (i == count) return;
    std::uint64_t word = 0;
    for (unsigned k = 0; i + k < count; ++k) word |= std::uint64_t{c[i + k] != 0} << k;
    bits[i / 64] = word;
}

// --- inverse rows pass to samples ---------------------------------------------

// Four samples of one row, all below 2^52 in magnitude, rounded and
// clamped as round_to_samples does, to bytes or little-endian words.
void store_rounded4(__m256d v, std::uint8_t bps, std::uint8_t* out) {
    const __m256d top = _mm256_set1_pd(bps == 1 ? 255.0 : 65535.0);
    const __m256d r = _mm256_min_pd(_mm256_max_pd(round_sample(v), _mm256_setzero_pd()), top);
    const __m128i words = _mm256_cvttpd_epi32(r);
    if (bps == 1) {
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(words, words), words);
        const std::uint32_t four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
        std::memcpy(out, &four, sizeof four);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi32(words, words));
    }
}

// Rows 0..3 of columns j .. j+3 (lanes[4j + l] = row l, column j), all
// below 2^52 in magnitude, as bytes: each column rounds to four int32, the
// packs give byte 4 * column + row, and one shuffle turns that into
// 4 * row + column, a 32-bit word per row.
void store_rounded4x4_u8(const double* lanes, std::uint8_t* const out[4], std::size_t j) {
    const auto column = [lanes](std::size_t k) {
        const __m256d r = _mm256_max_pd(round_sample(load(lanes + 4 * k)), _mm256_setzero_pd());
        return _mm256_cvttpd_epi32(_mm256_min_pd(r, _mm256_set1_pd(255.0)));
    };
    const __m128i by_column = _mm_packus_epi16(_mm_packs_epi32(column(0), column(1)),
                                               _mm_packs_epi32(column(2), column(3)));
    const __m128i by_row = _mm_shuffle_epi8(
        by_column, _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
    const auto put = [&](std::size_t l, int word) { std::memcpy(out[l] + j, &word, sizeof word); };
    put(0, _mm_cvtsi128_si32(by_row));
    put(1, _mm_extract_epi32(by_row, 1));
    put(2, _mm_extract_epi32(by_row, 2));
    put(3, _mm_extract_epi32(by_row, 3));
}

// Value j of four rows at lanes[4j + l] to the first `columns` samples of
// each row, rounded in registers, so the lifted values never go back to
// the plane; blocks with a value past 2^52 (or NaN) go one by one.
void lanes_to_samples(const double* lanes, std::size_t columns, std::uint8_t bps,
                      std::uint8_t* const out[4]) {
    constexpr double kExact = 4503599627370496.0;  // 2^52
    const std::size_t width = bps == 1 ? 1 : 2;
    const auto one = [&](std::size_t l, std::size_t j, double v) {
        WaveletLift::kScalar.round_to_samples(&v, 1, bps, out[l] + j * width);
    };
    std::size_t j = 0;
    for (; j + 4 <= columns; j += 4) {
        const double* block = lanes + 4 * j;
        __m256d v[4] = {load(block), load(block + 4), load(block + 8), load(block + 12)};
        if (!all_below(v[0], v[1], kExact) || !all_below(v[2], v[3], kExact)) {
            for (std::size_t k = 0; k < 16; ++k) one(k % 4, j + k / 4, block[k]);
            continue;
        }
        if (bps == 1) {
            store_rounded4x4_u8(block, out, j);
            continue;
        }
        transpose4(v[0], v[1], v[2], v[3]);
        for (std::size_t l = 0; l < 4; ++l) store_rounded4(v[l], bps, out[l] + j * width);
    }
    for (; j < columns; ++j) {
        for (std::size_t l = 0; l < 4; ++l) one(l, j, lanes[4 * j + l]);
    }
}

void lift97_rows_to_samples(double* plane, std::size_t stride, std::size_t width,
                            const SampleRows& to, double* scratch) {
    double* from = scratch;
    double* lanes = scratch + 4 * width;
    std::size_t y = 0;
    for (; y + 4 <= to.rows; y += 4) {
        lift_four_rows(plane, stride, y, width, true, from, lanes);
        std::uint8_t* const out[4] = {to.out + y * to.out_stride, to.out + (y + 1) * to.out_stride,
                                      to.out + (y + 2) * to.out_stride, to.out + (y + 3) * to.out_stride};
        lanes_to_samples(lanes, to.columns, to.bps, out);
    }
    if (y == to.rows) return;
    rows97(plane + y * stride, stride, width, to.rows - y, true, scratch);
    for (; y < to.rows; ++y) {
        round_to_samples(plane + y * stride, to.columns, to.bps, to.out + y * to.out_stride);
    }
}

// Samples 0 .. columns-1 of a lifted line (x[2i] = e[i], x[2i+1] = o[i])
// clamped to bytes: eight evens and eight odds clamp as int32, pack to
// words, and one shuffle per lane interleaves them into bytes.
void merge_to_bytes(const std::int32_t* e, const std::int32_t* o, std::size_t columns,
                    std::uint8_t* out) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i top = _mm256_set1_epi32(255);
    const __m256i alternate = _mm256_setr_epi8(0, 8, 2, 10, 4, 12, 6, 14, -1, -1, -1, -1, -1, -1, -1, -1,
                                               0, 8, 2, 10, 4, 12, 6, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    std::size_t i = 0;
    for (; i + 16 <= columns; i += 16) {
        const __m256i ev = _mm256_min_epi32(_mm256_max_epi32(load(e + i / 2), zero), top);
        const __m256i od = _mm256_min_epi32(_mm256_max_epi32(load(o + i / 2), zero), top);
        const __m256i bytes = _mm256_shuffle_epi8(_mm256_packus_epi32(ev, od), alternate);
        const __m256i both = _mm256_permute4x64_epi64(bytes, 0x08);  // quads 0 and 2
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(both));
    }
    for (; i < columns; ++i) {
        const std::int32_t v = i % 2 == 0 ? e[i / 2] : o[i / 2];
        out[i] = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
}

// Each row lifted in scratch as lift53_rows does, then merged straight into
// bytes; wider samples take the two passes.
void lift53_rows_to_samples(std::int32_t* plane, std::size_t stride, std::size_t width,
                            const SampleRows& to, std::int32_t* scratch) {
    if (to.bps != 1) {
        lift53_rows(plane, stride, width, to.rows, true, scratch);
        for (std::size_t y = 0; y < to.rows; ++y) {
            clamp_to_samples(plane + y * stride, to.columns, to.bps, to.out + y * to.out_stride);
        }
        return;
    }
    const std::size_t half = (width + 1) / 2;
    const lift::Line<Ops, std::int32_t> line{scratch, scratch + half + 2, half, width / 2};
    for (std::size_t y = 0; y < to.rows; ++y) {
        const std::int32_t* row = plane + y * stride;
        std::memcpy(line.e, row, half * sizeof *row);
        std::memcpy(line.o, row + half, line.odds * sizeof *row);
        lift::inverse53<Ops>(line);
        merge_to_bytes(line.e, line.o, to.columns, to.out + y * to.out_stride);
    }
}
// --- end of inverse rows pass to samples --------------------------------------

}  // namespace
}  // namespace quor::v2::simd::avx2

namespace quor::v2::simd {

const WaveletLift WaveletLift::kAvx2 = {
    avx2::lift97_rows, avx2::lift97_columns, avx2::lift53_rows, avx2::lift53_columns,
    avx2::quantize, avx2::dequantize, avx2::round_to_samples, avx2::clamp_to_samples,
    avx2::nonzero_bits, avx2::lift97_rows_to_samples, avx2::lift53_rows_to_samples,
};

}  // namespace quor::v2::simd
