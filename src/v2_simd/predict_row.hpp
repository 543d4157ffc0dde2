// SPDX-License-Identifier: MIT
// Predictor-cost kernels of the predictive encoder (predict_row.cpp,
// predict_row_avx2.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "v2_simd/simd.hpp"

namespace quor::v2::simd {

// Predictor costs of one channel row: for codes 0 (zero), 1 (left), 2 (up)
// and 3 (Paeth), the sum over the row of each residual's magnitude read as
// a signed value, half the modulus counting in full. `up` is the row above
// (zeros for the first row); neighbours left of column 0 are 0. The row's
// Paeth residuals go to `paeth`: width bytes, or 2 * width bytes
// little-endian for 16-bit samples.
struct PredictRow {
    void (*predict_costs_u8)(const std::uint8_t* cur, const std::uint8_t* up, std::size_t width,
                             std::uint64_t cost[4], std::uint8_t* paeth);
    void (*predict_costs_u16)(const std::uint16_t* cur, const std::uint16_t* up, std::size_t width,
                              std::uint64_t cost[4], std::uint8_t* paeth);

    static const PredictRow kScalar;
    static const PredictRow kAvx2;  // only in builds with the AVX2 twins
};

}  // namespace quor::v2::simd
