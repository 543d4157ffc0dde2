// SPDX-License-Identifier: MIT
// Picks a kernel twin per call from the cached feature record and the test
// switch: two relaxed loads, no per-call detection.
#include <atomic>

#include "simd.hpp"

namespace quor::v2::simd {
namespace {

std::atomic<bool> forced_scalar{false};

}  // namespace

void force_scalar_kernels(bool on) { forced_scalar.store(on, std::memory_order_relaxed); }

bool use_avx2() { return features().avx2 && !forced_scalar.load(std::memory_order_relaxed); }

bool use_clmul() { return features().pclmul && !forced_scalar.load(std::memory_order_relaxed); }

std::uint64_t left_filter_cost(const std::uint8_t* row, std::size_t width) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) return avx2::left_filter_cost(row, width);
#endif
    return scalar::left_filter_cost(row, width);
}

void left_filter_emit(const std::uint8_t* row, std::uint8_t* out, std::size_t width) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::left_filter_emit(row, out, width);
        return;
    }
#endif
    scalar::left_filter_emit(row, out, width);
}

void predict_costs_u8(const std::uint8_t* cur, const std::uint8_t* up, std::size_t width,
                      std::uint64_t cost[4], std::uint8_t* paeth) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::predict_costs_u8(cur, up, width, cost, paeth);
        return;
    }
#endif
    scalar::predict_costs_u8(cur, up, width, cost, paeth);
}

void predict_costs_u16(const std::uint16_t* cur, const std::uint16_t* up, std::size_t width,
                       std::uint64_t cost[4], std::uint8_t* paeth) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::predict_costs_u16(cur, up, width, cost, paeth);
        return;
    }
#endif
    scalar::predict_costs_u16(cur, up, width, cost, paeth);
}

void restore_band_u8(const std::uint16_t* res, const std::uint16_t* above, std::uint16_t* out,
                     std::size_t steps, unsigned lanes_per_row,
                     const std::uint8_t code[kBandLanes]) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::restore_band_u8(res, above, out, steps, lanes_per_row, code);
        return;
    }
#endif
    scalar::restore_band_u8(res, above, out, steps, lanes_per_row, code);
}

void grid_sums_u8(const GridRun& run, std::size_t count, std::uint64_t sums[kGridSums]) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::grid_sums_u8(run, count, sums);
        return;
    }
#endif
    scalar::grid_sums_u8(run, count, sums);
}

}  // namespace quor::v2::simd
