// SPDX-License-Identifier: MIT
// Image to QUO2 container: option checks, colour decorrelation, the tile
// grid, and per tile a short search over tile methods scored by compressed
// size plus, for lossy wavelet trials, weighted distortion.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "internal.hpp"
#include "wavelet_internal.hpp"

namespace quor::v2 {
namespace {

// Off would store 3- and 4-channel 8-bit images without flag bit 1.
constexpr bool kDecorrelateEnabled = true;

// Addressable by the container's 16-bit tile positions.
constexpr std::uint32_t kMaxImageSide = 65535;

void check_options(const ImageView& image, const EncodeOptions& options) {
    const bool depth_ok = (options.bit_depth == 8 && image.bytes_per_sample == 1) ||
                          ((options.bit_depth == 10 || options.bit_depth == 16) &&
                           image.bytes_per_sample == 2);
    if (!depth_ok || options.quality < 1 || options.quality > 10 || options.tile_size < 16 ||
        options.tile_size > 256 || image.width > kMaxImageSide || image.height > kMaxImageSide ||
        options.metadata.size() > kMaxMetadataBytes) {
        throw std::invalid_argument("invalid encode options");
    }
}

Bytes copy_tile(const ImageView& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                std::uint32_t height) {
    const std::size_t pixel_bytes = std::size_t{image.channels} * image.bytes_per_sample;
    const std::size_t row_bytes = width * pixel_bytes;
    Bytes out(row_bytes * height);
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint8_t* from = image.data + (std::size_t{y} + r) * image.row_stride + x * pixel_bytes;
        std::memcpy(out.data() + r * row_bytes, from, row_bytes);
    }
    return out;
}

// Channels 0 and 2 minus channel 1, modulo 256, in a compact copy.
Bytes decorrelate(const ImageView& image) {
    Bytes work = copy_tile(image, 0, 0, image.width, image.height);
    const std::size_t channels = image.channels;
    for (std::size_t p = 0; p < work.size(); p += channels) {
        const std::uint8_t green = work[p + 1];
        work[p] = static_cast<std::uint8_t>(work[p] - green);
        work[p + 2] = static_cast<std::uint8_t>(work[p + 2] - green);
    }
    return work;
}

// The decoder adds channel 1 back modulo 256, so a small wavelet error next to
// 0 or 255 would come back as an error of up to 255. Decorrelate only when no
// tile can be coded with loss.
bool decorrelation_applies(const ImageView& image, const EncodeOptions& options) {
    const bool may_lose = !options.lossless &&
                          (options.codec == CodecMode::Auto || options.codec == CodecMode::Wavelet);
    return kDecorrelateEnabled && !may_lose && image.bytes_per_sample == 1 &&
           (image.channels == 3 || image.channels == 4);
}

std::vector<TileMode> candidate_modes(const ImageView& tile, const EncodeOptions& options) {
    switch (options.codec) {
        case CodecMode::Predictive: return {TileMode::Predictive, TileMode::Raw};
        case CodecMode::Palette: return {TileMode::Palette, TileMode::Raw};
        case CodecMode::Wavelet: return {TileMode::Wavelet, TileMode::Raw};
        case CodecMode::Auto: break;
        default: return {TileMode::Raw};
    }
    // Extreme tries everything, so the ranking would change nothing.
    if (options.preset == SearchPreset::Extreme) {
        return {TileMode::Palette, TileMode::Predictive, TileMode::Wavelet, TileMode::Raw};
    }
    const TileMode ranked = classify_tile(tile);
    if (options.preset == SearchPreset::Fast) return {ranked, TileMode::Raw};
    switch (ranked) {
        case TileMode::Palette: return {TileMode::Palette, TileMode::Predictive, TileMode::Raw};
        case TileMode::Predictive: return {TileMode::Predictive, TileMode::Wavelet, TileMode::Raw};
        default: return {TileMode::Wavelet, TileMode::Predictive, TileMode::Raw};
    }
}

// Mean squared error of the tile against its lossy reconstruction, summed in
// raster order so every build gets the same double.
double mean_squared_error(const Bytes& pixels, const Bytes& reconstructed, std::uint8_t bps) {
    double sum = 0.0;
    const std::size_t samples = pixels.size() / bps;
    for (std::size_t i = 0; i < samples; ++i) {
        const double a = bps == 2 ? read16(&pixels[2 * i]) : pixels[i];
        const double b = bps == 2 ? read16(&reconstructed[2 * i]) : reconstructed[i];
        const double d = a - b;
        sum += d * d;
    }
    return samples == 0 ? 0.0 : sum / static_cast<double>(samples);
}

// Keeps the best candidate of one tile. Raw candidates are stored as they
// are, so only coded candidates keep a separate compressed payload.
class TileSearch {
public:
    TileSearch(const ImageView& tile, const Bytes& pixels, const EncodeOptions& options)
        : tile_(tile), pixels_(pixels), options_(options),
          scoring_preset_(!options.lossless && options.preset == SearchPreset::Extreme
                              ? SearchPreset::Balanced
                              : options.preset) {}

    void try_mode(TileMode mode) {
        switch (mode) {
            case TileMode::Raw: consider(TileMode::Raw, pixels_, nullptr); break;
            case TileMode::Predictive: consider(mode, encode_predictive(tile_), nullptr); break;
            case TileMode::Palette: {
                Bytes raw = encode_palette(tile_);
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
        record.mode = static_cast<std::uint8_t>(best_mode_);
        record.layers = 1;
        record.raw_size = static_cast<std::uint32_t>(best_raw_.size());
        if (best_mode_ == TileMode::Raw) {
            record.entropy = 0;
            record.payload = std::move(best_raw_);
        } else {
            record.entropy = 1;
            // Same preset, same level: the scored frame is already the one
            // a second compression would produce.
            record.payload = options_.preset == scoring_preset_
                                 ? std::move(best_payload_)
                                 : compress_zstd(best_raw_, options_.preset);
        }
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
        static constexpr float kScales[2] = {1.0f, 0.9f};
        for (WaveletTrial& trial : encode_lossy_wavelet_trials(tile_, options_.quality, kScales, 2)) {
            consider(TileMode::Wavelet, std::move(trial.payload), &trial.reconstructed);
        }
    }

    void consider(TileMode mode, Bytes raw, const Bytes* reconstructed) {
        Bytes payload;
        if (mode != TileMode::Raw) payload = compress_zstd(raw, scoring_preset_);
        const std::size_t length = mode == TileMode::Raw ? raw.size() : payload.size();
        const double score = static_cast<double>(length) + distortion(reconstructed);
        const bool better = score < best_score_ ||
                            (score == best_score_ && length < best_size_) ||
                            (score == best_score_ && length == best_size_ && mode < best_mode_);
        if (!better) return;
        best_score_ = score;
        best_size_ = length;
        best_mode_ = mode;
        best_raw_ = std::move(raw);
        best_payload_ = std::move(payload);
    }

    // Summed squared error of the tile, weighted down more at low quality:
    // quality 10 divides by 16, quality 1 by 1600.
    double distortion(const Bytes* reconstructed) const {
        if (options_.lossless || reconstructed == nullptr) return 0.0;
        const double mse = mean_squared_error(pixels_, *reconstructed, tile_.bytes_per_sample);
        const double steps = 11.0 - options_.quality;
        const double numerator = static_cast<double>(tile_.width) * tile_.height * tile_.channels * mse;
        return numerator / std::max(1.0, 16.0 * (steps * steps));
    }

    const ImageView& tile_;
    const Bytes& pixels_;
    const EncodeOptions& options_;
    const SearchPreset scoring_preset_;
    double best_score_ = std::numeric_limits<double>::infinity();
    std::size_t best_size_ = std::numeric_limits<std::size_t>::max();
    TileMode best_mode_ = TileMode::Raw;
    Bytes best_raw_;
    Bytes best_payload_;
};

// State shared by the tile tasks of one encode: read-only inputs, disjoint
// output slots, one atomic progress counter.
struct EncodeRun {
    const ImageView& source;
    const EncodeOptions& options;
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
        const Bytes pixels = copy_tile(source, x, y, width, height);
        const ImageView tile =
            compact_view(pixels.data(), width, height, source.channels, source.bytes_per_sample);
        TileSearch search(tile, pixels, options);
        for (TileMode mode : candidate_modes(tile, options)) search.try_mode(mode);
        tiles[i] = search.finish(x, y);
        const std::uint64_t k = completed.fetch_add(1) + 1;
        report_progress(options.control, "encode", k, tiles.size());
    }
};

std::uint8_t container_flags(bool decorrelated, bool lossless) {
    return static_cast<std::uint8_t>((decorrelated ? 2 : 0) | (lossless ? 1 : 0));
}

}  // namespace

Status encode_image(const ImageView& image, const EncodeOptions& options, Bytes& encoded,
                    CodecStats* stats) {
    try {
        validate(image);
        check_options(image, options);
        Bytes color_work;
        ImageView source = image;
        const bool color_decorrelated = decorrelation_applies(image, options);
        if (color_decorrelated) {
            color_work = decorrelate(image);
            source = compact_view(color_work.data(), image.width, image.height, image.channels, 1);
        }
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

        const unsigned workers = effective_threads(options.threads, options.execution, count);
        EncodeRun run{source, options, columns, container.tiles};
        parallel_for(count, workers, [&run](std::size_t i) { run.encode_tile(i); });
        check_cancelled(options.control);
        report_progress(options.control, "container", count, count);

        Bytes bytes = write_container(container);
        CodecStats counted;
        counted.effective_threads = workers;
        for (const TileRecord& tile : container.tiles) count_mode(counted, tile.mode);
        encoded = std::move(bytes);
        if (stats != nullptr) *stats = counted;
        return Status{};
    } catch (const OperationCancelled& e) {
        return failure(ErrorCode::Cancelled, e);
    } catch (const std::invalid_argument& e) {
        return failure(ErrorCode::InvalidArgument, e);
    } catch (const std::bad_alloc& e) {
        return failure(ErrorCode::ResourceLimit, e);
    } catch (const std::exception& e) {
        return failure(ErrorCode::Internal, e);
    }
}

}  // namespace quor::v2
