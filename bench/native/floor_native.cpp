// SPDX-License-Identifier: MIT
// The Zstandard-only floor of a container: the library calls that any
// encoder or decoder of the format must make, timed alone (thread CPU time)
// with the libzstd the module links. bench/floor.py loads this with ctypes.
//
// Encode: the format scores every candidate method of a tile by the length
// of its compressed payload, so an encoder compresses each candidate it
// tries (all but raw) at the scoring preset's level, both lossy wavelet
// scales, whichever wins; and where the caller's preset differs from the
// scoring one (lossy Extreme) it compresses the winner once more. A floor
// plan rebuilds those trial payloads tile by tile with the core's own tile
// methods and candidate lists, checks that every stored payload is among
// its tile's trials, and times the compressions alone.
// Decode: one ZSTD_decompressDCtx of each stored frame; a decoder needs no
// more.
// Each pass reuses one context, as a worker thread of the codec does.
#include <time.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "v2_core/format.hpp"
#include "v2_core/internal.hpp"
#include "v2_simd/simd.hpp"

namespace {

namespace v2 = quor::v2;
using v2::Bytes;

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

int level_of(v2::SearchPreset preset) {
    switch (preset) {
        case v2::SearchPreset::Fast: return 3;
        case v2::SearchPreset::Extreme: return 19;
        default: return 9;
    }
}

double wall_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// seconds[r] = clock() spent in pass r.
template <typename Pass>
int time_passes(int repeats, double* seconds, double (*clock)(), Pass pass) {
    for (int r = 0; r < repeats; ++r) {
        const double start = clock();
        if (!pass()) return 1;
        seconds[r] = clock() - start;
    }
    return 0;
}

void set_message(char* message, std::size_t size, const std::string& text) {
    if (message != nullptr && size > 0) std::snprintf(message, size, "%s", text.c_str());
}

// The tile's pixels as the encoder sees them: a compact copy, with
// channels 0 and 2 stored minus channel 1 (mod 256) when the container says
// the image was decorrelated.
Bytes tile_pixels(const v2::ImageView& image, const v2::TileRecord& tile, bool decorrelated) {
    const std::size_t pixel_bytes = std::size_t{image.channels} * image.bytes_per_sample;
    const std::size_t row_bytes = tile.width * pixel_bytes;
    Bytes out(row_bytes * tile.height);
    for (std::size_t r = 0; r < tile.height; ++r) {
        const std::uint8_t* from = image.data + (tile.y + r) * image.row_stride + tile.x * pixel_bytes;
        std::memcpy(out.data() + r * row_bytes, from, row_bytes);
    }
    if (!decorrelated) return out;
    for (std::size_t i = 0; i < out.size(); i += image.channels) {
        out[i] = static_cast<std::uint8_t>(out[i] - out[i + 1]);
        out[i + 2] = static_cast<std::uint8_t>(out[i + 2] - out[i + 1]);
    }
    return out;
}

// Every trial payload the encoder compresses for one tile, in its order.
std::vector<Bytes> trials_of(const v2::ImageView& tile, const v2::EncodeOptions& options) {
    std::vector<Bytes> trials;
    for (const v2::TileMode mode : v2::candidate_modes(tile, options)) {
        switch (mode) {
            case v2::TileMode::Raw: break;  // scored by its length, never compressed
            case v2::TileMode::Predictive: trials.push_back(v2::encode_predictive(tile)); break;
            case v2::TileMode::Palette: {
                Bytes palette = v2::encode_palette(tile);
                if (!palette.empty()) trials.push_back(std::move(palette));
                break;
            }
            case v2::TileMode::Wavelet:
                if (options.lossless) {
                    trials.push_back(v2::encode_wavelet_tile(tile, options.quality, true, nullptr, 1.0f));
                    break;
                }
                for (const float scale : v2::kLossyScales) {
                    Bytes reconstructed;
                    trials.push_back(
                        v2::encode_wavelet_tile(tile, options.quality, false, &reconstructed, scale));
                }
                break;
        }
    }
    return trials;
}

std::string where(std::size_t i, const v2::TileRecord& tile) {
    return "tile " + std::to_string(i) + " at (" + std::to_string(tile.x) + ", " +
           std::to_string(tile.y) + ")";
}

// The mandated compressions of one encode.
struct Plan {
    std::vector<Bytes> scored;  // every non-raw trial, at the scoring level
    std::vector<Bytes> again;   // stored payloads compressed once more at the caller's level
    int scoring_level = 0;
    int stored_level = 0;
    std::uint64_t tiles = 0;
    std::uint64_t stored_frames = 0;
};

// Throws std::runtime_error naming the tile whose stored payload is not
// among its trials.
void add_tile(Plan& plan, const v2::ImageView& image, const v2::EncodeOptions& options,
              const std::uint8_t* container, const v2::TileRecord& record, std::size_t i,
              bool decorrelated) {
    const Bytes pixels = tile_pixels(image, record, decorrelated);
    const v2::ImageView tile = v2::compact_view(pixels.data(), record.width, record.height,
                                                image.channels, image.bytes_per_sample);
    std::vector<Bytes> trials = trials_of(tile, options);
    const std::uint8_t* stored = container + record.offset;
    if (record.entropy == v2::kEntropyStored) {
        if (record.mode != v2::TileMode::Raw || record.size != pixels.size() ||
            !std::equal(pixels.begin(), pixels.end(), stored)) {
            throw std::runtime_error(where(i, record) + ": its stored bytes are not its raw pixels");
        }
    } else {
        const Bytes payload = v2::decompress_zstd(stored, record.size, record.raw_size);
        if (std::find(trials.begin(), trials.end(), payload) == trials.end()) {
            throw std::runtime_error(where(i, record) + ": its stored payload is not among its " +
                                     std::to_string(trials.size()) + " trials");
        }
        ++plan.stored_frames;
        if (plan.stored_level != plan.scoring_level) plan.again.push_back(payload);
    }
    for (Bytes& trial : trials) plan.scored.push_back(std::move(trial));
    ++plan.tiles;
}

struct Compressor {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    Bytes out;
    ~Compressor() { ZSTD_freeCCtx(context); }

    bool all(const std::vector<Bytes>& payloads, int level) {
        for (const Bytes& payload : payloads) {
            out.resize(ZSTD_compressBound(payload.size()));
            const std::size_t n = ZSTD_compressCCtx(context, out.data(), out.size(), payload.data(),
                                                    payload.size(), level);
            if (ZSTD_isError(n)) return false;
        }
        return true;
    }
};

}  // namespace

extern "C" const char* quor_floor_zstd_version() { return ZSTD_versionString(); }

// The plan of the encode that produced `container` from `pixels` (compact,
// 2-byte samples little-endian) with these options, or null with `message`
// set when the container is not valid or a stored payload is not among its
// tile's trials.
extern "C" void* quor_floor_plan(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                 std::uint8_t channels, std::uint8_t bit_depth, int lossless,
                                 std::uint8_t quality, int preset, const std::uint8_t* container,
                                 std::size_t size, char* message, std::size_t message_size) {
    try {
        const v2::ContainerInfo info = v2::parse_container(container, size);
        v2::EncodeOptions options;
        options.bit_depth = bit_depth;
        options.quality = quality;
        options.lossless = lossless != 0;
        options.preset = static_cast<v2::SearchPreset>(preset);
        options.tile_size = info.tile_size;
        const v2::ImageView image =
            v2::compact_view(pixels, width, height, channels, bit_depth > 8 ? 2 : 1);
        if (info.width != width || info.height != height || info.channels != channels ||
            info.bit_depth != bit_depth) {
            throw std::runtime_error("the container is not of this image");
        }
        auto plan = std::make_unique<Plan>();
        plan->scoring_level = level_of(v2::scoring_preset(options));
        plan->stored_level = level_of(options.preset);
        const bool decorrelated = (info.flags & v2::kFlagDecorrelated) != 0;
        for (std::size_t i = 0; i < info.tiles.size(); ++i) {
            add_tile(*plan, image, options, container, info.tiles[i], i, decorrelated);
        }
        return plan.release();
    } catch (const std::exception& e) {
        set_message(message, message_size, e.what());
        return nullptr;
    }
}

// counts: tiles, stored frames, trial compressions at the scoring level,
// second compressions at the caller's level.
extern "C" void quor_floor_plan_counts(const void* plan, std::uint64_t* counts) {
    const Plan& p = *static_cast<const Plan*>(plan);
    counts[0] = p.tiles;
    counts[1] = p.stored_frames;
    counts[2] = p.scored.size();
    counts[3] = p.again.size();
}

// Fills seconds[0 .. repeats) with the CPU time of each pass over every
// mandated compression; returns 0, or 1 when a call fails.
extern "C" int quor_floor_plan_time(void* plan, int repeats, double* seconds) {
    Plan& p = *static_cast<Plan*>(plan);
    Compressor compressor;
    if (compressor.context == nullptr) return 1;
    return time_passes(repeats, seconds, thread_cpu_seconds, [&] {
        return compressor.all(p.scored, p.scoring_level) && compressor.all(p.again, p.stored_level);
    });
}

extern "C" void quor_floor_plan_free(void* plan) { delete static_cast<Plan*>(plan); }

// Fills seconds[0 .. repeats) with the CPU time of one decompression of
// every stored frame; returns 0, or 1 when the container is not valid or a
// call fails.
extern "C" int quor_floor_decompress(const std::uint8_t* data, std::size_t size, int repeats,
                                     double* seconds) {
    try {
        const v2::ContainerInfo info = v2::parse_container(data, size);
        ZSTD_DCtx* context = ZSTD_createDCtx();
        if (context == nullptr) return 1;
        Bytes out;
        const int failed = time_passes(repeats, seconds, thread_cpu_seconds, [&] {
            for (const v2::TileRecord& tile : info.tiles) {
                if (tile.entropy != v2::kEntropyZstd) continue;
                out.resize(tile.raw_size);
                const std::size_t n = ZSTD_decompressDCtx(context, out.data(), out.size(),
                                                          data + tile.offset, tile.size);
                if (ZSTD_isError(n)) return false;
            }
            return true;
        });
        ZSTD_freeDCtx(context);
        return failed;
    } catch (const std::exception&) {
        return 1;
    }
}

// Fills seconds[0 .. repeats) with the CPU time of allocating `size` bytes,
// writing them once and freeing them, as the module's result of a decode
// is (the system's page faults included); returns 0, or 1 when `size` is 0
// or memory runs out.
extern "C" int quor_floor_fresh_output(std::size_t size, int repeats, double* seconds) {
    if (size == 0) return 1;
    return time_passes(repeats, seconds, thread_cpu_seconds, [&] {
        void* output = std::malloc(size);
        if (output == nullptr) return false;
        std::memset(output, 0x5A, size);
        // Keeps the writes: the memory is read before it is given back.
        volatile std::uint8_t last = static_cast<std::uint8_t*>(output)[size - 1];
        (void)last;
        std::free(output);
        return true;
    });
}

// The codec's own decode of the whole container on the calling thread, with
// the detected kernels or (scalar != 0) the scalar twins, for comparisons
// with other builds of the same decoder: wall time, as a browser measures.
extern "C" int quor_floor_decode(const std::uint8_t* data, std::size_t size, int scalar, int repeats,
                                 double* seconds) {
    quor::v2::DecodeOptions options;
    options.threads = 1;
    options.max_output_bytes = quor::v2::kFrontEndMaxOutputBytes;
    quor::v2::simd::force_scalar_kernels(scalar != 0);
    const int failed = time_passes(repeats, seconds, wall_seconds, [&] {
        quor::v2::DecodeResult decoded;
        return static_cast<bool>(quor::v2::decode_image(data, size, options, decoded));
    });
    quor::v2::simd::force_scalar_kernels(false);
    return failed;
}
