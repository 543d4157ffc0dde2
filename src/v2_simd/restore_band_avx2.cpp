// SPDX-License-Identifier: MIT
// AVX2 twin of restore_band.cpp: one step of the band per iteration, all
// 32 lanes in one vector of bytes. The lanes come in and go out in blocks
// of 16 steps, turned between lane order and step order by byte transposes;
// those are independent of the Paeth chains, so they fill the cycles in
// which the chains wait. Compiled with -mavx2, run only when
// features().avx2 holds, and free of inline library code (see
// left_filter_avx2.cpp).
#include <immintrin.h>

#include "v2_simd/restore_band.hpp"

namespace quor::v2::simd::avx2 {

namespace {

constexpr std::size_t kBlock = 16;  // steps

// The lanes whose code is in `codes` (a bit per code) all ones, the others zero.
__m256i code_mask(const std::uint8_t code[kBandLanes], unsigned codes) {
    alignas(32) std::uint8_t lanes[kBandLanes];
    for (unsigned l = 0; l < kBandLanes; ++l) lanes[l] = codes >> (code[l] & 3) & 1 ? 0xFF : 0;
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
}

// Two 16 x 16 byte transposes, one per 128-bit half. A round pairs rows i
// and i + 8, which rotates the 8 bits of (row, column) by one place; four
// rounds swap row and column.
__attribute__((always_inline)) inline void transpose(__m256i r[kBlock]) {
#pragma GCC unroll 4
    for (int round = 0; round < 4; ++round) {
        __m256i t[kBlock];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            t[2 * i] = _mm256_unpacklo_epi8(r[i], r[i + 8]);
            t[2 * i + 1] = _mm256_unpackhi_epi8(r[i], r[i + 8]);
        }
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) r[i] = t[i];
    }
}

// r[i] = 16 steps from t of lane i (low half) and of lane i + 16 (high half).
void load_lanes(const std::uint8_t* lanes, std::size_t stride, std::size_t t, __m256i r[kBlock]) {
#pragma GCC unroll 16
    for (std::size_t i = 0; i < kBlock; ++i) {
        const auto* low = reinterpret_cast<const __m128i*>(lanes + i * stride + t);
        const auto* high = reinterpret_cast<const __m128i*>(lanes + (i + 16) * stride + t);
        r[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(low)),
                                       _mm_loadu_si128(high), 1);
    }
}

void store_lanes(const __m256i r[kBlock], std::uint8_t* lanes, std::size_t stride, std::size_t t) {
#pragma GCC unroll 16
    for (std::size_t i = 0; i < kBlock; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + i * stride + t),
                         _mm256_castsi256_si128(r[i]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + (i + 16) * stride + t),
                         _mm256_extracti128_si256(r[i], 1));
    }
}

// The first row's up neighbours at step t, in the top bytes of the vector,
// which next_row brings down to the first row.
template <unsigned Channels>
__m256i from_above(const Band& band, std::size_t t) {
    // Assembled in a register: a narrower copy into a word in memory would
    // stall the load of the word on every step.
    std::uint32_t bytes = 0;
    if (t < band.above_steps) {
        for (unsigned k = 0; k < Channels; ++k) bytes |= std::uint32_t{band.above[t * Channels + k]} << 8 * k;
    }
    return _mm256_set1_epi32(static_cast<int>(bytes << 8 * (4 - Channels)));
}

// The lanes of `lanes` moved Channels places up, the top ones of `below`
// entering at the bottom: row g of the band becomes row g + 1.
template <unsigned Channels>
__m256i next_row(__m256i below, __m256i lanes) {
    return _mm256_alignr_epi8(lanes, _mm256_permute2x128_si256(below, lanes, 0x21), 16 - Channels);
}

// |x - y| of unsigned bytes, from its two saturated halves.
struct Distance {
    __m256i up, down;  // x - y and y - x, saturated at 0
    Distance(__m256i x, __m256i y) : up(_mm256_subs_epu8(x, y)), down(_mm256_subs_epu8(y, x)) {}
    __m256i magnitude() const { return _mm256_or_si256(up, down); }
};

// x <= y for unsigned bytes.
__m256i at_most(__m256i x, __m256i y) {
    return _mm256_cmpeq_epi8(_mm256_subs_epu8(x, y), _mm256_setzero_si256());
}

// The kernel's rule for one step, on bytes. With p = a + b - c:
// |p - a| = |b - c|, |p - b| = |a - c| and |p - c| = |(a - c) + (b - c)|.
// The last is the difference of the saturated sums of the upward and the
// downward halves of the other two: a term of each pair is 0, so when the
// two differences have opposite signs neither sum saturates and the result
// is exact; when they have the same sign it is min(pa + pb, 255), which is
// still at least pa and pb, the only values it is compared with. Lanes of
// codes 0 to 2 have their pa forced to 0, which picks `fixed`: 0, a or b.
struct Rule {
    __m256i forced, keep_a, take_b;  // code masks: 0-2, 1 or 3, 2

    __m256i restore(__m256i a, __m256i b, __m256i c, __m256i r) const {
        const Distance ac(a, c), bc(b, c);
        const __m256i pa = _mm256_andnot_si256(forced, bc.magnitude()), pb = ac.magnitude();
        const Distance sums(_mm256_adds_epu8(ac.up, bc.up), _mm256_adds_epu8(ac.down, bc.down));
        const __m256i pc = sums.magnitude();
        const __m256i least = _mm256_min_epu8(pb, pc);
        const __m256i b_or_c = _mm256_blendv_epi8(c, b, _mm256_cmpeq_epi8(least, pb));
        const __m256i fixed = _mm256_or_si256(_mm256_and_si256(a, keep_a), _mm256_and_si256(b, take_b));
        const __m256i prediction = _mm256_blendv_epi8(b_or_c, fixed, at_most(pa, least));
        return _mm256_add_epi8(r, prediction);
    }
};

template <unsigned Channels>
void restore(const Band& band) {
    const Rule rule{code_mask(band.code, 0b0111), code_mask(band.code, 0b1010),
                    code_mask(band.code, 0b0100)};
    __m256i a = _mm256_setzero_si256(), c = a;
    for (std::size_t t0 = 0; t0 < band.steps; t0 += kBlock) {
        __m256i block[kBlock];  // step j: lanes 0-31, bytes
        load_lanes(band.res, band.stride, t0, block);
        transpose(block);
        const std::size_t block_steps = band.steps - t0 < kBlock ? band.steps - t0 : kBlock;
        for (std::size_t j = 0; j < block_steps; ++j) {
            const __m256i b = next_row<Channels>(from_above<Channels>(band, t0 + j), a);
            a = rule.restore(a, b, c, block[j]);
            block[j] = a;
            c = b;
        }
        transpose(block);
        store_lanes(block, band.out, band.stride, t0);
    }
}

void restore_band_u8(const Band& band) {
    switch (band.channels) {
        case 1: restore<1>(band); return;
        case 2: restore<2>(band); return;
        case 3: restore<3>(band); return;
        default: restore<4>(band); return;
    }
}

}  // namespace
}  // namespace quor::v2::simd::avx2

namespace quor::v2::simd {

const RestoreBand RestoreBand::kAvx2 = {avx2::restore_band_u8};

}  // namespace quor::v2::simd
