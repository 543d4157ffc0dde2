// SPDX-License-Identifier: MIT
// Color decorrelation kernels (color_rows.cpp, color_rows_avx2.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "v2_simd/simd.hpp"

namespace quor::v2::simd {

// 8-bit pixels of `channels` >= 3 samples: in `to`, channels 0 and 2 become
// channel minus channel 1 (decorrelate) or channel plus channel 1
// (recorrelate), modulo 256; the other channels are copied. `to` may be
// `from` itself; otherwise the two must not overlap.
struct ColorRows {
    void (*decorrelate_u8)(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels,
                           unsigned channels);
    void (*recorrelate_u8)(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels,
                           unsigned channels);

    static const ColorRows kScalar;
    static const ColorRows kAvx2;  // only in builds with the AVX2 twins
};

}  // namespace quor::v2::simd
