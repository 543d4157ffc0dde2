// SPDX-License-Identifier: MIT
// Interleaving kernels: pixel rows and channel planes of 8-bit samples
// (channel_planes.cpp, channel_planes_avx2.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "v2_simd/simd.hpp"

namespace quor::v2::simd {

struct ChannelPlanes {
    // A row of `width` pixels of `channels` samples, and plane k
    // (k < channels) holding channel k of the same pixels at
    // planes + k * plane_stride. Planes and row must not overlap.
    void (*deinterleave_u8)(const std::uint8_t* pixels, unsigned channels, std::size_t width,
                            std::uint8_t* planes, std::size_t plane_stride);
    void (*interleave_u8)(const std::uint8_t* planes, std::size_t plane_stride, unsigned channels,
                          std::size_t width, std::uint8_t* pixels);
    // Byte (x, y) of a compact width x height plane to out[y * stride +
    // x * channels + c]: one channel of 8-bit interleaved rows, whose other
    // bytes are left as they are.
    void (*place_channel_u8)(const std::uint8_t* plane, std::size_t width, std::size_t height,
                             std::size_t channels, std::size_t c, std::uint8_t* out,
                             std::size_t stride);

    static const ChannelPlanes kScalar;
    static const ChannelPlanes kAvx2;  // only in builds with the AVX2 twins
};

}  // namespace quor::v2::simd
