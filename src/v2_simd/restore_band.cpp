// SPDX-License-Identifier: MIT
// Scalar reference of the band kernel of the predictive decoder: each lane
// of each step, exactly as simd.hpp states it. The AVX2 twin must match it
// for every input.
#include <cstdlib>

#include "simd.hpp"

namespace quor::v2::simd::scalar {

namespace {

// With p = a + b - c: |p - a| = |b - c|, |p - b| = |a - c|, |p - c| = |a + b - 2c|.
int paeth(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

}  // namespace

void restore_band_u8(const std::uint16_t* res, const std::uint16_t* above, std::uint16_t* out,
                     std::size_t steps, unsigned lanes_per_row,
                     const std::uint8_t code[kBandLanes]) {
    const unsigned n = lanes_per_row;
    for (std::size_t t = 0; t < steps; ++t) {
        for (unsigned l = 0; l < kBandLanes; ++l) {
            const bool first_row = l < n;
            const int a = t > 0 ? out[(t - 1) * kBandLanes + l] : 0;
            int b = 0, c = 0;
            if (first_row) {
                b = above[t * n + l];
                c = t > 0 ? above[(t - 1) * n + l] : 0;
            } else {
                b = t > 0 ? out[(t - 1) * kBandLanes + l - n] : 0;
                c = t > 1 ? out[(t - 2) * kBandLanes + l - n] : 0;
            }
            const int predictions[4] = {0, a, b, paeth(a, b, c)};
            const int value = res[t * kBandLanes + l] + predictions[code[l] & 3];
            out[t * kBandLanes + l] = static_cast<std::uint16_t>(value & 0xFF);
        }
    }
}

}  // namespace quor::v2::simd::scalar
