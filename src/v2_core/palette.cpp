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
// A value's index never changes once given, so a row equal to the one above
// repeats its index bytes, and a pixel equal to its left neighbour repeats
// its index: screen content is mostly such rows and runs.
template <typename Pixels>
Bytes encode_with(const ImageView& v, Pixels pixels) {
    const std::size_t pb = std::size_t{v.channels} * v.bytes_per_sample;
    const std::size_t row_bytes = v.width * pb;
    PixelTable<Pixels> table(pixels);
    const std::size_t index_at = 2 + kMaxEntries * pb;
    Bytes out(index_at + std::size_t{v.width} * v.height);
    std::uint8_t* index = out.data() + index_at;
    for (std::uint32_t y = 0; y < v.height; ++y) {
        const std::uint8_t* p = v.data + std::size_t{y} * v.row_stride;
        if (y > 0 && std::memcmp(p, p - v.row_stride, row_bytes) == 0) {
            std::memcpy(index, index - v.width, v.width);
            index += v.width;
            continue;
        }
        auto key = table.key(p);
        int found = table.find_or_add(key, p);
        if (found < 0) return {};
        *index++ = static_cast<std::uint8_t>(found);
        for (std::uint32_t x = 1; x < v.width; ++x) {
            p += pb;
            const auto left = key;
            key = table.key(p);
            if (!pixels.same(key, left, p, p - pb)) {
                found = table.find_or_add(key, p);
                if (found < 0) return {};
            }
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

// Bit 7 of each byte of `word` that is above `largest`, the other bits 0.
// With m the low seven bits of `largest`, (b & 0x7F) + 127 - m reaches 128
// exactly when b & 0x7F exceeds m, without a carry into the next byte. For
// largest >= 128 only bytes with bit 7 set can be above it; for
// largest < 128 every such byte is.
std::uint64_t above(std::uint64_t word, std::uint8_t largest) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    const bool upper = largest >= 128;
    const std::uint64_t m = upper ? largest - 128u : largest;
    const std::uint64_t reach = (word & ~kHigh) + (127 - m) * kOnes;
    return (upper ? reach & word : reach | word) & kHigh;
}

// Every index is checked before a pixel is written, eight at a time.
void check_indices(const PaletteLayout& p, std::uint32_t w, std::uint32_t h) {
    const std::uint8_t largest = static_cast<std::uint8_t>(p.count - 1);
    const std::uint8_t* indices = p.indices;
    const std::uint64_t n = std::uint64_t{w} * h;
    std::uint64_t bad = 0;
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, indices + i, 8);
        bad |= above(word, largest);  // bytes apart: their order does not matter
    }
    for (; i < n; ++i) bad |= indices[i] > largest;
    if (bad != 0) index_out_of_range();
}

// Entries of N bytes in slots of S (N rounded up to 4 or 8 bytes), so
// each pixel moves as one fixed-size copy; the slack bytes land on the next
// pixel, which overwrites them, and the row's last pixel moves N bytes.
template <std::size_t N, std::size_t S>
struct PaddedTable {
    alignas(8) std::uint8_t slots[kMaxEntries * S] = {};

    explicit PaddedTable(const PaletteLayout& p) {
        for (std::size_t i = 0; i < p.count; ++i) std::memcpy(slots + i * S, p.table + i * N, N);
    }
};

// A row of indices equal to the one above repeats that row's pixels.
template <std::size_t N, std::size_t S>
void copy_entries(const PaletteLayout& p, std::uint32_t w, std::uint32_t h,
                  const PixelTarget& out) {
    const PaddedTable<N, S> table(p);
    const std::uint8_t* indices = p.indices;
    const std::size_t row_bytes = std::size_t{w} * N;
    for (std::uint32_t y = 0; y < h; ++y, indices += w) {
        std::uint8_t* row = out.data + y * out.stride;
        if (y > 0 && std::memcmp(indices, indices - w, w) == 0) {
            std::memcpy(row, row - out.stride, row_bytes);
            continue;
        }
        std::uint32_t x = 0;
        for (; x + 1 < w; ++x) std::memcpy(row + std::size_t{x} * N, table.slots + indices[x] * S, S);
        if (x < w) std::memcpy(row + std::size_t{x} * N, table.slots + indices[x] * S, N);
    }
}

// Pixels of any other size, entry by entry.
void copy_wide_entries(const PaletteLayout& p, std::uint32_t w, std::uint32_t h,
                       const PixelTarget& out) {
    const std::uint8_t* indices = p.indices;
    for (std::uint32_t y = 0; y < h; ++y, indices += w) {
        std::uint8_t* row = out.data + y * out.stride;
        for (std::uint32_t x = 0; x < w; ++x) {
            std::memcpy(row + std::size_t{x} * p.pb, p.table + indices[x] * p.pb, p.pb);
        }
    }
}

void fill(const PaletteLayout& p, std::uint32_t w, std::uint32_t h, const PixelTarget& out) {
    check_indices(p, w, h);
    // Nothing to copy (the target may even be null), but the indices had to be valid.
    if (w == 0 || h == 0) return;
    switch (p.pb) {
        case 0: return;
        case 1: copy_entries<1, 1>(p, w, h, out); return;
        case 2: copy_entries<2, 2>(p, w, h, out); return;
        case 3: copy_entries<3, 4>(p, w, h, out); return;
        case 4: copy_entries<4, 4>(p, w, h, out); return;
        case 6: copy_entries<6, 8>(p, w, h, out); return;
        case 8: copy_entries<8, 8>(p, w, h, out); return;
        default: copy_wide_entries(p, w, h, out); return;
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
