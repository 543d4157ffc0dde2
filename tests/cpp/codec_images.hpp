// SPDX-License-Identifier: MIT
// Test images and thin encode/decode wrappers shared by the pipeline tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "v2_core/internal.hpp"

namespace codec_test {

using quor::v2::Bytes;

// Owns its samples; view() points into them, so take it after any move.
struct TestImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t channels = 0;
    std::uint8_t bps = 0;
    Bytes data;

    quor::v2::ImageView view() const {
        return quor::v2::compact_view(data.data(), width, height, channels, bps);
    }

    std::uint32_t at(std::uint32_t x, std::uint32_t y, std::uint8_t c) const {
        return quor::v2::sample(view(), x, y, c);
    }

    // Compact raster of a rectangle, the layout every decode returns.
    Bytes crop(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) const {
        const std::size_t pixel = std::size_t{channels} * bps;
        Bytes out;
        for (std::uint32_t r = 0; r < h; ++r) {
            const auto* from = data.data() + ((std::size_t{y} + r) * width + x) * pixel;
            out.insert(out.end(), from, from + w * pixel);
        }
        return out;
    }
};

// Bands of different character so every tile method gets to win somewhere:
// a smooth ramp, a handful of flat colors, and noise.
inline TestImage make_image(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                            std::uint8_t bit_depth, std::uint32_t seed = 1) {
    TestImage img{width, height, channels, static_cast<std::uint8_t>(bit_depth == 8 ? 1 : 2), {}};
    const std::uint32_t top = (1u << bit_depth) - 1;
    std::mt19937 rng(seed);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::uint8_t c = 0; c < channels; ++c) {
                std::uint32_t v = 0;
                switch ((x / 24 + y / 24) % 3) {
                    case 0: v = (x * 7 + y * 5 + c * 31) * (top / 255 + 1) + rng() % 3; break;
                    case 1: v = ((x / 8 + y / 8 + c) % 4) * (top / 5); break;
                    default: v = rng(); break;
                }
                quor::v2::append_sample(img.data, v & top, img.bps);
            }
        }
    }
    return img;
}

inline quor::v2::EncodeOptions encode_options(std::uint8_t bit_depth, std::uint16_t tile_size,
                                              quor::v2::CodecMode codec,
                                              quor::v2::SearchPreset preset, bool lossless) {
    quor::v2::EncodeOptions o;
    o.bit_depth = bit_depth;
    o.quality = 8;
    o.lossless = lossless;
    o.preset = preset;
    o.codec = codec;
    o.tile_size = tile_size;
    o.threads = 0;
    o.execution = quor::v2::ExecutionPolicy::Synchronous;
    return o;
}

inline quor::v2::DecodeOptions whole_image() {
    quor::v2::DecodeOptions o;
    o.max_output_bytes = std::uint64_t{1} << 30;
    return o;
}

inline quor::v2::DecodeOptions region(std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                      std::uint32_t h) {
    quor::v2::DecodeOptions o = whole_image();
    o.use_roi = true;
    o.roi_x = x;
    o.roi_y = y;
    o.roi_width = w;
    o.roi_height = h;
    return o;
}

// Fails the calling test (and returns empty bytes) when the encode fails.
inline Bytes encode(const TestImage& img, const quor::v2::EncodeOptions& options,
                    quor::v2::CodecStats* stats = nullptr) {
    Bytes out;
    const quor::v2::Status s = quor::v2::encode_image(img.view(), options, out, stats);
    EXPECT_TRUE(s) << s.message;
    return out;
}

inline quor::v2::Status decode(const Bytes& data, const quor::v2::DecodeOptions& options,
                               quor::v2::DecodeResult& result) {
    return quor::v2::decode_image(data.data(), data.size(), options, result);
}

// decode_region of a plan made from `head`, the pixels into result.pixels.
inline quor::v2::Status decode_plan(const quor::v2::ContainerInfo& head, const quor::v2::RegionPlan& plan,
                                    const std::vector<quor::v2::ContainerPiece>& pieces,
                                    const quor::v2::DecodeOptions& options, quor::v2::DecodeResult& result) {
    return quor::v2::decode_region(head, plan, pieces, options, result, [&result](std::size_t n) {
        result.pixels.assign(n, 0);
        return result.pixels.data();
    });
}

// Records every callback so tests can compare the exact sequence; safe for
// the concurrent calls of a threaded run.
struct Recorder {
    int cancel_on_call = 0;  // 0: never cancel
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::vector<std::string> reports;  // "stage completed/total"

    quor::v2::OperationControl control() {
        return quor::v2::OperationControl{this, &Recorder::cancelled, &Recorder::progress};
    }

    static bool cancelled(void* self) {
        auto* r = static_cast<Recorder*>(self);
        return r->calls.fetch_add(1) + 1 == r->cancel_on_call;
    }

    static void progress(void* self, const char* stage, std::uint64_t done, std::uint64_t total) {
        auto* r = static_cast<Recorder*>(self);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->reports.push_back(std::string(stage) + " " + std::to_string(done) + "/" +
                             std::to_string(total));
    }
};

}  // namespace codec_test
