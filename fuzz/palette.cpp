// SPDX-License-Identifier: MIT
// The palette tile decoder on its own, geometry carved from the front.
// A decoded tile has at most 256 pixel values, so it must encode as a
// palette again and decode to the same bytes.
#include "tile_checks.hpp"

namespace quor::fuzz {

void palette_target(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const TileShape shape = carve_tile_shape(in);
    const auto pixels = checked_tile_decode(v2::decode_palette, in.rest(), in.rest_size(), shape);
    if (!pixels) return;

    const v2::Bytes payload = v2::encode_palette(shape.view(*pixels));
    QUOR_FUZZ_CHECK(!payload.empty());
    const auto again = checked_tile_decode(v2::decode_palette, payload.data(), payload.size(), shape);
    QUOR_FUZZ_CHECK(again && *again == *pixels);
}

}  // namespace quor::fuzz

QUOR_FUZZ_ENTRY(quor::fuzz::palette_target)
