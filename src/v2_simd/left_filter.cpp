// SPDX-License-Identifier: MIT
// Scalar twin of the Left-predictor kernels, their table and the two
// dispatchers; the AVX2 twin must match it byte for byte.
#include "v2_simd/simd.hpp"

namespace quor::v2::simd {
namespace scalar {

namespace {
// Magnitude of a residual read as a signed byte; 128 counts as 128.
inline std::uint64_t magnitude(std::uint8_t r) { return r <= 128 ? r : 256u - r; }
}  // namespace

std::uint64_t left_filter_cost(const std::uint8_t* row, std::size_t width) {
    if (width == 0) return 0;
    std::uint64_t cost = magnitude(row[0]);
    for (std::size_t x = 1; x < width; ++x) {
        cost += magnitude(static_cast<std::uint8_t>(row[x] - row[x - 1]));
    }
    return cost;
}

void left_filter_emit(const std::uint8_t* row, std::uint8_t* out, std::size_t width) {
    if (width == 0) return;
    out[0] = row[0];
    for (std::size_t x = 1; x < width; ++x) out[x] = static_cast<std::uint8_t>(row[x] - row[x - 1]);
}

}  // namespace scalar

const LeftFilter LeftFilter::kScalar = {scalar::left_filter_cost, scalar::left_filter_emit};

std::uint64_t left_filter_cost(const std::uint8_t* row, std::size_t width) {
    return kernels<LeftFilter>().left_filter_cost(row, width);
}

void left_filter_emit(const std::uint8_t* row, std::uint8_t* out, std::size_t width) {
    kernels<LeftFilter>().left_filter_emit(row, out, width);
}

}  // namespace quor::v2::simd
