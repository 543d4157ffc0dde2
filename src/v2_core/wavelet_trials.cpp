// SPDX-License-Identifier: MIT
// What the encoder asks of the wavelet method: a payload at one quality and
// scale, or the lossy trials at several scales. A lossy quantizer step
// follows the tile's activity: busy tiles get a coarser step, flat ones a
// finer one.

#include <algorithm>
#include <cmath>

#include "v2_core/wavelet_tile_internal.hpp"

namespace quor::v2 {
namespace {

// Sum of the squared differences between samples `step` apart, to the
// left and above, over the grid. Every term is an integer below 2^32 and a
// tile (at most 256 x 256, 16 channels) has fewer than 2^20 of them, so the
// defined running double sum is exact: this integer sum equals it.
template <typename Sample>
std::uint64_t grid_energy(const ImageView& tile, std::uint32_t step) {
    const std::size_t ch = tile.channels;
    const std::size_t advance = step * ch * sizeof(Sample);
    const std::size_t rise = step * tile.row_stride;
    const auto at = [](const std::uint8_t* p) -> std::int64_t {
        return sizeof(Sample) == 2 ? read16(p) : *p;
    };
    std::uint64_t energy = 0;
    for (std::uint32_t sy = 0; sy < tile.height; sy += step) {
        const std::uint8_t* p = tile.data + std::size_t{sy} * tile.row_stride;
        for (std::uint32_t sx = 0; sx < tile.width; sx += step, p += advance) {
            for (std::size_t c = 0; c < ch; ++c) {
                const std::uint8_t* q = p + c * sizeof(Sample);
                const std::int64_t val = at(q);
                if (sx >= step) {
                    const std::int64_t d = val - at(q - advance);
                    energy += static_cast<std::uint64_t>(d * d);
                }
                if (sy >= step) {
                    const std::int64_t d = val - at(q - rise);
                    energy += static_cast<std::uint64_t>(d * d);
                }
            }
        }
    }
    return energy;
}

// Root mean square of the differences between samples `step` apart, over
// 40 and clamped to 0.5 .. 2.
float tile_activity(const ImageView& tile) {
    const std::uint32_t shorter = std::min(tile.width, tile.height);
    const std::uint32_t step = shorter < 64 ? 1 : shorter / 32;
    const std::uint64_t sum = tile.bytes_per_sample == 2 ? grid_energy<std::uint16_t>(tile, step)
                                                         : grid_energy<std::uint8_t>(tile, step);
    const double energy = static_cast<double>(sum);
    const double n = static_cast<double>(tile.width / step) *
                     static_cast<double>(tile.height / step) * tile.channels;
    const double rms = std::sqrt(energy / (n > 1 ? n : 1.0));
    return std::clamp(static_cast<float>(rms / 40), 0.5f, 2.0f);
}

// Single precision throughout: the step is stored as a float.
float lossy_quantizer(float activity, std::uint8_t quality, float quantizer_scale) {
    const float base_q = std::max(1.0f, static_cast<float>(11 - quality) * 2.5f * quantizer_scale);
    return std::max(1.0f, base_q * activity);
}

float tile_quantizer(const ImageView& tile, std::uint8_t quality, bool lossless,
                     float quantizer_scale) {
    return lossless ? 1.0f : lossy_quantizer(tile_activity(tile), quality, quantizer_scale);
}

}  // namespace

Bytes encode_wavelet_tile(const ImageView& tile, std::uint8_t quality, bool lossless,
                          Bytes* reconstructed, float quantizer_scale) {
    const float quantizer = tile_quantizer(tile, quality, lossless, quantizer_scale);
    std::vector<WaveletTrial> trials =
        encode_wavelet_steps(tile, lossless, {quantizer}, reconstructed != nullptr);
    if (reconstructed != nullptr) *reconstructed = std::move(trials[0].reconstructed);
    return std::move(trials[0].payload);
}

std::vector<WaveletTrial> encode_lossy_wavelet_trials(const ImageView& tile, std::uint8_t quality,
                                                      const float* scales, std::size_t count) {
    const float activity = tile_activity(tile);
    std::vector<float> quantizers;
    for (std::size_t i = 0; i < count; ++i) {
        quantizers.push_back(lossy_quantizer(activity, quality, scales[i]));
    }
    return encode_wavelet_steps(tile, false, quantizers, true);
}

Bytes encode_wavelet_tile_plain(const ImageView& tile, std::uint8_t quality, bool lossless,
                                Bytes* reconstructed, float quantizer_scale) {
    const float quantizer = tile_quantizer(tile, quality, lossless, quantizer_scale);
    WaveletTrial trial = encode_wavelet_step_plain(tile, lossless, quantizer, reconstructed != nullptr);
    if (reconstructed != nullptr) *reconstructed = std::move(trial.reconstructed);
    return std::move(trial.payload);
}

}  // namespace quor::v2
