// SPDX-License-Identifier: MIT
// AVX2 twin of restore_band.cpp: one step of the band per iteration, in
// two vectors of 16 lanes. Samples are 8-bit in 16-bit lanes, so every
// Paeth term is exact in signed 16-bit arithmetic. Compiled with -mavx2,
// run only when features().avx2 holds, and free of inline library code
// (see left_filter_avx2.cpp).
#include <immintrin.h>

#include "simd.hpp"

namespace quor::v2::simd::avx2 {

namespace {

// The lanes of code k in half h (16 lanes) all ones, the others zero.
__m256i code_mask(const std::uint8_t code[kBandLanes], unsigned h, unsigned k) {
    alignas(32) std::int16_t lanes[16];
    for (unsigned l = 0; l < 16; ++l) lanes[l] = (code[16 * h + l] & 3) == k ? -1 : 0;
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
}

// The lanes of [low | high] moved Lanes places up, as seen in the high
// half: row g of the band becomes row g + 1.
template <unsigned Lanes>
__m256i next_row(__m256i low, __m256i high) {
    return _mm256_alignr_epi8(high, _mm256_permute2x128_si256(low, high, 0x21), 16 - 2 * Lanes);
}

// One half of a step: the kernel's rule for 16 lanes, given their left,
// up and up-left neighbours.
struct Half {
    __m256i left, up, paeth;  // code masks

    __m256i restore(__m256i a, __m256i b, __m256i c, const std::uint16_t* res) const {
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
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(res));
        return _mm256_and_si256(_mm256_add_epi16(r, prediction), _mm256_set1_epi16(0xFF));
    }
};

// The two halves of a step depend on each other only through the previous
// step, so their chains overlap.
template <unsigned Lanes>
void restore(const std::uint16_t* res, const std::uint16_t* above, std::uint16_t* out,
             std::size_t steps, const std::uint8_t code[kBandLanes]) {
    const Half low{code_mask(code, 0, 1), code_mask(code, 0, 2), code_mask(code, 0, 3)};
    const Half high{code_mask(code, 1, 1), code_mask(code, 1, 2), code_mask(code, 1, 3)};
    const __m256i zero = _mm256_setzero_si256();
    __m256i a0 = zero, a1 = zero, c0 = zero, c1 = zero;
    for (std::size_t t = 0; t < steps; ++t) {
        // The first row's up neighbours, in the top lanes, which the shift
        // brings down to the first row.
        const auto* up = reinterpret_cast<const __m128i*>(above + t * Lanes);
        const __m256i from_above =
            _mm256_slli_epi64(_mm256_broadcastq_epi64(_mm_loadl_epi64(up)), 64 - 16 * Lanes);
        const __m256i b0 = next_row<Lanes>(from_above, a0);
        const __m256i b1 = next_row<Lanes>(a0, a1);
        const __m256i v0 = low.restore(a0, b0, c0, res + t * kBandLanes);
        const __m256i v1 = high.restore(a1, b1, c1, res + t * kBandLanes + 16);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + t * kBandLanes), v0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + t * kBandLanes + 16), v1);
        a0 = v0;
        a1 = v1;
        c0 = b0;
        c1 = b1;
    }
}

}  // namespace

void restore_band_u8(const std::uint16_t* res, const std::uint16_t* above, std::uint16_t* out,
                     std::size_t steps, unsigned lanes_per_row,
                     const std::uint8_t code[kBandLanes]) {
    switch (lanes_per_row) {
        case 1: restore<1>(res, above, out, steps, code); return;
        case 2: restore<2>(res, above, out, steps, code); return;
        default: restore<4>(res, above, out, steps, code); return;
    }
}

}  // namespace quor::v2::simd::avx2
