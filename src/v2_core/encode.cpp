// SPDX-License-Identifier: MIT
// Image to QUO2 container: option checks, color decorrelation, the tile
// grid, and per tile a short search over tile methods scored by compressed
// size plus, for lossy wavelet trials, weighted distortion.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "v2_core/internal.hpp"
#include "v2_core/wavelet_internal.hpp"
#include "v2_simd/color_rows.hpp"

namespace quor::v2 {
namespace {

void check_options(const ImageView& image, const EncodeOptions& options) {
    const bool depth_ok = valid_bit_depth(options.bit_depth) &&
                          image.bytes_per_sample == bytes_per_sample(options.bit_depth);
    if (!depth_ok || options.quality < kMinQuality || options.quality > kMaxQuality ||
        options.tile_size < kMinTileSize || options.tile_size > kMaxTileSize ||
        image.width > kMaxImageSide || image.height > kMaxImageSide ||
        options.metadata.size() > kMaxMetadataBytes) {
        throw std::invalid_argument("invalid encode options");
    }
}

constexpr std::size_t kRowsAhead = 8;

// Compact copy of one tile. With `decorrelate`, channels 0 and 2 become
// channel minus channel 1, modulo 256, on the way: tile by tile this gives
// exactly the samples of a decorrelated copy of the whole image.
void copy_tile(const ImageView& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
               std::uint32_t height, bool decorrelate, Bytes& out) {
    const std::size_t pixel_bytes = std::size_t{image.channels} * image.bytes_per_sample;
    const std::size_t row_bytes = width * pixel_bytes;
    out.resize(row_bytes * height);
    const simd::ColorRows& color_rows = simd::kernels<simd::ColorRows>();
    const std::uint8_t* first = image.data + std::size_t{y} * image.row_stride + x * pixel_bytes;
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint8_t* from = first + r * image.row_stride;
        // Rows of a tile lie a whole image row apart, beyond the reach of
        // the hardware's prefetching: ask for a later row's lines now.
        if (r + kRowsAhead < height) {
            const std::uint8_t* later = from + kRowsAhead * image.row_stride;
            for (std::size_t b = 0; b < row_bytes; b += 64) __builtin_prefetch(later + b);
        }
        std::uint8_t* to = out.data() + r * row_bytes;
        if (decorrelate) {
            color_rows.decorrelate_u8(from, to, width, image.channels);
        } else {
            std::memcpy(to, from, row_bytes);
        }
    }
}

// The decoder adds channel 1 back modulo 256, so a small wavelet error next to
// 0 or 255 would come back as an error of up to 255. Decorrelate only when no
// tile can be coded with loss.
bool decorrelation_applies(const ImageView& image, const EncodeOptions& options) {
    const bool may_lose = !options.lossless &&
                          (options.codec == CodecMode::Auto || options.codec == CodecMode::Wavelet);
    return !may_lose && image.bytes_per_sample == 1 &&
           (image.channels == 3 || image.channels == 4);
}

// Mean squared error of the tile against its lossy reconstruction. Every
// squared difference is an integer and their sum stays below 2^53 (at most
// 2^20 samples, each below 2^32), so a running double sum would be exact
// and equals this integer sum, whatever the order.
std::uint64_t squared_error_u8(const std::uint8_t* a, const std::uint8_t* b, std::size_t samples) {
    // Blocks of a fixed length, which the compiler turns into vector
    // multiply-adds: 32 squares of at most 255^2 stay far inside 32 bits.
    constexpr std::size_t kBlock = 32;
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + kBlock <= samples; i += kBlock) {
        std::uint32_t block = 0;
        for (std::size_t k = 0; k < kBlock; ++k) {
            const int d = int{a[i + k]} - int{b[i + k]};
            block += static_cast<std::uint32_t>(d * d);
        }
        sum += block;
    }
    for (; i < samples; ++i) {
        const int d = int{a[i]} - int{b[i]};
        sum += static_cast<std::uint32_t>(d * d);
    }
    return sum;
}

// Little-endian 16-bit samples, read one by one so no alignment is assumed.
std::uint64_t squared_error_u16(const std::uint8_t* a, const std::uint8_t* b, std::size_t samples) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        const std::int64_t d = std::int64_t{read16(a + 2 * i)} - read16(b + 2 * i);
        sum += static_cast<std::uint64_t>(d * d);
    }
    return sum;
}

double mean_squared_error(const Bytes& pixels, const Bytes& reconstructed, std::uint8_t bps) {
    const std::size_t samples = pixels.size() / bps;
    if (samples == 0) return 0.0;
    const std::uint64_t sum = bps == 1 ? squared_error_u8(pixels.data(), reconstructed.data(), samples)
                                       : squared_error_u16(pixels.data(), reconstructed.data(), samples);
    return static_cast<double>(sum) / static_cast<double>(samples);
}

// Per-thread buffers, kept between tiles so tile tasks stop allocating once
// they have met the largest tile: the compact tile, the frame of the
// candidate being scored and the frame of the best one so far.
struct TileScratch {
    Bytes pixels;
    Bytes trial;
    Bytes best;
    Bytes palette;  // made while ranking the tile, or empty
};

TileScratch& tile_scratch() {
    thread_local TileScratch scratch;
    return scratch;
}

// Keeps the best candidate of one tile. Raw candidates are scored by their
// length alone and the tile is copied out only if raw wins.
class TileSearch {
public:
    TileSearch(const ImageView& tile, TileScratch& scratch, const EncodeOptions& options)
        : tile_(tile), scratch_(scratch), options_(options),
          scoring_preset_(scoring_preset(options)) {}

    void try_mode(TileMode mode) {
        switch (mode) {
            case TileMode::Raw: consider_raw(); break;
            case TileMode::Predictive: consider(mode, encode_predictive(tile_), nullptr); break;
            case TileMode::Palette: {
                Bytes raw = scratch_.palette.empty() ? encode_palette(tile_) : std::move(scratch_.palette);
                if (!raw.empty()) consider(mode, std::move(raw), nullptr);
                break;
            }
            case TileMode::Wavelet: try_wavelet(); break;
        }
    }

    TileRecord finish(std::uint32_t x, std::uint32_t y) {
        TileRecord record;
        record.x = static_cast<std::uint16_t>(x);
        record.y = static_cast<std::uint16_t>(y);
        record.width = static_cast<std::uint16_t>(tile_.width);
        record.height = static_cast<std::uint16_t>(tile_.height);
        record.mode = best_mode_;
        record.layers = kTileLayers;
        if (best_mode_ == TileMode::Raw) {
            record.entropy = kEntropyStored;
            record.payload = scratch_.pixels;
        } else {
            record.entropy = kEntropyZstd;
            // Same preset, same level: the scored frame is already the one
            // a second compression would produce.
            record.payload = options_.preset == scoring_preset_
                                 ? Bytes(scratch_.best.begin(),
                                         scratch_.best.begin() + static_cast<std::ptrdiff_t>(best_size_))
                                 : compress_zstd(best_raw_, options_.preset);
        }
        record.raw_size = static_cast<std::uint32_t>(best_mode_ == TileMode::Raw ? record.payload.size()
                                                                               : best_raw_.size());
        // Here, on the workers, rather than serially when the container is written.
        record.checksum = crc32(record.payload.data(), record.payload.size());
        return record;
    }

private:
    // Lossy: scales 1.0 and 0.9, sharing the forward transform, each scored
    // with its reconstruction.
    void try_wavelet() {
        if (options_.lossless) {
            consider(TileMode::Wavelet,
                     encode_wavelet_tile(tile_, options_.quality, true, nullptr, 1.0f), nullptr);
            return;
        }
        for (WaveletTrial& trial : encode_lossy_wavelet_trials(tile_, options_.quality, kLossyScales,
                                                               kLossyScaleCount)) {
            consider(TileMode::Wavelet, std::move(trial.payload), &trial.reconstructed);
        }
    }

    void consider_raw() {
        const std::size_t length = scratch_.pixels.size();
        if (!better(static_cast<double>(length), length, TileMode::Raw)) return;
        keep(static_cast<double>(length), length, TileMode::Raw);
    }

    void consider(TileMode mode, Bytes raw, const Bytes* reconstructed) {
        const std::size_t length =
            compress_zstd_into(raw.data(), raw.size(), scoring_preset_, scratch_.trial);
        const double score = static_cast<double>(length) + distortion(reconstructed);
        if (!better(score, length, mode)) return;
        keep(score, length, mode);
        std::swap(scratch_.trial, scratch_.best);
        best_raw_ = std::move(raw);
    }

    // Lower score; then shorter payload; then the lower TileMode value.
    bool better(double score, std::size_t length, TileMode mode) const {
        return score < best_score_ || (score == best_score_ && length < best_size_) ||
               (score == best_score_ && length == best_size_ && mode < best_mode_);
    }

    void keep(double score, std::size_t length, TileMode mode) {
        best_score_ = score;
        best_size_ = length;
        best_mode_ = mode;
    }

    // Summed squared error of the tile, weighted down more at low quality:
    // quality 10 divides by 16, quality 1 by 1600.
    double distortion(const Bytes* reconstructed) const {
        if (options_.lossless || reconstructed == nullptr) return 0.0;
        const double mse =
            mean_squared_error(scratch_.pixels, *reconstructed, tile_.bytes_per_sample);
        const double steps = 11.0 - options_.quality;
        const double numerator = static_cast<double>(tile_.width) * tile_.height * tile_.channels * mse;
        return numerator / std::max(1.0, 16.0 * (steps * steps));
    }

    const ImageView& tile_;
    TileScratch& scratch_;
    const EncodeOptions& options_;
    const SearchPreset scoring_preset_;
    double best_score_ = std::numeric_limits<double>::infinity();
    std::size_t best_size_ = std::numeric_limits<std::size_t>::max();
    TileMode best_mode_ = TileMode::Raw;
    Bytes best_raw_;
};

// State shared by the tile tasks of one encode: read-only inputs, disjoint
// output slots, one atomic progress counter.
struct EncodeRun {
    const ImageView& source;
    const EncodeOptions& options;
    bool decorrelated;
    std::uint32_t columns;
    std::vector<TileRecord>& tiles;
    std::atomic<std::uint64_t> completed{0};

    void encode_tile(std::size_t i) {
        check_cancelled(options.control);
        const std::uint32_t size = options.tile_size;
        const std::uint32_t x = static_cast<std::uint32_t>(i % columns) * size;
        const std::uint32_t y = static_cast<std::uint32_t>(i / columns) * size;
        const std::uint32_t width = std::min(size, source.width - x);
        const std::uint32_t height = std::min(size, source.height - y);
        TileScratch& scratch = tile_scratch();
        copy_tile(source, x, y, width, height, decorrelated, scratch.pixels);
        const ImageView tile = compact_view(scratch.pixels.data(), width, height, source.channels,
                                            source.bytes_per_sample);
        TileSearch search(tile, scratch, options);
        for (TileMode mode : candidate_modes(tile, options, &scratch.palette)) search.try_mode(mode);
        tiles[i] = search.finish(x, y);
        const std::uint64_t k = completed.fetch_add(1) + 1;
        report_progress(options.control, "encode", k, tiles.size());
    }
};

std::uint8_t container_flags(bool decorrelated, bool lossless) {
    return static_cast<std::uint8_t>((decorrelated ? kFlagDecorrelated : 0) |
                                     (lossless ? kFlagLossless : 0));
}

// Everything up to the container's bytes: checks, progress, the tile grid
// coded on `workers` threads.
ContainerInfo encode_tiles(const ImageView& image, const EncodeOptions& options, unsigned& workers) {
    validate(image);
    check_options(image, options);
    const bool color_decorrelated = decorrelation_applies(image, options);
    const std::uint32_t size = options.tile_size;
    const std::uint32_t columns = (image.width + size - 1) / size;
    const std::uint32_t rows = (image.height + size - 1) / size;
    const std::size_t count = std::size_t{columns} * rows;
    check_cancelled(options.control);
    report_progress(options.control, "encode", 0, count);

    ContainerInfo container;
    container.flags = container_flags(color_decorrelated, options.lossless);
    container.bit_depth = options.bit_depth;
    container.channels = image.channels;
    container.width = image.width;
    container.height = image.height;
    container.tile_size = options.tile_size;
    container.metadata = options.metadata;
    container.tiles.resize(count);

    workers = effective_threads(options.threads, options.execution, count);
    EncodeRun run{image, options, color_decorrelated, columns, container.tiles};
    parallel_for(count, workers, [&run](std::size_t i) { run.encode_tile(i); }, columns);
    check_cancelled(options.control);
    report_progress(options.control, "container", count, count);
    return container;
}

CodecStats stats_of(const ContainerInfo& container, unsigned workers) {
    CodecStats counted;
    counted.effective_threads = workers;
    for (const TileRecord& tile : container.tiles) count_mode(counted, tile.mode);
    return counted;
}

}  // namespace

Candidates candidate_modes(const ImageView& tile, const EncodeOptions& options, Bytes* palette) {
    if (palette != nullptr) palette->clear();
    switch (options.codec) {
        case CodecMode::Predictive: return {{TileMode::Predictive, TileMode::Raw}, 2};
        case CodecMode::Palette: return {{TileMode::Palette, TileMode::Raw}, 2};
        case CodecMode::Wavelet: return {{TileMode::Wavelet, TileMode::Raw}, 2};
        case CodecMode::Auto: break;
        default: return {{TileMode::Raw}, 1};
    }
    // Extreme tries everything, so the ranking would change nothing.
    if (options.preset == SearchPreset::Extreme) {
        return {{TileMode::Palette, TileMode::Predictive, TileMode::Wavelet, TileMode::Raw}, 4};
    }
    const TileMode ranked = palette != nullptr ? classify_tile(tile, *palette) : classify_tile(tile);
    if (options.preset == SearchPreset::Fast) return {{ranked, TileMode::Raw}, 2};
    switch (ranked) {
        case TileMode::Palette: return {{TileMode::Palette, TileMode::Predictive, TileMode::Raw}, 3};
        case TileMode::Predictive: return {{TileMode::Predictive, TileMode::Wavelet, TileMode::Raw}, 3};
        default: return {{TileMode::Wavelet, TileMode::Predictive, TileMode::Raw}, 3};
    }
}

SearchPreset scoring_preset(const EncodeOptions& options) {
    return !options.lossless && options.preset == SearchPreset::Extreme ? SearchPreset::Balanced
                                                                         : options.preset;
}

Status encode_image(const ImageView& image, const EncodeOptions& options, Bytes& encoded,
                    CodecStats* stats) {
    return status_of(ErrorCode::Internal, [&] {
        unsigned workers = 1;
        const ContainerInfo container = encode_tiles(image, options, workers);
        Bytes bytes;
        write_encoded_container(container, workers, [&bytes](std::size_t n) {
            bytes.resize(n);
            return bytes.data();
        });
        encoded = std::move(bytes);
        if (stats != nullptr) *stats = stats_of(container, workers);
    });
}

Status encode_image(const ImageView& image, const EncodeOptions& options,
                    const OutputAllocator& allocate, CodecStats* stats) {
    return status_of(ErrorCode::Internal, [&] {
        unsigned workers = 1;
        const ContainerInfo container = encode_tiles(image, options, workers);
        write_encoded_container(container, workers, allocate);
        if (stats != nullptr) *stats = stats_of(container, workers);
    });
}

}  // namespace quor::v2
