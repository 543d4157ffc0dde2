// SPDX-License-Identifier: MIT
// Palette tile payload. w, h, channels and bytes per sample come from the
// container; pb = channels * bytes_per_sample. All numbers little-endian.
//
//   offset          size       content
//   0               2          count of entries, 1..256
//   2               count*pb   entries: a pixel's bytes as they lie in the
//                              tile (channels in order, 16-bit samples low
//                              byte first), in order of first appearance
//   2 + count*pb    w*h        one index byte per pixel in raster order,
//                              each below count
//
// The size is exactly 2 + count*pb + w*h. Entry 0 is the top-left pixel and
// the first use of index k always follows the first use of index k-1.
#include <algorithm>
#include <cstring>

#include "v2_core/internal.hpp"
#include "v2_core/pixel_table.hpp"

namespace quor::v2 {

namespace {

// Index bytes can name at most 256 entries.
constexpr std::size_t kMaxEntries = PixelTable<WidePixels>::kCapacity;

// Index bytes are written behind room for a full table; `out` is cut to
// size once the entry count is known. Empty when a 257th value turns up.
template <typename Pixels>
Bytes encode_with(const ImageView& v, Pixels pixels) {
    const std::size_t pb = std::size_t{v.channels} * v.bytes_per_sample;
    PixelTable<Pixels> table(pixels);
    const std::size_t index_at = 2 + kMaxEntries * pb;
    Bytes out(index_at + std::size_t{v.width} * v.height);
    std::uint8_t* index = out.data() + index_at;
    // Every pixel goes to the table: a test for runs of one color would be
    // a branch that mispredicts on busy tiles, which costs more than the
    // lookup it saves.
    for (std::uint32_t y = 0; y < v.height; ++y) {
        const std::uint8_t* p = v.data + std::size_t{y} * v.row_stride;
        for (std::uint32_t x = 0; x < v.width; ++x, p += pb) {
            const int found = table.find_or_add(table.key(p), p);
            if (found < 0) return {};
            *index++ = static_cast<std::uint8_t>(found);
        }
    }
    const std::size_t count = table.size();
    out[0] = static_cast<std::uint8_t>(count);
    out[1] = static_cast<std::uint8_t>(count >> 8);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(out.data() + 2 + i * pb, table.first(i), pb);
    }
    const std::size_t table_end = 2 + count * pb;
    std::memmove(out.data() + table_end, out.data() + index_at, out.size() - index_at);
    out.resize(out.size() - (index_at - table_end));
    return out;
}

}  // namespace

Bytes encode_palette(const ImageView& v) {
    validate(v);
    return with_pixels(std::size_t{v.channels} * v.bytes_per_sample,
                       [&](auto pixels) { return encode_with(v, pixels); });
}

namespace {

struct PaletteLayout {
    std::size_t count, pb;
    const std::uint8_t* table;
    const std::uint8_t* indices;
};

// Every size is checked against the bytes actually present before anything
// is allocated or written, so no geometry can ask for more than the payload
// backs.
PaletteLayout palette_layout(const std::uint8_t* data, std::size_t size, std::uint32_t w,
                             std::uint32_t h, std::uint8_t ch, std::uint8_t bps) {
    if (size < 2) throw std::runtime_error("truncated palette");
    const std::size_t count = read16(data);
    if (count == 0 || count > kMaxEntries) throw std::runtime_error("invalid palette");
    const std::size_t pb = std::size_t{ch} * bps;
    const std::size_t table_end = 2 + count * pb;
    if (size < table_end || size - table_end != std::uint64_t{w} * h) {
        throw std::runtime_error("invalid palette payload");
    }
    return PaletteLayout{count, pb, data + 2, data + table_end};
}

[[noreturn]] void index_out_of_range() { throw std::runtime_error("palette index out of range"); }

// N is the pixel size when it is known at compile time, else 0. Three-byte
// pixels move as four bytes whose last one the next pixel overwrites, except
// the row's last pixel; reading an entry's fourth byte stays inside the
// payload, which the index bytes follow.
template <std::size_t N>
void copy_entries(const PaletteLayout& p, std::uint32_t w, std::uint32_t h,
                  const PixelTarget& out) {
    const std::size_t pb = N ? N : p.pb, count = p.count;
    const std::uint8_t* table = p.table;
    const std::uint8_t* indices = p.indices;
    for (std::uint32_t y = 0; y < h; ++y, indices += w) {
        std::uint8_t* row = out.data + y * out.stride;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t index = indices[x];
            if (index >= count) index_out_of_range();
            std::uint8_t* to = row + std::size_t{x} * pb;
            if (N == 3 && x + 1 < w) {
                std::memcpy(to, table + index * pb, 4);
            } else {
                std::memcpy(to, table + index * pb, pb);
            }
        }
    }
}

// Pixels of no bytes leave nothing to copy, but the payload is still only
// valid when every index names an entry.
void check_indices(const PaletteLayout& p, std::uint32_t w, std::uint32_t h) {
    const std::uint8_t* end = p.indices + std::uint64_t{w} * h;
    if (std::any_of(p.indices, end, [&](std::uint8_t i) { return i >= p.count; })) {
        index_out_of_range();
    }
}

void fill(const PaletteLayout& p, std::uint32_t w, std::uint32_t h, const PixelTarget& out) {
    switch (p.pb) {
        case 0: check_indices(p, w, h); return;
        case 1: copy_entries<1>(p, w, h, out); return;
        case 2: copy_entries<2>(p, w, h, out); return;
        case 3: copy_entries<3>(p, w, h, out); return;
        case 4: copy_entries<4>(p, w, h, out); return;
        case 6: copy_entries<6>(p, w, h, out); return;
        case 8: copy_entries<8>(p, w, h, out); return;
        default: copy_entries<0>(p, w, h, out); return;
    }
}

}  // namespace

void decode_palette_into(const std::uint8_t* data, std::size_t size, std::uint32_t w,
                         std::uint32_t h, std::uint8_t ch, std::uint8_t bps,
                         const PixelTarget& out) {
    fill(palette_layout(data, size, w, h, ch, bps), w, h, out);
}

Bytes decode_palette(const std::uint8_t* data, std::size_t size, std::uint32_t w,
                     std::uint32_t h, std::uint8_t ch, std::uint8_t bps) {
    const PaletteLayout layout = palette_layout(data, size, w, h, ch, bps);
    Bytes out(std::size_t{w} * h * layout.pb);
    fill(layout, w, h, PixelTarget{out.data(), std::size_t{w} * layout.pb});
    return out;
}

}  // namespace quor::v2
