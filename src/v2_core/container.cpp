// SPDX-License-Identifier: MIT
// The "QUO2" container. All numbers are unsigned little-endian; offsets are
// from the first byte.
//
//   header (26 bytes)
//     0  4  magic "QUO2"
//     4  1  version 2
//     5  1  flags: bit 0 lossless (informative), bit 1 color decorrelated,
//              bits 2-7 written 0 and ignored
//     6  1  bit_depth 8, 10 or 16 (1-byte samples for 8, else 2)
//     7  1  channels 1..16
//     8  4  width  >= 1
//    12  4  height >= 1
//    16  2  tile_size 16..256
//    18  4  metadata_size <= 16 MiB
//    22  4  tile_count = ceil(width/tile_size) * ceil(height/tile_size)
//   metadata (metadata_size bytes, opaque)
//   index (32 bytes per tile; the encoder writes raster order)
//     0  2  x, multiple of tile_size
//     2  2  y, multiple of tile_size
//     4  2  width  = min(tile_size, image width - x)
//     6  2  height = min(tile_size, image height - y)
//     8  1  mode: 0 raw, 1 predictive, 2 palette, 3 wavelet
//     9  1  entropy: 0 stored as produced, 1 one Zstandard frame
//    10  1  layers, always 1
//    11  1  reserved, written 0, not checked
//    12  8  offset of the payload's first byte (absolute)
//    20  4  size of the stored payload
//    24  4  raw_size, payload length before the entropy stage
//    28  4  CRC-32 of the stored payload
//   payloads (anywhere after the index; the encoder writes them back to back)
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "v2_core/internal.hpp"

namespace quor::v2 {

namespace {

// The decoder sizes its decompression buffer by raw_size, so it is bounded
// by a generous multiple of the tile's samples (or 1 MiB for small tiles).
constexpr std::uint64_t kMinRawBound = 1048576;

bool valid_properties(const ContainerProperties& p) {
    return p.width != 0 && p.height != 0 && p.channels >= kMinChannels &&
           p.channels <= kMaxChannels && valid_bit_depth(p.bit_depth) &&
           p.tile_size >= kMinTileSize && p.tile_size <= kMaxTileSize;
}

void put_entry(Bytes& out, const TileRecord& tile, std::uint64_t offset, std::uint32_t checksum) {
    put16(out, tile.x);
    put16(out, tile.y);
    put16(out, tile.width);
    put16(out, tile.height);
    out.push_back(static_cast<std::uint8_t>(tile.mode));
    out.push_back(tile.entropy);
    out.push_back(tile.layers);
    out.push_back(0);
    put64(out, offset);
    put32(out, static_cast<std::uint32_t>(tile.payload.size()));
    put32(out, tile.raw_size);
    put32(out, checksum);
}

[[noreturn]] void bad_entry() { throw std::runtime_error("invalid QUO2 tile entry"); }

// A cell not yet claimed by any entry.
constexpr std::uint32_t kNoTile = 0xFFFFFFFFu;

// Checks entry `i` and claims its cell in info.cells.
TileRecord read_entry(const std::uint8_t* p, ContainerInfo& info, std::uint64_t size,
                      std::uint64_t data_start, std::uint32_t i) {
    TileRecord t;
    t.x = read16(p);
    t.y = read16(p + 2);
    t.width = read16(p + 4);
    t.height = read16(p + 6);
    const std::uint8_t mode = p[8];
    t.entropy = p[9];
    t.layers = p[10];
    t.offset = read64(p + 12);
    t.size = read32(p + 20);
    t.raw_size = read32(p + 24);
    t.checksum = read32(p + 28);

    if (t.width == 0 || t.height == 0 || mode > static_cast<std::uint8_t>(TileMode::Wavelet) ||
        t.entropy > kEntropyZstd || t.layers != kTileLayers) {
        bad_entry();
    }
    t.mode = static_cast<TileMode>(mode);
    if (std::uint64_t{t.x} + t.width > info.width || std::uint64_t{t.y} + t.height > info.height) {
        bad_entry();
    }
    if (t.x % info.tile_size != 0 || t.y % info.tile_size != 0) bad_entry();
    const std::uint32_t want_w = std::min<std::uint32_t>(info.tile_size, info.width - t.x);
    const std::uint32_t want_h = std::min<std::uint32_t>(info.tile_size, info.height - t.y);
    if (t.width != want_w || t.height != want_h) bad_entry();
    // Aligned and inside the image, so the grid cell names the tile.
    const std::uint64_t cell = std::uint64_t{t.y} / info.tile_size * grid_of(info).columns +
                               t.x / info.tile_size;
    if (info.cells[cell] != kNoTile) bad_entry();
    info.cells[cell] = i;
    if (t.offset > size || t.offset < data_start || size - t.offset < t.size) bad_entry();
    const std::uint64_t max_raw = std::max<std::uint64_t>(
        kMinRawBound, 32ull * t.width * t.height * info.channels * 2ull);
    if (t.raw_size > max_raw) bad_entry();
    return t;
}

// Header, metadata and index: everything before the first payload. `total`
// receives the length of the whole container. `checksummed`: each tile's
// checksum already holds its payload's CRC-32.
Bytes container_head(const ContainerInfo& c, std::uint64_t& total, bool checksummed) {
    if (!valid_properties(c) || c.metadata.size() > kMaxMetadataBytes ||
        c.tiles.size() > kMaxTileCount) {
        throw std::invalid_argument("invalid QUO2 container");
    }
    const std::uint64_t index_end = head_size(c);
    total = index_end;
    for (const TileRecord& tile : c.tiles) {
        if (tile.payload.size() > 0xFFFFFFFFull) throw std::overflow_error("tile payload too large");
        total += tile.payload.size();
    }
    Bytes out;
    out.reserve(index_end);
    out.insert(out.end(), kMagic.begin(), kMagic.end());
    for (std::uint8_t b : {kFormatVersion, c.flags, c.bit_depth, c.channels}) out.push_back(b);
    put32(out, c.width);
    put32(out, c.height);
    put16(out, c.tile_size);
    put32(out, static_cast<std::uint32_t>(c.metadata.size()));
    put32(out, static_cast<std::uint32_t>(c.tiles.size()));
    out.insert(out.end(), c.metadata.begin(), c.metadata.end());
    std::uint64_t offset = index_end;
    for (const TileRecord& tile : c.tiles) {
        put_entry(out, tile, offset,
                  checksummed ? tile.checksum : crc32(tile.payload.data(), tile.payload.size()));
        offset += tile.payload.size();
    }
    return out;
}

// Below this the payloads are copied on the calling thread: starting
// workers would cost more than the copy.
constexpr std::uint64_t kThreadedCopyBytes = std::uint64_t{8} << 20;

void write_into(const ContainerInfo& c, bool checksummed, unsigned workers,
                const OutputAllocator& allocate) {
    std::uint64_t total = 0;
    const Bytes head = container_head(c, total, checksummed);
    std::uint8_t* out = allocate(static_cast<std::size_t>(total));
    prefer_huge_pages(out, static_cast<std::size_t>(total));
    std::memcpy(out, head.data(), head.size());
    std::vector<std::uint64_t> offsets(c.tiles.size());
    std::uint64_t at = head.size();
    for (std::size_t i = 0; i < c.tiles.size(); ++i) {
        offsets[i] = at;
        at += c.tiles[i].payload.size();
    }
    const unsigned copiers = total - head.size() >= kThreadedCopyBytes ? workers : 1;
    parallel_for(c.tiles.size(), copiers, [&](std::size_t i) {
        const Bytes& payload = c.tiles[i].payload;
        if (!payload.empty()) std::memcpy(out + offsets[i], payload.data(), payload.size());
    }, 64);
}

}  // namespace

Bytes write_container(const ContainerInfo& c) {
    Bytes out;
    write_into(c, false, 1, [&out](std::size_t n) {
        out.resize(n);
        return out.data();
    });
    return out;
}

void write_container(const ContainerInfo& c, const OutputAllocator& allocate) {
    write_into(c, false, 1, allocate);
}

void write_encoded_container(const ContainerInfo& c, unsigned workers, const OutputAllocator& allocate) {
    write_into(c, true, workers, allocate);
}

ContainerHeader parse_container_header(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < kContainerHeaderBytes ||
        !std::equal(kMagic.begin(), kMagic.end(), data) || data[4] != kFormatVersion) {
        throw std::runtime_error("not a supported QUO2 container");
    }
    ContainerHeader h;
    h.flags = data[5];
    h.bit_depth = data[6];
    h.channels = data[7];
    h.width = read32(data + 8);
    h.height = read32(data + 12);
    h.tile_size = read16(data + 16);
    h.metadata_size = read32(data + 18);
    h.tile_count = read32(data + 22);
    if (!valid_properties(h) || h.metadata_size > kMaxMetadataBytes ||
        h.tile_count > kMaxTileCount) {
        throw std::runtime_error("invalid QUO2 properties");
    }
    // Both sizes are at most 2^24 here, so the sum fits easily.
    h.head_size = kContainerHeaderBytes + std::uint64_t{h.metadata_size} +
                  kIndexEntryBytes * std::uint64_t{h.tile_count};
    return h;
}

ContainerInfo parse_container_head(const std::uint8_t* head, std::size_t head_bytes,
                                   std::uint64_t container_size) {
    const ContainerHeader h = parse_container_header(head, head_bytes);
    ContainerInfo info;
    static_cast<ContainerProperties&>(info) = h;
    const std::uint64_t index_start = kContainerHeaderBytes + std::uint64_t{h.metadata_size};
    const std::uint64_t data_start = h.head_size;
    if (head_bytes < data_start || container_size < data_start) {
        throw std::runtime_error("truncated QUO2 index");
    }
    info.metadata.assign(reinterpret_cast<const char*>(head) + kContainerHeaderBytes,
                         h.metadata_size);

    const GridSize grid = grid_of(info);
    if (h.tile_count != grid.columns * grid.rows) throw std::runtime_error("QUO2 tile count mismatch");

    // The index bytes are known to be present, so reserving by tile_count is
    // bounded by the input size. As many entries as cells, none sharing
    // one: every cell ends up with its tile.
    info.tiles.reserve(h.tile_count);
    info.cells.assign(h.tile_count, kNoTile);
    for (std::uint32_t i = 0; i < h.tile_count; ++i) {
        const std::uint8_t* entry = head + index_start + std::uint64_t{i} * kIndexEntryBytes;
        info.tiles.push_back(read_entry(entry, info, container_size, data_start, i));
    }
    return info;
}

std::uint64_t head_size(const ContainerInfo& c) {
    return kContainerHeaderBytes + c.metadata.size() + kIndexEntryBytes * std::uint64_t{c.tiles.size()};
}

ContainerInfo parse_container(const std::uint8_t* data, std::size_t size) {
    return parse_container_head(data, size, size);
}

}  // namespace quor::v2
