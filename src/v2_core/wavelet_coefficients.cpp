// SPDX-License-Identifier: MIT
// Coefficient streams of the wavelet tile payload. Zeros are counted and
// each non-zero coefficient is written as one record:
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
//
// The vector forms serve the plain coder; the raster forms the fast one,
// which packs and unpacks along the rows of the walk without reordered
// copies.

#include <algorithm>
#include <cstring>

#include "v2_core/wavelet_tile_internal.hpp"
#include "v2_simd/wavelet_records.hpp"

namespace quor::v2 {
namespace {

using simd::unzigzag;
using simd::zigzag;

// A varint of 64 bits needs ten groups of 7.
constexpr std::size_t kMaxVarintBytes = 10;

template <typename Unsigned>
std::uint8_t* put_varint(std::uint8_t* out, Unsigned value) {
    while (value >= 0x80) {
        *out++ = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(value);
    return out;
}

void append_varint(Bytes& out, std::uint64_t value) {
    std::uint8_t bytes[kMaxVarintBytes];
    out.insert(out.end(), bytes, put_varint(bytes, value));
}

// Without kChecked the caller has made sure that ten bytes remain.
template <bool kChecked>
std::uint64_t varint_at(const std::uint8_t* data, std::size_t size, std::size_t& position) {
    const auto next = [&] {
        if (kChecked && position >= size) throw std::runtime_error("truncated coefficient varint");
        return data[position++];
    };
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes - 1; ++i) {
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
inline std::uint64_t read_varint_fast(const std::uint8_t* data, std::size_t size, std::size_t& position) {
    if (size - position >= kMaxVarintBytes) return varint_at<false>(data, size, position);
    return varint_at<true>(data, size, position);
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

// Per-thread buffers of the raster forms.
struct Scratch {
    std::vector<std::uint64_t> nonzero;
    Bytes stream;
    StreamOrder order;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Most records have a run and a value below 128: three byte stores, the
// third overwritten by the next record when untagged.
inline std::uint8_t* put_record(std::uint8_t* out, std::uint32_t run, std::uint32_t z, bool tagged) {
    if (run < 0x80 && z < 0x80) {
        out[0] = static_cast<std::uint8_t>(tagged ? 0 : run);
        out[1] = static_cast<std::uint8_t>(tagged ? run : z);
        out[2] = static_cast<std::uint8_t>(z);
        return out + simd::short_record_bytes(tagged);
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

// After this many short records in a row the window kernel takes over again.
constexpr unsigned kShortStreak = 4;

// Records whose run is below 128 and whose zigzag value takes one or two
// bytes (below 2^14), each read from one 8-byte load: 16-bit tiles and
// the low bands are mostly such records. Stops before any other record,
// before a record whose value would land on or past `count`, within 8 bytes
// of the end, and after kShortStreak short records in a row (true then).
template <bool kTagged>
bool unpack_medium(const std::uint8_t* data, std::size_t size, std::size_t count,
                   const std::uint32_t* positions, std::int32_t* raster, std::size_t& position,
                   std::size_t& index, std::uint64_t& bits) {
    constexpr std::size_t kLoad = 8;
    // Locals, not the references: the raster stores must not keep them in memory.
    std::size_t at = position, next = index;
    std::uint32_t seen = 0;
    unsigned streak = 0;
    while (size - at >= kLoad && streak < kShortStreak) {
        std::uint64_t v = read64(data + at);
        if (kTagged) {
            if ((v & 0xFF) != 0) break;
            v >>= 8;
        }
        // Whether the value is one byte or two is data, not a branch.
        const std::uint32_t run = v & 0xFF;
        const std::uint32_t low = (v >> 8) & 0xFF;
        const std::uint32_t high = (v >> 16) & 0xFF;
        const std::uint32_t wide = low >> 7;
        if (((run | (low & high)) & 0x80) != 0 || run >= count - next) break;
        const std::uint32_t z = (low & 0x7F) | ((high << 7) & (0 - wide));
        next += run;
        raster[positions[next++]] = unzigzag(z);
        seen |= z;
        at += simd::short_record_bytes(kTagged) + wide;
        streak = (streak + 1) & (wide - 1);
    }
    position = at;
    index = next;
    bits |= seen;
    return streak == kShortStreak;
}

// Short records go window by window through the record kernels; where a
// window stops, records with wider values follow one by one (unpack_medium)
// until short ones come in a row again, and any other record is read here.
template <bool kTagged>
bool unpack_raster(const std::uint8_t* data, std::size_t size, std::size_t count,
                   const std::uint32_t* positions, std::int32_t* raster, std::uint64_t& bits) {
    std::memset(raster, 0, count * sizeof *raster);
    std::size_t position = 0;
    std::size_t index = 0;
    bool windows = true;
    const simd::WaveletRecords& records = simd::kernels<simd::WaveletRecords>();
    while (position < size && index < count) {
        if (windows) {
            simd::RecordCursor cursor{position, index, 0};
            records.unpack_short_records(data, size, kTagged, count, positions, raster, cursor);
            position = cursor.position;
            index = cursor.index;
            bits |= cursor.bits;
            if (position == size || index == count) break;
        }
        windows = unpack_medium<kTagged>(data, size, count, positions, raster, position, index, bits);
        if (windows || position == size || index == count) continue;
        if (kTagged && data[position++] != 0) throw std::runtime_error("invalid coefficient marker");
        const std::uint64_t run = read_varint_fast(data, size, position);
        if (run > count - index) throw std::runtime_error("coefficient zero run exceeds tile");
        index += static_cast<std::size_t>(run);
        if (index == count) break;
        const std::uint64_t z = read_varint_fast(data, size, position);
        if (z > UINT32_MAX) return false;
        bits |= z;
        raster[positions[index++]] = unzigzag(static_cast<std::uint32_t>(z));
    }
    if (position != size) throw std::runtime_error("trailing coefficient data");
    return true;
}

}  // namespace

Bytes pack_coefficients(const Coefficients& values) { return pack_records(values, true); }

Bytes pack_coefficients_v2(const Coefficients& values) { return pack_records(values, false); }

Coefficients unpack_coefficients(const std::uint8_t* data, std::size_t size, std::size_t count) {
    return unpack_records(data, size, count, true);
}

Coefficients unpack_coefficients_v2(const std::uint8_t* data, std::size_t size, std::size_t count) {
    return unpack_records(data, size, count, false);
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

// Up to 64 values at a time go through the bitmap of the non-zero ones, so
// zeros cost no branch of their own.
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
                out = put_record(out, run + (k - next), zigzag(v[i + k]), tagged);
                run = 0;
                next = k + 1;
            }
            run += n - next;
        }
    }
    append_channel_block(payload, start, static_cast<std::size_t>(out - start));
}

bool unpack_into_raster(const std::uint8_t* data, std::size_t size, std::size_t count, bool tagged,
                        const std::uint32_t* positions, std::int32_t* raster, std::uint64_t& bits) {
    return tagged ? unpack_raster<true>(data, size, count, positions, raster, bits)
                  : unpack_raster<false>(data, size, count, positions, raster, bits);
}

}  // namespace quor::v2
