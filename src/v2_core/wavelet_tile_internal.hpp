// SPDX-License-Identifier: MIT
// Shared by the files of the wavelet tile method: wavelet_payload.cpp (the
// header, the padded geometry, the channel blocks), wavelet_coefficients.cpp
// (coefficient records and subband order), the two coders
// (wavelet_plain_coder.cpp, wavelet_fast_coder.cpp) and wavelet_trials.cpp
// (what the encoder asks for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "v2_core/format.hpp"
#include "v2_core/internal.hpp"
#include "v2_core/wavelet_internal.hpp"

namespace quor::v2 {

using Coefficients = std::vector<std::int64_t>;

// Grown, never shrunk: per-thread buffers stop allocating once they have met
// the largest plane.
template <typename T>
T* at_least(std::vector<T>& buffer, std::size_t count) {
    if (buffer.size() < count) buffer.resize(count);
    return buffer.data();
}

// --- wavelet_payload.cpp --------------------------------------------------------

// padded_height, padded_width, levels byte, variant byte, quantizer.
constexpr std::size_t kPayloadHeaderBytes = 10;
// More levels shrink the low band of small tiles below what pays off.
constexpr unsigned kEncoderLevels = 3;

// The smallest power of two that is at least max(value, 2).
constexpr std::uint32_t next_power_of_two(std::uint32_t value) {
    std::uint64_t power = 2;
    while (power < value) power <<= 1;
    return static_cast<std::uint32_t>(power);
}

// Planes are tiles padded out, so no honest plane is wider than this.
constexpr std::uint32_t kMaxPaddedSide = next_power_of_two(kMaxTileSize);

// The `reversible` byte: filter and record format.
enum Variant : std::uint8_t { kIrreversibleV1 = 0, kReversible = 1, kIrreversibleV2 = 2 };

// Padded sides and levels of the coded planes.
struct Geometry {
    std::uint32_t width, height;
    unsigned levels;

    std::size_t count() const { return std::size_t{width} * height; }
};

struct Header {
    Geometry geometry;
    bool subband;
    std::uint8_t variant;
    float quantizer;
};

// Channel c of a raster of width x height pixels, `channels` samples of bps
// bytes each.
struct ChannelTarget {
    PixelTarget out;
    std::uint32_t width, height;
    std::uint8_t channels, bps, c;
};

// Channel c of a compact raster the size of the tile.
inline ChannelTarget tile_channel(Bytes& raster, const ImageView& tile, std::uint8_t c) {
    const std::size_t stride = std::size_t{tile.width} * tile.channels * tile.bytes_per_sample;
    return {{raster.data(), stride}, tile.width, tile.height, tile.channels, tile.bytes_per_sample, c};
}

// Index `index` of a line of `length` samples mirrored out at its end, the
// edge sample repeated.
std::uint32_t symmetric_index(std::uint32_t index, std::uint32_t length);
Geometry tile_geometry(const ImageView& tile);
// A trial's payload up to its first channel block, and with `rebuild` a
// zeroed reconstruction the size of the tile.
WaveletTrial start_trial(const ImageView& tile, const Geometry& g, bool lossless, float quantizer,
                         bool rebuild);
// The header of a payload for a width x height tile, checked.
Header read_header(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                   std::uint32_t height);
void append_channel_block(Bytes& payload, const std::uint8_t* stream, std::size_t size);

// decode(c, stream, stream size) for the block of every channel after the
// header, with the format's checks in its order.
template <typename Decode>
void for_each_channel_block(const std::uint8_t* data, std::size_t size, std::uint8_t channels,
                            Decode decode) {
    std::size_t position = kPayloadHeaderBytes;
    for (std::uint8_t c = 0; c < channels; ++c) {
        if (size - position < 4) throw std::runtime_error("truncated wavelet channel");
        const std::uint32_t packed_size = read32(data + position);
        position += 4;
        if (packed_size > size - position) throw std::runtime_error("truncated wavelet coefficients");
        decode(c, data + position, std::size_t{packed_size});
        position += packed_size;
    }
    if (position != size) throw std::runtime_error("trailing wavelet tile data");
}

// --- wavelet_coefficients.cpp ---------------------------------------------------

// Streams of records in the two formats, and the subband order, on vectors.
Bytes pack_coefficients(const Coefficients& values);
Bytes pack_coefficients_v2(const Coefficients& values);
Coefficients unpack_coefficients(const std::uint8_t* data, std::size_t size, std::size_t count);
Coefficients unpack_coefficients_v2(const std::uint8_t* data, std::size_t size, std::size_t count);
Coefficients reorder_subbands(const Coefficients& raster, std::uint32_t width,
                              std::uint32_t height, unsigned levels);
Coefficients restore_raster_order(const Coefficients& ordered, std::uint32_t width,
                                  std::uint32_t height, unsigned levels);

// One row of a subband block: `length` coefficients from raster index `start`.
struct Segment {
    std::uint32_t start;
    std::uint32_t length;
};

// A stream's order for one plane geometry: the raster rows it visits (the
// subband walk, or the whole plane as one row) and the raster index of each
// of its count positions, where positions past the walk get `count`, a slot
// past the plane, as restore_raster_order drops their values.
struct StreamOrder {
    Geometry geometry{0, 0, 0};
    bool subband = false;
    std::vector<Segment> rows;
    std::vector<std::uint32_t> positions;
};

// Per thread, and kept until another geometry asks: neighbouring tiles
// mostly share theirs.
const StreamOrder& stream_order(const Geometry& g, bool subband);

// pack_coefficients (tagged) or pack_coefficients_v2 of the int32 raster
// visited along `rows`, appended as a channel block.
void append_records(Bytes& payload, const std::int32_t* raster, const std::vector<Segment>& rows,
                    std::size_t count, bool tagged);

// unpack_coefficients (tagged) or unpack_coefficients_v2, then
// restore_raster_order through `positions`, in one pass straight into an
// int32 raster of count + 1 values (the last one takes what the walk drops),
// with the same faults in the same order. False when a value does not fit
// int32. `bits` gathers the zigzag values, bounding every magnitude by
// (bits + 1) / 2.
bool unpack_into_raster(const std::uint8_t* data, std::size_t size, std::size_t count, bool tagged,
                        const std::uint32_t* positions, std::int32_t* raster, std::uint64_t& bits);

// --- wavelet_plain_coder.cpp ----------------------------------------------------

// One channel through byte planes, wavelet_forward/wavelet_inverse and
// coefficient vectors: what the fast coder falls back to, and must match.
void encode_channel_plain(const ImageView& tile, std::uint8_t c, const Geometry& g, bool lossless,
                          float quantizer, Bytes& payload, Bytes* reconstructed);
void decode_channel_plain(const std::uint8_t* stream, std::size_t size, const Header& h,
                          const ChannelTarget& to);
// The tile at one quantizer step, channel by channel on the plain path.
WaveletTrial encode_wavelet_step_plain(const ImageView& tile, bool lossless, float quantizer,
                                       bool rebuild);

// --- wavelet_fast_coder.cpp -----------------------------------------------------

// The tile at each quantizer step, sharing the forward transform of every
// channel; the reconstructions with `rebuild`.
std::vector<WaveletTrial> encode_wavelet_steps(const ImageView& tile, bool lossless,
                                               const std::vector<float>& quantizers, bool rebuild);

}  // namespace quor::v2
