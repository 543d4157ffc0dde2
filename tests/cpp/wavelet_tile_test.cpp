// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "v2_core/internal.hpp"

namespace {

namespace v2 = quor::v2;
using v2::Bytes;

struct Tile {
    Bytes pixels;
    v2::ImageView view;
};

enum class Fill { Random, Smooth };

Tile make_tile(std::uint32_t w, std::uint32_t h, std::uint8_t ch, std::uint8_t bps, Fill fill,
               std::uint32_t seed) {
    Tile t;
    std::mt19937 rng(seed);
    const std::uint32_t top = bps == 1 ? 255 : 65535;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (std::uint8_t c = 0; c < ch; ++c) {
                std::uint32_t v = rng() % (top + 1);
                if (fill == Fill::Smooth) v = (x * 7 + y * 5 + c * 40) * top / 2200 + rng() % 9;
                v2::append_sample(t.pixels, std::min(v, top), bps);
            }
        }
    }
    t.view = v2::ImageView{t.pixels.data(), w, h, ch, bps, std::size_t{w} * ch * bps};
    return t;
}

Tile tile_from_samples(std::uint32_t w, std::uint32_t h, std::uint8_t ch, std::uint8_t bps,
                       const std::vector<std::uint32_t>& samples) {
    Tile t;
    for (auto s : samples) v2::append_sample(t.pixels, s, bps);
    t.view = v2::ImageView{t.pixels.data(), w, h, ch, bps, std::size_t{w} * ch * bps};
    return t;
}

Bytes decode(const Bytes& payload, const v2::ImageView& v) {
    return v2::decode_wavelet_tile(payload.data(), payload.size(), v.width, v.height, v.channels,
                                   v.bytes_per_sample);
}

std::uint32_t quantizer_bits(const Bytes& payload) { return v2::read32(payload.data() + 6); }

Bytes header(std::uint16_t padded_height, std::uint16_t padded_width, std::uint8_t levels_byte,
             std::uint8_t reversible, std::uint32_t quantizer_bits = 0x3F800000) {
    Bytes out;
    v2::put16(out, padded_height);
    v2::put16(out, padded_width);
    out.push_back(levels_byte);
    out.push_back(reversible);
    v2::put32(out, quantizer_bits);
    return out;
}

Bytes with_claim(Bytes payload, std::uint32_t packed_size, const Bytes& stream) {
    v2::put32(payload, packed_size);
    payload.insert(payload.end(), stream.begin(), stream.end());
    return payload;
}

Bytes with_channel(const Bytes& payload, const Bytes& stream) {
    return with_claim(payload, static_cast<std::uint32_t>(stream.size()), stream);
}

std::string decode_error(const Bytes& payload, std::uint32_t w, std::uint32_t h, std::uint8_t ch,
                         std::uint8_t bps) {
    try {
        v2::decode_wavelet_tile(payload.data(), payload.size(), w, h, ch, bps);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

// --- lossless round trips ----------------------------------------------------

struct LosslessCase {
    std::uint32_t w, h;
    std::uint8_t ch, bps;
    std::uint16_t padded_width, padded_height;
    std::uint8_t levels;
};

class LosslessTiles : public ::testing::TestWithParam<LosslessCase> {};

TEST_P(LosslessTiles, RoundTripIsExact) {
    const auto& p = GetParam();
    const Tile t = make_tile(p.w, p.h, p.ch, p.bps, Fill::Random, p.w * 1000 + p.h * 10 + p.ch);
    Bytes rebuilt;
    const Bytes payload = v2::encode_wavelet_tile(t.view, 7, true, &rebuilt, 1.0f);
    ASSERT_GE(payload.size(), 10u + 4u * p.ch);
    EXPECT_EQ(v2::read16(payload.data()), p.padded_height);
    EXPECT_EQ(v2::read16(payload.data() + 2), p.padded_width);
    EXPECT_EQ(payload[4], p.levels | 0x80);
    EXPECT_EQ(payload[5], 1);
    EXPECT_EQ(quantizer_bits(payload), 0x3F800000u);  // 1.0f: bytes 00 00 80 3F
    EXPECT_EQ(decode(payload, t.view), t.pixels);
    EXPECT_EQ(rebuilt, t.pixels);
}

std::string lossless_name(const ::testing::TestParamInfo<LosslessCase>& info) {
    const auto& p = info.param;
    return std::to_string(p.w) + "x" + std::to_string(p.h) + "_c" + std::to_string(p.ch) + "_" +
           std::to_string(8 * p.bps) + "bit";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LosslessTiles,
    ::testing::Values(LosslessCase{1, 1, 1, 1, 2, 2, 1}, LosslessCase{1, 1, 16, 2, 2, 2, 1},
                      LosslessCase{16, 16, 3, 1, 16, 16, 3}, LosslessCase{2, 200, 2, 2, 2, 256, 1},
                      LosslessCase{100, 60, 4, 1, 128, 64, 3}, LosslessCase{5, 3, 16, 1, 8, 4, 2},
                      LosslessCase{31, 33, 1, 2, 32, 64, 3}, LosslessCase{33, 31, 5, 1, 64, 32, 3},
                      LosslessCase{40, 9, 16, 2, 64, 16, 3}, LosslessCase{64, 64, 3, 2, 64, 64, 3},
                      LosslessCase{255, 17, 2, 1, 256, 32, 3},
                      LosslessCase{256, 256, 1, 2, 256, 256, 3}),
    lossless_name);

// --- fixed payloads ----------------------------------------------------------

TEST(WaveletTileFormat, OnePixelTile) {
    // 150 mirrored to 2x2 transforms to 150, 0, 0, 0: one record, tag 00,
    // run 00 and zigzag(150) = 300 = AC 02.
    const Tile t = tile_from_samples(1, 1, 1, 1, {150});
    const Bytes expected = {0x02, 0x00, 0x02, 0x00, 0x81, 0x01, 0x00, 0x00, 0x80, 0x3F,
                            0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAC, 0x02};
    EXPECT_EQ(v2::encode_wavelet_tile(t.view, 10, true, nullptr, 1.0f), expected);
}

TEST(WaveletTileFormat, ZeroRunsAndNegativeValues) {
    // 5 5 / 5 4 transforms to 5, 0, 0, -1 in subband order: 00 00 0A, then
    // two zeros and -1 as 00 02 01; the trailing zero is not written.
    const Tile t = tile_from_samples(2, 2, 1, 1, {5, 5, 5, 4});
    const Bytes payload = v2::encode_wavelet_tile(t.view, 10, true, nullptr, 1.0f);
    const Bytes expected = with_channel(header(2, 2, 0x81, 1), {0x00, 0x00, 0x0A, 0x00, 0x02, 0x01});
    EXPECT_EQ(payload, expected);
    EXPECT_EQ(decode(payload, t.view), t.pixels);
}

TEST(WaveletTileFormat, AllZeroChannelHasAnEmptyStream) {
    std::vector<std::uint32_t> samples;
    for (std::uint32_t i = 0; i < 6 * 5; ++i) samples.insert(samples.end(), {i * 3, 0});
    const Tile t = tile_from_samples(6, 5, 2, 2, samples);
    for (const bool lossless : {true, false}) {
        const Bytes payload = v2::encode_wavelet_tile(t.view, 5, lossless, nullptr, 1.0f);
        const std::size_t second = 10 + 4 + v2::read32(payload.data() + 10);
        ASSERT_EQ(payload.size(), second + 4);
        EXPECT_EQ(v2::read32(payload.data() + second), 0u);
    }
}

struct StreamCase {
    const char* name;
    Bytes payload;
    std::uint32_t w, h;
    std::uint8_t bps;
    Bytes expected;
};

class DecodedStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DecodedStreams, GiveTheirSamples) {
    const auto& s = GetParam();
    EXPECT_EQ(v2::decode_wavelet_tile(s.payload.data(), s.payload.size(), s.w, s.h, 1, s.bps),
              s.expected);
}

// Level 0 and step 1 put the coefficients themselves, clamped, in the output.
const Bytes kFlat2x2V2 = header(2, 2, 0x00, 2);
const Bytes kFlat3x2V1 = header(2, 3, 0x80, 1);

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodedStreams,
    ::testing::Values(
        StreamCase{"run_alone_ends_stream", with_channel(kFlat2x2V2, {0x04}), 2, 2, 1, {0, 0, 0, 0}},
        StreamCase{"varint_of_300", with_channel(kFlat2x2V2, {0x00, 0xAC, 0x02}), 2, 2, 2,
                   {150, 0, 0, 0, 0, 0, 0, 0}},
        StreamCase{"zero_runs_format_1",
                   with_channel(kFlat3x2V1, {0x00, 0x00, 0x0A, 0x00, 0x02, 0x01}), 3, 2, 1,
                   {5, 0, 0, 0, 0, 0}},
        // zigzag 2^63 is 2^62; the six high bits of the tenth byte are ignored.
        StreamCase{"tenth_byte_gives_bit_63_only",
                   with_channel(kFlat2x2V2,
                                {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}),
                   2, 2, 2, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0}},
        StreamCase{"only_top_left_of_padded_plane",
                   with_channel(header(2, 2, 0x00, 2), {0x00, 0x02, 0x00, 0x04, 0x00, 0x06}), 1, 1,
                   1, {1}}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

TEST(WaveletTileFormat, VariantPicksFilterAndRecordFormat) {
    const std::vector<std::int64_t> raster = {100, 0, 0, 0};
    const Bytes nine_seven = v2::wavelet_inverse(raster.data(), 4, 2, 2, 1, false, 1, 1.0);
    const Bytes five_three = v2::wavelet_inverse(raster.data(), 4, 2, 2, 1, true, 1, 1.0);
    ASSERT_NE(nine_seven, five_three);
    const Bytes tagged = {0x00, 0x00, 0xC8, 0x01};
    const Bytes untagged = {0x00, 0xC8, 0x01};
    const auto run = [](const Bytes& payload) {
        return v2::decode_wavelet_tile(payload.data(), payload.size(), 2, 2, 1, 1);
    };
    EXPECT_EQ(run(with_channel(header(2, 2, 0x81, 0), tagged)), nine_seven);
    EXPECT_EQ(run(with_channel(header(2, 2, 0x81, 1), tagged)), five_three);
    EXPECT_EQ(run(with_channel(header(2, 2, 0x81, 2), untagged)), nine_seven);
}

TEST(WaveletTileFormat, SubbandFlagSelectsTheOrder) {
    // Fifth value of the stream: raster position 4 without the flag; with it,
    // the first value of the horizontal detail band, raster position 2.
    const Bytes stream = {0x00, 0x04, 0xC8, 0x01};
    std::vector<std::int64_t> raster(16, 0);
    raster[4] = 100;
    const Bytes plain = v2::wavelet_inverse(raster.data(), 16, 4, 4, 1, true, 1, 1.0);
    raster[4] = 0;
    raster[2] = 100;
    const Bytes banded = v2::wavelet_inverse(raster.data(), 16, 4, 4, 1, true, 1, 1.0);
    ASSERT_NE(plain, banded);
    const auto run = [](const Bytes& payload) {
        return v2::decode_wavelet_tile(payload.data(), payload.size(), 4, 4, 1, 1);
    };
    EXPECT_EQ(run(with_channel(header(4, 4, 0x01, 1), stream)), plain);
    EXPECT_EQ(run(with_channel(header(4, 4, 0x81, 1), stream)), banded);
}

// --- lossy quantiser -----------------------------------------------------------

struct QuantizerCase {
    const char* name;
    std::uint32_t w, h;
    std::uint8_t bps;
    std::uint8_t quality;
    float scale;
    std::uint32_t (*sample)(std::uint32_t x, std::uint32_t y);
    std::uint32_t expected_bits;
};

class LossyQuantizer : public ::testing::TestWithParam<QuantizerCase> {};

TEST_P(LossyQuantizer, FollowsTileActivity) {
    const auto& p = GetParam();
    std::vector<std::uint32_t> samples;
    for (std::uint32_t y = 0; y < p.h; ++y) {
        for (std::uint32_t x = 0; x < p.w; ++x) samples.push_back(p.sample(x, y));
    }
    const Tile t = tile_from_samples(p.w, p.h, 1, p.bps, samples);
    const Bytes payload = v2::encode_wavelet_tile(t.view, p.quality, false, nullptr, p.scale);
    EXPECT_EQ(payload[5], 2);
    EXPECT_EQ(quantizer_bits(payload), p.expected_bits);
}

std::uint32_t flat(std::uint32_t, std::uint32_t) { return 90; }
std::uint32_t checker(std::uint32_t x, std::uint32_t y) { return ((x + y) & 1) * 255; }
std::uint32_t odd_columns(std::uint32_t x, std::uint32_t) { return (x & 1) * 100; }
std::uint32_t ramp40(std::uint32_t x, std::uint32_t) { return x * 40; }
std::uint32_t ramp10(std::uint32_t x, std::uint32_t) { return x * 10; }

INSTANTIATE_TEST_SUITE_P(
    Cases, LossyQuantizer,
    ::testing::Values(
        // Activity clamps to 0.5 for flat tiles and to 2 for busy ones.
        QuantizerCase{"flat_q10", 16, 16, 1, 10, 1.0f, flat, 0x3FA00000},        // 1.25
        QuantizerCase{"checker_q10", 16, 16, 1, 10, 1.0f, checker, 0x40A00000},  // 5
        QuantizerCase{"flat_q1", 16, 16, 1, 1, 1.0f, flat, 0x41480000},          // 12.5
        QuantizerCase{"checker_q1", 16, 16, 1, 1, 1.0f, checker, 0x42480000},    // 50
        QuantizerCase{"flat_q10_scale_0_9", 16, 16, 1, 10, 0.9f, flat, 0x3F900000},  // 1.125
        // From a 64-pixel side on, samples `side / 32` apart are compared:
        // every second column alone looks flat.
        QuantizerCase{"step_2_skips_odd_columns", 64, 64, 1, 10, 1.0f, odd_columns, 0x3FA00000},
        QuantizerCase{"step_1_below_64", 63, 64, 1, 10, 1.0f, odd_columns, 0x40A00000},
        // rms = sqrt(1500), activity 0.968246.
        QuantizerCase{"ramp_16bit", 16, 16, 2, 10, 1.0f, ramp40, 0x401AEB5A},  // 2.4206147
        // Step 4: rms = sqrt(31*32*40^2 / 32^2), activity 0.984251.
        QuantizerCase{"ramp_step_4", 128, 128, 2, 10, 1.0f, ramp10, 0x401D7AEB},  // 2.4606273
        QuantizerCase{"ramp_step_4_q3_0_9", 128, 128, 2, 3, 0.9f, ramp10, 0x418DBB6D}),  // 17.716516
    [](const ::testing::TestParamInfo<QuantizerCase>& info) { return info.param.name; });

// --- lossy reconstruction ------------------------------------------------------

struct LossyShape {
    std::uint32_t w, h;
    std::uint8_t ch, bps;
};

class LossyTiles
    : public ::testing::TestWithParam<std::tuple<LossyShape, std::uint8_t, float>> {};

TEST_P(LossyTiles, ReconstructionIsWhatTheDecoderBuilds) {
    const auto& [shape, quality, scale] = GetParam();
    const Tile t = make_tile(shape.w, shape.h, shape.ch, shape.bps, Fill::Smooth, shape.w + quality);
    Bytes rebuilt = {1, 2, 3};  // replaced, not appended to
    const Bytes payload = v2::encode_wavelet_tile(t.view, quality, false, &rebuilt, scale);
    EXPECT_EQ(payload[4] & 0x80, 0x80);
    EXPECT_EQ(payload[5], 2);
    EXPECT_EQ(rebuilt, decode(payload, t.view));
}

INSTANTIATE_TEST_SUITE_P(
    Grid, LossyTiles,
    ::testing::Combine(::testing::Values(LossyShape{1, 1, 1, 1}, LossyShape{17, 9, 3, 1},
                                         LossyShape{64, 64, 1, 2}, LossyShape{200, 130, 5, 1},
                                         LossyShape{256, 256, 4, 2}),
                       ::testing::Values(1, 5, 10), ::testing::Values(1.0f, 0.9f)));

// --- decoder refusals ------------------------------------------------------------

struct Refusal {
    const char* name;
    Bytes payload;
    std::uint32_t w, h;
    std::uint8_t ch;
    const char* message;
};

class DecoderRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(DecoderRefusals, NameTheirFault) {
    const auto& r = GetParam();
    EXPECT_EQ(decode_error(r.payload, r.w, r.h, r.ch, 1), r.message);
}

const Bytes kEmpty2x2 = with_channel(header(2, 2, 0x81, 1), {});
const char* const kDims = "invalid wavelet dimensions";

Bytes v2_stream(const Bytes& stream) { return with_channel(header(2, 2, 0x80, 2), stream); }

Bytes plus_byte(Bytes payload) {
    payload.push_back(0);
    return payload;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecoderRefusals,
    ::testing::Values(
        Refusal{"nine_bytes", Bytes(9, 0), 1, 1, 1, "truncated wavelet tile"},
        Refusal{"levels_9", with_channel(header(256, 256, 0x89, 1), {}), 1, 1, 1, kDims},
        Refusal{"reversible_3", with_channel(header(2, 2, 0x81, 3), {}), 1, 1, 1, kDims},
        Refusal{"padded_width_512", with_channel(header(2, 512, 0x81, 1), {}), 1, 1, 1, kDims},
        Refusal{"padded_height_512", with_channel(header(512, 2, 0x81, 1), {}), 1, 1, 1, kDims},
        Refusal{"width_above_padded", kEmpty2x2, 3, 2, 1, kDims},
        Refusal{"height_above_padded", kEmpty2x2, 2, 3, 1, kDims},
        Refusal{"quantizer_0", with_channel(header(2, 2, 0x81, 2, 0x00000000), {}), 1, 1, 1, kDims},
        Refusal{"quantizer_negative_0", with_channel(header(2, 2, 0x81, 2, 0x80000000), {}), 1, 1,
                1, kDims},
        Refusal{"quantizer_minus_1", with_channel(header(2, 2, 0x81, 2, 0xBF800000), {}), 1, 1, 1,
                kDims},
        Refusal{"quantizer_infinite", with_channel(header(2, 2, 0x81, 2, 0x7F800000), {}), 1, 1,
                1, kDims},
        Refusal{"quantizer_nan", with_channel(header(2, 2, 0x81, 2, 0x7FC00000), {}), 1, 1, 1,
                kDims},
        // Deeper than the padded sides allow: a level would lift single values.
        Refusal{"levels_past_square", with_channel(header(4, 4, 0x83, 1), {}), 1, 1, 1, kDims},
        Refusal{"levels_past_short_side", with_channel(header(256, 2, 0x82, 1), {}), 1, 1, 1,
                kDims},
        Refusal{"no_channel_size", header(2, 2, 0x81, 1), 1, 1, 1, "truncated wavelet channel"},
        Refusal{"short_channel_size", Bytes{0x02, 0x00, 0x02, 0x00, 0x81, 0x01, 0x00, 0x00, 0x80,
                                            0x3F, 0x00, 0x00, 0x00},
                1, 1, 1, "truncated wavelet channel"},
        Refusal{"second_channel_missing", kEmpty2x2, 1, 1, 2, "truncated wavelet channel"},
        Refusal{"packed_size_past_end", with_claim(header(2, 2, 0x80, 2), 5, {0x00, 0x02}), 1, 1,
                1, "truncated wavelet coefficients"},
        Refusal{"packed_size_huge", with_claim(header(2, 2, 0x80, 2), 0xFFFFFFFF, {0x00}), 1, 1, 1,
                "truncated wavelet coefficients"},
        Refusal{"bad_marker", with_channel(header(2, 2, 0x81, 1), {0x01, 0x00, 0x02}), 1, 1, 1,
                "invalid coefficient marker"},
        Refusal{"run_varint_cut", v2_stream({0x80}), 1, 1, 1, "truncated coefficient varint"},
        Refusal{"value_varint_cut", v2_stream({0x00, 0x80}), 1, 1, 1,
                "truncated coefficient varint"},
        Refusal{"value_missing", v2_stream({0x00}), 1, 1, 1, "truncated coefficient varint"},
        Refusal{"varint_past_ten_bytes",
                v2_stream({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}),
                1, 1, 1, "oversized coefficient varint"},
        Refusal{"run_past_end", v2_stream({0x05}), 1, 1, 1, "coefficient zero run exceeds tile"},
        Refusal{"run_after_value_past_end", v2_stream({0x01, 0x02, 0x03}), 1, 1, 1,
                "coefficient zero run exceeds tile"},
        Refusal{"run_of_2_pow_64_minus_1",
                v2_stream({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), 1, 1, 1,
                "coefficient zero run exceeds tile"},
        Refusal{"trailing_stream_byte", with_channel(header(1, 1, 0x00, 2), {0x00, 0x0A, 0x00}), 1,
                1, 1, "trailing coefficient data"},
        Refusal{"trailing_after_run", v2_stream({0x04, 0x00}), 1, 1, 1,
                "trailing coefficient data"},
        Refusal{"trailing_tile_byte", plus_byte(kEmpty2x2), 1, 1, 1, "trailing wavelet tile data"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(DecoderRefusals, EveryCutOfARealPayload) {
    const Tile t = make_tile(19, 11, 3, 2, Fill::Random, 5);
    const Bytes payload = v2::encode_wavelet_tile(t.view, 6, false, nullptr, 1.0f);
    for (std::size_t size = 10; size < payload.size(); ++size) {
        const Bytes cut(payload.begin(), payload.begin() + size);
        const std::string message = decode_error(cut, 19, 11, 3, 2);
        EXPECT_TRUE(message == "truncated wavelet channel" || message == "truncated wavelet coefficients")
            << "size " << size << ": " << message;
    }
}

}  // namespace
