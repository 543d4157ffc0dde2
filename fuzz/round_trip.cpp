// SPDX-License-Identifier: MIT
// Encode-then-decode with the image and every option carved from the input.
// Lossless encodes must come back bit-exact; in lossy encodes every tile not
// stored as wavelet must. The container bytes must not depend on the thread
// count, and the statistics must count every tile once.
#include <algorithm>
#include <cstring>

#include "fuzz_target.hpp"
#include "v2_core/internal.hpp"

namespace quor::fuzz {
namespace {

struct Case {
    v2::EncodeOptions options;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t channels = 0;
    bool compare_threads = false;
    std::vector<std::uint8_t> pixels;

    std::uint8_t bps() const { return options.bit_depth == 8 ? 1 : 2; }
    std::size_t row_bytes() const { return std::size_t{width} * channels * bps(); }
    v2::ImageView view() const {
        return v2::ImageView{pixels.data(), width, height, channels, bps(), row_bytes()};
    }
};

// Each input's work is bounded. Its samples (width x height x channels) get
// a budget that shrinks with the trials its preset makes and halves when the
// thread comparison encodes a second time. At these sizes a tile's fixed
// costs dominate, so Balanced and Extreme cost about two and four times
// Fast. Under ASan and UBSan an input then takes well under a millisecond
// of CPU, where 65,536 samples took up to 250 ms. The budget never drops
// below two tiles of 16 side by side, and every codec, preset, depth,
// quality, tile size and thread count stays reachable.
constexpr std::size_t kSampleBudget = 256;
constexpr std::size_t kPresetCost[] = {1, 2, 4};  // Fast, Balanced, Extreme

std::size_t sample_budget(const Case& c) {
    std::size_t budget = kSampleBudget / kPresetCost[static_cast<std::size_t>(c.options.preset)];
    if (c.compare_threads) budget /= 2;
    return std::max<std::size_t>(budget, std::size_t{32} * c.channels);
}

Case carve_case(FuzzInput& in) {
    Case c;
    static constexpr std::uint8_t kDepths[] = {8, 10, 16};
    c.options.codec = static_cast<v2::CodecMode>(in.u8() % 5);
    c.options.preset = static_cast<v2::SearchPreset>(in.u8() % 3);
    c.options.bit_depth = kDepths[in.u8() % 3];
    c.options.quality = static_cast<std::uint8_t>(in.range(1, 10));
    c.options.lossless = in.flag();
    c.options.tile_size = static_cast<std::uint16_t>(in.range(16, 256));
    // Starting workers costs as much as a small input's coding, so a quarter
    // of the inputs code threaded and a quarter encode again to compare.
    const std::uint8_t threads = in.u8();
    const bool threaded = (threads & 0x41) == 0x41;
    c.options.execution = threaded ? v2::ExecutionPolicy::Threaded : v2::ExecutionPolicy::Synchronous;
    c.options.threads = (threads >> 1) & 3;
    c.compare_threads = (threads & 0x30) == 0x30;
    c.options.metadata.assign(in.u8() % 8, 'q');
    c.channels = static_cast<std::uint8_t>(in.range(1, 16));
    c.width = in.range(1, 512);
    c.height = in.range(1, 512);
    const std::size_t budget = sample_budget(c);
    c.width = static_cast<std::uint32_t>(std::min<std::size_t>(c.width, budget / c.channels));
    c.height = static_cast<std::uint32_t>(
        std::max<std::size_t>(1, std::min<std::size_t>(c.height, budget / (std::size_t{c.width} * c.channels))));

    c.pixels.assign(c.row_bytes() * c.height, 0);
    // The rest of the input, repeated; copied in runs, since a loop over the
    // bytes would be traced compare by compare.
    for (std::size_t at = 0; in.rest_size() > 0 && at < c.pixels.size(); at += in.rest_size()) {
        std::memcpy(c.pixels.data() + at, in.rest(), std::min(in.rest_size(), c.pixels.size() - at));
    }
    // Real 10-bit samples never use the top six bits; 16-bit covers the rest.
    if (c.options.bit_depth == 10) {
        for (std::size_t i = 1; i < c.pixels.size(); i += 2) c.pixels[i] &= 0x03;
    }
    return c;
}

std::vector<std::uint8_t> checked_encode(const Case& c, const v2::EncodeOptions& options,
                                         v2::CodecStats& stats) {
    std::vector<std::uint8_t> encoded;
    v2::Status status;
    try {
        status = v2::encode_image(c.view(), options, encoded, &stats);
    } catch (...) {
        fail("encode_image threw", __FILE__, __LINE__);
    }
    if (!status) std::fprintf(stderr, "encode failed: %s\n", status.message.c_str());
    QUOR_FUZZ_CHECK(static_cast<bool>(status));
    return encoded;
}

bool same_rows(const Case& c, const std::vector<std::uint8_t>& decoded, const v2::TileRecord& t) {
    const std::size_t pixel = std::size_t{c.channels} * c.bps();
    for (std::uint32_t y = t.y; y < std::uint32_t{t.y} + t.height; ++y) {
        const std::size_t at = (std::size_t{y} * c.width + t.x) * pixel;
        if (std::memcmp(c.pixels.data() + at, decoded.data() + at, t.width * pixel) != 0) return false;
    }
    return true;
}

}  // namespace

void round_trip_target(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const Case c = carve_case(in);
    v2::CodecStats stats;
    const std::vector<std::uint8_t> encoded = checked_encode(c, c.options, stats);

    const v2::ContainerInfo info = v2::parse_container(encoded.data(), encoded.size());
    QUOR_FUZZ_CHECK(stats.raw_tiles + stats.predictive_tiles + stats.palette_tiles +
                        stats.wavelet_tiles == info.tiles.size());

    v2::DecodeOptions options;
    options.max_output_bytes = c.pixels.size();
    options.execution = c.options.execution;
    options.threads = c.options.threads;
    v2::DecodeResult decoded;
    const v2::Status status = v2::decode_image(encoded.data(), encoded.size(), options, decoded);
    if (!status) std::fprintf(stderr, "decode failed: %s\n", status.message.c_str());
    QUOR_FUZZ_CHECK(static_cast<bool>(status));
    QUOR_FUZZ_CHECK(decoded.width == c.width && decoded.height == c.height);
    QUOR_FUZZ_CHECK(decoded.channels == c.channels && decoded.bit_depth == c.options.bit_depth);
    QUOR_FUZZ_CHECK(decoded.metadata == c.options.metadata);
    QUOR_FUZZ_CHECK(decoded.pixels.size() == c.pixels.size());
    if (c.options.lossless) QUOR_FUZZ_CHECK(decoded.pixels == c.pixels);
    for (const v2::TileRecord& t : info.tiles) {
        if (t.mode != v2::TileMode::Wavelet) {
            QUOR_FUZZ_CHECK(same_rows(c, decoded.pixels, t));
        }
    }

    if (c.compare_threads) {
        v2::EncodeOptions other = c.options;
        const bool threaded = other.execution == v2::ExecutionPolicy::Threaded;
        other.execution = threaded ? v2::ExecutionPolicy::Synchronous : v2::ExecutionPolicy::Threaded;
        other.threads = 3;
        v2::CodecStats other_stats;
        QUOR_FUZZ_CHECK(checked_encode(c, other, other_stats) == encoded);
    }
}

}  // namespace quor::fuzz

QUOR_FUZZ_ENTRY(quor::fuzz::round_trip_target)
