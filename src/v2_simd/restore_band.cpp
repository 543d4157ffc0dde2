// SPDX-License-Identifier: MIT
// Scalar twin of the band kernel of the predictive decoder: each lane
// of each step, exactly as restore_band.hpp states it. The AVX2 twin must match it
// for every input.
#include "common/paeth.hpp"
#include "v2_simd/restore_band.hpp"

namespace quor::v2::simd::scalar {
namespace {

void restore_band_u8(const Band& band) {
    const unsigned n = band.channels;
    const auto o = [&](std::size_t t, unsigned l) { return int{band.out[l * band.stride + t]}; };
    const auto up = [&](std::size_t t, unsigned k) {
        return t < band.above_steps ? int{band.above[t * band.channels + k]} : 0;
    };
    for (std::size_t t = 0; t < band.steps; ++t) {
        for (unsigned l = 0; l < kBandLanes; ++l) {
            const int a = t > 0 ? o(t - 1, l) : 0;
            int b = 0, c = 0;
            if (l < n) {
                b = up(t, l);
                c = t > 0 ? up(t - 1, l) : 0;
            } else {
                b = t > 0 ? o(t - 1, l - n) : 0;
                c = t > 1 ? o(t - 2, l - n) : 0;
            }
            const int predictions[4] = {0, a, b, common::paeth(a, b, c)};
            const int value = band.res[l * band.stride + t] + predictions[band.code[l] & 3];
            band.out[l * band.stride + t] = static_cast<std::uint8_t>(value & 0xFF);
        }
    }
}

}  // namespace
}  // namespace quor::v2::simd::scalar

namespace quor::v2::simd {

const RestoreBand RestoreBand::kScalar = {scalar::restore_band_u8};

}  // namespace quor::v2::simd
