// SPDX-License-Identifier: MIT
// AVX2 twin of restore_band.cpp: one step of the band per iteration, all
// 16 lanes at once. Samples are 8-bit in 16-bit lanes, so every Paeth term
// is exact in signed 16-bit arithmetic. Compiled with -mavx2, run only when
// features().avx2 holds, and free of inline library code (see
// left_filter_avx2.cpp).
#include <immintrin.h>

#include "simd.hpp"

namespace quor::v2::simd::avx2 {

namespace {

// Lanes of code k all ones, the others zero.
__m256i code_mask(const std::uint8_t code[kBandLanes], unsigned k) {
    alignas(32) std::int16_t lanes[kBandLanes];
    for (unsigned l = 0; l < kBandLanes; ++l) lanes[l] = (code[l] & 3) == k ? -1 : 0;
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
}

// Moves every lane Lanes places up (row g to row g + 1); the first row's
// lanes become 0.
template <unsigned Lanes>
__m256i next_row(__m256i v) {
    return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, v, 0x08), 16 - 2 * Lanes);
}

template <unsigned Lanes>
void restore(const std::uint16_t* res, const std::uint16_t* above, std::uint16_t* out,
             std::size_t steps, const std::uint8_t code[kBandLanes]) {
    const __m256i left = code_mask(code, 1), up = code_mask(code, 2), paeth = code_mask(code, 3);
    const __m256i first_row = _mm256_setr_epi64x(Lanes == 4 ? -1 : (1ll << (16 * Lanes)) - 1, 0, 0, 0);
    const __m256i low_byte = _mm256_set1_epi16(0xFF);
    __m256i a = _mm256_setzero_si256(), c = _mm256_setzero_si256();
    for (std::size_t t = 0; t < steps; ++t) {
        const __m256i from_above = _mm256_zextsi128_si256(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(above + t * Lanes)));
        const __m256i b = _mm256_or_si256(next_row<Lanes>(a), _mm256_and_si256(from_above, first_row));
        const __m256i bc = _mm256_sub_epi16(b, c), ac = _mm256_sub_epi16(a, c);
        const __m256i pa = _mm256_abs_epi16(bc), pb = _mm256_abs_epi16(ac);
        const __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(ac, bc));
        const __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
        const __m256i b_or_c = _mm256_blendv_epi8(b, c, _mm256_cmpgt_epi16(pb, pc));
        const __m256i chosen = _mm256_blendv_epi8(a, b_or_c, not_a);
        const __m256i prediction =
            _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(chosen, paeth), _mm256_and_si256(b, up)),
                            _mm256_and_si256(a, left));
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(res + t * kBandLanes));
        const __m256i value = _mm256_and_si256(_mm256_add_epi16(r, prediction), low_byte);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + t * kBandLanes), value);
        a = value;
        c = b;
    }
}

}  // namespace

void restore_band_u8(const std::uint16_t* res, const std::uint16_t* above, std::uint16_t* out,
                     std::size_t steps, unsigned lanes_per_row, const std::uint8_t code[kBandLanes]) {
    switch (lanes_per_row) {
        case 1: restore<1>(res, above, out, steps, code); return;
        case 2: restore<2>(res, above, out, steps, code); return;
        default: restore<4>(res, above, out, steps, code); return;
    }
}

}  // namespace quor::v2::simd::avx2
