// SPDX-License-Identifier: MIT
// Scalar twins of the interleaving kernels (channel_planes.hpp).
#include <cstring>

#include "v2_simd/channel_planes.hpp"

namespace quor::v2::simd::scalar {
namespace {

// Also finishes rows for the AVX2 twin, which advances both pointers past its 32-pixel steps but
// keeps plane_stride; a remaining width of 0 writes nothing.
void deinterleave_u8(const std::uint8_t* pixels, unsigned channels, std::size_t width,
                     std::uint8_t* planes, std::size_t plane_stride) {
    if (channels == 1) {
        std::memcpy(planes, pixels, width);
        return;
    }
    for (unsigned k = 0; k < channels; ++k) {
        std::uint8_t* plane = planes + k * plane_stride;
        // With 3 channels, plane 1 takes its pixel 2 from byte 2 * 3 + 1 = 7.
        for (std::size_t x = 0; x < width; ++x) plane[x] = pixels[x * channels + k];
    }
}

void interleave_u8(const std::uint8_t* planes, std::size_t plane_stride, unsigned channels,
                   std::size_t width, std::uint8_t* pixels) {
    if (channels == 1) {
        std::memcpy(pixels, planes, width);
        return;
    }
    // Each pass fills every channels-th byte, so the row is complete only after the last plane.
    for (unsigned k = 0; k < channels; ++k) {
        const std::uint8_t* plane = planes + k * plane_stride;
        for (std::size_t x = 0; x < width; ++x) pixels[x * channels + k] = plane[x];
    }
}

void place_channel_u8(const std::uint8_t* plane, std::size_t width, std::size_t height,
                      std::size_t channels, std::size_t c, std::uint8_t* out, std::size_t stride) {
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* from = plane + y * width;
        // Starting at c keeps the writes on one channel: with stride 12, 3 channels and c = 2,
        // pixel 1 of row 1 lands at 12 + 2 + 3 = 17.
        std::uint8_t* to = out + y * stride + c;
        for (std::size_t x = 0; x < width; ++x) to[x * channels] = from[x];
    }
}

}  // namespace
}  // namespace quor::v2::simd::scalar

namespace quor::v2::simd {

// Entries follow the member order of ChannelPlanes. The AVX2 twins call through this table, so
// builds with them need it too.
const ChannelPlanes ChannelPlanes::kScalar = {
    scalar::deinterleave_u8, scalar::interleave_u8, scalar::place_channel_u8,
};

}  // namespace quor::v2::simd
