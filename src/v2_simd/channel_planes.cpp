// SPDX-License-Identifier: MIT
// Scalar twins of the pixel-row / channel-plane kernels (simd.hpp).
#include <cstring>

#include "simd.hpp"

namespace quor::v2::simd::scalar {

void deinterleave_u8(const std::uint8_t* pixels, unsigned channels, std::size_t width,
                     std::uint8_t* planes, std::size_t plane_stride) {
    if (channels == 1) {
        std::memcpy(planes, pixels, width);
        return;
    }
    for (unsigned k = 0; k < channels; ++k) {
        std::uint8_t* plane = planes + k * plane_stride;
        for (std::size_t x = 0; x < width; ++x) plane[x] = pixels[x * channels + k];
    }
}

void interleave_u8(const std::uint8_t* planes, std::size_t plane_stride, unsigned channels,
                   std::size_t width, std::uint8_t* pixels) {
    if (channels == 1) {
        std::memcpy(pixels, planes, width);
        return;
    }
    for (unsigned k = 0; k < channels; ++k) {
        const std::uint8_t* plane = planes + k * plane_stride;
        for (std::size_t x = 0; x < width; ++x) pixels[x * channels + k] = plane[x];
    }
}

}  // namespace quor::v2::simd::scalar
