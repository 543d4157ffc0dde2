// SPDX-License-Identifier: MIT
// Writes seed inputs for every fuzz target, made by the encoder itself:
//   make_corpus <directory>   ->  <directory>/<target>/seed-<n>
// Seeds are generated, never committed; the fuzzer grows the corpus from them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "gen1/kernels/kernels.hpp"
#include "v2_core/internal.hpp"

namespace {

namespace fs = std::filesystem;
using quor::v2::Bytes;

// Pixels are interleaved samples, row by row without padding; a two-byte sample has its low byte
// first.
struct Image {
    std::uint32_t width;
    std::uint32_t height;
    std::uint8_t channels;
    std::uint8_t bytes_per_sample;
    Bytes pixels;

    // The view points into `pixels`, so the image must outlive it and keep its size meanwhile.
    // Rows are tightly packed: 13 x 3 channels x 2 bytes gives a stride of 78.
    quor::v2::ImageView view() const {
        return {pixels.data(), width, height, channels, bytes_per_sample,
                std::size_t{width} * channels * bytes_per_sample};
    }
};

// Smooth, noisy and few-color content, so each tile method wins somewhere.
Image make_image(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                 std::uint8_t bps, int pattern) {
    Image image{width, height, channels, bps, {}};
    // A fixed start value makes the noise, and so the image, the same on every run.
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::uint8_t c = 0; c < channels; ++c) {
                noise = noise * 1103515245u + 12345u;
                // The gradient stays below 256 at the sizes used here (39 * 4 + 23 * 2 + 2 * 9 =
                // 220), so it never wraps. The noise takes the upper half of the state, as the low
                // bits of such a generator repeat quickly. The last pattern has three values per
                // channel, 0, 70 and 140 plus c, in 5 x 7 blocks.
                std::uint32_t value = pattern == 0   ? x * 4 + y * 2 + c * 9
                                      : pattern == 1 ? (noise >> 16)
                                                     : ((x / 5 + y / 7) % 3) * 70 + c;
                image.pixels.push_back(static_cast<std::uint8_t>(value));
                // Two bits of high byte keep the sample within 0..1023, the 10-bit depth that
                // encode() declares for two-byte samples.
                if (bps == 2) image.pixels.push_back(static_cast<std::uint8_t>((value >> 8) & 0x03));
            }
        }
    }
    return image;
}

class Writer {
public:
    explicit Writer(fs::path root) : root_(std::move(root)) {}

    void seed(const std::string& target, const Bytes& bytes) {
        const fs::path dir = root_ / target;
        fs::create_directories(dir);
        // Each target counts from 0 on its own, so a second run into the same directory replaces
        // files of the same name.
        std::ofstream out(dir / ("seed-" + std::to_string(counts_[target]++)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

private:
    fs::path root_;
    std::map<std::string, int> counts_;
};

Bytes join(Bytes prefix, const Bytes& rest) {
    prefix.insert(prefix.end(), rest.begin(), rest.end());
    return prefix;
}

Bytes encode(const Image& image, quor::v2::CodecMode codec, bool lossless, std::uint16_t tile) {
    quor::v2::EncodeOptions options;
    // Must agree with make_image, which fills two-byte samples with 10 bits only.
    options.bit_depth = image.bytes_per_sample == 1 ? 8 : 10;
    options.quality = 6;
    options.lossless = lossless;
    options.preset = quor::v2::SearchPreset::Balanced;
    options.codec = codec;
    options.tile_size = tile;
    options.metadata = "seed";
    Bytes encoded;
    const quor::v2::Status status = quor::v2::encode_image(image.view(), options, encoded, nullptr);
    // A seed that cannot be made ends the whole run: main catches this and returns 1.
    if (!status) throw std::runtime_error("seed encode failed: " + status.message);
    return encoded;
}

// Five codecs, lossless and lossy, give ten containers per image, and each container gives 13
// files. The 5 x 7 region ends at (8, 16), inside even the smallest image passed here, 20 x 17.
void container_seeds(Writer& out, const Image& image) {
    using quor::v2::CodecMode;
    for (CodecMode codec : {CodecMode::Auto, CodecMode::Raw, CodecMode::Predictive,
                            CodecMode::Palette, CodecMode::Wavelet}) {
        for (bool lossless : {true, false}) {
            const Bytes container = encode(image, codec, lossless, 16);
            out.seed("parse_container", container);
            out.seed("decode", container);
            out.seed("decode_checked", container);
            out.seed("rewrite_metadata", join({3, 'n', 'e', 'w'}, container));
            // use_roi, a 5 x 7 region at (3, 9), a generous output limit.
            out.seed("decode_roi", join({0x03, 3, 0, 9, 0, 5, 0, 7, 0, 0, 0, 1, 0}, container));
            out.seed("decode_roi", join({0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}, container));
            // The same regions, then a change to the fetch, a pick and a gap.
            for (std::uint8_t change = 0; change < 6; ++change) {
                out.seed("decode_region", join({0x03, 3, 0, 9, 0, 5, 0, 7, 0, 0, 0, 1, 0, change, 1, 0}, container));
            }
            // No change and a pick of 0, but a gap of 40, so check_plan expects the planned ranges
            // to lie more than 40 bytes apart.
            out.seed("decode_region", join({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 40}, container));
        }
    }
}

// Six bytes: width and height low byte first, as FuzzInput::u16 reads them, then channels and
// bytes per sample. With `zero_based` the values are stored as they are, otherwise less one, which
// suits a draw whose range starts at 1: width 16 is stored as 16 or as 15.
Bytes shape_prefix(const Image& tile, bool zero_based) {
    const std::uint32_t w = tile.width - (zero_based ? 0 : 1);
    const std::uint32_t h = tile.height - (zero_based ? 0 : 1);
    const std::uint8_t ch = static_cast<std::uint8_t>(tile.channels - (zero_based ? 0 : 1));
    const std::uint8_t bps = static_cast<std::uint8_t>(tile.bytes_per_sample - (zero_based ? 0 : 1));
    return {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
            static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), ch, bps};
}

void tile_seeds(Writer& out, const Image& tile) {
    out.seed("predictive", join(shape_prefix(tile, true), quor::v2::encode_predictive(tile.view())));
    const Bytes palette = quor::v2::encode_palette(tile.view());
    // An empty result means there is no palette form of this tile, so no seed is written.
    if (!palette.empty()) out.seed("palette", join(shape_prefix(tile, true), palette));
    for (bool lossless : {true, false}) {
        out.seed("wavelet_tile", join(shape_prefix(tile, false),
                                      quor::v2::encode_wavelet_tile(tile.view(), 5, lossless, nullptr, 1.0f)));
    }
}

// Option bytes in the order round_trip carves them, then a little content.
void round_trip_seeds(Writer& out) {
    const Bytes content = make_image(8, 8, 1, 1, 1).pixels;
    // The options change together with the codec instead of in every combination, which keeps this
    // to five seeds.
    for (std::uint8_t codec = 0; codec < 5; ++codec) {
        const Bytes options = {codec, static_cast<std::uint8_t>(codec % 3), codec, 5, 0,
                               static_cast<std::uint8_t>(codec & 1), 0, 0, 0x71, 2,
                               static_cast<std::uint8_t>(codec % 4), 0, 40, 0, 30, 0};
        out.seed("round_trip", join(options, content));
    }
}

// First-generation seeds: a header, and a 17 x 17 x 3 lossy payload whose
// layers are stored as they are (the fuzz target's stand-in decompression).
void gen1_seeds(Writer& out) {
    // Exactly 17 bytes, the shortest header accepted: width 0x280 = 640, height 0x1E0 = 480, 3
    // channels and a zero m_len.
    out.seed("gen1_header", {'Q', 'R', '1', 0, 0x80, 2, 0, 0, 0xE0, 1, 0, 0, 3, 0, 0, 0, 0});
    // The planes must have the padded size: 17 rounded up to a multiple of 16 is 32.
    const std::int32_t side = 32;
    std::vector<float> planes(side * side * 3);
    for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<float>((i * 7) % 256);
    const auto layers = quor::gen1::encode_lossy_layers(planes.data(), 3, side, side,
                                                        quor::gen1::quant_steps(5, false));
    const std::string payload = quor::gen1::assemble_lossy_payload(5, {layers[0], layers[1], layers[2]});
    // Mode 0 decodes the payload as given, with 8-bit steps, so it has to match the `false` passed
    // to quant_steps above.
    out.seed("gen1_lossy", join({17, 0, 17, 0, 3, 0}, Bytes(payload.begin(), payload.end())));
    // Mode 2 makes the target encode planes first. The 64 bytes fill only the first 64 of 3072
    // values; the others, and the quality, read as 0 past the end.
    out.seed("gen1_lossy", join({17, 0, 17, 0, 3, 2}, Bytes(64, 100)));
    // An odd first byte selects the filter choice: 2 x 2 planes of equal values, so all four rows
    // tie and filter 0 must win.
    out.seed("gen1_filters", Bytes(64, 1));
    // An even first byte selects Paeth, here with empty views, since every carved length is 0.
    out.seed("gen1_filters", Bytes(64, 0));
    // Grid and tile are both 1 x 16 x 1 x 16 with plain layout. Place values are divided by 16, so
    // the last three bytes become a tile size and a grid of 1, at position (0, 0).
    out.seed("gen1_tiling", {1, 16, 1, 16, 0, 1, 16, 1, 16, 0, 0, 0, 16, 16, 16});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus <directory>\n");
        return 2;
    }
    try {
        Writer out(argv[1]);
        for (int pattern = 0; pattern < 3; ++pattern) {
            // Neither 40 x 24 nor 20 x 17 divides evenly into tiles of 16, so the seeds also cover
            // image edges that a full tile would overrun.
            container_seeds(out, make_image(40, 24, 3, 1, pattern));
            container_seeds(out, make_image(20, 17, 2, 2, pattern));
            tile_seeds(out, make_image(16, 16, 1, 1, pattern));
            tile_seeds(out, make_image(13, 9, 3, 2, pattern));
        }
        round_trip_seeds(out);
        gen1_seeds(out);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_corpus: %s\n", error.what());
        return 1;
    }
    return 0;
}
