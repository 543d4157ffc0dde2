// SPDX-License-Identifier: MIT
// AVX2 twin of restore_band.cpp: one step of the band per iteration, in
// two vectors of 16 lanes. Samples are 8-bit in 16-bit lanes, so every
// Paeth term is exact in signed 16-bit arithmetic. The lanes come in and go
// out in blocks of 16 steps, turned between lane order and step order by
// byte transposes; those are independent of the Paeth chains, so they fill
// the cycles in which the chains wait. Compiled with -mavx2, run only when
// features().avx2 holds, and free of inline library code (see
// left_filter_avx2.cpp).
#include <immintrin.h>

#include "simd.hpp"

namespace quor::v2::simd::avx2 {

namespace {

constexpr std::size_t kBlock = 16;  // steps

// The lanes of code k in half h (16 lanes) all ones, the others zero.
__m256i code_mask(const std::uint8_t code[kBandLanes], unsigned h, unsigned k) {
    alignas(32) std::int16_t lanes[16];
    for (unsigned l = 0; l < 16; ++l) lanes[l] = (code[16 * h + l] & 3) == k ? -1 : 0;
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

// The first row's up neighbours at step t, in the top lanes of the vector,
// which next_row brings down to the first row.
template <unsigned Channels>
__m256i from_above(const Band& band, std::size_t t) {
    // Assembled in a register: a narrower copy into a word in memory would
    // stall the load of the word on every step.
    std::uint32_t bytes = 0;
    if (t < band.above_steps) {
        for (unsigned k = 0; k < Channels; ++k) bytes |= std::uint32_t{band.above[t * Channels + k]} << 8 * k;
    }
    const __m128i up = _mm_cvtepu8_epi16(_mm_cvtsi32_si128(static_cast<int>(bytes)));
    return _mm256_slli_epi64(_mm256_broadcastq_epi64(up), 64 - 16 * Channels);
}

// The lanes of [low | high] moved Lanes places up, as seen in the high
// half: row g of the band becomes row g + 1, rows straddling the halves
// included.
template <unsigned Lanes>
__m256i next_row(__m256i low, __m256i high) {
    return _mm256_alignr_epi8(high, _mm256_permute2x128_si256(low, high, 0x21), 16 - 2 * Lanes);
}

// One half of a step: the kernel's rule for 16 lanes, given their left,
// up and up-left neighbours and residuals.
struct Half {
    __m256i left, up, paeth;  // code masks

    __m256i restore(__m256i a, __m256i b, __m256i c, __m256i r) const {
        const __m256i bc = _mm256_sub_epi16(b, c), ac = _mm256_sub_epi16(a, c);
        const __m256i pa = _mm256_abs_epi16(bc), pb = _mm256_abs_epi16(ac);
        const __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(ac, bc));
        const __m256i not_a =
            _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
        const __m256i b_or_c = _mm256_blendv_epi8(b, c, _mm256_cmpgt_epi16(pb, pc));
        const __m256i chosen = _mm256_blendv_epi8(a, b_or_c, not_a);
        const __m256i prediction = _mm256_or_si256(
            _mm256_and_si256(chosen, paeth),
            _mm256_or_si256(_mm256_and_si256(b, up), _mm256_and_si256(a, left)));
        return _mm256_and_si256(_mm256_add_epi16(r, prediction), _mm256_set1_epi16(0xFF));
    }
};

// The two halves of a step depend on each other only through the previous
// step, so their chains overlap.
template <unsigned Channels>
void restore(const Band& band) {
    const Half low{code_mask(band.code, 0, 1), code_mask(band.code, 0, 2), code_mask(band.code, 0, 3)};
    const Half high{code_mask(band.code, 1, 1), code_mask(band.code, 1, 2),
                    code_mask(band.code, 1, 3)};
    const __m256i zero = _mm256_setzero_si256();
    __m256i a0 = zero, a1 = zero, c0 = zero, c1 = zero;
    for (std::size_t t0 = 0; t0 < band.steps; t0 += kBlock) {
        __m256i block[kBlock];  // step j: lanes 0-15 | lanes 16-31, bytes
        load_lanes(band.res, band.stride, t0, block);
        transpose(block);
        const std::size_t block_steps = band.steps - t0 < kBlock ? band.steps - t0 : kBlock;
        for (std::size_t j = 0; j < block_steps; ++j) {
            const __m256i b0 = next_row<Channels>(from_above<Channels>(band, t0 + j), a0);
            const __m256i b1 = next_row<Channels>(a0, a1);
            const __m256i r0 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(block[j]));
            const __m256i r1 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(block[j], 1));
            const __m256i v0 = low.restore(a0, b0, c0, r0);
            const __m256i v1 = high.restore(a1, b1, c1, r1);
            // packus interleaves the halves by 8 lanes; the permute restores lane order.
            block[j] = _mm256_permute4x64_epi64(_mm256_packus_epi16(v0, v1), 0xD8);
            a0 = v0;
            a1 = v1;
            c0 = b0;
            c1 = b1;
        }
        transpose(block);
        store_lanes(block, band.out, band.stride, t0);
    }
}

}  // namespace

void restore_band_u8(const Band& band) {
    switch (band.channels) {
        case 1: restore<1>(band); return;
        case 2: restore<2>(band); return;
        case 3: restore<3>(band); return;
        default: restore<4>(band); return;
    }
}

}  // namespace quor::v2::simd::avx2
