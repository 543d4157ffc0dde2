// SPDX-License-Identifier: MIT
// The predictive tile decoder on its own, geometry carved from the front.
// A payload it accepts has a known predictor on every channel row, even
// when the rows hold no samples. Whatever decodes to a tile must survive
// encoding and decoding again unchanged.
#include "tile_checks.hpp"

namespace quor::fuzz {

namespace {

// Only called for an accepted payload: ch*h rows of 1 + w*bps bytes.
bool predictors_known(const std::uint8_t* payload, const TileShape& shape) {
    const std::size_t rows = std::size_t{shape.channels} * shape.height;
    const std::size_t row_bytes = 1 + std::size_t{shape.width} * shape.bytes_per_sample;
    for (std::size_t i = 0; i < rows; ++i) {
        if (payload[i * row_bytes] > 3) return false;
    }
    return true;
}

}  // namespace

void predictive_target(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const TileShape shape = carve_any_shape(in);
    const auto pixels = checked_tile_decode(v2::decode_predictive, in.rest(), in.rest_size(), shape);
    if (!pixels) return;
    QUOR_FUZZ_CHECK(predictors_known(in.rest(), shape));
    if (!shape.is_tile()) return;

    const v2::Bytes payload = v2::encode_predictive(shape.view(*pixels));
    const auto again = checked_tile_decode(v2::decode_predictive, payload.data(), payload.size(), shape);
    QUOR_FUZZ_CHECK(again && *again == *pixels);
}

}  // namespace quor::fuzz

QUOR_FUZZ_ENTRY(quor::fuzz::predictive_target)
