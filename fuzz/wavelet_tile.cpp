// SPDX-License-Identifier: MIT
// The wavelet tile decoder on its own, geometry carved from the front: any
// header, level count, variant and coefficient stream must end in a
// standard exception or a raster of exactly the tile's size.
#include "tile_checks.hpp"

namespace quor::fuzz {

void wavelet_tile_target(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const TileShape shape = carve_tile_shape(in);
    checked_tile_decode(v2::decode_wavelet_tile, in.rest(), in.rest_size(), shape);
}

}  // namespace quor::fuzz

QUOR_FUZZ_ENTRY(quor::fuzz::wavelet_tile_target)
