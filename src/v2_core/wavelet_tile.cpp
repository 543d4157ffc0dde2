// SPDX-License-Identifier: MIT
// Wavelet tile payload: each channel plane, padded to power-of-two sides by
// mirroring, as quantised wavelet coefficients. Numbers are little-endian.
//
//   0  u16  padded_height   next power of two >= tile height, at least 2
//   2  u16  padded_width
//   4  u8   bits 0-6: levels; bit 7: coefficients are in subband order
//   5  u8   reversible: 0 = 9/7, format 1 (read only)
//                       1 = 5/3, format 1 (lossless)
//                       2 = 9/7, format 2 (lossy)
//   6  u32  quantizer, IEEE single bit pattern (lossless: 00 00 80 3F)
//  10  per channel, channel 0 first: u32 packed_size, then packed_size bytes
//      holding padded_width * padded_height coefficients
//
// Streams count zeros and write each non-zero coefficient as one record:
//   format 1: 00, varint run, varint zigzag(value)
//   format 2:     varint run, varint zigzag(value)
// `run` is the number of zeros before the value; trailing zeros are not
// written, so an all-zero channel has an empty stream.
// varint: 7 bits a byte, least significant group first, bit 7 = more follow;
// at most 10 bytes, the tenth giving only bit 63. zigzag: 0 -1 1 -2 -> 0 1 2 3.
//
// Subband order, W x H planes, L levels: the (W>>L) x (H>>L) low band row by
// row; then for level = L .. 1 with sw = W>>level, sh = H>>level the blocks
// rows [0,sh) x cols [sw,2sw), rows [sh,2sh) x cols [0,sw), rows [sh,2sh) x
// cols [sw,2sw), each row by row. Coarse to fine puts the zero-heavy fine
// bands last, where trailing zeros cost nothing.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "internal.hpp"
#include "wavelet_internal.hpp"

namespace quor::v2 {
namespace {

using Coefficients = std::vector<std::int64_t>;

constexpr std::size_t kHeaderBytes = 10;
constexpr std::uint8_t kSubbandFlag = 0x80;
constexpr std::uint8_t kLevelsMask = 0x7F;
// Tiles are at most 256 pixels a side, so no honest plane is wider.
constexpr std::uint32_t kMaxPaddedSide = 256;
// The deepest transform wavelet_inverse is defined for.
constexpr unsigned kMaxLevels = 8;
// More levels shrink the low band of small tiles below what pays off.
constexpr unsigned kEncoderLevels = 3;
// A varint of 64 bits needs ten groups of 7.
constexpr int kMaxVarintBytes = 10;

enum Variant : std::uint8_t { kIrreversibleV1 = 0, kReversible = 1, kIrreversibleV2 = 2 };

std::uint32_t next_power_of_two(std::uint32_t value) {
    std::uint64_t power = 2;
    while (power < value) power <<= 1;
    return static_cast<std::uint32_t>(power);
}

std::uint32_t symmetric_index(std::uint32_t index, std::uint32_t length) {
    const std::uint64_t period = 2 * std::uint64_t{length};
    const std::uint64_t folded = index % period;
    return static_cast<std::uint32_t>(folded < length ? folded : period - 1 - folded);
}

unsigned tile_levels(std::uint32_t padded_width, std::uint32_t padded_height) {
    unsigned levels = 0;
    for (std::uint32_t side = std::min(padded_width, padded_height); side > 1; side >>= 1) ++levels;
    return std::min(levels, kEncoderLevels);
}

void append_float(Bytes& out, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    put32(out, bits);
}

float read_float(const std::uint8_t* p) {
    const std::uint32_t bits = read32(p);
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void append_varint(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

std::uint64_t read_varint(const std::uint8_t* data, std::size_t size, std::size_t& position) {
    const auto next = [&] {
        if (position >= size) throw std::runtime_error("truncated coefficient varint");
        return data[position++];
    };
    std::uint64_t value = 0;
    for (int i = 0; i < kMaxVarintBytes - 1; ++i) {
        const std::uint8_t byte = next();
        value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
        if (!(byte & 0x80)) return value;
    }
    const std::uint8_t last = next();
    if (last & 0x80) throw std::runtime_error("oversized coefficient varint");
    return value | (std::uint64_t{last & 1u} << 63);
}

std::uint64_t zigzag(std::int64_t v) {
    const std::uint64_t bits = static_cast<std::uint64_t>(v);
    return (bits << 1) ^ (0 - (bits >> 63));
}

std::int64_t unzigzag(std::uint64_t z) {
    return static_cast<std::int64_t>((z >> 1) ^ (0 - (z & 1)));
}

Bytes pack_records(const Coefficients& values, bool tagged) {
    Bytes out;
    std::uint64_t run = 0;
    for (const std::int64_t v : values) {
        if (v == 0) {
            ++run;
            continue;
        }
        if (tagged) out.push_back(0);
        append_varint(out, run);
        append_varint(out, zigzag(v));
        run = 0;
    }
    return out;
}

Bytes pack_coefficients(const Coefficients& values) { return pack_records(values, true); }

Bytes pack_coefficients_v2(const Coefficients& values) { return pack_records(values, false); }

// `count` is at most 256 x 256: the decoder has checked the padded sides.
Coefficients unpack_records(const std::uint8_t* data, std::size_t size, std::size_t count,
                            bool tagged) {
    Coefficients values(count, 0);
    std::size_t position = 0;
    std::size_t index = 0;
    while (position < size && index < count) {
        if (tagged && data[position++] != 0) throw std::runtime_error("invalid coefficient marker");
        const std::uint64_t run = read_varint(data, size, position);
        if (run > count - index) throw std::runtime_error("coefficient zero run exceeds tile");
        index += static_cast<std::size_t>(run);
        if (index == count) break;  // a final record may be its run alone
        values[index++] = unzigzag(read_varint(data, size, position));
    }
    if (position != size) throw std::runtime_error("trailing coefficient data");
    return values;
}

Coefficients unpack_coefficients(const std::uint8_t* data, std::size_t size, std::size_t count) {
    return unpack_records(data, size, count, true);
}

Coefficients unpack_coefficients_v2(const std::uint8_t* data, std::size_t size, std::size_t count) {
    return unpack_records(data, size, count, false);
}

// Calls visit(raster index) in subband order. Every index lies inside the
// width x height plane; sides that are not powers of two leave some unvisited.
template <typename Visit>
void walk_subbands(std::uint32_t width, std::uint32_t height, unsigned levels, Visit visit) {
    const auto block = [&](std::size_t row0, std::size_t rows, std::size_t col0, std::size_t cols) {
        for (std::size_t r = row0; r < row0 + rows; ++r) {
            for (std::size_t c = col0; c < col0 + cols; ++c) visit(r * width + c);
        }
    };
    block(0, height >> levels, 0, width >> levels);
    for (unsigned level = levels; level >= 1; --level) {
        const std::size_t sw = width >> level;
        const std::size_t sh = height >> level;
        block(0, sh, sw, sw);
        block(sh, sh, 0, sw);
        block(sh, sh, sw, sw);
    }
}

Coefficients reorder_subbands(const Coefficients& raster, std::uint32_t width,
                              std::uint32_t height, unsigned levels) {
    Coefficients ordered;
    ordered.reserve(raster.size());
    walk_subbands(width, height, levels, [&](std::size_t i) { ordered.push_back(raster[i]); });
    return ordered;
}

Coefficients restore_raster_order(const Coefficients& ordered, std::uint32_t width,
                                  std::uint32_t height, unsigned levels) {
    Coefficients raster(std::size_t{width} * height, 0);
    std::size_t next = 0;
    walk_subbands(width, height, levels, [&](std::size_t i) {
        if (next < ordered.size()) raster[i] = ordered[next++];
    });
    return raster;
}

// Activity of the tile from differences between samples `step` apart; busy
// tiles get a coarser step, flat ones a finer one.
float tile_activity(const ImageView& tile) {
    const std::uint32_t shorter = std::min(tile.width, tile.height);
    const std::uint32_t step = shorter < 64 ? 1 : shorter / 32;
    double energy = 0;
    for (std::uint32_t sy = 0; sy < tile.height; sy += step) {
        for (std::uint32_t sx = 0; sx < tile.width; sx += step) {
            for (std::uint8_t c = 0; c < tile.channels; ++c) {
                const double val = sample(tile, sx, sy, c);
                if (sx >= step) {
                    const double d = val - sample(tile, sx - step, sy, c);
                    energy += d * d;
                }
                if (sy >= step) {
                    const double d = val - sample(tile, sx, sy - step, c);
                    energy += d * d;
                }
            }
        }
    }
    const double n = static_cast<double>(tile.width / step) *
                     static_cast<double>(tile.height / step) * tile.channels;
    const double rms = std::sqrt(energy / (n > 1 ? n : 1.0));
    return std::clamp(static_cast<float>(rms / 40), 0.5f, 2.0f);
}

// Single precision throughout: the step is stored as a float.
float lossy_quantizer(const ImageView& tile, std::uint8_t quality, float quantizer_scale) {
    const float base_q = std::max(1.0f, static_cast<float>(11 - quality) * 2.5f * quantizer_scale);
    return std::max(1.0f, base_q * tile_activity(tile));
}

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

// Copies the top-left width x height samples of a plane from wavelet_inverse
// into channel c of the target. A sample never copies more bytes than the
// plane or the target holds for it.
void place_channel(const Bytes& plane, std::uint32_t plane_width, const PixelTarget& out,
                   std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                   std::uint8_t bps, std::uint8_t c) {
    const std::size_t plane_bps = bps == 1 ? 1 : 2;
    const std::size_t copy = std::min<std::size_t>(bps, plane_bps);
    if (copy == 0) return;
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* from = plane.data() + y * plane_width * plane_bps;
        std::uint8_t* to = out.data + y * out.stride + std::size_t{c} * bps;
        for (std::size_t x = 0; x < width; ++x) {
            std::memcpy(to + x * channels * bps, from + x * plane_bps, copy);
        }
    }
}

}  // namespace

Bytes encode_wavelet_tile(const ImageView& tile, std::uint8_t quality, bool lossless,
                          Bytes* reconstructed, float quantizer_scale) {
    const std::uint32_t padded_height = next_power_of_two(tile.height);
    const std::uint32_t padded_width = next_power_of_two(tile.width);
    const unsigned levels = tile_levels(padded_width, padded_height);
    const float quantizer = lossless ? 1.0f : lossy_quantizer(tile, quality, quantizer_scale);

    Bytes payload;
    put16(payload, static_cast<std::uint16_t>(padded_height));
    put16(payload, static_cast<std::uint16_t>(padded_width));
    payload.push_back(static_cast<std::uint8_t>(levels | kSubbandFlag));
    payload.push_back(lossless ? kReversible : kIrreversibleV2);
    append_float(payload, quantizer);
    if (reconstructed != nullptr) {
        reconstructed->assign(std::size_t{tile.width} * tile.height * tile.channels *
                                  tile.bytes_per_sample, 0);
    }
    const std::size_t count = std::size_t{padded_width} * padded_height;
    for (std::uint8_t c = 0; c < tile.channels; ++c) {
        const Bytes plane = padded_plane(tile, c, padded_width, padded_height);
        const Coefficients coefficients =
            wavelet_forward(plane.data(), padded_width, padded_height, tile.bytes_per_sample,
                            lossless, levels, quantizer);
        const Coefficients ordered =
            reorder_subbands(coefficients, padded_width, padded_height, levels);
        const Bytes packed = lossless ? pack_coefficients(ordered) : pack_coefficients_v2(ordered);
        put32(payload, static_cast<std::uint32_t>(packed.size()));
        payload.insert(payload.end(), packed.begin(), packed.end());
        if (reconstructed != nullptr) {
            const Bytes rebuilt =
                wavelet_inverse(coefficients.data(), count, padded_width, padded_height,
                                tile.bytes_per_sample, lossless, levels, quantizer);
            const std::size_t row_bytes = std::size_t{tile.width} * tile.channels * tile.bytes_per_sample;
            place_channel(rebuilt, padded_width, PixelTarget{reconstructed->data(), row_bytes},
                          tile.width, tile.height, tile.channels, tile.bytes_per_sample, c);
        }
    }
    return payload;
}

void decode_wavelet_tile_into(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                              std::uint32_t height, std::uint8_t channels,
                              std::uint8_t bytes_per_sample, const PixelTarget& out) {
    if (size < kHeaderBytes) throw std::runtime_error("truncated wavelet tile");
    const std::uint32_t padded_height = read16(data);
    const std::uint32_t padded_width = read16(data + 2);
    const unsigned levels = data[4] & kLevelsMask;
    const bool subband = (data[4] & kSubbandFlag) != 0;
    const std::uint8_t variant = data[5];
    const float quantizer = read_float(data + 6);
    // levels_fit keeps every lifted line at two values or more.
    if (padded_width > kMaxPaddedSide || padded_height > kMaxPaddedSide ||
        padded_width < width || padded_height < height || levels > kMaxLevels ||
        variant > kIrreversibleV2 || !std::isfinite(quantizer) || quantizer <= 0 ||
        !levels_fit(padded_width, padded_height, levels)) {
        throw std::runtime_error("invalid wavelet dimensions");
    }

    const std::size_t count = std::size_t{padded_width} * padded_height;
    std::size_t position = kHeaderBytes;
    for (std::uint8_t c = 0; c < channels; ++c) {
        if (size - position < 4) throw std::runtime_error("truncated wavelet channel");
        const std::uint32_t packed_size = read32(data + position);
        position += 4;
        if (packed_size > size - position) {
            throw std::runtime_error("truncated wavelet coefficients");
        }
        const std::uint8_t* stream = data + position;
        Coefficients coefficients = variant == kIrreversibleV2
                                        ? unpack_coefficients_v2(stream, packed_size, count)
                                        : unpack_coefficients(stream, packed_size, count);
        if (subband) {
            coefficients = restore_raster_order(coefficients, padded_width, padded_height, levels);
        }
        const Bytes plane = wavelet_inverse(coefficients.data(), count, padded_width, padded_height,
                                            bytes_per_sample, variant == kReversible, levels,
                                            quantizer);
        place_channel(plane, padded_width, out, width, height, channels, bytes_per_sample, c);
        position += packed_size;
    }
    if (position != size) throw std::runtime_error("trailing wavelet tile data");
}

Bytes decode_wavelet_tile(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                          std::uint32_t height, std::uint8_t channels,
                          std::uint8_t bytes_per_sample) {
    const std::size_t row_bytes = std::size_t{width} * channels * bytes_per_sample;
    Bytes out(row_bytes * height);
    decode_wavelet_tile_into(data, size, width, height, channels, bytes_per_sample,
                             PixelTarget{out.data(), row_bytes});
    return out;
}

}  // namespace quor::v2
