// SPDX-License-Identifier: MIT
// Scalar twin of the classifier's sums over a run of grid points, one
// point at a time. The AVX2 twin must match it for every allowed input.
#include "v2_simd/grid_sums.hpp"

namespace quor::v2::simd::scalar {
namespace {

std::uint64_t distance(std::uint16_t a, std::uint16_t b) { return a > b ? a - b : b - a; }

void grid_sums_u8(const GridRun& run, std::size_t count, std::uint64_t sums[kGridSums]) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t g = run.gray[i], f = run.first[i], s = run.second[i];
        sums[0] += g;
        sums[1] += g * g;
        sums[2] += f * s;
        sums[3] += f * f;
        sums[4] += s * s;
        if (i > 0) sums[5] += distance(run.gray[i], run.gray[i - 1]);
        if (run.upper != nullptr) sums[6] += distance(run.gray[i], run.upper[i]);
        if (run.alpha != nullptr && i > 0) sums[7] += distance(run.alpha[i], run.alpha[i - 1]);
    }
}

}  // namespace
}  // namespace quor::v2::simd::scalar

namespace quor::v2::simd {

const GridSums GridSums::kScalar = {scalar::grid_sums_u8};

}  // namespace quor::v2::simd
