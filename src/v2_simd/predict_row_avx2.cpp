// SPDX-License-Identifier: MIT
// AVX2 twin of predict_row.cpp: the four predictor costs of a row and its
// Paeth residuals, 32 8-bit or 16 16-bit samples per step. Every sample's
// neighbours are known to the encoder, so the Paeth predictions of a step
// are independent of each other. Compiled with -mavx2, run only when
// features().avx2 holds, and free of inline library code (see
// left_filter_avx2.cpp).
#include <immintrin.h>

#include "v2_simd/predict_row.hpp"

namespace quor::v2::simd::avx2 {

namespace {

// Lane operations for 8-bit samples in 8-bit lanes.
struct Lanes8 {
    using Sample = std::uint8_t;
    static constexpr std::size_t kCount = 32;
    static constexpr unsigned kModulus = 256;
    static __m256i subs(__m256i x, __m256i y) { return _mm256_subs_epu8(x, y); }
    static __m256i adds(__m256i x, __m256i y) { return _mm256_adds_epu8(x, y); }
    static __m256i sub(__m256i x, __m256i y) { return _mm256_sub_epi8(x, y); }
    static __m256i min(__m256i x, __m256i y) { return _mm256_min_epu8(x, y); }
    static __m256i eq(__m256i x, __m256i y) { return _mm256_cmpeq_epi8(x, y); }
};

// Lane operations for 16-bit samples in 16-bit lanes.
struct Lanes16 {
    using Sample = std::uint16_t;
    static constexpr std::size_t kCount = 16;
    static constexpr unsigned kModulus = 65536;
    static __m256i subs(__m256i x, __m256i y) { return _mm256_subs_epu16(x, y); }
    static __m256i adds(__m256i x, __m256i y) { return _mm256_adds_epu16(x, y); }
    static __m256i sub(__m256i x, __m256i y) { return _mm256_sub_epi16(x, y); }
    static __m256i min(__m256i x, __m256i y) { return _mm256_min_epu16(x, y); }
    static __m256i eq(__m256i x, __m256i y) { return _mm256_cmpeq_epi16(x, y); }
};

template <typename L>
__m256i absdiff(__m256i x, __m256i y) {
    return _mm256_or_si256(L::subs(x, y), L::subs(y, x));
}

template <typename L>
__m256i less_or_equal(__m256i x, __m256i y) {
    return L::eq(L::min(x, y), x);
}

// Paeth on unsigned lanes. |a + b - 2c| is |(a - c) + (b - c)|: the sum of
// pb = |a - c| and pa = |b - c| when a - c and b - c share a sign, else
// their difference. A saturated sum only ever stands for a value at least as
// large as pa and pb, which compares with them exactly as the true sum does.
template <typename L>
__m256i paeth(__m256i a, __m256i b, __m256i c) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i pa = absdiff<L>(b, c), pb = absdiff<L>(a, c);
    const __m256i differ =
        _mm256_xor_si256(L::eq(L::subs(c, b), zero), L::eq(L::subs(c, a), zero));
    const __m256i pc = _mm256_blendv_epi8(L::adds(pa, pb), absdiff<L>(pa, pb), differ);
    const __m256i use_a = _mm256_and_si256(less_or_equal<L>(pa, pb), less_or_equal<L>(pa, pc));
    const __m256i b_or_c = _mm256_blendv_epi8(c, b, less_or_equal<L>(pb, pc));
    return _mm256_blendv_epi8(b_or_c, a, use_a);
}

// Residual magnitudes min(r, modulus - r), summed per predictor. 8-bit
// lanes fold into 64-bit lanes at once; 16-bit lanes gather in 32-bit lanes
// (each step adds at most 2 * 32768 to a lane) and fold before they could
// overflow.
struct Sums {
    __m256i lane[4];
};

template <typename L>
__m256i magnitude(__m256i r) {
    return L::min(r, L::sub(_mm256_setzero_si256(), r));
}

inline __m256i widen_sum(__m256i m, Lanes8) { return _mm256_sad_epu8(m, _mm256_setzero_si256()); }

inline __m256i widen_sum(__m256i m, Lanes16) {
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_add_epi32(_mm256_unpacklo_epi16(m, zero), _mm256_unpackhi_epi16(m, zero));
}

inline void add_lanes(__m256i& sum, __m256i part, Lanes8) { sum = _mm256_add_epi64(sum, part); }
inline void add_lanes(__m256i& sum, __m256i part, Lanes16) { sum = _mm256_add_epi32(sum, part); }

inline std::uint64_t total(__m256i sum, Lanes8) {
    return static_cast<std::uint64_t>(_mm256_extract_epi64(sum, 0)) +
           static_cast<std::uint64_t>(_mm256_extract_epi64(sum, 1)) +
           static_cast<std::uint64_t>(_mm256_extract_epi64(sum, 2)) +
           static_cast<std::uint64_t>(_mm256_extract_epi64(sum, 3));
}

inline std::uint64_t total(__m256i sum, Lanes16) {
    alignas(32) std::uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
    std::uint64_t t = 0;
    for (std::uint32_t v : lanes) t += v;
    return t;
}

// 32 zero bytes then 32 0xFF bytes: 32 bytes loaded from offset 32 - k keep
// every byte from k on.
alignas(64) constexpr std::uint8_t kKeepFrom[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// One step over the samples x .. x + kCount - 1 (x >= 1): Paeth residuals
// stored, magnitudes of the lanes selected by `keep` added to the sums.
template <typename L>
void step(const typename L::Sample* cur, const typename L::Sample* up, std::size_t x,
          __m256i keep, Sums& sums, std::uint8_t* paeth_out) {
    auto load = [](const typename L::Sample* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    };
    const __m256i s = load(cur + x), a = load(cur + x - 1), b = load(up + x), c = load(up + x - 1);
    const __m256i r = L::sub(s, paeth<L>(a, b, c));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(paeth_out + x * sizeof(typename L::Sample)), r);
    const __m256i m[4] = {magnitude<L>(s), magnitude<L>(L::sub(s, a)), magnitude<L>(L::sub(s, b)),
                          magnitude<L>(r)};
    for (int k = 0; k < 4; ++k) {
        add_lanes(sums.lane[k], widen_sum(_mm256_and_si256(m[k], keep), L{}), L{});
    }
}

// Column 0: left and up-left are 0, so Paeth predicts up.
template <typename L>
void first_sample(const typename L::Sample* cur, const typename L::Sample* up,
                  std::uint64_t cost[4], std::uint8_t* paeth_out) {
    constexpr unsigned mask = L::kModulus - 1;
    auto magnitude1 = [](unsigned r) -> std::uint64_t {
        return r <= L::kModulus / 2 ? r : L::kModulus - r;
    };
    const unsigned s = cur[0], r = (s - up[0]) & mask;
    cost[0] += magnitude1(s);
    cost[1] += magnitude1(s);
    cost[2] += magnitude1(r);
    cost[3] += magnitude1(r);
    paeth_out[0] = static_cast<std::uint8_t>(r);
    if (sizeof(typename L::Sample) == 2) paeth_out[1] = static_cast<std::uint8_t>(r >> 8);
}

// Steps between folds of 16-bit lanes: 2 * 32768 per step stays below 2^32.
constexpr std::size_t kStepsPerFold = 32768;

template <typename L>
void costs(const typename L::Sample* cur, const typename L::Sample* up, std::size_t width,
           std::uint64_t cost[4], std::uint8_t* paeth_out) {
    constexpr std::size_t n = L::kCount;
    cost[0] = cost[1] = cost[2] = cost[3] = 0;
    first_sample<L>(cur, up, cost, paeth_out);
    const __m256i all = _mm256_set1_epi8(-1);
    std::size_t x = 1;
    while (x < width) {
        Sums sums{{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                   _mm256_setzero_si256()}};
        for (std::size_t k = 0; k < kStepsPerFold && x + n <= width; ++k, x += n) {
            step<L>(cur, up, x, all, sums, paeth_out);
        }
        if (x < width && x + n > width) {
            // Last samples: one step ending at the row's end, counting only
            // lanes not counted before. Its stores repeat identical bytes.
            const std::size_t last = width - n, skip = (x - last) * sizeof(typename L::Sample);
            const __m256i keep =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeepFrom + 32 - skip));
            step<L>(cur, up, last, keep, sums, paeth_out);
            x = width;
        }
        for (int k = 0; k < 4; ++k) cost[k] += total(sums.lane[k], L{});
    }
}

void predict_costs_u8(const std::uint8_t* cur, const std::uint8_t* up, std::size_t width,
                      std::uint64_t cost[4], std::uint8_t* paeth) {
    // A step needs a left neighbour for its first lane.
    if (width <= Lanes8::kCount) {
        PredictRow::kScalar.predict_costs_u8(cur, up, width, cost, paeth);
        return;
    }
    costs<Lanes8>(cur, up, width, cost, paeth);
}

void predict_costs_u16(const std::uint16_t* cur, const std::uint16_t* up, std::size_t width,
                       std::uint64_t cost[4], std::uint8_t* paeth) {
    if (width <= Lanes16::kCount) {
        PredictRow::kScalar.predict_costs_u16(cur, up, width, cost, paeth);
        return;
    }
    costs<Lanes16>(cur, up, width, cost, paeth);
}

}  // namespace
}  // namespace quor::v2::simd::avx2

namespace quor::v2::simd {

const PredictRow PredictRow::kAvx2 = {avx2::predict_costs_u8, avx2::predict_costs_u16};

}  // namespace quor::v2::simd
