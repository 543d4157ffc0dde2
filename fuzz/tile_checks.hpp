// SPDX-License-Identifier: MIT
// The contract shared by the three tile decoders: a standard exception or
// exactly w*h*ch*bps bytes.
#pragma once

#include <exception>
#include <optional>

#include "fuzz_target.hpp"
#include "v2_core/internal.hpp"

namespace quor::fuzz {

struct TileShape {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t channels = 0;
    std::uint8_t bytes_per_sample = 0;

    std::uint64_t bytes() const {
        return std::uint64_t{width} * height * channels * bytes_per_sample;
    }
    // A shape an ImageView can hold, so that decoded pixels can be encoded again.
    bool is_tile() const { return bytes() != 0 && channels <= 16 && bytes_per_sample <= 2; }
    v2::ImageView view(const std::vector<std::uint8_t>& pixels) const {
        return v2::ImageView{pixels.data(), width, height, channels, bytes_per_sample,
                             std::size_t{width} * channels * bytes_per_sample};
    }
};

// Tiles of the pipeline: 1..256 on a side, 1..16 channels, 1 or 2 bytes.
inline TileShape carve_tile_shape(FuzzInput& in) {
    TileShape shape;
    shape.width = in.range(1, 256);
    shape.height = in.range(1, 256);
    shape.channels = static_cast<std::uint8_t>(1 + in.u8() % 16);
    shape.bytes_per_sample = static_cast<std::uint8_t>(1 + in.u8() % 2);
    return shape;
}

// Any shape the decoders take, near the pipeline's: sizes and channels from
// 0, and 0 to 3 bytes per sample. Shapes without pixel bytes must still check
// the whole payload; the others no tile has must stay in bounds.
inline TileShape carve_any_shape(FuzzInput& in) {
    TileShape shape;
    shape.width = in.range(0, 256);
    shape.height = in.range(0, 256);
    shape.channels = static_cast<std::uint8_t>(in.u8() % 17);
    shape.bytes_per_sample = static_cast<std::uint8_t>(in.u8() % 4);
    return shape;
}

using TileDecoder = v2::Bytes (*)(const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t,
                                  std::uint8_t, std::uint8_t);

inline std::optional<v2::Bytes> checked_tile_decode(TileDecoder decoder, const std::uint8_t* data,
                                                    std::size_t size, const TileShape& shape) {
    v2::Bytes pixels;
    try {
        pixels = decoder(data, size, shape.width, shape.height, shape.channels,
                         shape.bytes_per_sample);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    QUOR_FUZZ_CHECK(pixels.size() == shape.bytes());
    return pixels;
}

}  // namespace quor::fuzz
