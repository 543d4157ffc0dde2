// SPDX-License-Identifier: MIT
// Scalar twins of the color decorrelation kernels (color_rows.hpp): one pixel
// at a time. Each pixel reads only its own channel 1, which neither
// direction changes, so working in place is the same as copying.
#include <cstring>

#include "v2_simd/color_rows.hpp"

namespace quor::v2::simd::scalar {
namespace {

template <bool Add>
void correlate(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels, unsigned channels) {
    if (from != to) std::memcpy(to, from, pixels * channels);
    for (std::size_t i = 0; i < pixels; ++i, to += channels) {
        const std::uint8_t green = to[1];
        to[0] = static_cast<std::uint8_t>(Add ? to[0] + green : to[0] - green);
        to[2] = static_cast<std::uint8_t>(Add ? to[2] + green : to[2] - green);
    }
}

void decorrelate_u8(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels,
                    unsigned channels) {
    correlate<false>(from, to, pixels, channels);
}

void recorrelate_u8(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels,
                    unsigned channels) {
    correlate<true>(from, to, pixels, channels);
}

}  // namespace
}  // namespace quor::v2::simd::scalar

namespace quor::v2::simd {

const ColorRows ColorRows::kScalar = {scalar::decorrelate_u8, scalar::recorrelate_u8};

}  // namespace quor::v2::simd
