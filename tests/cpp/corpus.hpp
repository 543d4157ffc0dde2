// SPDX-License-Identifier: MIT
// The recorded byte corpus: a fixed list of encodes over photographs and
// synthetic images, each reduced to three SHA-256 digests. Speed work must
// reproduce all of them.
//   container  the container bytes
//   payloads   every tile's mode and payload before Zstandard
//   pixels     the whole-image decode
// All three are recorded per libzstd release: the container holds its
// frames, and the encoder picks tile methods by compressed size, which a
// few close calls make depend on the release as well.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec_images.hpp"
#include "sha256.hpp"

namespace codec_test::corpus {

using quor::v2::CodecMode;
using quor::v2::SearchPreset;

struct Digests {
    std::string container, payloads, pixels;
};

struct Case {
    std::string id;
    const TestImage* image;
    quor::v2::EncodeOptions options;
};

inline std::string data_dir() { return std::string(QUOR_TEST_DATA) + "/corpus"; }

inline std::string container_file() {
    return data_dir() + "/containers-zstd-" + ZSTD_versionString() + ".sha256";
}

inline std::string payload_file() {
    return data_dir() + "/payloads-zstd-" + ZSTD_versionString() + ".sha256";
}

// Binary PPM with maxval 255 and no comments, as the corpus stores them.
inline TestImage read_ppm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    std::uint32_t width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    in.get();
    if (!in || magic != "P6" || maxval != 255) throw std::runtime_error("bad corpus image " + path);
    TestImage img{width, height, 3, 1, Bytes(std::size_t{width} * height * 3)};
    in.read(reinterpret_cast<char*>(img.data.data()), static_cast<std::streamsize>(img.data.size()));
    if (!in) throw std::runtime_error("short corpus image " + path);
    return img;
}

inline std::uint32_t mix(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
    std::uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ c * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    return h ^ (h >> 13);
}

// Bands of smooth ramps, a few flat colors, one-pixel strokes and noise, so
// every tile method wins somewhere.
inline TestImage synthetic_rgb(std::uint32_t width, std::uint32_t height) {
    TestImage img{width, height, 3, 1, {}};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::uint32_t c = 0; c < 3; ++c) {
                std::uint32_t v = 0;
                switch ((x / 20 + 2 * (y / 20)) % 4) {
                    case 0: v = x * 3 + y * 2 + c * 40; break;
                    case 1: v = ((x / 6 + y / 5 + c) % 3) * 90; break;
                    case 2: v = (x % 7 == 0 || y % 9 == 0) ? 20 : 230 - c * 30; break;
                    default: v = mix(x, y, c); break;
                }
                img.data.push_back(static_cast<std::uint8_t>(v));
            }
        }
    }
    return img;
}

// Opaque, with a soft-edged disc and a fully transparent box.
inline std::uint32_t alpha_at(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    const int dx = static_cast<int>(x) - static_cast<int>(w / 3);
    const int dy = static_cast<int>(y) - static_cast<int>(h / 2);
    const int r2 = dx * dx + dy * dy;
    const int radius = static_cast<int>(std::min(w, h) / 4);
    if (x > w * 3 / 4 && y < h / 3) return 0;
    if (r2 < radius * radius) return 255 - static_cast<std::uint32_t>(r2 * 200 / (radius * radius));
    return 255;
}

// Channel c of a derived image from the RGB source pixel (r, g, b).
inline std::uint32_t derived_sample(const TestImage& rgb, std::uint32_t x, std::uint32_t y,
                                    std::uint32_t c, std::uint8_t channels) {
    const std::uint32_t r = rgb.at(x, y, 0), g = rgb.at(x, y, 1), b = rgb.at(x, y, 2);
    const std::uint32_t luma = (r * 77 + g * 150 + b * 29) >> 8;
    const std::uint32_t alpha = alpha_at(x, y, rgb.width, rgb.height);
    switch (channels) {
        case 1: return luma;
        case 2: return c == 0 ? luma : alpha;
        default: break;
    }
    const std::uint32_t rgb_c[3] = {r, g, b};
    switch (c) {
        case 0: case 1: case 2: return rgb_c[c];
        case 3: return alpha;
        case 4: return luma;
        case 5: return 255 - r;
        case 6: return (g + b) / 2;
        case 7: return 7;
        default: return ((rgb_c[c % 3] >> (c % 4)) + c * 13) & 0xFF;
    }
}

// 10- and 16-bit versions keep the 8-bit picture in their high bits and put
// repeatable noise below it, as a sensor would.
inline std::uint32_t deepen(std::uint32_t v, std::uint8_t bit_depth, std::uint32_t noise) {
    if (bit_depth == 8) return v;
    if (bit_depth == 10) return (v << 2) | (noise & 3);
    return std::min<std::uint32_t>(65535, v * 257 + (noise & 63));
}

inline TestImage derive(const TestImage& rgb, std::uint8_t channels, std::uint8_t bit_depth) {
    TestImage img{rgb.width, rgb.height, channels, static_cast<std::uint8_t>(bit_depth == 8 ? 1 : 2), {}};
    img.data.reserve(std::size_t{rgb.width} * rgb.height * channels * img.bps);
    for (std::uint32_t y = 0; y < rgb.height; ++y) {
        for (std::uint32_t x = 0; x < rgb.width; ++x) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                const std::uint32_t v = derived_sample(rgb, x, y, c, channels);
                quor::v2::append_sample(img.data, deepen(v, bit_depth, mix(x, y, c + 100)), img.bps);
            }
        }
    }
    return img;
}

inline const char* codec_name(CodecMode m) {
    static const char* names[] = {"auto", "raw", "predictive", "palette", "wavelet"};
    return names[static_cast<int>(m)];
}

inline const char* preset_name(SearchPreset p) {
    static const char* names[] = {"Fast", "Balanced", "Extreme"};
    return names[static_cast<int>(p)];
}

// Every image the corpus encodes, derived once and kept for the process.
class Images {
public:
    const TestImage& get(const std::string& source, std::uint8_t channels, std::uint8_t depth) {
        const std::string key = source + "-c" + std::to_string(channels) + "-d" + std::to_string(depth);
        auto found = derived_.find(key);
        if (found != derived_.end()) return found->second;
        return derived_.emplace(key, derive(rgb(source), channels, depth)).first->second;
    }

private:
    const TestImage& rgb(const std::string& source) {
        auto found = sources_.find(source);
        if (found != sources_.end()) return found->second;
        TestImage img = source == "synthetic" ? synthetic_rgb(80, 70)
                                              : read_ppm(data_dir() + "/" + source + ".ppm");
        return sources_.emplace(source, std::move(img)).first->second;
    }

    std::map<std::string, TestImage> sources_;
    std::map<std::string, TestImage> derived_;
};

inline Case make_case(Images& images, const std::string& source, std::uint8_t channels,
                      std::uint8_t depth, CodecMode codec, SearchPreset preset, bool lossless,
                      std::uint16_t tile, std::uint8_t quality) {
    quor::v2::EncodeOptions o = encode_options(depth, tile, codec, preset, lossless);
    o.quality = quality;
    std::ostringstream id;
    id << source << "-c" << int{channels} << "-d" << int{depth} << "-" << codec_name(codec) << "-"
       << preset_name(preset) << "-" << (lossless ? "lossless" : "q" + std::to_string(quality))
       << "-t" << tile;
    return Case{id.str(), &images.get(source, channels, depth), o};
}

constexpr CodecMode kCodecs[] = {CodecMode::Auto, CodecMode::Raw, CodecMode::Predictive,
                                 CodecMode::Palette, CodecMode::Wavelet};
constexpr SearchPreset kPresets[] = {SearchPreset::Fast, SearchPreset::Balanced,
                                     SearchPreset::Extreme};

// Small images: every codec x preset x loss x depth x channel count x tile
// size. The large photograph covers the sparse grids that only tiles of 128
// and more use, at the settings people run.
inline std::vector<Case> cases_for(Images& images, CodecMode codec) {
    std::vector<Case> out;
    for (const char* source : {"coffee-80x70", "synthetic"}) {
        for (std::uint8_t channels : {1, 2, 3, 4, 5, 16}) {
            for (std::uint8_t depth : {8, 10, 16}) {
                for (SearchPreset preset : kPresets) {
                    for (bool lossless : {true, false}) {
                        for (std::uint16_t tile : {16, 64, 256}) {
                            out.push_back(make_case(images, source, channels, depth, codec, preset,
                                                    lossless, tile, 8));
                        }
                    }
                }
            }
        }
    }
    if (codec == CodecMode::Raw || codec == CodecMode::Palette) return out;
    for (std::uint8_t channels : {1, 3, 4}) {
        for (std::uint8_t depth : {8, 16}) {
            for (SearchPreset preset : kPresets) {
                if (preset == SearchPreset::Extreme && (channels != 3 || depth != 8)) continue;
                for (std::uint16_t tile : {64, 256}) {
                    out.push_back(make_case(images, "astronaut-260", channels, depth, codec, preset,
                                            true, tile, 8));
                    for (std::uint8_t quality : {1, 8, 10}) {
                        out.push_back(make_case(images, "astronaut-260", channels, depth, codec,
                                                preset, false, tile, quality));
                    }
                }
            }
        }
    }
    return out;
}

// Mode, entropy flag and the payload as the tile method produced it.
inline std::string payload_digest(const Bytes& container) {
    const quor::v2::ContainerInfo info = quor::v2::parse_container(container.data(), container.size());
    Sha256 h;
    for (const quor::v2::TileRecord& tile : info.tiles) {
        const std::uint8_t* stored = container.data() + tile.offset;
        const Bytes raw = tile.entropy == 1 ? quor::v2::decompress_zstd(stored, tile.size, tile.raw_size)
                                            : Bytes(stored, stored + tile.size);
        h.update_byte(static_cast<std::uint8_t>(tile.mode));
        h.update_byte(tile.entropy);
        h.update(raw.data(), raw.size());
    }
    return h.hex();
}

inline Digests digests_of(const Case& c) {
    Bytes container;
    const quor::v2::Status encoded = quor::v2::encode_image(c.image->view(), c.options, container, nullptr);
    if (!encoded) throw std::runtime_error(c.id + ": " + encoded.message);
    quor::v2::DecodeResult decoded;
    const quor::v2::Status status = decode(container, whole_image(), decoded);
    if (!status) throw std::runtime_error(c.id + ": " + status.message);
    return Digests{sha256_hex(container.data(), container.size()), payload_digest(container),
                   sha256_hex(decoded.pixels.data(), decoded.pixels.size())};
}

// "<id> <digest> [<digest>]" per line.
inline std::map<std::string, std::vector<std::string>> read_digests(const std::string& path) {
    std::map<std::string, std::vector<std::string>> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, digest;
        fields >> id;
        while (fields >> digest) out[id].push_back(digest);
    }
    return out;
}

}  // namespace codec_test::corpus
