// SPDX-License-Identifier: MIT
// The palette tile decoder on its own, geometry carved from the front.
// A payload it accepts names only entries it has, whatever the pixel size.
// A decoded tile has at most 256 pixel values, so it must encode as a
// palette again and decode to the same bytes.
#include "tile_checks.hpp"

namespace quor::fuzz {

namespace {

// Only called for an accepted payload, whose index bytes are its last w*h.
bool indices_below_count(const std::uint8_t* payload, std::size_t size, const TileShape& shape) {
    const std::size_t count = v2::read16(payload);
    const std::size_t pixels = std::size_t{shape.width} * shape.height;
    const std::uint8_t* indices = payload + (size - pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        if (indices[i] >= count) return false;
    }
    return true;
}

}  // namespace

void palette_target(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const TileShape shape = carve_any_shape(in);
    const auto pixels = checked_tile_decode(v2::decode_palette, in.rest(), in.rest_size(), shape);
    if (!pixels) return;
    QUOR_FUZZ_CHECK(indices_below_count(in.rest(), in.rest_size(), shape));
    if (!shape.is_tile()) return;

    const v2::Bytes payload = v2::encode_palette(shape.view(*pixels));
    QUOR_FUZZ_CHECK(!payload.empty());
    const auto again = checked_tile_decode(v2::decode_palette, payload.data(), payload.size(), shape);
    QUOR_FUZZ_CHECK(again && *again == *pixels);
}

}  // namespace quor::fuzz

QUOR_FUZZ_ENTRY(quor::fuzz::palette_target)
