// SPDX-License-Identifier: MIT
// AVX2 twin of left_filter.cpp: same residuals, 32 bytes per step with
// unaligned loads. Compiled with -mavx2 and run only when features().avx2
// holds; it uses no inline library code, so no AVX2 instance of a shared
// template can leak into the generic build.
#include <immintrin.h>

#include "v2_simd/simd.hpp"

namespace quor::v2::simd::avx2 {

namespace {
inline std::uint64_t magnitude(std::uint8_t r) { return r <= 128 ? r : 256u - r; }
}  // namespace

std::uint64_t left_filter_cost(const std::uint8_t* row, std::size_t width) {
    if (width == 0) return 0;
    std::size_t x = 1;
    __m256i sums = _mm256_setzero_si256();
    const __m256i zero = _mm256_setzero_si256();
    while (x + 31 < width) {
        const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
        const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x - 1));
        // min(cur - left, left - cur) mod 256 is the signed-byte magnitude.
        const __m256i m = _mm256_min_epu8(_mm256_sub_epi8(cur, left), _mm256_sub_epi8(left, cur));
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(m, zero));
        x += 32;
    }
    std::uint64_t cost = static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
                         static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
                         static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
                         static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
    cost += magnitude(row[0]);
    for (; x < width; ++x) cost += magnitude(static_cast<std::uint8_t>(row[x] - row[x - 1]));
    return cost;
}

void left_filter_emit(const std::uint8_t* row, std::uint8_t* out, std::size_t width) {
    if (width == 0) return;
    out[0] = row[0];
    std::size_t x = 1;
    while (x + 31 < width) {
        const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
        const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x - 1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_sub_epi8(cur, left));
        x += 32;
    }
    for (; x < width; ++x) out[x] = static_cast<std::uint8_t>(row[x] - row[x - 1]);
}

}  // namespace quor::v2::simd::avx2

namespace quor::v2::simd {

const LeftFilter LeftFilter::kAvx2 = {avx2::left_filter_cost, avx2::left_filter_emit};

}  // namespace quor::v2::simd
