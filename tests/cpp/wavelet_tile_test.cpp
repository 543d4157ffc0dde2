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

#include "thrown_message.hpp"
#include "v2_core/internal.hpp"
#include "v2_core/wavelet_internal.hpp"
#include "v2_simd/simd.hpp"

namespace {

namespace v2 = quor::v2;
using codec_test::thrown_message;
using v2::Bytes;

// view points into the buffer of pixels. Moving a Tile keeps that buffer, but a copy's view still
// points at the source's pixels and must not outlive them.
struct Tile {
    Bytes pixels;
    v2::ImageView view;
};

// twin_shape_name uses these values as indexes into its name table, so a new or moved entry has to
// be matched there.
enum class Fill { Random, Smooth, Extremes, Flat };

// Builds samples interleaved by channel, in rows without padding. The same arguments give the same
// tile, which lets separate tests compare results for it.
Tile make_tile(std::uint32_t w, std::uint32_t h, std::uint8_t ch, std::uint8_t bps, Fill fill,
               std::uint32_t seed) {
    Tile t;
    std::mt19937 rng(seed);
    const std::uint32_t top = bps == 1 ? 255 : 65535;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (std::uint8_t c = 0; c < ch; ++c) {
                std::uint32_t v = rng() % (top + 1);
                // A slanted ramp with noise of 0 to 8. It can pass the top of the range, at x = y
                // = 255 for example, where (1785 + 1275) / 2200 is above 1; the minimum below then
                // flattens it.
                if (fill == Fill::Smooth) v = (x * 7 + y * 5 + c * 40) * top / 2200 + rng() % 9;
                // Neighbours in x, in y and in channel all sit at opposite ends of the range,
                // which gives the largest differences a filter can meet.
                if (fill == Fill::Extremes) v = (x + y + c) % 2 == 0 ? top : 0;
                if (fill == Fill::Flat) v = 0;
                v2::append_sample(t.pixels, std::min(v, top), bps);
            }
        }
    }
    // Taken after the last append, because a growing vector moves its buffer. The last value is
    // the length of a row in bytes.
    t.view = v2::ImageView{t.pixels.data(), w, h, ch, bps, std::size_t{w} * ch * bps};
    return t;
}

// Samples are listed pixel by pixel with the channels side by side, and the list must hold w * h *
// ch of them, since the view is built from the sides without a check.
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

// The step follows two 16-bit sides and two single bytes, hence offset 6. Comparing raw bits makes
// the tests exact, with no float tolerance.
std::uint32_t quantizer_bits(const Bytes& payload) { return v2::read32(payload.data() + 6); }

// Writes the ten bytes in front of the channels. Height comes before width, the opposite of the
// other helpers here. The levels byte carries the level count in its low bits and the subband
// order flag in 0x80. Values are not checked, so refusal tests can pass bad ones.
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

// Appends one channel whose size field need not match its stream, which is how the tests build
// payloads that claim too much.
Bytes with_claim(Bytes payload, std::uint32_t packed_size, const Bytes& stream) {
    v2::put32(payload, packed_size);
    payload.insert(payload.end(), stream.begin(), stream.end());
    return payload;
}

// Appends one channel with its true size. Further calls add further channels, since the payload so
// far is kept in front.
Bytes with_channel(const Bytes& payload, const Bytes& stream) {
    return with_claim(payload, static_cast<std::uint32_t>(stream.size()), stream);
}

std::string decode_error(const Bytes& payload, std::uint32_t w, std::uint32_t h, std::uint8_t ch,
                         std::uint8_t bps) {
    return thrown_message<std::runtime_error>(
        [&] { v2::decode_wavelet_tile(payload.data(), payload.size(), w, h, ch, bps); });
}

// --- lossless round trips ----------------------------------------------------

struct LosslessCase {
    std::uint32_t w, h;
    std::uint8_t ch, bps;
    // Sides the encoder must write in the header. In the cases below they are the next power of
    // two, at least 2: 100 becomes 128 and 1 becomes 2.
    std::uint16_t padded_width, padded_height;
    // In the cases below this is the base-2 logarithm of the shorter padded side, capped at 3, so
    // 8x4 has two levels and 16x16 has three.
    std::uint8_t levels;
};

class LosslessTiles : public ::testing::TestWithParam<LosslessCase> {};

TEST_P(LosslessTiles, RoundTripIsExact) {
    const auto& p = GetParam();
    const Tile t = make_tile(p.w, p.h, p.ch, p.bps, Fill::Random, p.w * 1000 + p.h * 10 + p.ch);
    Bytes rebuilt;
    // The quality of 7 must have no effect on a lossless tile; the step checked below stays 1.0.
    const Bytes payload = v2::encode_wavelet_tile(t.view, 7, true, &rebuilt, 1.0f);
    // Ten header bytes and a 4-byte size for each channel are the least a payload can have. This
    // is an ASSERT because the checks after it read at fixed offsets.
    ASSERT_GE(payload.size(), 10u + 4u * p.ch);
    EXPECT_EQ(v2::read16(payload.data()), p.padded_height);
    EXPECT_EQ(v2::read16(payload.data() + 2), p.padded_width);
    EXPECT_EQ(payload[4], p.levels | 0x80);
    EXPECT_EQ(payload[5], 1);
    EXPECT_EQ(quantizer_bits(payload), 0x3F800000u);  // 1.0f: bytes 00 00 80 3F
    EXPECT_EQ(decode(payload, t.view), t.pixels);
    EXPECT_EQ(rebuilt, t.pixels);
}

// The padded sides and levels are left out of the name, as the shape, channels and depth already
// tell the cases apart.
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
    // After the ten header bytes comes the stream size, 4. The low seven bits of 300 are 0x2C,
    // stored as AC with the continuation bit, and 300 >> 7 = 2 follows.
    const Bytes expected = {0x02, 0x00, 0x02, 0x00, 0x81, 0x01, 0x00, 0x00, 0x80, 0x3F,
                            0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAC, 0x02};
    EXPECT_EQ(v2::encode_wavelet_tile(t.view, 10, true, nullptr, 1.0f), expected);
}

TEST(WaveletTileFormat, ZeroRunsAndNegativeValues) {
    // 5 5 / 5 4 transforms to 5, 0, 0, -1 in subband order: 00 00 0A, then
    // two zeros and -1 as 00 02 01; the trailing zero is not written.
    const Tile t = tile_from_samples(2, 2, 1, 1, {5, 5, 5, 4});
    const Bytes payload = v2::encode_wavelet_tile(t.view, 10, true, nullptr, 1.0f);
    // Zigzag maps n to 2n for zero and above and to -2n - 1 below zero, so 5 is written as 0A and
    // -1 as 01.
    const Bytes expected = with_channel(header(2, 2, 0x81, 1), {0x00, 0x00, 0x0A, 0x00, 0x02, 0x01});
    EXPECT_EQ(payload, expected);
    EXPECT_EQ(decode(payload, t.view), t.pixels);
}

TEST(WaveletTileFormat, AllZeroChannelHasAnEmptyStream) {
    std::vector<std::uint32_t> samples;
    // The first channel climbs in steps of 3 and the second is zero throughout, so just one of the
    // two streams can be empty.
    for (std::uint32_t i = 0; i < 6 * 5; ++i) samples.insert(samples.end(), {i * 3, 0});
    const Tile t = tile_from_samples(6, 5, 2, 2, samples);
    for (const bool lossless : {true, false}) {
        const Bytes payload = v2::encode_wavelet_tile(t.view, 5, lossless, nullptr, 1.0f);
        // The second size field comes after the header, the first size field and as many bytes as
        // that field claims.
        const std::size_t second = 10 + 4 + v2::read32(payload.data() + 10);
        // A payload ending right after this field proves that no stream bytes follow, and keeps
        // the read below in range.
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

// One channel per case. The expected bytes are those of the cropped w x h tile, low byte first for
// 16-bit samples.
TEST_P(DecodedStreams, GiveTheirSamples) {
    const auto& s = GetParam();
    EXPECT_EQ(v2::decode_wavelet_tile(s.payload.data(), s.payload.size(), s.w, s.h, 1, s.bps),
              s.expected);
}

// Level 0 and step 1 put the coefficients themselves, clamped, in the output.
const Bytes kFlat2x2V2 = header(2, 2, 0x00, 2);
// Two rows of three, since height comes first. 0x80 is level 0 with the subband flag set, and
// variant 1 puts a 00 tag in front of each record.
const Bytes kFlat3x2V1 = header(2, 3, 0x80, 1);

// In run_alone_ends_stream a run of 4 fills the tile, so no value may follow it.
// zero_runs_format_1 stores 5, two zeros and -1; the -1 clamps to 0 and the two positions after it
// default to zero. The last case fills a 2x2 plane with 1, 2, 3, 0 and keeps its first sample.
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
    // If the two filters agreed on this input, the checks below could not tell which one the
    // decoder used.
    ASSERT_NE(nine_seven, five_three);
    // 100 in zigzag is 200, written C8 01 after a run of zero. Variants 0 and 1 expect the 00 tag
    // before the run; variant 2 has no tag.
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
    // One level on 4x4 gives four 2x2 bands. Subband order visits raster positions 0, 1, 4, 5
    // first, so the value after a run of four lands on 2; without the flag it lands on 4.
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

// --- lossy quantizer -----------------------------------------------------------

struct QuantizerCase {
    const char* name;
    std::uint32_t w, h;
    std::uint8_t bps;
    std::uint8_t quality;
    float scale;
    // Gives the sample at x, y. A plain function pointer is enough because the patterns carry no
    // state.
    std::uint32_t (*sample)(std::uint32_t x, std::uint32_t y);
    // Bits of the float step in the header; its decimal value stands beside the case where it is
    // not a repeat.
    std::uint32_t expected_bits;
};

class LossyQuantizer : public ::testing::TestWithParam<QuantizerCase> {};

// The cases fit a step of 2.5 * (11 - quality) * activity * scale. For quality 3, scale 0.9 and
// activity 0.984251 this is 20 * 0.984251 * 0.9 = 17.7165.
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
// Neighbouring columns differ by 100, but the even ones alone are zero, so the measured activity
// depends on the distance between compared samples.
std::uint32_t odd_columns(std::uint32_t x, std::uint32_t) { return (x & 1) * 100; }
// Reaches 600 on a 16-pixel row, and ramp10 reaches 1270 on 128 pixels, so both need 16-bit
// samples.
std::uint32_t ramp40(std::uint32_t x, std::uint32_t) { return x * 40; }
std::uint32_t ramp10(std::uint32_t x, std::uint32_t) { return x * 10; }

// The two 16-bit ramps show how activity follows from the differences: sqrt(1500) = 38.73, and
// 38.73 / 40 = 0.968246. The 15 of 16 columns that have a right neighbour differ from it by 40,
// and the rows do not differ, hence 1600 * 15 / 16 = 1500.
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

// The reconstruction is held against the decoder's output and not against the source pixels, which
// a lossy tile does not return exactly. A caller that uses the encoder's copy then sees the same
// pixels as a later reader.
TEST_P(LossyTiles, ReconstructionIsWhatTheDecoderBuilds) {
    const auto& [shape, quality, scale] = GetParam();
    const Tile t = make_tile(shape.w, shape.h, shape.ch, shape.bps, Fill::Smooth, shape.w + quality);
    Bytes rebuilt = {1, 2, 3};  // replaced, not appended to
    const Bytes payload = v2::encode_wavelet_tile(t.view, quality, false, &rebuilt, scale);
    EXPECT_EQ(payload[4] & 0x80, 0x80);
    EXPECT_EQ(payload[5], 2);
    EXPECT_EQ(rebuilt, decode(payload, t.view));
}

// Five shapes, three qualities and two scales give 30 cases. The 1x1 tile still has to be padded,
// and 256x256 is the largest side the format takes.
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

// The exact message is compared, so a payload refused for another reason than the intended one
// fails too.
TEST_P(DecoderRefusals, NameTheirFault) {
    const auto& r = GetParam();
    EXPECT_EQ(decode_error(r.payload, r.w, r.h, r.ch, 1), r.message);
}

// A complete payload with one channel of zeros. Cases built from it differ in a single respect, so
// the message can be traced to that change.
const Bytes kEmpty2x2 = with_channel(header(2, 2, 0x81, 1), {});
const char* const kDims = "invalid wavelet dimensions";

// Level 0 in variant 2, so the stream starts directly with a run and has to describe at most four
// coefficients.
Bytes v2_stream(const Bytes& stream) { return with_channel(header(2, 2, 0x80, 2), stream); }

// Takes its argument by value, so the shared constant passed in is left unchanged.
Bytes plus_byte(Bytes payload) {
    payload.push_back(0);
    return payload;
}

// The order of checks shows here: header faults are named before the channels are looked at. For
// runs, 5 exceeds the 4 positions of a 2x2 plane, and a run of 3 after one zero and one value
// exceeds the 2 left. A run of 2^64 - 1 would wrap if it were simply added to the position, so it
// must be compared with the space that remains.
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
    // Starts at 10 because a shorter cut fails on the header with another message. Each longer cut
    // ends inside a size field or a claimed stream, or before a channel that is still due, so two
    // messages cover them.
    for (std::size_t size = 10; size < payload.size(); ++size) {
        const Bytes cut(payload.begin(), payload.begin() + size);
        const std::string message = decode_error(cut, 19, 11, 3, 2);
        EXPECT_TRUE(message == "truncated wavelet channel" || message == "truncated wavelet coefficients")
            << "size " << size << ": " << message;
    }
}

// --- the fast coder against the plain one ---------------------------------------
// The fast coder lifts planes it builds itself and packs along the subband
// rows; the plain one goes through byte planes, wavelet_forward/inverse and
// reordered vectors. Both kernel families must give the plain bytes.

class KernelFamily {
public:
    explicit KernelFamily(bool scalar) { v2::simd::force_scalar_kernels(scalar); }
    // Goes back to detected kernels rather than to the setting before it, so guards of this kind
    // must not be nested.
    ~KernelFamily() { v2::simd::force_scalar_kernels(false); }
};

struct TwinShape {
    std::uint32_t w, h;
    std::uint8_t ch, bps;
    Fill fill;
};

class FastTileCoder : public ::testing::TestWithParam<std::tuple<TwinShape, bool>> {
protected:
    // Built with the fixture, before the test body runs, and destroyed with it, so the kernel
    // choice holds for the whole test and ends with it.
    KernelFamily family_{std::get<1>(GetParam())};
    const TwinShape& shape() const { return std::get<0>(GetParam()); }
    // The seed depends on the shape and not on the kernel family, so both families work on the
    // same pixels.
    Tile tile() const {
        const TwinShape& s = shape();
        return make_tile(s.w, s.h, s.ch, s.bps, s.fill, s.w * 7 + s.h + s.ch);
    }
};

// Compares payloads, then closes the circle: the encoder's reconstruction, the fast decoder and
// the plain decoder must give the same pixels, so an error shared by the fast encoder and fast
// decoder still shows.
TEST_P(FastTileCoder, WritesThePlainBytes) {
    const Tile t = tile();
    for (bool lossless : {true, false}) {
        for (std::uint8_t quality : {1, 8, 10}) {
            Bytes fast_rebuilt, plain_rebuilt;
            const Bytes fast = v2::encode_wavelet_tile(t.view, quality, lossless, &fast_rebuilt, 0.9f);
            const Bytes plain =
                v2::encode_wavelet_tile_plain(t.view, quality, lossless, &plain_rebuilt, 0.9f);
            // Ends the test on a difference, because the decodes below assume that fast and plain
            // hold the same payload.
            ASSERT_EQ(fast, plain) << "lossless " << lossless << " quality " << int{quality};
            EXPECT_EQ(fast_rebuilt, plain_rebuilt);
            const Bytes plain_decoded = v2::decode_wavelet_tile_plain(
                plain.data(), plain.size(), t.view.width, t.view.height, t.view.channels,
                t.view.bytes_per_sample);
            EXPECT_EQ(decode(fast, t.view), plain_decoded);
            EXPECT_EQ(fast_rebuilt, plain_decoded);
        }
    }
}

// Asking for several scales at once must give what a separate encode for each would, in the order
// of the scales. Work shared between trials therefore must not carry state from one scale into the
// next.
TEST_P(FastTileCoder, TrialsAreSeparateEncodes) {
    const Tile t = tile();
    const float scales[] = {1.0f, 0.9f, 0.5f};
    const std::vector<v2::WaveletTrial> trials = v2::encode_lossy_wavelet_trials(t.view, 4, scales, 3);
    ASSERT_EQ(trials.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        Bytes rebuilt;
        EXPECT_EQ(trials[i].payload, v2::encode_wavelet_tile(t.view, 4, false, &rebuilt, scales[i]));
        EXPECT_EQ(trials[i].reconstructed, rebuilt);
    }
}

std::string family_name(bool scalar) { return scalar ? "scalar" : "detected"; }

std::string twin_shape_name(const ::testing::TestParamInfo<std::tuple<TwinShape, bool>>& info) {
    const TwinShape& s = std::get<0>(info.param);
    // Indexed by the value of Fill, so the order has to follow the enum and each new fill needs an
    // entry, or the read runs past the table.
    static const char* const fills[] = {"random", "smooth", "extremes", "flat"};
    return std::to_string(s.w) + "x" + std::to_string(s.h) + "_c" + std::to_string(s.ch) + "_" +
           std::to_string(8 * s.bps) + "bit_" + fills[static_cast<int>(s.fill)] + "_" +
           family_name(std::get<1>(info.param));
}

// Each shape runs twice; the Bool parameter is false for detected kernels and true for scalar
// ones.
INSTANTIATE_TEST_SUITE_P(
    Shapes, FastTileCoder,
    ::testing::Combine(::testing::Values(TwinShape{1, 1, 1, 1, Fill::Random},
                                         TwinShape{3, 2, 2, 2, Fill::Random},
                                         TwinShape{16, 16, 3, 1, Fill::Smooth},
                                         TwinShape{17, 33, 4, 1, Fill::Extremes},
                                         TwinShape{64, 64, 3, 1, Fill::Smooth},
                                         TwinShape{64, 64, 1, 2, Fill::Random},
                                         TwinShape{100, 60, 5, 2, Fill::Extremes},
                                         TwinShape{2, 200, 1, 1, Fill::Smooth},
                                         TwinShape{40, 9, 16, 2, Fill::Smooth},
                                         TwinShape{48, 48, 2, 1, Fill::Flat},
                                         TwinShape{256, 256, 3, 2, Fill::Smooth}),
                       ::testing::Bool()),
    twin_shape_name);

// Payloads the encoder never writes: any padded sides, raster order, the
// read-only variant, 5/3 with other steps, coefficients past int32 and past
// what int32 lifting takes, steps that overflow, and damage of every kind.
// Both decoders must give the same pixels or the same message.
struct Outcome {
    Bytes pixels;
    std::string error;
    // Comparing both fields means that success on one side and an error on the other never count
    // as agreement.
    bool operator==(const Outcome& o) const { return pixels == o.pixels && error == o.error; }
};

template <typename Decoder>
Outcome outcome(Decoder decoder, const Bytes& payload, std::uint32_t w, std::uint32_t h,
                std::uint8_t ch, std::uint8_t bps) {
    // When the decoder throws, the assignment to pixels does not happen and they stay empty, so
    // two failures are equal if their messages are.
    Outcome o;
    o.error = thrown_message<std::runtime_error>(
        [&] { o.pixels = decoder(payload.data(), payload.size(), w, h, ch, bps); });
    return o;
}

// Writes seven bits at a time, lowest first, with 0x80 on each byte but the last: 300 gives AC 02.
// Zero skips the loop and still yields one byte.
void append_varint(Bytes& out, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Mixed: short, medium and long records in streaks, and runs past 127.
enum class Magnitude { Small, Wide, PastInt32, Mixed };

// A zigzag value of one, two or more varint bytes, in streaks of one kind.
std::uint64_t mixed_value(std::mt19937_64& rng, unsigned& kind) {
    // kind belongs to the caller and changes in about one call of six, so records of one length
    // come in streaks, with switches at varying places. Of its ten values, 0 to 5 give one byte, 6
    // to 8 give two, and 9 gives three or four.
    if (rng() % 6 == 0) kind = static_cast<unsigned>(rng() % 10);
    if (kind < 6) return rng() % 128;
    if (kind < 9) return 128 + rng() % (16384 - 128);
    return 16384 + rng() % (1u << 24);
}

// Records of random runs and values; the caller's channel count of them.
Bytes random_payload(std::mt19937_64& rng, std::uint16_t pw, std::uint16_t ph, std::uint8_t levels_byte,
                     std::uint8_t variant, float quantizer, std::uint8_t ch, Magnitude magnitude) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &quantizer, sizeof bits);
    Bytes payload = header(ph, pw, levels_byte, variant, bits);
    // Largest magnitude for the channel values. The last case allows nearly any 64-bit zigzag
    // value; Mixed falls into it too but takes its values from mixed_value.
    const std::uint64_t top = magnitude == Magnitude::Small ? 600 : magnitude == Magnitude::Wide ? 1u << 30 : ~0ull;
    const bool mixed = magnitude == Magnitude::Mixed;
    unsigned kind = 0;
    for (std::uint8_t c = 0; c < ch; ++c) {
        Bytes stream;
        std::size_t index = 0;
        const std::size_t count = std::size_t{pw} * ph;
        // Stops at random, after about 50 records, or 400 for mixed ones, unless the plane is full
        // first. The rest of the channel is then left to default to zero.
        while (index < count && rng() % (mixed ? 400 : 50) != 0) {
            std::size_t run = rng() % 3 == 0 ? rng() % 40 : 0;
            if (mixed && rng() % 25 == 0) run = 100 + rng() % 200;
            // A record needs room for its run and one value. Stopping here keeps the stream valid,
            // so that refusals come from the damage done later by the test.
            if (index + run >= count) break;
            if (variant != 2) stream.push_back(0);
            append_varint(stream, run);
            // Zigzag values 0 to 2 * top cover -top to top. The draw is made for mixed payloads as
            // well, where its result is dropped, so removing it would change the sequence of
            // random numbers and with it the payloads.
            const std::uint64_t value = rng() % (top == ~0ull ? top : 2 * top + 1);
            append_varint(stream, mixed ? mixed_value(rng, kind) : value);
            index += run + 1;
        }
        payload = with_channel(payload, stream);
    }
    return payload;
}

struct HostileCase {
    const char* name;
    std::uint16_t pw, ph;
    std::uint8_t levels_byte, variant;
    float quantizer;
    Magnitude magnitude;
};

class FastTileDecoder : public ::testing::TestWithParam<std::tuple<HostileCase, bool>> {
protected:
    KernelFamily family_{std::get<1>(GetParam())};
};

TEST_P(FastTileDecoder, AgreesWithThePlainOne) {
    const HostileCase& p = std::get<0>(GetParam());
    // The kernel family is not part of the seed, so both families decode identical payloads.
    std::mt19937_64 rng(p.pw * 31 + p.ph + p.variant);
    // The trial number cycles through one to three channels, both sample widths and tiles up to
    // two columns and one row smaller than the padded plane, so cropping is covered too.
    for (int trial = 0; trial < 12; ++trial) {
        const std::uint8_t ch = static_cast<std::uint8_t>(1 + trial % 3);
        const std::uint8_t bps = static_cast<std::uint8_t>(1 + trial % 2);
        const std::uint32_t w = std::max<std::uint32_t>(1, p.pw - trial % 3);
        const std::uint32_t h = std::max<std::uint32_t>(1, p.ph - trial % 2);
        Bytes payload = random_payload(rng, p.pw, p.ph, p.levels_byte, p.variant, p.quantizer, ch, p.magnitude);
        // The last four trials change one byte after the header. The mask is never zero, so the
        // byte really differs, and each payload has at least one size field there, which keeps the
        // modulus above zero.
        if (trial >= 8) payload[10 + rng() % (payload.size() - 10)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        const Outcome fast = outcome(v2::decode_wavelet_tile, payload, w, h, ch, bps);
        EXPECT_EQ(fast, outcome(v2::decode_wavelet_tile_plain, payload, w, h, ch, bps))
            << "trial " << trial << " error " << fast.error;
    }
}

// Each name says what is unusual: 0x02 lacks the subband flag, variant 0 is one the encoder does
// not write, and 37x129 goes five levels down through 37, 19, 10, 5 and 3. A step of 3.0e38 takes
// even small coefficients far beyond the 64-bit integer range, so the two decoders must agree on
// that conversion as well.
INSTANTIATE_TEST_SUITE_P(
    Payloads, FastTileDecoder,
    ::testing::Combine(
        ::testing::Values(HostileCase{"lossy_64", 64, 64, 0x83, 2, 3.5f, Magnitude::Small},
                          HostileCase{"lossless_64", 64, 64, 0x83, 1, 1.0f, Magnitude::Small},
                          HostileCase{"raster_order", 16, 8, 0x02, 1, 1.0f, Magnitude::Small},
                          HostileCase{"read_only_variant", 32, 16, 0x82, 0, 0.75f, Magnitude::Small},
                          HostileCase{"odd_padded_sides", 100, 60, 0x83, 2, 2.0f, Magnitude::Small},
                          HostileCase{"odd_sides_deep", 37, 129, 0x85, 1, 1.0f, Magnitude::Small},
                          HostileCase{"reversible_step_2", 16, 16, 0x82, 1, 2.0f, Magnitude::Small},
                          HostileCase{"reversible_wide", 32, 32, 0x83, 1, 1.0f, Magnitude::Wide},
                          HostileCase{"reversible_eight_levels", 256, 256, 0x88, 1, 1.0f, Magnitude::Small},
                          HostileCase{"past_int32", 16, 16, 0x82, 2, 1.5f, Magnitude::PastInt32},
                          HostileCase{"overflowing_step", 16, 32, 0x83, 2, 3.0e38f, Magnitude::Wide},
                          HostileCase{"level_0", 5, 3, 0x80, 2, 0.5f, Magnitude::Small},
                          HostileCase{"lossy_mixed_records", 64, 64, 0x83, 2, 1.0f, Magnitude::Mixed},
                          HostileCase{"lossless_mixed_records", 64, 64, 0x83, 1, 1.0f, Magnitude::Mixed}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<HostileCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + family_name(std::get<1>(info.param));
    });

}  // namespace
