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
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "internal.hpp"

namespace quor::v2 {

namespace {

// Index bytes can name at most 256 entries.
constexpr std::size_t kMaxEntries = 256;

}  // namespace

Bytes encode_palette(const ImageView& v) {
    validate(v);
    const std::size_t pb = std::size_t{v.channels} * v.bytes_per_sample;
    // Keys point into the caller's pixels, which outlive the call.
    std::unordered_map<std::string_view, std::uint16_t> index_of;
    index_of.reserve(kMaxEntries);
    Bytes entries;
    Bytes indices;
    indices.reserve(std::size_t{v.width} * v.height);
    for (std::uint32_t y = 0; y < v.height; ++y) {
        const auto* row = reinterpret_cast<const char*>(v.data + std::size_t{y} * v.row_stride);
        // Runs of one colour are common; they skip the hash lookup.
        std::string_view previous;
        std::uint8_t previous_index = 0;
        for (std::uint32_t x = 0; x < v.width; ++x) {
            const std::string_view key(row + std::size_t{x} * pb, pb);
            if (x == 0 || std::memcmp(key.data(), previous.data(), pb) != 0) {
                auto found = index_of.find(key);
                if (found == index_of.end()) {
                    if (index_of.size() == kMaxEntries) return {};
                    found = index_of.emplace(key, static_cast<std::uint16_t>(index_of.size())).first;
                    entries.insert(entries.end(), key.begin(), key.end());
                }
                previous = key;
                previous_index = static_cast<std::uint8_t>(found->second);
            }
            indices.push_back(previous_index);
        }
    }
    Bytes out;
    out.reserve(2 + entries.size() + indices.size());
    put16(out, static_cast<std::uint16_t>(index_of.size()));
    out.insert(out.end(), entries.begin(), entries.end());
    out.insert(out.end(), indices.begin(), indices.end());
    return out;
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

void fill(const PaletteLayout& p, std::uint32_t w, std::uint32_t h, const PixelTarget& out) {
    if (p.pb == 0) return;
    const std::uint8_t* indices = p.indices;
    for (std::uint32_t y = 0; y < h; ++y, indices += w) {
        std::uint8_t* row = out.data + y * out.stride;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t index = indices[x];
            if (index >= p.count) throw std::runtime_error("palette index out of range");
            std::memcpy(row + x * p.pb, p.table + index * p.pb, p.pb);
        }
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
