// SPDX-License-Identifier: MIT
// Helpers shared by several core files. Not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/little_endian.hpp"
#include "v2_core/v2_core.hpp"

namespace quor::v2 {

using Bytes = std::vector<std::uint8_t>;

inline void validate(const ImageView& v) {
    if (v.data == nullptr || v.width == 0 || v.height == 0 || v.channels < kMinChannels ||
        v.channels > kMaxChannels || v.bytes_per_sample < 1 || v.bytes_per_sample > 2) {
        throw std::invalid_argument("invalid image view");
    }
    // width < 2^32, channels*bps <= 32: the product fits size_t on 64-bit.
    const std::size_t minimum =
        std::size_t{v.width} * v.channels * v.bytes_per_sample;
    if (v.row_stride < minimum) throw std::invalid_argument("row stride is too small");
}

using common::read16;
using common::read32;
using common::read64;

inline void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline void put32(Bytes& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}

inline void put64(Bytes& out, std::uint64_t value) {
    put32(out, static_cast<std::uint32_t>(value));
    put32(out, static_cast<std::uint32_t>(value >> 32));
}

// No bounds check: callers stay inside the view.
inline std::uint32_t sample(const ImageView& v, std::uint32_t x, std::uint32_t y,
                            std::uint8_t c) {
    const std::uint8_t* p = v.data + std::size_t{y} * v.row_stride +
                            (std::size_t{x} * v.channels + c) * v.bytes_per_sample;
    return v.bytes_per_sample == 2 ? read16(p) : p[0];
}

inline void append_sample(Bytes& out, std::uint32_t value, std::uint8_t bytes) {
    out.push_back(static_cast<std::uint8_t>(value));
    if (bytes == 2) out.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline void count_mode(CodecStats& stats, TileMode mode) {
    switch (mode) {
        case TileMode::Raw: ++stats.raw_tiles; break;
        case TileMode::Predictive: ++stats.predictive_tiles; break;
        case TileMode::Palette: ++stats.palette_tiles; break;
        case TileMode::Wavelet: ++stats.wavelet_tiles; break;
        default: break;
    }
}

inline Status failure(ErrorCode code, const std::exception& error) {
    return Status{code, error.what()};
}

// write_container into memory from `allocate`, asked once for the whole
// length after every check.
void write_container(const ContainerInfo& container, const OutputAllocator& allocate);
// The same bytes for tiles whose `checksum` is already their payload's
// CRC-32 (the encoder's), with the payloads copied on `workers` threads.
void write_encoded_container(const ContainerInfo& container, unsigned workers,
                             const OutputAllocator& allocate);

// Where a tile decoder writes: `height` rows of width x channels x bps
// bytes, `stride` bytes apart. The decode pipeline points it at the tile's
// place in its output, so pixels are written once.
struct PixelTarget {
    std::uint8_t* data;
    std::size_t stride;
};

// The tile decoders behind decode_predictive, decode_palette and
// decode_wavelet_tile: same checks and messages, pixels into `out`. On a
// throw `out` may hold part of the tile.
void decode_predictive_into(const std::uint8_t* data, std::size_t size, std::uint32_t w,
                            std::uint32_t h, std::uint8_t ch, std::uint8_t bps,
                            const PixelTarget& out);
void decode_palette_into(const std::uint8_t* data, std::size_t size, std::uint32_t w,
                         std::uint32_t h, std::uint8_t ch, std::uint8_t bps,
                         const PixelTarget& out);
void decode_wavelet_tile_into(const std::uint8_t* data, std::size_t size, std::uint32_t w,
                              std::uint32_t h, std::uint8_t ch, std::uint8_t bps,
                              const PixelTarget& out);

// --- parallel.cpp -----------------------------------------------------------

class OperationCancelled : public std::runtime_error {
public:
    OperationCancelled();
    ~OperationCancelled() override;
};

// A hint that the fresh memory at data .. data + size will be written whole:
// the kernel may back it with huge pages. Never reads or writes it.
void prefer_huge_pages(std::uint8_t* data, std::size_t size);

void check_cancelled(const OperationControl* control);
void report_progress(const OperationControl* control, const char* stage,
                     std::uint64_t completed, std::uint64_t total);
unsigned effective_threads(unsigned requested, ExecutionPolicy policy, std::size_t jobs);
// Runs fn(0..count-1); with several workers the first exception is rethrown
// after every worker has been joined. Workers claim consecutive indices, up
// to `run` at a time, fewer toward the end so that they finish together.
void parallel_for(std::size_t count, unsigned workers, const std::function<void(std::size_t)>& fn,
                  std::size_t run = 1);
// How many indices a worker claims when `remaining` are left: a share of
// them, at least 1 and at most `run`.
std::size_t claim_size(std::uint64_t remaining, unsigned workers, std::size_t run);

// --- the four Status entry points -------------------------------------------

// Runs body() and turns what it throws into the entry point's Status:
// cancellation, bad arguments and exhausted memory have the same code
// everywhere, any other std::exception gets `other` (Internal for encode and
// compare, CorruptData for decode and rewrite). Clauses run in this order, so
// OperationCancelled is seen before std::exception.
template <typename Body>
Status status_of(ErrorCode other, Body&& body) {
    try {
        body();
        return Status{};
    } catch (const OperationCancelled& e) {
        return failure(ErrorCode::Cancelled, e);
    } catch (const std::invalid_argument& e) {
        return failure(ErrorCode::InvalidArgument, e);
    } catch (const std::bad_alloc& e) {
        return failure(ErrorCode::ResourceLimit, e);
    } catch (const std::exception& e) {
        return failure(other, e);
    }
}

// --- region.cpp -------------------------------------------------------------

// Tiles across and down the image's grid.
struct GridSize {
    std::uint64_t columns;
    std::uint64_t rows;
};
GridSize grid_of(const ContainerProperties& image);

// Throws std::invalid_argument "ROI is outside image" unless `region` is a
// non-empty rectangle inside the image.
void check_region(const ContainerProperties& image, const Region& region);

// Index positions of the tiles that meet `region`, already checked, in
// index order: from the cell table when the record has one, else by a
// scan of every entry.
std::vector<std::size_t> tiles_meeting(const ContainerInfo& container, const Region& region);

// Finds the piece that holds a whole byte span of the container, among
// pieces in any order, overlapping or not.
class PieceIndex {
public:
    explicit PieceIndex(const std::vector<ContainerPiece>& pieces);
    // The first of the span's bytes, or null when no one piece holds all of
    // them. An empty span needs no piece.
    const std::uint8_t* find(std::uint64_t offset, std::uint64_t size) const;

private:
    struct Reach {
        std::uint64_t offset;
        std::uint64_t end;
        const std::uint8_t* data;
    };
    std::vector<std::uint64_t> starts_;  // piece offsets, ascending
    std::vector<Reach> furthest_;        // [k]: of the pieces up to starts_[k], the one ending last
};

// --- classify.cpp -----------------------------------------------------------

// The classification computed step by step as defined: a hash set of
// sampled colors and long double sums over every grid point.
// classify_tile gives the same answer for every tile.
TileMode classify_tile_plain(const ImageView& v);
// The answer from exact integer sums and rounding bounds alone; empty when a
// statistic lies too close to a threshold for them to settle it. Colors
// are not counted here.
std::optional<TileMode> classify_by_bounds(const ImageView& v);
// classify_tile; when the answer is Palette from a scan of every pixel
// (tiles shorter than 128 on a side), `palette` receives what
// encode_palette(v) gives, from the same scan; otherwise it is emptied.
TileMode classify_tile(const ImageView& v, Bytes& palette);

// --- encode.cpp -------------------------------------------------------------

// One to four methods, in trial order.
struct Candidates {
    TileMode modes[4];
    std::size_t count;
    const TileMode* begin() const { return modes; }
    const TileMode* end() const { return modes + count; }
};

// The methods the encoder tries on `tile`, `Raw` last. With `palette`, a
// palette payload the ranking made on the way lands there (else it is
// emptied): it is what encode_palette(tile) gives.
Candidates candidate_modes(const ImageView& tile, const EncodeOptions& options,
                           Bytes* palette = nullptr);
// The preset whose level scores the candidates: Balanced for lossy Extreme
// encodes, whose stored payload is compressed again at Extreme's level.
SearchPreset scoring_preset(const EncodeOptions& options);
// Lossy wavelet trials, one per quantizer scale.
constexpr float kLossyScales[] = {1.0f, 0.9f};
constexpr std::size_t kLossyScaleCount = sizeof kLossyScales / sizeof kLossyScales[0];

// --- entropy.cpp ------------------------------------------------------------

Bytes compress_zstd(const Bytes& input, SearchPreset preset);
// The frame into the front of `output`, grown when it is shorter than the
// library's bound (never shrunk, so a reused buffer stops allocating).
// Returns the frame's length.
std::size_t compress_zstd_into(const std::uint8_t* input, std::size_t size, SearchPreset preset,
                               Bytes& output);
Bytes decompress_zstd(const std::uint8_t* input, std::size_t size, std::size_t expected);
// Exactly `expected` bytes into `output`, which holds at least that many.
void decompress_zstd_into(const std::uint8_t* input, std::size_t size, std::uint8_t* output,
                          std::size_t expected);

// --- wavelet_trials.cpp, wavelet_fast_coder.cpp ------------------------------

// `tile` is a compact raster of at most 256x256. When `reconstructed` is not
// null it receives exactly what decode_wavelet_tile will rebuild.
Bytes encode_wavelet_tile(const ImageView& tile, std::uint8_t quality, bool lossless,
                          Bytes* reconstructed, float quantizer_scale);
Bytes decode_wavelet_tile(const std::uint8_t* data, std::size_t size, std::uint32_t w,
                          std::uint32_t h, std::uint8_t ch, std::uint8_t bps);

}  // namespace quor::v2
