// SPDX-License-Identifier: MIT
// Sums of the tile classifier (grid_sums.cpp, grid_sums_avx2.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "v2_simd/simd.hpp"

namespace quor::v2::simd {

// Sums over a run of grid points of 8-bit samples: per point i,
// gray[i] = s0 + s(c1) + s(c2) <= 765, first[i] = s0 and second[i] = s(c1),
// both <= 255; upper (the points one grid row up) and alpha may be null,
// alpha values are <= 255. Adds to sums:
//   [0] gray  [1] gray^2  [2] first * second  [3] first^2  [4] second^2
//   [5] |gray[i] - gray[i - 1]| for i >= 1  [6] |gray[i] - upper[i]|
//   [7] |alpha[i] - alpha[i - 1]| for i >= 1
// count is at most kGridRun.
constexpr std::size_t kGridSums = 8;
constexpr std::size_t kGridRun = 256;

struct GridRun {
    const std::uint16_t* gray;
    const std::uint16_t* first;
    const std::uint16_t* second;
    const std::uint16_t* upper;
    const std::uint16_t* alpha;
};

struct GridSums {
    void (*grid_sums_u8)(const GridRun& run, std::size_t count, std::uint64_t sums[kGridSums]);

    static const GridSums kScalar;
    static const GridSums kAvx2;  // only in builds with the AVX2 twins
};

}  // namespace quor::v2::simd
