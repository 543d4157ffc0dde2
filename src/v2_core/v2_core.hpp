// SPDX-License-Identifier: MIT
// Public interface of the QUOR v2 codec core. Everything here is plain data
// plus free functions; nothing touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "v2_core/format.hpp"

namespace quor::v2 {

// One above TileMode for the three coded methods.
enum class CodecMode : std::uint8_t { Auto = 0, Raw = 1, Predictive = 2, Palette = 3, Wavelet = 4 };
static_assert(kCodecNames.size() == static_cast<std::size_t>(CodecMode::Wavelet) + 1);

enum class SearchPreset : std::uint8_t { Fast = 0, Balanced = 1, Extreme = 2 };
static_assert(kPresetNames.size() == static_cast<std::size_t>(SearchPreset::Extreme) + 1);

enum class ExecutionPolicy : std::uint8_t { Synchronous = 0, Threaded = 1 };

enum class ErrorCode : std::uint8_t {
    Ok = 0,
    InvalidArgument = 1,
    CorruptData = 2,
    ResourceLimit = 3,
    Internal = 4,
    Cancelled = 5,
};

// Caller-owned hooks; any pointer may be null. Callbacks run on worker
// threads without any lock held, so they must be safe for concurrent use.
struct OperationControl {
    void* context = nullptr;
    bool (*is_cancelled)(void* context) = nullptr;
    void (*on_progress)(void* context, const char* stage, std::uint64_t completed,
                        std::uint64_t total) = nullptr;
};

// Borrowed interleaved pixels; 2-byte samples are little-endian.
struct ImageView {
    const std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t channels = 0;
    std::uint8_t bytes_per_sample = 0;
    std::size_t row_stride = 0;
};

// A compact raster: rows follow each other without padding.
inline ImageView compact_view(const std::uint8_t* data, std::uint32_t width, std::uint32_t height,
                              std::uint8_t channels, std::uint8_t bytes_per_sample) {
    return ImageView{data, width, height, channels, bytes_per_sample,
                     std::size_t{width} * channels * bytes_per_sample};
}

struct RuntimeInfo {
    std::string architecture;
    std::string simd;
    unsigned int hardware_threads = 0;
};

struct Status {
    ErrorCode code = ErrorCode::Ok;
    std::string message;

    explicit operator bool() const { return code == ErrorCode::Ok; }
};

// The core supplies no defaults here: callers set every field.
struct EncodeOptions {
    std::uint8_t bit_depth = 0;
    std::uint8_t quality = 0;
    bool lossless = false;
    SearchPreset preset = SearchPreset::Fast;
    CodecMode codec = CodecMode::Auto;
    std::uint16_t tile_size = 0;
    unsigned int threads = 0;
    ExecutionPolicy execution = ExecutionPolicy::Synchronous;
    std::string metadata;
    const OperationControl* control = nullptr;
};

// The output limit that the library's own front ends (the Python module,
// the WebAssembly decoder) set on every decode and offer no way to raise.
constexpr std::uint64_t kFrontEndMaxOutputBytes = std::uint64_t{1} << 30;

struct DecodeOptions {
    bool use_roi = false;
    std::uint32_t roi_x = 0;
    std::uint32_t roi_y = 0;
    std::uint32_t roi_width = 0;
    std::uint32_t roi_height = 0;
    std::uint8_t target_layer = 0;  // every tile has one layer; never consulted
    unsigned int threads = 0;
    ExecutionPolicy execution = ExecutionPolicy::Synchronous;
    std::uint64_t max_output_bytes = 0;
    const OperationControl* control = nullptr;
};

struct CodecStats {
    std::uint32_t raw_tiles = 0;
    std::uint32_t predictive_tiles = 0;
    std::uint32_t palette_tiles = 0;
    std::uint32_t wavelet_tiles = 0;
    unsigned int effective_threads = 1;
};

struct DecodeResult {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t channels = 0;
    std::uint8_t bit_depth = 0;
    std::string metadata;
    CodecStats stats;
};

struct CompareResult {
    std::vector<std::uint8_t> difference;
    double mse = 0.0;
    std::uint32_t maximum_error = 0;
    double psnr = 0.0;
};

struct TileRecord {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    TileMode mode = TileMode::Raw;  // any byte value may be written; parsing admits 0-3
    std::uint8_t entropy = 0;
    std::uint8_t layers = 0;
    std::uint64_t offset = 0;  // set by parsing, ignored by writing
    std::uint32_t size = 0;    // set by parsing, recomputed by writing
    std::uint32_t raw_size = 0;
    std::uint32_t checksum = 0;  // set by parsing, recomputed by writing
    std::vector<std::uint8_t> payload;  // used by writing, empty after parsing
};

// The image and grid fields of the container header.
struct ContainerProperties {
    std::uint8_t flags = 0;
    std::uint8_t bit_depth = 0;
    std::uint8_t channels = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t tile_size = 0;
};

// The fixed header of a container, and where its head (header, metadata
// and index: everything before the first payload) ends.
struct ContainerHeader : ContainerProperties {
    std::uint32_t metadata_size = 0;
    std::uint32_t tile_count = 0;
    std::uint64_t head_size = 0;
};

struct ContainerInfo : ContainerProperties {
    std::string metadata;
    std::vector<TileRecord> tiles;
    // Set by parsing, ignored by writing: the position in `tiles` of the
    // tile at each cell of the grid, row by row, so that a region finds its
    // tiles without reading the whole index. Empty in a record not made by
    // parsing, whose tiles a plan then scans.
    std::vector<std::uint32_t> cells;
};

// A rectangle of the image in pixels: left column, top row, size.
struct Region {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline bool operator==(const Region& a, const Region& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

inline bool operator!=(const Region& a, const Region& b) { return !(a == b); }

// Makes `options` decode `region` alone.
inline void set_region(DecodeOptions& options, const Region& region) {
    options.use_roi = true;
    options.roi_x = region.x;
    options.roi_y = region.y;
    options.roi_width = region.width;
    options.roi_height = region.height;
}

// Bytes [offset, offset + length) of a container.
struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Fetched bytes of a container: `size` bytes at `data` are the container's
// bytes from `offset` on. Borrowed, never freed; null data counts as empty.
struct ContainerPiece {
    std::uint64_t offset = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// What a region needs of a container besides its head, and what decoding
// it takes: a plan is made once, checked, and decoded without either again.
struct RegionPlan {
    std::uint64_t head_size = 0;     // header, metadata and index
    std::vector<std::size_t> tiles;  // index positions of the tiles meeting the region, ascending
    std::vector<ByteRange> ranges;   // their payloads: ascending, apart by more than the gap
    Region region;                   // the rectangle planned, inside the image
};

// Gaps are not read through by default: reading one only adds bytes, and
// the request budget is one per range anyway. Nor does any fixed gap suit
// both ends of the tile sizes: with 16-pixel tiles (payloads of tens of
// bytes) a gap of a few hundred bytes can double what a region fetches; with
// 256-pixel tiles the encoder's raster order makes every gap whole rows of
// tiles, megabytes long. So a region fetches exactly its head and payloads,
// one range per run of adjacent payloads (per row of tiles, as the encoder
// lays them out). A caller who pays more for a request than for the bytes
// passes a larger gap.
constexpr std::uint64_t kDefaultMaxGap = 0;

// Architecture, kernel family in use ("avx2" or "scalar") and hardware
// threads (at least 1). Never fails.
RuntimeInfo runtime_info();

// CRC-32 (IEEE 802.3, reflected EDB88320). `data` may be null when size is 0.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

// Ranks the method most likely to suit a tile: Palette, Predictive or Wavelet.
// Throws std::invalid_argument for an invalid view.
TileMode classify_tile(const ImageView& v);

// Per-row predictive payload. Throws std::invalid_argument for an invalid view.
std::vector<std::uint8_t> encode_predictive(const ImageView& v);

// Returns exactly w*h*ch*bps bytes; throws std::runtime_error on a bad payload.
std::vector<std::uint8_t> decode_predictive(const std::uint8_t* data, std::size_t size,
                                            std::uint32_t w, std::uint32_t h,
                                            std::uint8_t ch, std::uint8_t bps);

// Palette payload, or an empty vector when the tile has over 256 pixel values.
std::vector<std::uint8_t> encode_palette(const ImageView& v);

// Returns exactly w*h*ch*bps bytes; throws std::runtime_error on a bad payload.
std::vector<std::uint8_t> decode_palette(const std::uint8_t* data, std::size_t size,
                                         std::uint32_t w, std::uint32_t h,
                                         std::uint8_t ch, std::uint8_t bps);

// One plane of w*h samples to w*h coefficients in Mallat layout. `rev`
// selects 5/3 (true) or 9/7 (false). Throws std::invalid_argument
// "invalid wavelet input".
std::vector<std::int64_t> wavelet_forward(const std::uint8_t* data, std::uint32_t w,
                                          std::uint32_t h, std::uint8_t bps, bool rev,
                                          unsigned levels, double q);

// Inverse of wavelet_forward. Throws std::invalid_argument
// "invalid coefficient count" when count != w*h.
std::vector<std::uint8_t> wavelet_inverse(const std::int64_t* coeff, std::size_t count,
                                          std::uint32_t w, std::uint32_t h, std::uint8_t bps,
                                          bool rev, unsigned levels, double q);

// Container bytes from records. Throws std::invalid_argument
// "invalid QUO2 container" for bad header fields and std::overflow_error
// "tile payload too large". Tile records are not checked.
std::vector<std::uint8_t> write_container(const ContainerInfo& container);

// Checks the fixed header alone: the bytes need not hold the metadata or
// the index, so a reader can fetch head_size bytes next. Reads only inside
// [0, size). Throws std::runtime_error "not a supported QUO2 container" or
// "invalid QUO2 properties", the first two checks of parse_container.
ContainerHeader parse_container_header(const std::uint8_t* data, std::size_t size);

// Checks container bytes and returns header, metadata and index; payloads
// stay in `data`. Untrusted input is fine: reads stay inside [0, size) and
// nothing is allocated by a header's claim before the bytes are shown to be
// there. Throws std::runtime_error on any defect.
ContainerInfo parse_container(const std::uint8_t* data, std::size_t size);

// parse_container from the head alone: `head` holds the container's first
// `head_bytes` bytes, of `container_size` in all. The same checks in the
// same order, with the same messages: a head shorter than head_size (or a
// container that is) is "truncated QUO2 index", an entry whose payload runs
// past container_size "invalid QUO2 tile entry". Reads only the first
// head_size bytes of `head`; parse_container(data, size) is this with
// head_bytes = container_size = size.
ContainerInfo parse_container_head(const std::uint8_t* head, std::size_t head_bytes,
                                   std::uint64_t container_size);

// Bytes before the first payload of a parsed container: its header,
// metadata and index.
std::uint64_t head_size(const ContainerInfo& container);

// Which tiles `region` needs and which bytes of the container hold their
// payloads, from the head alone (as parse_container_head). `ranges` are the
// payload spans of those tiles, sorted by offset, with touching or
// overlapping spans merged and a gap of at most `max_gap` bytes between two
// spans read through; empty payloads need no range. Throws what
// parse_container_head throws, and std::invalid_argument "ROI is outside
// image" for an empty region or one that leaves the image.
RegionPlan plan_region(const std::uint8_t* head, std::size_t head_bytes,
                       std::uint64_t container_size, const Region& region,
                       std::uint64_t max_gap = kDefaultMaxGap);

// plan_region from a head already parsed by parse_container_head, so a
// reader that plans many regions parses the index once. Its cell table
// makes the cost that of the tiles in the region, whatever the size of the
// index. Throws std::invalid_argument "ROI is outside image" as above.
RegionPlan plan_region(const ContainerInfo& container, const Region& region,
                       std::uint64_t max_gap = kDefaultMaxGap);

// Memory for a result that the caller owns (decoded pixels, container
// bytes): called once with the result's length, after every check and
// before the result is written. It may throw std::bad_alloc.
using OutputAllocator = std::function<std::uint8_t*(std::size_t size)>;

// Image to container. 8-bit images of 3 or 4 channels are stored with
// channels 0 and 2 minus channel 1 (flag bit 1) when no tile can lose
// anything. Never throws; on failure `encoded` and `*stats` are untouched.
// Codes: Cancelled, InvalidArgument, ResourceLimit, Internal.
Status encode_image(const ImageView& image, const EncodeOptions& options,
                    std::vector<std::uint8_t>& encoded, CodecStats* stats);

// As above, but the container goes to the memory `allocate` returns, asked
// for once when every tile is coded. Lets a caller take the bytes in an
// object of its own.
Status encode_image(const ImageView& image, const EncodeOptions& options,
                    const OutputAllocator& allocate, CodecStats* stats);

// Container (whole or a region) to pixels. Never throws. `decoded` is left
// alone by failures before the output is allocated; after that it must be
// discarded on failure. Codes: Cancelled, InvalidArgument, ResourceLimit,
// CorruptData.
Status decode_image(const std::uint8_t* data, std::size_t size, const DecodeOptions& options,
                    DecodeResult& decoded);

// As above, but the pixels go to the memory `allocate` returns, and every
// byte of it is written on success; `decoded.pixels` stays empty. Lets a
// caller decode straight into an object of its own.
Status decode_image(const std::uint8_t* data, std::size_t size, const DecodeOptions& options,
                    DecodeResult& decoded, const OutputAllocator& allocate);

// decode_image of a container that is not held whole: its head (as
// parse_container_head) and `pieces`, fetched byte ranges of it in any
// number and order, which may overlap, repeat or hold more than needed. The
// head counts as a piece at offset 0. The region is the options' ROI, as
// for decode_image. Each tile the region needs takes its
// payload from a piece that holds all of it; the same checks, messages,
// codes, threads, progress and cancellation as decode_image, which is this
// with the whole container as the head. A needed payload that no piece
// holds whole fails, before the output is allocated, with InvalidArgument
// "missing QUO2 tile payload". Never throws. Codes: Cancelled,
// InvalidArgument, ResourceLimit, CorruptData.
Status decode_region(const std::uint8_t* head, std::size_t head_bytes,
                     std::uint64_t container_size, const std::vector<ContainerPiece>& pieces,
                     const DecodeOptions& options, DecodeResult& decoded);

// As above, with the pixels in memory from `allocate`, as for decode_image.
Status decode_region(const std::uint8_t* head, std::size_t head_bytes,
                     std::uint64_t container_size, const std::vector<ContainerPiece>& pieces,
                     const DecodeOptions& options, DecodeResult& decoded,
                     const OutputAllocator& allocate);

// decode_region from a head already parsed by parse_container_head (its
// records are trusted: build one no other way) and `pieces`, which must
// hold every payload the region needs; no head bytes are consulted. The
// same pipeline, checks, messages and codes as decode_region after its
// parse. `container` is only read, so concurrent calls may share it.
Status decode_region(const ContainerInfo& container, const std::vector<ContainerPiece>& pieces,
                     const DecodeOptions& options, DecodeResult& decoded,
                     const OutputAllocator& allocate);

// decode_region of a region already planned: `plan` is one that
// plan_region made from `container` (trusted, as its records are), and
// its region and tiles are decoded as they stand, neither checked nor
// selected again; the options' ROI fields are not consulted. The decodes
// above plan their region and then run the same pipeline, with the same
// checks, messages and codes from the cancellation check on. `pieces`
// must hold every payload of the plan's tiles, else InvalidArgument
// "missing QUO2 tile payload". Only reads `container` and `plan`, so
// concurrent calls may share them.
Status decode_region(const ContainerInfo& container, const RegionPlan& plan,
                     const std::vector<ContainerPiece>& pieces, const DecodeOptions& options,
                     DecodeResult& decoded, const OutputAllocator& allocate);

// Difference raster, MSE, largest error and PSNR. Never throws. Codes:
// InvalidArgument, ResourceLimit, Internal.
Status compare_images(const ImageView& first, const ImageView& second, std::uint8_t bit_depth,
                      CompareResult& compared);

// Replaces the metadata block without recoding tiles. Every payload must
// still match its checksum (a fresh one would hide the damage), else
// CorruptData "QUOR v2 tile checksum mismatch". Never throws; on failure
// `rewritten` is untouched. Codes: InvalidArgument, CorruptData,
// ResourceLimit.
Status rewrite_metadata(const std::uint8_t* data, std::size_t size, const std::string& metadata,
                        std::vector<std::uint8_t>& rewritten);

}  // namespace quor::v2
