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

#include "channel_planes.hpp"
#include "internal.hpp"
#include "wavelet_internal.hpp"
#include "wavelet_records.hpp"

namespace quor::v2 {
namespace {

using Coefficients = std::vector<std::int64_t>;

constexpr std::size_t kHeaderBytes = 10;
constexpr std::uint8_t kSubbandFlag = 0x80;
constexpr std::uint8_t kLevelsMask = 0x7F;
// Tiles are at most 256 pixels a side, so no honest plane is wider.
constexpr std::uint32_t kMaxPaddedSide = 256;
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

// Without kChecked the caller has made sure that ten bytes remain.
template <bool kChecked>
std::uint64_t varint_at(const std::uint8_t* data, std::size_t size, std::size_t& position) {
    const auto next = [&] {
        if (kChecked && position >= size) throw std::runtime_error("truncated coefficient varint");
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

std::uint64_t read_varint(const std::uint8_t* data, std::size_t size, std::size_t& position) {
    return varint_at<true>(data, size, position);
}

// read_varint with one bounds check for the whole varint where it can.
std::uint64_t read_varint_fast(const std::uint8_t* data, std::size_t size, std::size_t& position) {
    if (size - position >= kMaxVarintBytes) return varint_at<false>(data, size, position);
    return varint_at<true>(data, size, position);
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

// One row of a subband block: `length` coefficients from raster index `start`.
struct Segment {
    std::uint32_t start;
    std::uint32_t length;
};

// The subband walk as its rows, in order. Every index lies inside the
// width x height plane; sides that are not powers of two leave some unvisited.
std::vector<Segment> subband_rows(std::uint32_t width, std::uint32_t height, unsigned levels) {
    std::vector<Segment> rows;
    const auto block = [&](std::uint32_t row0, std::uint32_t count, std::uint32_t col0,
                           std::uint32_t cols) {
        if (cols == 0) return;
        for (std::uint32_t r = row0; r < row0 + count; ++r) rows.push_back({r * width + col0, cols});
    };
    block(0, height >> levels, 0, width >> levels);
    for (unsigned level = levels; level >= 1; --level) {
        const std::uint32_t sw = width >> level;
        const std::uint32_t sh = height >> level;
        block(0, sh, sw, sw);
        block(sh, sh, 0, sw);
        block(sh, sh, sw, sw);
    }
    return rows;
}

// Calls visit(raster index) in subband order.
template <typename Visit>
void walk_subbands(std::uint32_t width, std::uint32_t height, unsigned levels, Visit visit) {
    for (const Segment& row : subband_rows(width, height, levels)) {
        for (std::uint32_t i = 0; i < row.length; ++i) visit(std::size_t{row.start} + i);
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
float lossy_quantizer(float activity, std::uint8_t quality, float quantizer_scale) {
    const float base_q = std::max(1.0f, static_cast<float>(11 - quality) * 2.5f * quantizer_scale);
    return std::max(1.0f, base_q * activity);
}

// Padded sides and levels of the coded planes.
struct Geometry {
    std::uint32_t width, height;
    unsigned levels;

    std::size_t count() const { return std::size_t{width} * height; }
};

Geometry tile_geometry(const ImageView& tile) {
    const std::uint32_t padded_width = next_power_of_two(tile.width);
    const std::uint32_t padded_height = next_power_of_two(tile.height);
    return {padded_width, padded_height, tile_levels(padded_width, padded_height)};
}

Bytes payload_header(const Geometry& g, bool lossless, float quantizer) {
    Bytes payload;
    put16(payload, static_cast<std::uint16_t>(g.height));
    put16(payload, static_cast<std::uint16_t>(g.width));
    payload.push_back(static_cast<std::uint8_t>(g.levels | kSubbandFlag));
    payload.push_back(lossless ? kReversible : kIrreversibleV2);
    append_float(payload, quantizer);
    return payload;
}

struct Header {
    Geometry geometry;
    bool subband;
    std::uint8_t variant;
    float quantizer;
};

Header read_header(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                   std::uint32_t height) {
    if (size < kHeaderBytes) throw std::runtime_error("truncated wavelet tile");
    Header h;
    h.geometry = {read16(data + 2), read16(data), static_cast<unsigned>(data[4] & kLevelsMask)};
    h.subband = (data[4] & kSubbandFlag) != 0;
    h.variant = data[5];
    h.quantizer = read_float(data + 6);
    const Geometry& g = h.geometry;
    // levels_fit keeps every lifted line at two values or more.
    if (g.width > kMaxPaddedSide || g.height > kMaxPaddedSide || g.width < width ||
        g.height < height || g.levels > kMaxLevels || h.variant > kIrreversibleV2 ||
        !std::isfinite(h.quantizer) || h.quantizer <= 0 || !levels_fit(g.width, g.height, g.levels)) {
        throw std::runtime_error("invalid wavelet dimensions");
    }
    return h;
}

// --- the plain coder -----------------------------------------------------------
// One channel at a time through byte planes, wavelet_forward/wavelet_inverse
// and coefficient vectors in subband order. The fast coder below must give the
// same bytes; it falls back to this one for what it does not take.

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

PixelTarget compact_target(Bytes& raster, const ImageView& tile) {
    return {raster.data(), std::size_t{tile.width} * tile.channels * tile.bytes_per_sample};
}

void append_stream(Bytes& payload, const Bytes& packed) {
    put32(payload, static_cast<std::uint32_t>(packed.size()));
    payload.insert(payload.end(), packed.begin(), packed.end());
}

void encode_channel_plain(const ImageView& tile, std::uint8_t c, const Geometry& g, bool lossless,
                          float quantizer, Bytes& payload, Bytes* reconstructed) {
    const Bytes plane = padded_plane(tile, c, g.width, g.height);
    const Coefficients coefficients = wavelet_forward(plane.data(), g.width, g.height,
                                                      tile.bytes_per_sample, lossless, g.levels,
                                                      quantizer);
    const Coefficients ordered = reorder_subbands(coefficients, g.width, g.height, g.levels);
    append_stream(payload, lossless ? pack_coefficients(ordered) : pack_coefficients_v2(ordered));
    if (reconstructed != nullptr) {
        const Bytes rebuilt = wavelet_inverse(coefficients.data(), g.count(), g.width, g.height,
                                              tile.bytes_per_sample, lossless, g.levels, quantizer);
        place_channel(rebuilt, g.width, compact_target(*reconstructed, tile), tile.width,
                      tile.height, tile.channels, tile.bytes_per_sample, c);
    }
}

void decode_channel_plain(const std::uint8_t* stream, std::size_t size, const Header& h,
                          const PixelTarget& out, std::uint32_t width, std::uint32_t height,
                          std::uint8_t channels, std::uint8_t bps, std::uint8_t c) {
    const Geometry& g = h.geometry;
    Coefficients coefficients = h.variant == kIrreversibleV2
                                    ? unpack_coefficients_v2(stream, size, g.count())
                                    : unpack_coefficients(stream, size, g.count());
    if (h.subband) coefficients = restore_raster_order(coefficients, g.width, g.height, g.levels);
    const Bytes plane = wavelet_inverse(coefficients.data(), g.count(), g.width, g.height, bps,
                                        h.variant == kReversible, g.levels, h.quantizer);
    place_channel(plane, g.width, out, width, height, channels, bps, c);
}

// --- the fast coder ------------------------------------------------------------
// Planes of int32 (5/3) or double (9/7) built straight from the tile, lifted
// by the processor kernels, packed and unpacked along the rows of the
// subband walk without reordered copies, and written straight into rasters.
// Buffers are per thread and keep their capacity.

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

struct Scratch {
    std::vector<double> plane, rebuilt;
    std::vector<std::int32_t> coefficients;
    std::vector<std::uint64_t> nonzero;
    Bytes stream, row, planes;
    StreamOrder order;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

template <typename T>
T* at_least(std::vector<T>& buffer, std::size_t count) {
    if (buffer.size() < count) buffer.resize(count);
    return buffer.data();
}

// Neighbouring tiles mostly share their geometry, so each thread keeps the
// last order it built.
const StreamOrder& stream_order(const Geometry& g, bool subband) {
    StreamOrder& order = scratch().order;
    const Geometry& k = order.geometry;
    if (!order.rows.empty() && k.width == g.width && k.height == g.height &&
        k.levels == g.levels && order.subband == subband) {
        return order;
    }
    order.rows = subband ? subband_rows(g.width, g.height, g.levels)
                         : std::vector<Segment>{{0, static_cast<std::uint32_t>(g.count())}};
    order.positions.clear();
    for (const Segment& row : order.rows) {
        for (std::uint32_t i = 0; i < row.length; ++i) order.positions.push_back(row.start + i);
    }
    order.positions.resize(g.count(), static_cast<std::uint32_t>(g.count()));
    order.geometry = g;
    order.subband = subband;
    return order;
}

// As padded_plane, channel c straight into values.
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

// convert(y, samples) writes row y's first `width` samples compactly; they
// land in channel c of the target.
template <typename Convert>
void place_rows(const PixelTarget& out, std::uint32_t width, std::uint32_t height,
                std::uint8_t channels, std::uint8_t bps, std::uint8_t c, Convert convert) {
    if (channels == 1) {
        for (std::size_t y = 0; y < height; ++y) convert(y, out.data + y * out.stride);
        return;
    }
    if (bps == 1) {
        std::uint8_t* plane = at_least(scratch().row, std::size_t{width} * height);
        for (std::size_t y = 0; y < height; ++y) convert(y, plane + y * width);
        simd::kernels<simd::ChannelPlanes>().place_channel_u8(plane, width, height, channels, c,
                                                              out.data, out.stride);
        return;
    }
    std::uint8_t* row = at_least(scratch().row, std::size_t{width} * bps);
    const std::size_t step = std::size_t{channels} * bps;
    for (std::size_t y = 0; y < height; ++y) {
        convert(y, row);
        std::uint8_t* to = out.data + y * out.stride + std::size_t{c} * bps;
        for (std::size_t x = 0; x < width; ++x) {
            to[x * step] = row[2 * x];
            to[x * step + 1] = row[2 * x + 1];
        }
    }
}

std::uint32_t zigzag32(std::int32_t v) {
    const std::uint32_t bits = static_cast<std::uint32_t>(v);
    return (bits << 1) ^ (0 - (bits >> 31));
}

std::int32_t unzigzag32(std::uint32_t z) { return static_cast<std::int32_t>((z >> 1) ^ (0 - (z & 1))); }

std::uint8_t* put_varint(std::uint8_t* out, std::uint32_t value) {
    while (value >= 0x80) {
        *out++ = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(value);
    return out;
}

// Most records have a run and a value below 128: three byte stores, the
// third overwritten by the next record when untagged.
inline std::uint8_t* put_record(std::uint8_t* out, std::uint32_t run, std::uint32_t z, bool tagged) {
    if (run < 0x80 && z < 0x80) {
        out[0] = static_cast<std::uint8_t>(tagged ? 0 : run);
        out[1] = static_cast<std::uint8_t>(tagged ? run : z);
        out[2] = static_cast<std::uint8_t>(z);
        return out + 2 + tagged;
    }
    if (tagged) *out++ = 0;
    return put_varint(put_varint(out, run), z);
}

// Bits pos .. pos + n - 1 of a bitmap (n <= 64), from bit 0 up.
std::uint64_t bits_at(const std::uint64_t* bits, std::size_t pos, unsigned n) {
    const unsigned shift = pos % 64;
    std::uint64_t word = bits[pos / 64] >> shift;
    if (shift != 0 && shift + n > 64) word |= bits[pos / 64 + 1] << (64 - shift);
    return n == 64 ? word : word & ((std::uint64_t{1} << n) - 1);
}

// A record takes at most a tag, a run below 2^21 in three bytes and a value
// below 2^32 in five; a short record may store one byte past its end.
constexpr std::size_t kMaxRecordBytes = 9;

// pack_records over the coefficients in the order of `rows`: appends the
// channel block (size, then records). Up to 64 values at a time go through
// the bitmap of the non-zero ones, so zeros cost no branch of their own.
void append_records(Bytes& payload, const std::int32_t* raster, const std::vector<Segment>& rows,
                    std::size_t count, bool tagged) {
    Scratch& s = scratch();
    std::uint64_t* nonzero = at_least(s.nonzero, count / 64 + 1);
    simd::kernels<simd::WaveletLift>().nonzero_bits(raster, count, nonzero);
    std::uint8_t* const start = at_least(s.stream, count * kMaxRecordBytes + 1);
    std::uint8_t* out = start;
    std::uint32_t run = 0;
    for (const Segment& row : rows) {
        const std::int32_t* v = raster + row.start;
        for (std::uint32_t i = 0; i < row.length; i += 64) {
            const unsigned n = std::min<std::uint32_t>(64, row.length - i);
            std::uint64_t mask = bits_at(nonzero, std::size_t{row.start} + i, n);
            unsigned next = 0;  // first position of the group not yet counted
            while (mask != 0) {
                const unsigned k = static_cast<unsigned>(__builtin_ctzll(mask));
                mask &= mask - 1;
                out = put_record(out, run + (k - next), zigzag32(v[i + k]), tagged);
                run = 0;
                next = k + 1;
            }
            run += n - next;
        }
    }
    put32(payload, static_cast<std::uint32_t>(out - start));
    payload.insert(payload.end(), start, out);
}

// A record whose run and value are both below 128: tag 00 (format 1), run
// byte, value byte, all with bit 7 clear. Needs four readable bytes.
bool short_record(const std::uint8_t* at, bool tagged, std::uint32_t& run, std::uint32_t& z) {
    std::uint32_t word = read32(at);
    if (tagged) {
        if ((word & 0x8080FF) != 0) return false;
        word >>= 8;
    } else if ((word & 0x8080) != 0) {
        return false;
    }
    run = word & 0x7F;
    z = (word >> 8) & 0x7F;
    return true;
}

// unpack_records and restore_raster_order in one pass, straight into an
// int32 raster of count + 1 values (the last one takes what the walk drops),
// with the same faults in the same order. False when a value does not fit
// int32: the plain path then decodes the channel. `bits` gathers the zigzag
// values, bounding every magnitude by (bits + 1) / 2.
bool unpack_into_raster(const std::uint8_t* data, std::size_t size, std::size_t count, bool tagged,
                        const std::uint32_t* positions, std::int32_t* raster, std::uint64_t& bits) {
    std::memset(raster, 0, count * sizeof *raster);
    std::size_t position = 0;
    std::size_t index = 0;
    // Long records come in clusters (the low band), where a window could
    // not start, so after one the next record is read here first.
    bool windows = true;
    const simd::WaveletRecords& records = simd::kernels<simd::WaveletRecords>();
    while (position < size && index < count) {
        if (windows) {
            simd::RecordCursor cursor{position, index, 0};
            records.unpack_short_records(data, size, tagged, count, positions, raster, cursor);
            position = cursor.position;
            index = cursor.index;
            bits |= cursor.bits;
            if (position == size || index == count) break;
        }
        windows = true;
        std::uint32_t short_run = 0;
        std::uint32_t short_z = 0;
        if (size - position >= 4 && short_record(data + position, tagged, short_run, short_z)) {
            if (short_run > count - index) throw std::runtime_error("coefficient zero run exceeds tile");
            index += short_run;
            position += tagged ? 2 : 1;
            if (index == count) break;
            ++position;
            raster[positions[index++]] = unzigzag32(short_z);
            bits |= short_z;
            continue;
        }
        if (tagged && data[position++] != 0) throw std::runtime_error("invalid coefficient marker");
        const std::uint64_t run = read_varint_fast(data, size, position);
        if (run > count - index) throw std::runtime_error("coefficient zero run exceeds tile");
        index += static_cast<std::size_t>(run);
        if (index == count) break;
        const std::uint64_t z = read_varint_fast(data, size, position);
        if (z > UINT32_MAX) return false;
        bits |= z;
        raster[positions[index++]] = unzigzag32(static_cast<std::uint32_t>(z));
        windows = false;
    }
    if (position != size) throw std::runtime_error("trailing coefficient data");
    return true;
}

// False, with the target untouched, when the channel needs the plain path.
bool decode_channel(const std::uint8_t* stream, std::size_t size, const Header& h,
                    const PixelTarget& out, std::uint32_t width, std::uint32_t height,
                    std::uint8_t channels, std::uint8_t bps, std::uint8_t c) {
    if (bps != 1 && bps != 2) return false;
    const Geometry& g = h.geometry;
    Scratch& s = scratch();
    std::int32_t* raster = at_least(s.coefficients, g.count() + 1);
    std::uint64_t bits = 0;
    const simd::WaveletLift& lift = simd::kernels<simd::WaveletLift>();
    if (!unpack_into_raster(stream, size, g.count(), h.variant != kIrreversibleV2,
                            stream_order(g, h.subband).positions.data(), raster, bits)) {
        return false;
    }
    if (h.variant == kReversible) {
        const bool exact = h.quantizer == 1.0f &&
                           (bits + 1) / 2 <= inverse53_int32_limit(g.levels);
        if (!exact) return false;
        if (channels == 1) {
            inverse53_to_samples(raster, g.width, g.height, g.levels,
                                 {out.data, out.stride, height, width, bps});
            return true;
        }
        inverse53(raster, g.width, g.height, g.levels);
        place_rows(out, width, height, channels, bps, c, [&](std::size_t y, std::uint8_t* to) {
            lift.clamp_to_samples(raster + y * g.width, width, bps, to);
        });
        return true;
    }
    double* plane = at_least(s.plane, g.count());
    lift.dequantize(raster, g.count(), h.quantizer, plane);
    if (channels == 1) {
        inverse97_to_samples(plane, g.width, g.height, g.levels,
                             {out.data, out.stride, height, width, bps});
        return true;
    }
    inverse97(plane, g.width, g.height, g.levels);
    place_rows(out, width, height, channels, bps, c, [&](std::size_t y, std::uint8_t* to) {
        lift.round_to_samples(plane + y * g.width, width, bps, to);
    });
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

// One forward transform for every quantiser step; each step quantises it,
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
        inverse97(rebuilt, g.width, g.height, g.levels);
        const std::uint8_t bps = tile.bytes_per_sample;
        place_rows(compact_target(*reconstructed, tile), tile.width, tile.height, tile.channels, bps,
                   c, [&](std::size_t y, std::uint8_t* to) {
                       lift.round_to_samples(rebuilt + y * g.width, tile.width, bps, to);
                   });
    }
}

void copy_tile_rows(const ImageView& tile, Bytes& out) {
    const std::size_t row_bytes = std::size_t{tile.width} * tile.channels * tile.bytes_per_sample;
    for (std::size_t y = 0; y < tile.height; ++y) {
        std::memcpy(out.data() + y * row_bytes, tile.data + y * tile.row_stride, row_bytes);
    }
}

// One payload per quantiser step, with the reconstructions when `rebuild`.
std::vector<WaveletTrial> encode_trials(const ImageView& tile, bool lossless,
                                        const std::vector<float>& quantizers, bool rebuild,
                                        bool plain) {
    const Geometry g = tile_geometry(tile);
    std::vector<WaveletTrial> trials(quantizers.size());
    for (std::size_t t = 0; t < trials.size(); ++t) {
        trials[t].payload = payload_header(g, lossless, quantizers[t]);
        if (rebuild) {
            trials[t].reconstructed.assign(std::size_t{tile.width} * tile.height * tile.channels *
                                               tile.bytes_per_sample, 0);
        }
    }
    for (std::uint8_t c = 0; c < tile.channels; ++c) {
        if (plain) {
            for (std::size_t t = 0; t < trials.size(); ++t) {
                encode_channel_plain(tile, c, g, lossless, quantizers[t], trials[t].payload,
                                     rebuild ? &trials[t].reconstructed : nullptr);
            }
        } else if (lossless) {
            encode_lossless_channel(tile, c, g, trials);
        } else {
            encode_lossy_channel(tile, c, g, quantizers, rebuild, trials);
        }
    }
    if (lossless && rebuild && !plain) {
        for (WaveletTrial& trial : trials) copy_tile_rows(tile, trial.reconstructed);
    }
    return trials;
}

Bytes encode_tile(const ImageView& tile, std::uint8_t quality, bool lossless, Bytes* reconstructed,
                  float quantizer_scale, bool plain) {
    const float quantizer =
        lossless ? 1.0f : lossy_quantizer(tile_activity(tile), quality, quantizer_scale);
    std::vector<WaveletTrial> trials =
        encode_trials(tile, lossless, {quantizer}, reconstructed != nullptr, plain);
    if (reconstructed != nullptr) *reconstructed = std::move(trials[0].reconstructed);
    return std::move(trials[0].payload);
}

void decode_tile(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                 std::uint32_t height, std::uint8_t channels, std::uint8_t bytes_per_sample,
                 const PixelTarget& out, bool plain) {
    const Header h = read_header(data, size, width, height);
    // 8-bit pixels of several channels: each channel decodes into a plane of
    // its own and one interleaving pass writes every pixel once.
    const bool planar = !plain && bytes_per_sample == 1 && channels > 1;
    const std::size_t area = std::size_t{width} * height;
    std::uint8_t* planes = planar ? at_least(scratch().planes, area * channels) : nullptr;
    std::size_t position = kHeaderBytes;
    for (std::uint8_t c = 0; c < channels; ++c) {
        if (size - position < 4) throw std::runtime_error("truncated wavelet channel");
        const std::uint32_t packed_size = read32(data + position);
        position += 4;
        if (packed_size > size - position) {
            throw std::runtime_error("truncated wavelet coefficients");
        }
        const std::uint8_t* stream = data + position;
        const PixelTarget to = planar ? PixelTarget{planes + c * area, width} : out;
        const std::uint8_t to_channels = planar ? 1 : channels;
        const std::uint8_t to_c = planar ? 0 : c;
        if (plain || !decode_channel(stream, packed_size, h, to, width, height, to_channels,
                                     bytes_per_sample, to_c)) {
            decode_channel_plain(stream, packed_size, h, to, width, height, to_channels,
                                 bytes_per_sample, to_c);
        }
        position += packed_size;
    }
    if (position != size) throw std::runtime_error("trailing wavelet tile data");
    if (!planar) return;
    const simd::ChannelPlanes& channel_planes = simd::kernels<simd::ChannelPlanes>();
    for (std::size_t y = 0; y < height; ++y) {
        channel_planes.interleave_u8(planes + y * width, area, channels, width,
                                     out.data + y * out.stride);
    }
}

Bytes decode_tile_bytes(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                        std::uint32_t height, std::uint8_t channels, std::uint8_t bytes_per_sample,
                        bool plain) {
    const std::size_t row_bytes = std::size_t{width} * channels * bytes_per_sample;
    Bytes out(row_bytes * height);
    decode_tile(data, size, width, height, channels, bytes_per_sample,
                PixelTarget{out.data(), row_bytes}, plain);
    return out;
}

}  // namespace

Bytes encode_wavelet_tile(const ImageView& tile, std::uint8_t quality, bool lossless,
                          Bytes* reconstructed, float quantizer_scale) {
    return encode_tile(tile, quality, lossless, reconstructed, quantizer_scale, false);
}

std::vector<WaveletTrial> encode_lossy_wavelet_trials(const ImageView& tile, std::uint8_t quality,
                                                      const float* scales, std::size_t count) {
    const float activity = tile_activity(tile);
    std::vector<float> quantizers;
    for (std::size_t i = 0; i < count; ++i) {
        quantizers.push_back(lossy_quantizer(activity, quality, scales[i]));
    }
    return encode_trials(tile, false, quantizers, true, false);
}

void decode_wavelet_tile_into(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                              std::uint32_t height, std::uint8_t channels,
                              std::uint8_t bytes_per_sample, const PixelTarget& out) {
    decode_tile(data, size, width, height, channels, bytes_per_sample, out, false);
}

Bytes decode_wavelet_tile(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                          std::uint32_t height, std::uint8_t channels,
                          std::uint8_t bytes_per_sample) {
    return decode_tile_bytes(data, size, width, height, channels, bytes_per_sample, false);
}

Bytes encode_wavelet_tile_plain(const ImageView& tile, std::uint8_t quality, bool lossless,
                                Bytes* reconstructed, float quantizer_scale) {
    return encode_tile(tile, quality, lossless, reconstructed, quantizer_scale, true);
}

Bytes decode_wavelet_tile_plain(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                                std::uint32_t height, std::uint8_t channels,
                                std::uint8_t bytes_per_sample) {
    return decode_tile_bytes(data, size, width, height, channels, bytes_per_sample, true);
}

}  // namespace quor::v2
