// SPDX-License-Identifier: MIT
// Wavelet tile payload: each channel plane, padded to power-of-two sides by
// mirroring, as quantized wavelet coefficients. Numbers are little-endian.
//
//   0  u16  padded_height   next power of two >= tile height, at least 2
//   2  u16  padded_width
//   4  u8   bits 0-6: levels; bit 7: coefficients are in subband order
//   5  u8   reversible: 0 = 9/7, format 1 (read only)
//                       1 = 5/3, format 1 (lossless)
//                       2 = 9/7, format 2 (lossy)
//   6  u32  quantizer, IEEE single bit pattern (lossless: 00 00 80 3F)
//  10  per channel, channel 0 first: u32 packed_size, then packed_size bytes
//      holding padded_width * padded_height coefficients (the record formats
//      are drawn in wavelet_coefficients.cpp)
//
// This file holds the header, the padded geometry and the channel blocks.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "v2_core/wavelet_tile_internal.hpp"

namespace quor::v2 {
namespace {

constexpr std::uint8_t kSubbandFlag = 0x80;
constexpr std::uint8_t kLevelsMask = 0x7F;

unsigned tile_levels(std::uint32_t padded_width, std::uint32_t padded_height) {
    unsigned levels = 0;
    for (std::uint32_t side = std::min(padded_width, padded_height); side > 1; side >>= 1) ++levels;
    return std::min(levels, kEncoderLevels);
}

void append_float(Bytes& out, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    put32(out, bits);
}

float read_float(const std::uint8_t* p) {
    const std::uint32_t bits = read32(p);
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

std::uint32_t symmetric_index(std::uint32_t index, std::uint32_t length) {
    const std::uint64_t period = 2 * std::uint64_t{length};
    const std::uint64_t folded = index % period;
    return static_cast<std::uint32_t>(folded < length ? folded : period - 1 - folded);
}

Geometry tile_geometry(const ImageView& tile) {
    const std::uint32_t padded_width = next_power_of_two(tile.width);
    const std::uint32_t padded_height = next_power_of_two(tile.height);
    return {padded_width, padded_height, tile_levels(padded_width, padded_height)};
}

WaveletTrial start_trial(const ImageView& tile, const Geometry& g, bool lossless, float quantizer,
                         bool rebuild) {
    WaveletTrial trial;
    Bytes& payload = trial.payload;
    put16(payload, static_cast<std::uint16_t>(g.height));
    put16(payload, static_cast<std::uint16_t>(g.width));
    payload.push_back(static_cast<std::uint8_t>(g.levels | kSubbandFlag));
    payload.push_back(lossless ? kReversible : kIrreversibleV2);
    append_float(payload, quantizer);
    if (rebuild) {
        trial.reconstructed.assign(
            std::size_t{tile.width} * tile.height * tile.channels * tile.bytes_per_sample, 0);
    }
    return trial;
}

Header read_header(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                   std::uint32_t height) {
    if (size < kPayloadHeaderBytes) throw std::runtime_error("truncated wavelet tile");
    Header h;
    h.geometry = {read16(data + 2), read16(data), static_cast<unsigned>(data[4] & kLevelsMask)};
    h.subband = (data[4] & kSubbandFlag) != 0;
    h.variant = data[5];
    h.quantizer = read_float(data + 6);
    const Geometry& g = h.geometry;
    // levels_fit keeps every lifted line at two values or more.
    if (g.width > kMaxPaddedSide || g.height > kMaxPaddedSide || g.width < width ||
        g.height < height || g.levels > kMaxLevels || h.variant > kIrreversibleV2 ||
        !std::isfinite(h.quantizer) || h.quantizer <= 0 || !levels_fit(g.width, g.height, g.levels)) {
        throw std::runtime_error("invalid wavelet dimensions");
    }
    return h;
}

void append_channel_block(Bytes& payload, const std::uint8_t* stream, std::size_t size) {
    put32(payload, static_cast<std::uint32_t>(size));
    payload.insert(payload.end(), stream, stream + size);
}

}  // namespace quor::v2
