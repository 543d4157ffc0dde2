// SPDX-License-Identifier: MIT
// Shared by wavelet.cpp (the transform), the wavelet tile method (whose own
// internals are in wavelet_tile_internal.hpp) and the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "v2_core/internal.hpp"
#include "v2_simd/wavelet_lift.hpp"

namespace quor::v2 {

// The deepest transform either direction accepts, and so the most levels a
// wavelet tile may claim; 8 levels already reduce the largest tile side (256)
// to a 2-value band.
constexpr unsigned kMaxLevels = 8;

// True when every level of a `levels`-deep transform of a w x h plane lifts
// lines of at least two values: both filters need a neighbour on each line.
bool levels_fit(std::uint32_t w, std::uint32_t h, unsigned levels);

// The transforms of wavelet_forward and wavelet_inverse in place on a w x h
// plane (row stride w) before quantization and after dequantization; the
// forward ones need levels_fit. The 5/3 ones lift int32 values and are exact
// for samples when forward53_fits_int32(bps, levels), and for coefficients
// whose magnitudes are at most inverse53_int32_limit(levels).
void forward97(double* plane, std::uint32_t w, std::uint32_t h, unsigned levels);
void inverse97(double* plane, std::uint32_t w, std::uint32_t h, unsigned levels);
void forward53(std::int32_t* plane, std::uint32_t w, std::uint32_t h, unsigned levels);
void inverse53(std::int32_t* plane, std::uint32_t w, std::uint32_t h, unsigned levels);
// inverse97, then round_to_samples over the top-left to.rows x to.columns
// samples into `to`; the plane is left unspecified.
void inverse97_to_samples(double* plane, std::uint32_t w, std::uint32_t h, unsigned levels,
                          const simd::SampleRows& to);
// inverse53, then clamp_to_samples likewise.
void inverse53_to_samples(std::int32_t* plane, std::uint32_t w, std::uint32_t h, unsigned levels,
                          const simd::SampleRows& to);
bool forward53_fits_int32(std::uint8_t bps, unsigned levels);
std::uint64_t inverse53_int32_limit(unsigned levels);

// One lossy trial of the tile coder: the payload and the tile as the decoder
// will rebuild it.
struct WaveletTrial {
    Bytes payload;
    Bytes reconstructed;
};

// encode_wavelet_tile(tile, quality, false, &reconstructed, scales[i]) for
// each of `count` scales, sharing the tile activity and the forward transform
// of every channel.
std::vector<WaveletTrial> encode_lossy_wavelet_trials(const ImageView& tile, std::uint8_t quality,
                                                      const float* scales, std::size_t count);

// The plain tile coder, one channel at a time through wavelet_forward and
// wavelet_inverse: what the fast coder falls back to, and must match.
Bytes encode_wavelet_tile_plain(const ImageView& tile, std::uint8_t quality, bool lossless,
                                Bytes* reconstructed, float quantizer_scale);
Bytes decode_wavelet_tile_plain(const std::uint8_t* data, std::size_t size, std::uint32_t w,
                                std::uint32_t h, std::uint8_t ch, std::uint8_t bps);

}  // namespace quor::v2
