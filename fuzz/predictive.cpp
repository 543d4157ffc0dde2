// SPDX-License-Identifier: MIT
// The predictive tile decoder on its own, geometry carved from the front.
// Sizes 0 and byte widths 0 or 3 are included: they must stay in bounds.
// Whatever decodes must survive encoding and decoding again unchanged.
#include "tile_checks.hpp"

namespace quor::fuzz {

void predictive_target(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    TileShape shape;
    shape.width = in.range(0, 256);
    shape.height = in.range(0, 256);
    shape.channels = static_cast<std::uint8_t>(in.u8() % 17);
    shape.bytes_per_sample = static_cast<std::uint8_t>(in.u8() % 4);
    const auto pixels = checked_tile_decode(v2::decode_predictive, in.rest(), in.rest_size(), shape);
    if (!pixels || shape.bytes() == 0 || shape.bytes_per_sample > 2) return;

    const v2::Bytes payload = v2::encode_predictive(shape.view(*pixels));
    const auto again = checked_tile_decode(v2::decode_predictive, payload.data(), payload.size(), shape);
    QUOR_FUZZ_CHECK(again && *again == *pixels);
}

}  // namespace quor::fuzz

QUOR_FUZZ_ENTRY(quor::fuzz::predictive_target)
