// SPDX-License-Identifier: MIT
// The plain wavelet tile coder: one channel at a time through byte planes,
// wavelet_forward/wavelet_inverse and coefficient vectors in subband order,
// step by step as the format is defined. The fast coder must give the same
// bytes; it falls back to this one for what it does not take.

#include <algorithm>
#include <cstring>

#include "v2_core/wavelet_tile_internal.hpp"

namespace quor::v2 {
namespace {

// Channel c of the tile mirrored out to padded_width x padded_height, the
// edge sample repeated.
Bytes padded_plane(const ImageView& tile, std::uint8_t c, std::uint32_t padded_width,
                   std::uint32_t padded_height) {
    const std::size_t bps = tile.bytes_per_sample;
    std::vector<std::size_t> column_offset(padded_width);
    for (std::uint32_t x = 0; x < padded_width; ++x) {
        column_offset[x] = (std::size_t{symmetric_index(x, tile.width)} * tile.channels + c) * bps;
    }
    Bytes plane(std::size_t{padded_width} * padded_height * bps);
    std::uint8_t* out = plane.data();
    for (std::uint32_t y = 0; y < padded_height; ++y) {
        const std::uint8_t* row = tile.data + symmetric_index(y, tile.height) * tile.row_stride;
        for (std::uint32_t x = 0; x < padded_width; ++x, out += bps) {
            std::memcpy(out, row + column_offset[x], bps);
        }
    }
    return plane;
}

// Copies the top-left samples of a plane from wavelet_inverse into the
// target. A sample never copies more bytes than the plane or the target
// holds for it.
void place_channel(const Bytes& plane, std::uint32_t plane_width, const ChannelTarget& to) {
    const std::size_t plane_bps = to.bps == 1 ? 1 : 2;
    const std::size_t copy = std::min<std::size_t>(to.bps, plane_bps);
    if (copy == 0) return;
    const std::size_t step = std::size_t{to.channels} * to.bps;
    for (std::size_t y = 0; y < to.height; ++y) {
        const std::uint8_t* from = plane.data() + y * plane_width * plane_bps;
        std::uint8_t* row = to.out.data + y * to.out.stride + std::size_t{to.c} * to.bps;
        for (std::size_t x = 0; x < to.width; ++x) std::memcpy(row + x * step, from + x * plane_bps, copy);
    }
}

}  // namespace

void encode_channel_plain(const ImageView& tile, std::uint8_t c, const Geometry& g, bool lossless,
                          float quantizer, Bytes& payload, Bytes* reconstructed) {
    const Bytes plane = padded_plane(tile, c, g.width, g.height);
    const Coefficients coefficients = wavelet_forward(plane.data(), g.width, g.height,
                                                      tile.bytes_per_sample, lossless, g.levels,
                                                      quantizer);
    const Coefficients ordered = reorder_subbands(coefficients, g.width, g.height, g.levels);
    const Bytes packed = lossless ? pack_coefficients(ordered) : pack_coefficients_v2(ordered);
    append_channel_block(payload, packed.data(), packed.size());
    if (reconstructed != nullptr) {
        const Bytes rebuilt = wavelet_inverse(coefficients.data(), g.count(), g.width, g.height,
                                              tile.bytes_per_sample, lossless, g.levels, quantizer);
        place_channel(rebuilt, g.width, tile_channel(*reconstructed, tile, c));
    }
}

void decode_channel_plain(const std::uint8_t* stream, std::size_t size, const Header& h,
                          const ChannelTarget& to) {
    const Geometry& g = h.geometry;
    Coefficients coefficients = h.variant == kIrreversibleV2
                                    ? unpack_coefficients_v2(stream, size, g.count())
                                    : unpack_coefficients(stream, size, g.count());
    if (h.subband) coefficients = restore_raster_order(coefficients, g.width, g.height, g.levels);
    const Bytes plane = wavelet_inverse(coefficients.data(), g.count(), g.width, g.height, to.bps,
                                        h.variant == kReversible, g.levels, h.quantizer);
    place_channel(plane, g.width, to);
}

WaveletTrial encode_wavelet_step_plain(const ImageView& tile, bool lossless, float quantizer,
                                       bool rebuild) {
    const Geometry g = tile_geometry(tile);
    WaveletTrial trial = start_trial(tile, g, lossless, quantizer, rebuild);
    for (std::uint8_t c = 0; c < tile.channels; ++c) {
        encode_channel_plain(tile, c, g, lossless, quantizer, trial.payload,
                             rebuild ? &trial.reconstructed : nullptr);
    }
    return trial;
}

Bytes decode_wavelet_tile_plain(const std::uint8_t* data, std::size_t size, std::uint32_t w,
                                std::uint32_t h, std::uint8_t ch, std::uint8_t bps) {
    const std::size_t stride = std::size_t{w} * ch * bps;
    Bytes out(stride * h);
    const Header header = read_header(data, size, w, h);
    for_each_channel_block(data, size, ch, [&](std::uint8_t c, const std::uint8_t* stream,
                                               std::size_t packed_size) {
        decode_channel_plain(stream, packed_size, header, {{out.data(), stride}, w, h, ch, bps, c});
    });
    return out;
}

}  // namespace quor::v2
