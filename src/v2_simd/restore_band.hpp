// SPDX-License-Identifier: MIT
// Band kernel of the predictive decoder (restore_band.cpp,
// restore_band_avx2.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "v2_simd/simd.hpp"

namespace quor::v2::simd {

// Band kernel for 8-bit samples: the rows of a band advance one pixel
// behind the row above them, so that every Paeth chain of the band moves
// one step at a time. A band has kBandLanes lanes: n = channels lanes per
// row, one per channel, for kBandLanes / n rows (the last two lanes are
// spare with three channels).
// Lanes are stored one after another, `stride` bytes apart, a byte per
// step. For step t < steps and lane l of row g = l / n and channel
// k = l % n, with o(t, l) = out[l * stride + t] and values before step 0
// taken as 0:
//   a = o(t - 1, l)                                (left)
//   b = g == 0 ? up(t, k) : o(t - 1, l - n)        (up)
//   c = g == 0 ? up(t - 1, k) : o(t - 2, l - n)    (up-left)
//   o(t, l) = (res[l * stride + t] + prediction of code[l]) mod 256,
// the prediction being 0, a, b or Paeth(a, b, c) for codes 0 to 3, and
// up(t, k) = above[t * channels + k] for t < above_steps, otherwise 0. `stride` is a multiple of 16 and at least `steps`; the
// kernel may read res and write out up to `steps` rounded up to 16.
constexpr unsigned kBandLanes = 32;

struct Band {
    const std::uint8_t* res;
    std::uint8_t* out;
    std::size_t stride;
    std::size_t steps;
    const std::uint8_t* above;
    std::size_t above_steps;
    unsigned channels;  // 1 to 4
    std::uint8_t code[kBandLanes];
};

struct RestoreBand {
    void (*restore_band_u8)(const Band& band);

    static const RestoreBand kScalar;
    static const RestoreBand kAvx2;  // only in builds with the AVX2 twins
};

}  // namespace quor::v2::simd
