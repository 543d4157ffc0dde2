// SPDX-License-Identifier: MIT
// Picks a kernel twin per call from the cached feature record: one byte test,
// no per-call detection.
#include "simd.hpp"

namespace quor::v2::simd {

std::uint64_t left_filter_cost(const std::uint8_t* row, std::size_t width) {
#ifdef QUOR_HAVE_AVX2
    if (features().avx2) return avx2::left_filter_cost(row, width);
#endif
    return scalar::left_filter_cost(row, width);
}

void left_filter_emit(const std::uint8_t* row, std::uint8_t* out, std::size_t width) {
#ifdef QUOR_HAVE_AVX2
    if (features().avx2) {
        avx2::left_filter_emit(row, out, width);
        return;
    }
#endif
    scalar::left_filter_emit(row, out, width);
}

}  // namespace quor::v2::simd
