// SPDX-License-Identifier: MIT
// QUO2 container to pixels, whole or by region. Only tiles meeting the
// region are checksummed, decompressed and decoded, so damage elsewhere
// never disturbs a region decode.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "internal.hpp"

namespace quor::v2 {
namespace {

struct Region {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Unsigned 32-bit tests ordered so that no subtraction wraps.
Region region_of(const ContainerInfo& container, const DecodeOptions& options) {
    Region r{0, 0, container.width, container.height};
    if (options.use_roi) r = {options.roi_x, options.roi_y, options.roi_width, options.roi_height};
    if (r.width == 0 || r.height == 0 || r.x > container.width || r.y > container.height ||
        container.width - r.x < r.width || container.height - r.y < r.height) {
        throw std::invalid_argument("ROI is outside image");
    }
    return r;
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

bool meets(const TileRecord& tile, const Region& r) {
    return tile.x < std::uint64_t{r.x} + r.width && tile.y < std::uint64_t{r.y} + r.height &&
           r.x < std::uint32_t{tile.x} + tile.width && r.y < std::uint32_t{tile.y} + tile.height;
}

// Channels 0 and 2 plus channel 1, modulo 256: the encoder's inverse.
void recorrelate(Bytes& pixels, std::size_t channels) {
    for (std::size_t p = 0; p < pixels.size(); p += channels) {
        const std::uint8_t green = pixels[p + 1];
        pixels[p] = static_cast<std::uint8_t>(pixels[p] + green);
        pixels[p + 2] = static_cast<std::uint8_t>(pixels[p + 2] + green);
    }
}

// State shared by the tile tasks of one decode: the caller's bytes and the
// parsed index are read-only; each tile writes its own cells of `output`.
struct DecodeRun {
    const std::uint8_t* data;
    const ContainerInfo& container;
    const std::vector<std::size_t>& selected;
    const Region& region;
    const DecodeOptions& options;
    std::uint8_t bps;
    Bytes& output;
    std::atomic<std::uint64_t> completed{0};

    void decode_tile(std::size_t j) {
        check_cancelled(options.control);
        const TileRecord& tile = container.tiles[selected[j]];
        const std::uint8_t* packed = data + tile.offset;
#ifndef QUOR_FUZZ_SKIP_CRC  // fuzz builds only: lets damaged payloads reach the decoders
        if (crc32(packed, tile.size) != tile.checksum) {
            throw std::runtime_error("QUOR v2 tile checksum mismatch");
        }
#endif
        Bytes decoded = tile_pixels(tile, packed);
        copy_into_region(tile, decoded.empty() ? packed : decoded.data());
        const std::uint64_t k = completed.fetch_add(1) + 1;
        report_progress(options.control, "decode", k, selected.size());
    }

    // Empty result: the tile's stored bytes already are its raster.
    Bytes tile_pixels(const TileRecord& tile, const std::uint8_t* packed) const {
        const std::size_t expected =
            std::size_t{tile.width} * tile.height * container.channels * bps;
        Bytes raw;
        const std::uint8_t* payload = packed;
        std::size_t length = tile.size;
        if (tile.entropy == 1) {
            raw = decompress_zstd(packed, tile.size, tile.raw_size);
            payload = raw.data();
            length = raw.size();
        }
        Bytes pixels;
        switch (tile.mode) {
            case TileMode::Raw:
                if (length != expected) throw std::runtime_error("invalid raw tile length");
                if (tile.entropy == 1) return raw;
                return pixels;
            case TileMode::Predictive:
                pixels = decode_predictive(payload, length, tile.width, tile.height,
                                           container.channels, bps);
                break;
            case TileMode::Palette:
                pixels = decode_palette(payload, length, tile.width, tile.height,
                                        container.channels, bps);
                break;
            case TileMode::Wavelet:
                pixels = decode_wavelet_tile(payload, length, tile.width, tile.height,
                                             container.channels, bps);
                break;
            default:  // the parser admits no other mode; no record reaches here with one
                throw std::runtime_error("invalid QUO2 tile entry");
        }
        // Rows are copied out below; a short raster would be read past its end.
        if (pixels.size() != expected) throw std::runtime_error("invalid decoded tile length");
        return pixels;
    }

    void copy_into_region(const TileRecord& tile, const std::uint8_t* pixels) {
        const std::size_t pixel_bytes = std::size_t{container.channels} * bps;
        const std::uint32_t x0 = std::max<std::uint32_t>(tile.x, region.x);
        const std::uint32_t y0 = std::max<std::uint32_t>(tile.y, region.y);
        const std::uint32_t x1 = std::min<std::uint32_t>(tile.x + tile.width, region.x + region.width);
        const std::uint32_t y1 = std::min<std::uint32_t>(tile.y + tile.height, region.y + region.height);
        const std::size_t row_bytes = (x1 - x0) * pixel_bytes;
        for (std::uint32_t y = y0; y < y1; ++y) {
            const std::size_t from =
                ((std::size_t{y} - tile.y) * tile.width + (x0 - tile.x)) * pixel_bytes;
            const std::size_t to =
                ((std::size_t{y} - region.y) * region.width + (x0 - region.x)) * pixel_bytes;
            std::memcpy(output.data() + to, pixels + from, row_bytes);
        }
    }
};

}  // namespace

Status decode_image(const std::uint8_t* data, std::size_t size, const DecodeOptions& options,
                    DecodeResult& decoded) {
    return status_of(ErrorCode::CorruptData, [&] {
        const ContainerInfo container = parse_container(data, size);
        check_cancelled(options.control);
        const std::uint8_t bps = container.bit_depth == 8 ? 1 : 2;
        const Region region = region_of(container, options);
        const std::size_t output_size =
            checked_output_size(region, container.channels, bps, options.max_output_bytes);

        decoded = DecodeResult{};
        decoded.width = region.width;
        decoded.height = region.height;
        decoded.channels = container.channels;
        decoded.bit_depth = container.bit_depth;
        decoded.metadata = container.metadata;
        decoded.pixels.assign(output_size, 0);

        std::vector<std::size_t> selected;
        for (std::size_t i = 0; i < container.tiles.size(); ++i) {
            if (meets(container.tiles[i], region)) selected.push_back(i);
        }
        const std::size_t n = selected.size();
        const unsigned workers = effective_threads(options.threads, options.execution, n);
        report_progress(options.control, "decode", 0, n);
        DecodeRun run{data, container, selected, region, options, bps, decoded.pixels};
        parallel_for(n, workers, [&run](std::size_t j) { run.decode_tile(j); });

        if ((container.flags & kFlagDecorrelated) != 0 && container.bit_depth == 8 &&
            container.channels > 2) {
            recorrelate(decoded.pixels, container.channels);
        }
        decoded.stats.effective_threads = workers;
        for (std::size_t i : selected) count_mode(decoded.stats, container.tiles[i].mode);
    });
}

}  // namespace quor::v2
