// SPDX-License-Identifier: MIT
// QUO2 container to pixels, whole or by region, from the container's bytes
// or from its head and fetched pieces of it, each decode as one plan: the
// region checked and its tiles selected once. Only tiles meeting the region
// are checksummed, decompressed and decoded, so damage elsewhere never
// disturbs a region decode. A tile inside the region is decoded
// straight into the output; one cut by the region's edge goes through a
// per-thread scratch tile.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "v2_core/internal.hpp"
#include "v2_simd/color_rows.hpp"

namespace quor::v2 {
namespace {

// The one place where the options' ROI fields become a Region: the edge of
// the decode functions that take them.
Region requested_region(const ContainerInfo& container, const DecodeOptions& options) {
    if (!options.use_roi) return {0, 0, container.width, container.height};
    return {options.roi_x, options.roi_y, options.roi_width, options.roi_height};
}

// Checked before anything is allocated, so a hostile header cannot make the
// decoder reserve more than the caller allows. Overflow counts as too large.
std::size_t checked_output_size(const Region& r, std::uint8_t channels, std::uint8_t bps,
                                std::uint64_t limit) {
    const std::uint64_t area = std::uint64_t{r.width} * r.height;  // < 2^64
    const std::uint64_t pixel_bytes = std::uint64_t{channels} * bps;
    if (limit == 0 || area > limit / pixel_bytes) throw std::bad_alloc();
    const std::uint64_t size = area * pixel_bytes;  // now at most `limit`
    if (size > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    return static_cast<std::size_t>(size);
}

// Tiles in one row of the grid that meet the region.
std::size_t tile_columns(const Region& r, std::uint32_t tile_size) {
    return (std::size_t{r.x} + r.width - 1) / tile_size - r.x / tile_size + 1;
}

bool inside(const TileRecord& tile, const Region& r) {
    return tile.x >= r.x && tile.y >= r.y && tile.x + tile.width <= std::uint64_t{r.x} + r.width &&
           tile.y + tile.height <= std::uint64_t{r.y} + r.height;
}

// Channels 0 and 2 plus channel 1, modulo 256: the encoder's inverse, on
// `rows` rows of `pixels` pixels.
void recorrelate(std::uint8_t* data, std::size_t stride, std::size_t pixels, std::size_t rows,
                 std::size_t channels) {
    const simd::ColorRows& color_rows = simd::kernels<simd::ColorRows>();
    for (std::size_t r = 0; r < rows; ++r) {
        std::uint8_t* row = data + r * stride;
        color_rows.recorrelate_u8(row, row, pixels, static_cast<unsigned>(channels));
    }
}

// Kept by each thread between tiles, so tile tasks allocate only when a
// tile is larger than any before it.
Bytes& payload_scratch() {
    thread_local Bytes buffer;
    return buffer;
}

Bytes& tile_scratch() {
    thread_local Bytes buffer;
    return buffer;
}

// State shared by the tile tasks of one decode: the caller's bytes and the
// parsed index are read-only; each tile writes its own cells of `output`.
// `payloads[j]` is where the stored payload of tile `selected[j]` starts.
struct DecodeRun {
    const ContainerInfo& container;
    const std::vector<std::size_t>& selected;
    const std::vector<const std::uint8_t*>& payloads;
    const Region& region;
    const DecodeOptions& options;
    std::uint8_t bps;
    std::uint8_t* output;
    bool recorrelated;
    std::atomic<std::uint64_t> completed{0};

    std::size_t pixel_bytes() const { return std::size_t{container.channels} * bps; }

    void decode_tile(std::size_t j) {
        check_cancelled(options.control);
        const TileRecord& tile = container.tiles[selected[j]];
        const std::uint8_t* packed = payloads[j];
#ifndef QUOR_FUZZ_SKIP_CRC  // fuzz builds only: lets damaged payloads reach the decoders
        if (crc32(packed, tile.size) != tile.checksum) {
            throw std::runtime_error("QUOR v2 tile checksum mismatch");
        }
#endif
        const std::uint8_t* payload = packed;
        std::size_t length = tile.size;
        if (tile.entropy == kEntropyZstd) {
            Bytes& raw = payload_scratch();
            raw.resize(tile.raw_size);
            decompress_zstd_into(packed, tile.size, raw.data(), tile.raw_size);
            payload = raw.data();
            length = tile.raw_size;
        }
        if (inside(tile, region)) {
            const std::size_t stride = std::size_t{region.width} * pixel_bytes();
            std::uint8_t* at = output + (std::size_t{tile.y} - region.y) * stride +
                               (std::size_t{tile.x} - region.x) * pixel_bytes();
            decode_pixels(tile, payload, length, PixelTarget{at, stride});
            if (recorrelated) recorrelate(at, stride, tile.width, tile.height, container.channels);
        } else {
            const std::size_t row_bytes = std::size_t{tile.width} * pixel_bytes();
            Bytes& pixels = tile_scratch();
            pixels.resize(row_bytes * tile.height);
            decode_pixels(tile, payload, length, PixelTarget{pixels.data(), row_bytes});
            copy_into_region(tile, pixels.data());
        }
        const std::uint64_t k = completed.fetch_add(1) + 1;
        report_progress(options.control, "decode", k, selected.size());
    }

    void decode_pixels(const TileRecord& tile, const std::uint8_t* payload, std::size_t length,
                       const PixelTarget& out) const {
        const std::uint8_t ch = container.channels;
        switch (tile.mode) {
            case TileMode::Raw: copy_raw(tile, payload, length, out); break;
            case TileMode::Predictive:
                decode_predictive_into(payload, length, tile.width, tile.height, ch, bps, out);
                break;
            case TileMode::Palette:
                decode_palette_into(payload, length, tile.width, tile.height, ch, bps, out);
                break;
            case TileMode::Wavelet:
                decode_wavelet_tile_into(payload, length, tile.width, tile.height, ch, bps, out);
                break;
            default:  // the parser admits no other mode; no record reaches here with one
                throw std::runtime_error("invalid QUO2 tile entry");
        }
    }

    void copy_raw(const TileRecord& tile, const std::uint8_t* payload, std::size_t length,
                  const PixelTarget& out) const {
        const std::size_t row_bytes = std::size_t{tile.width} * pixel_bytes();
        if (length != row_bytes * tile.height) throw std::runtime_error("invalid raw tile length");
        for (std::size_t r = 0; r < tile.height; ++r) {
            std::memcpy(out.data + r * out.stride, payload + r * row_bytes, row_bytes);
        }
    }

    // The part of a compact tile raster that lies in the region.
    void copy_into_region(const TileRecord& tile, const std::uint8_t* pixels) const {
        const std::size_t pb = pixel_bytes();
        const std::uint32_t x0 = std::max<std::uint32_t>(tile.x, region.x);
        const std::uint32_t y0 = std::max<std::uint32_t>(tile.y, region.y);
        const std::uint32_t x1 = std::min<std::uint32_t>(tile.x + tile.width, region.x + region.width);
        const std::uint32_t y1 = std::min<std::uint32_t>(tile.y + tile.height, region.y + region.height);
        const std::size_t stride = std::size_t{region.width} * pb;
        std::uint8_t* to = output + (std::size_t{y0} - region.y) * stride + (x0 - region.x) * pb;
        for (std::uint32_t y = y0; y < y1; ++y, to += stride) {
            const std::size_t from = ((std::size_t{y} - tile.y) * tile.width + (x0 - tile.x)) * pb;
            std::memcpy(to, pixels + from, (x1 - x0) * pb);
        }
        if (recorrelated) {
            recorrelate(output + (std::size_t{y0} - region.y) * stride + (x0 - region.x) * pb, stride,
                        x1 - x0, y1 - y0, container.channels);
        }
    }
};

// Every needed payload is found before the output exists, so a missing one
// leaves the caller's result as it was. The head is a piece at offset 0,
// tried first: when it holds the whole container (decode_image) no search
// is needed.
std::vector<const std::uint8_t*> payloads_of(const ContainerInfo& container,
                                              const std::vector<std::size_t>& selected,
                                              const std::uint8_t* head, std::size_t head_bytes,
                                              const std::vector<ContainerPiece>& pieces) {
    const PieceIndex index(pieces);
    std::vector<const std::uint8_t*> payloads;
    payloads.reserve(selected.size());
    for (const std::size_t i : selected) {
        const TileRecord& tile = container.tiles[i];
        const bool in_head = tile.offset <= head_bytes && head_bytes - tile.offset >= tile.size;
        const std::uint8_t* payload = in_head ? head + tile.offset : index.find(tile.offset, tile.size);
        if (payload == nullptr) throw std::invalid_argument("missing QUO2 tile payload");
        payloads.push_back(payload);
    }
    return payloads;
}

// The output's length for the options' limit (see checked_output_size).
std::size_t output_size_of(const ContainerInfo& container, const Region& region,
                           const DecodeOptions& options) {
    return checked_output_size(region, container.channels, bytes_per_sample(container.bit_depth),
                               options.max_output_bytes);
}

// The one pipeline behind decode_image and decode_region, once the head is
// parsed, the cancellation checked, the region planned and the output's
// length allowed; `head` may be null when the pieces hold every payload.
void decode_planned(const ContainerInfo& container, const RegionPlan& plan, std::size_t output_size,
                    const std::uint8_t* head, std::size_t head_bytes,
                    const std::vector<ContainerPiece>& pieces, const DecodeOptions& options,
                    DecodeResult& decoded, const OutputAllocator& allocate) {
    const std::uint8_t bps = bytes_per_sample(container.bit_depth);
    const Region& region = plan.region;
    const std::vector<std::size_t>& selected = plan.tiles;
    const std::vector<const std::uint8_t*> payloads =
        payloads_of(container, selected, head, head_bytes, pieces);

    decoded = DecodeResult{};
    decoded.width = region.width;
    decoded.height = region.height;
    decoded.channels = container.channels;
    decoded.bit_depth = container.bit_depth;
    decoded.metadata = container.metadata;
    std::uint8_t* output = allocate(output_size);
    prefer_huge_pages(output, output_size);

    const std::size_t n = selected.size();
    const unsigned workers = effective_threads(options.threads, options.execution, n);
    report_progress(options.control, "decode", 0, n);
    const bool recorrelated =
        (container.flags & kFlagDecorrelated) != 0 && container.bit_depth == 8 &&
        container.channels > 2;
    DecodeRun run{container, selected, payloads, region, options, bps, output, recorrelated};
    parallel_for(n, workers, [&run](std::size_t j) { run.decode_tile(j); },
                 tile_columns(region, container.tile_size));

    decoded.stats.effective_threads = workers;
    for (std::size_t i : selected) count_mode(decoded.stats, container.tiles[i].mode);
}

// The decodes that take their region from the options plan it here: the
// output's length is allowed before any tile is selected, so a region over
// the limit costs nothing more.
void decode_requested(const ContainerInfo& container, const std::uint8_t* head, std::size_t head_bytes,
                      const std::vector<ContainerPiece>& pieces, const DecodeOptions& options,
                      DecodeResult& decoded, const OutputAllocator& allocate) {
    check_cancelled(options.control);
    RegionPlan plan;
    plan.region = requested_region(container, options);
    check_region(container, plan.region);
    const std::size_t output_size = output_size_of(container, plan.region, options);
    plan.tiles = tiles_meeting(container, plan.region);
    decode_planned(container, plan, output_size, head, head_bytes, pieces, options, decoded, allocate);
}

Status decode_with(const std::uint8_t* head, std::size_t head_bytes, std::uint64_t container_size,
                   const std::vector<ContainerPiece>& pieces, const DecodeOptions& options,
                   DecodeResult& decoded, const OutputAllocator& allocate) {
    return status_of(ErrorCode::CorruptData, [&] {
        const ContainerInfo container = parse_container_head(head, head_bytes, container_size);
        decode_requested(container, head, head_bytes, pieces, options, decoded, allocate);
    });
}

}  // namespace

Status decode_image(const std::uint8_t* data, std::size_t size, const DecodeOptions& options,
                    DecodeResult& decoded) {
    return decode_region(data, size, size, {}, options, decoded);
}

Status decode_image(const std::uint8_t* data, std::size_t size, const DecodeOptions& options,
                    DecodeResult& decoded, const OutputAllocator& allocate) {
    return decode_with(data, size, size, {}, options, decoded, allocate);
}

Status decode_region(const std::uint8_t* head, std::size_t head_bytes,
                     std::uint64_t container_size, const std::vector<ContainerPiece>& pieces,
                     const DecodeOptions& options, DecodeResult& decoded) {
    return decode_with(head, head_bytes, container_size, pieces, options, decoded,
                       [&decoded](std::size_t n) {
                           decoded.pixels.assign(n, 0);
                           return decoded.pixels.data();
                       });
}

Status decode_region(const std::uint8_t* head, std::size_t head_bytes,
                     std::uint64_t container_size, const std::vector<ContainerPiece>& pieces,
                     const DecodeOptions& options, DecodeResult& decoded,
                     const OutputAllocator& allocate) {
    return decode_with(head, head_bytes, container_size, pieces, options, decoded, allocate);
}

Status decode_region(const ContainerInfo& container, const std::vector<ContainerPiece>& pieces,
                     const DecodeOptions& options, DecodeResult& decoded,
                     const OutputAllocator& allocate) {
    return status_of(ErrorCode::CorruptData, [&] {
        decode_requested(container, nullptr, 0, pieces, options, decoded, allocate);
    });
}

Status decode_region(const ContainerInfo& container, const RegionPlan& plan,
                     const std::vector<ContainerPiece>& pieces, const DecodeOptions& options,
                     DecodeResult& decoded, const OutputAllocator& allocate) {
    return status_of(ErrorCode::CorruptData, [&] {
        check_cancelled(options.control);
        const std::size_t output_size = output_size_of(container, plan.region, options);
        decode_planned(container, plan, output_size, nullptr, 0, pieces, options, decoded, allocate);
    });
}

}  // namespace quor::v2
