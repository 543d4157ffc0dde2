// SPDX-License-Identifier: MIT
// AVX2 twin of grid_sums.cpp: 16 points per step in 16-bit lanes, products
// and sums of pairs formed by multiply-add into 32-bit lanes. Per step a
// lane gains at most 2 * 765^2 < 2^21, so the 16 steps of a run stay far
// below 2^31. Compiled with -mavx2, run only when features().avx2 holds,
// and free of inline library code (see left_filter_avx2.cpp).
#include <immintrin.h>

#include "v2_simd/grid_sums.hpp"

namespace quor::v2::simd::avx2 {

namespace {

__m256i load(const std::uint16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The 16 values before p[0 .. 15]; for the first step, lane 0 gets 0.
__m256i before(const std::uint16_t* p, bool first, __m256i here) {
    if (!first) return load(p - 1);
    return _mm256_alignr_epi8(here, _mm256_permute2x128_si256(here, here, 0x08), 14);
}

__m256i steps(__m256i a, __m256i b) {
    return _mm256_madd_epi16(_mm256_abs_epi16(_mm256_sub_epi16(a, b)), _mm256_set1_epi16(1));
}

std::uint64_t total(__m256i lanes) {
    alignas(32) std::uint32_t v[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(v), lanes);
    std::uint64_t t = 0;
    for (std::uint32_t x : v) t += x;
    return t;
}

std::uint64_t distance(std::uint16_t a, std::uint16_t b) { return a > b ? a - b : b - a; }

void grid_sums_u8(const GridRun& run, std::size_t count, std::uint64_t sums[kGridSums]) {
    const std::size_t full = count & ~std::size_t{15};
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i acc[kGridSums];
    for (__m256i& a : acc) a = _mm256_setzero_si256();
    for (std::size_t i = 0; i < full; i += 16) {
        const __m256i g = load(run.gray + i), f = load(run.first + i), s = load(run.second + i);
        acc[0] = _mm256_add_epi32(acc[0], _mm256_madd_epi16(g, ones));
        acc[1] = _mm256_add_epi32(acc[1], _mm256_madd_epi16(g, g));
        acc[2] = _mm256_add_epi32(acc[2], _mm256_madd_epi16(f, s));
        acc[3] = _mm256_add_epi32(acc[3], _mm256_madd_epi16(f, f));
        acc[4] = _mm256_add_epi32(acc[4], _mm256_madd_epi16(s, s));
        acc[5] = _mm256_add_epi32(acc[5], steps(g, before(run.gray + i, i == 0, g)));
        if (run.upper != nullptr) acc[6] = _mm256_add_epi32(acc[6], steps(g, load(run.upper + i)));
        if (run.alpha != nullptr) {
            const __m256i a = load(run.alpha + i);
            acc[7] = _mm256_add_epi32(acc[7], steps(a, before(run.alpha + i, i == 0, a)));
        }
    }
    for (std::size_t k = 0; k < kGridSums; ++k) sums[k] += total(acc[k]);
    if (full > 0) {
        // The first step compared point 0 with a 0 before it.
        sums[5] -= run.gray[0];
        if (run.alpha != nullptr) sums[7] -= run.alpha[0];
    }
    if (full == count) return;
    // The last points one at a time, plus the steps into them from the last step.
    const std::size_t at = full;
    const auto from = [at](const std::uint16_t* p) { return p == nullptr ? nullptr : p + at; };
    const GridRun rest{run.gray + at, run.first + at, run.second + at, from(run.upper),
                       from(run.alpha)};
    GridSums::kScalar.grid_sums_u8(rest, count - at, sums);
    if (at > 0) {
        sums[5] += distance(run.gray[at], run.gray[at - 1]);
        if (run.alpha != nullptr) sums[7] += distance(run.alpha[at], run.alpha[at - 1]);
    }
}

}  // namespace
}  // namespace quor::v2::simd::avx2

namespace quor::v2::simd {

const GridSums GridSums::kAvx2 = {avx2::grid_sums_u8};

}  // namespace quor::v2::simd
