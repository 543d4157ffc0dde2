// SPDX-License-Identifier: MIT
// The fast wavelet tile coder: planes of int32 (5/3) or double (9/7) built
// straight from the tile, lifted by the processor kernels, packed and
// unpacked along the rows of the subband walk without reordered copies, and
// written straight into rasters. Buffers are per thread and keep their
// capacity. What it does not take goes through the plain coder
// (wavelet_plain_coder.cpp), whose bytes and pixels it must reproduce.

#include <cstring>

#include "v2_core/wavelet_tile_internal.hpp"
#include "v2_simd/channel_planes.hpp"

namespace quor::v2 {
namespace {

struct Scratch {
    std::vector<double> plane, rebuilt;
    std::vector<std::int32_t> coefficients;
    Bytes planes, samples;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// As the plain coder's padded plane, channel c straight into values.
template <typename T>
void mirrored_plane(const ImageView& tile, std::uint8_t c, const Geometry& g, T* plane) {
    const std::size_t step = tile.channels;
    for (std::uint32_t y = 0; y < tile.height; ++y) {
        T* row = plane + std::size_t{y} * g.width;
        const std::uint8_t* from = tile.data + y * tile.row_stride;
        if (tile.bytes_per_sample == 1) {
            for (std::size_t x = 0; x < tile.width; ++x) row[x] = from[x * step + c];
        } else {
            for (std::size_t x = 0; x < tile.width; ++x) row[x] = read16(from + 2 * (x * step + c));
        }
        for (std::uint32_t x = tile.width; x < g.width; ++x) {
            row[x] = row[symmetric_index(x, tile.width)];
        }
    }
    for (std::uint32_t y = tile.height; y < g.height; ++y) {
        const std::size_t mirror = symmetric_index(y, tile.height);
        std::memcpy(plane + y * g.width, plane + mirror * g.width, g.width * sizeof(T));
    }
}

// A compact plane of the target's samples into its channel.
void place_plane(const std::uint8_t* samples, const ChannelTarget& to) {
    const PixelTarget& out = to.out;
    if (to.bps == 1) {
        simd::kernels<simd::ChannelPlanes>().place_channel_u8(samples, to.width, to.height,
                                                              to.channels, to.c, out.data, out.stride);
        return;
    }
    const std::size_t step = std::size_t{to.channels} * to.bps;
    for (std::size_t y = 0; y < to.height; ++y) {
        const std::uint8_t* row = samples + y * to.width * to.bps;
        std::uint8_t* pixels = out.data + y * out.stride + std::size_t{to.c} * to.bps;
        for (std::size_t x = 0; x < to.width; ++x) std::memcpy(pixels + x * step, row + 2 * x, 2);
    }
}

// The inverse transform of one filter, into samples straight from the last
// pass.
template <typename T>
using LiftToSamples = void (*)(T* plane, std::uint32_t w, std::uint32_t h, unsigned levels,
                               const simd::SampleRows& to);

// A lone channel goes straight into the target, one of several through a
// compact plane of samples placed into its channel.
template <typename T>
void inverse_into(T* plane, const Geometry& g, const ChannelTarget& to, LiftToSamples<T> lift_to_samples) {
    if (to.channels == 1) {
        lift_to_samples(plane, g.width, g.height, g.levels,
                        {to.out.data, to.out.stride, to.height, to.width, to.bps});
        return;
    }
    const std::size_t line = std::size_t{to.width} * to.bps;
    std::uint8_t* samples = at_least(scratch().samples, line * to.height);
    lift_to_samples(plane, g.width, g.height, g.levels, {samples, line, to.height, to.width, to.bps});
    place_plane(samples, to);
}

// False, with the target untouched, when the channel needs the plain path.
bool decode_channel(const std::uint8_t* stream, std::size_t size, const Header& h,
                    const ChannelTarget& to) {
    if (to.bps != 1 && to.bps != 2) return false;
    const Geometry& g = h.geometry;
    Scratch& s = scratch();
    std::int32_t* raster = at_least(s.coefficients, g.count() + 1);
    std::uint64_t bits = 0;
    if (!unpack_into_raster(stream, size, g.count(), h.variant != kIrreversibleV2,
                            stream_order(g, h.subband).positions.data(), raster, bits)) {
        return false;
    }
    const simd::WaveletLift& lift = simd::kernels<simd::WaveletLift>();
    if (h.variant == kReversible) {
        const bool exact = h.quantizer == 1.0f && (bits + 1) / 2 <= inverse53_int32_limit(g.levels);
        if (!exact) return false;
        inverse_into<std::int32_t>(raster, g, to, inverse53_to_samples);
        return true;
    }
    double* plane = at_least(s.plane, g.count());
    lift.dequantize(raster, g.count(), h.quantizer, plane);
    inverse_into<double>(plane, g, to, inverse97_to_samples);
    return true;
}

// The 5/3 transform is exact on int32 here (samples of at most 16 bits, at
// most kEncoderLevels levels), so a lossless reconstruction is the tile.
void encode_lossless_channel(const ImageView& tile, std::uint8_t c, const Geometry& g,
                             std::vector<WaveletTrial>& trials) {
    std::int32_t* plane = at_least(scratch().coefficients, g.count());
    mirrored_plane(tile, c, g, plane);
    forward53(plane, g.width, g.height, g.levels);
    const std::vector<Segment>& rows = stream_order(g, true).rows;
    for (WaveletTrial& trial : trials) append_records(trial.payload, plane, rows, g.count(), true);
}

// One forward transform for every quantizer step; each step quantizes it,
// packs, and rebuilds what the decoder will.
void encode_lossy_channel(const ImageView& tile, std::uint8_t c, const Geometry& g,
                          const std::vector<float>& quantizers, bool rebuild,
                          std::vector<WaveletTrial>& trials) {
    Scratch& s = scratch();
    double* plane = at_least(s.plane, g.count());
    std::int32_t* coefficients = at_least(s.coefficients, g.count());
    mirrored_plane(tile, c, g, plane);
    forward97(plane, g.width, g.height, g.levels);
    const std::vector<Segment>& rows = stream_order(g, true).rows;
    const simd::WaveletLift& lift = simd::kernels<simd::WaveletLift>();
    for (std::size_t t = 0; t < trials.size(); ++t) {
        Bytes* reconstructed = rebuild ? &trials[t].reconstructed : nullptr;
        if (!lift.quantize(plane, g.count(), quantizers[t], coefficients)) {
            encode_channel_plain(tile, c, g, false, quantizers[t], trials[t].payload, reconstructed);
            continue;
        }
        append_records(trials[t].payload, coefficients, rows, g.count(), false);
        if (!rebuild) continue;
        double* rebuilt = at_least(s.rebuilt, g.count());
        lift.dequantize(coefficients, g.count(), quantizers[t], rebuilt);
        inverse_into<double>(rebuilt, g, tile_channel(*reconstructed, tile, c), inverse97_to_samples);
    }
}

void copy_tile_rows(const ImageView& tile, Bytes& out) {
    const std::size_t row_bytes = std::size_t{tile.width} * tile.channels * tile.bytes_per_sample;
    for (std::size_t y = 0; y < tile.height; ++y) {
        std::memcpy(out.data() + y * row_bytes, tile.data + y * tile.row_stride, row_bytes);
    }
}

}  // namespace

std::vector<WaveletTrial> encode_wavelet_steps(const ImageView& tile, bool lossless,
                                               const std::vector<float>& quantizers, bool rebuild) {
    const Geometry g = tile_geometry(tile);
    std::vector<WaveletTrial> trials;
    trials.reserve(quantizers.size());
    for (const float quantizer : quantizers) {
        trials.push_back(start_trial(tile, g, lossless, quantizer, rebuild));
    }
    for (std::uint8_t c = 0; c < tile.channels; ++c) {
        if (lossless) {
            encode_lossless_channel(tile, c, g, trials);
        } else {
            encode_lossy_channel(tile, c, g, quantizers, rebuild, trials);
        }
    }
    if (lossless && rebuild) {
        for (WaveletTrial& trial : trials) copy_tile_rows(tile, trial.reconstructed);
    }
    return trials;
}

void decode_wavelet_tile_into(const std::uint8_t* data, std::size_t size, std::uint32_t w,
                              std::uint32_t h, std::uint8_t ch, std::uint8_t bps,
                              const PixelTarget& out) {
    const Header header = read_header(data, size, w, h);
    // 8-bit pixels of several channels: each channel decodes into a plane of
    // its own and one interleaving pass writes every pixel once.
    const bool planar = bps == 1 && ch > 1;
    const std::size_t area = std::size_t{w} * h;
    std::uint8_t* planes = planar ? at_least(scratch().planes, area * ch) : nullptr;
    for_each_channel_block(data, size, ch, [&](std::uint8_t c, const std::uint8_t* stream,
                                               std::size_t packed_size) {
        const ChannelTarget to =
            planar ? ChannelTarget{{planes + c * area, w}, w, h, 1, bps, 0}
                   : ChannelTarget{out, w, h, ch, bps, c};
        if (!decode_channel(stream, packed_size, header, to)) {
            decode_channel_plain(stream, packed_size, header, to);
        }
    });
    if (!planar) return;
    const simd::ChannelPlanes& channel_planes = simd::kernels<simd::ChannelPlanes>();
    for (std::size_t y = 0; y < h; ++y) {
        channel_planes.interleave_u8(planes + y * w, area, ch, w, out.data + y * out.stride);
    }
}

Bytes decode_wavelet_tile(const std::uint8_t* data, std::size_t size, std::uint32_t w,
                          std::uint32_t h, std::uint8_t ch, std::uint8_t bps) {
    const std::size_t stride = std::size_t{w} * ch * bps;
    Bytes out(stride * h);
    decode_wavelet_tile_into(data, size, w, h, ch, bps, PixelTarget{out.data(), stride});
    return out;
}

}  // namespace quor::v2
