// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "thrown_message.hpp"
#include "v2_core/internal.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using codec_test::thrown_message;
using quor::v2::decode_palette;
using quor::v2::encode_palette;
using quor::v2::ImageView;

ImageView view_of(const Bytes& pixels, std::uint32_t w, std::uint32_t h, std::uint8_t ch,
                  std::uint8_t bps, std::size_t stride = 0) {
    return ImageView{pixels.data(), w, h, ch, bps, stride ? stride : std::size_t{w} * ch * bps};
}

// --- fixed payloads -----------------------------------------------------------

TEST(PaletteEncode, OneColor) {
    const Bytes pixels = {9, 8, 7, 9, 8, 7, 9, 8, 7, 9, 8, 7, 9, 8, 7, 9, 8, 7};  // 3x2 RGB
    const Bytes expected = {1, 0, 9, 8, 7, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(encode_palette(view_of(pixels, 3, 2, 3, 1)), expected);
}

TEST(PaletteEncode, FirstAppearanceOrder) {
    const Bytes pixels = {0xBB, 0xAA};  // B then A
    const Bytes expected = {2, 0, 0xBB, 0xAA, 0, 1};
    EXPECT_EQ(encode_palette(view_of(pixels, 2, 1, 1, 1)), expected);
}

TEST(PaletteEncode, SixteenBitEntriesKeepBothBytes) {
    // Two channels; pixels differ only in the high byte of channel 1.
    const Bytes pixels = {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0x78, 0x57, 0x34, 0x12, 0x78, 0x56};
    const Bytes expected = {2,    0,    0x34, 0x12, 0x78, 0x56, 0x34, 0x12,
                            0x78, 0x57, 0,    1,    0};
    EXPECT_EQ(encode_palette(view_of(pixels, 3, 1, 2, 2)), expected);
}

// 16 x rows tile of 8-bit gray whose pixel i has value i % distinct; values
// past 255 go to a second channel so that up to 257 values exist.
Bytes counting_tile(std::uint32_t pixels, std::uint32_t distinct) {
    Bytes out;
    for (std::uint32_t i = 0; i < pixels; ++i) {
        const std::uint32_t value = i % distinct;
        out.push_back(static_cast<std::uint8_t>(value));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    return out;
}

TEST(PaletteEncode, AcceptsExactly256Values) {
    const Bytes pixels = counting_tile(16 * 20, 256);
    const Bytes payload = encode_palette(view_of(pixels, 16, 20, 2, 1));
    ASSERT_EQ(payload.size(), 2 + 256 * 2 + 16 * 20u);
    EXPECT_EQ(payload[0], 0x00);
    EXPECT_EQ(payload[1], 0x01);
}

TEST(PaletteEncode, Refuses257Values) {
    const Bytes pixels = counting_tile(16 * 20, 257);
    EXPECT_TRUE(encode_palette(view_of(pixels, 16, 20, 2, 1)).empty());
    // The 257th value in the last pixel still counts.
    Bytes late = counting_tile(16 * 20, 256);
    late[late.size() - 1] = 1;
    EXPECT_TRUE(encode_palette(view_of(late, 16, 20, 2, 1)).empty());
}

TEST(PaletteEncode, WidePixelsDifferingInTheirLastByteAreDistinct) {
    // 16 channels of 16 bits: 32-byte pixels, equal but for the last byte.
    Bytes pixels(3 * 32, 0x11);
    pixels[63] = 0x12;
    pixels[95] = 0x13;
    const Bytes payload = encode_palette(view_of(pixels, 3, 1, 16, 2));
    ASSERT_EQ(payload.size(), 2 + 3 * 32 + 3u);
    EXPECT_EQ(payload[0], 3);
    EXPECT_EQ(Bytes(payload.end() - 3, payload.end()), (Bytes{0, 1, 2}));
}

// Decoding into rows 3 bytes longer than the tile's leaves those bytes alone,
// for every pixel size the decoder treats on its own.
class PaletteIntoTarget : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(PaletteIntoTarget, WritesOnlyTheTilesBytes) {
    const std::uint8_t ch = GetParam();
    const std::uint32_t w = 9, h = 4, count = 5;
    std::mt19937 rng(ch);
    Bytes payload = {static_cast<std::uint8_t>(count), 0};
    for (std::size_t i = 0; i < count * ch; ++i) payload.push_back(static_cast<std::uint8_t>(rng()));
    for (std::size_t i = 0; i < w * h; ++i) payload.push_back(static_cast<std::uint8_t>(rng() % count));
    const Bytes packed = decode_palette(payload.data(), payload.size(), w, h, ch, 1);
    const std::size_t line = std::size_t{w} * ch, stride = line + 3;
    Bytes target(stride * h, 0x7E);
    quor::v2::decode_palette_into(payload.data(), payload.size(), w, h, ch, 1,
                                  quor::v2::PixelTarget{target.data(), stride});
    for (std::uint32_t y = 0; y < h; ++y) {
        EXPECT_EQ(Bytes(target.begin() + y * stride, target.begin() + y * stride + line),
                  Bytes(packed.begin() + y * line, packed.begin() + (y + 1) * line));
        EXPECT_EQ(Bytes(target.begin() + y * stride + line, target.begin() + (y + 1) * stride),
                  Bytes(3, 0x7E))
            << "row " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(PixelBytes, PaletteIntoTarget, ::testing::Values(1, 2, 3, 4, 5, 6, 8, 11));

// --- round trips ----------------------------------------------------------------

struct RoundTrip {
    std::uint32_t w, h;
    std::uint8_t ch, bps;
    std::uint32_t colors;  // size of the set pixels are drawn from
    std::size_t padding;    // extra bytes per row of the source view
    bool runs = false;      // rows often repeat the one above, pixels their left neighbour
};

class PaletteRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(PaletteRoundTrip, RestoresTileWithEntriesInFirstAppearanceOrder) {
    const RoundTrip& c = GetParam();
    const std::size_t pb = std::size_t{c.ch} * c.bps;
    const std::size_t line = c.w * pb, stride = line + c.padding;
    std::mt19937 rng(c.w * 131u + c.h * 17u + c.ch + c.colors);
    std::vector<Bytes> colors(c.colors, Bytes(pb));
    for (auto& color : colors) {
        for (auto& b : color) b = static_cast<std::uint8_t>(rng());
    }
    Bytes pixels(stride * c.h, 0xEE), packed;
    for (std::uint32_t y = 0; y < c.h; ++y) {
        const bool repeat_row = c.runs && y > 0 && rng() % 2 == 0;
        std::size_t pick = rng() % c.colors;
        for (std::uint32_t x = 0; x < c.w; ++x) {
            if (!c.runs || rng() % 4 == 0) pick = rng() % c.colors;
            const Bytes& color = colors[pick];
            std::uint8_t* at = pixels.data() + y * stride + x * pb;
            if (repeat_row) {
                std::copy(at - stride, at - stride + pb, at);
            } else {
                std::copy(color.begin(), color.end(), at);
            }
            packed.insert(packed.end(), at, at + pb);
        }
    }
    const Bytes payload = encode_palette(view_of(pixels, c.w, c.h, c.ch, c.bps, stride));
    ASSERT_FALSE(payload.empty());
    const std::size_t count = payload[0] | (payload[1] << 8);
    const std::set<Bytes> distinct(colors.begin(), colors.end());
    ASSERT_LE(count, distinct.size());
    ASSERT_EQ(payload.size(), 2 + count * pb + std::size_t{c.w} * c.h);
    // Indices never skip ahead: each new one is exactly one past the highest so far.
    int highest = -1;
    for (std::size_t i = 2 + count * pb; i < payload.size(); ++i) {
        ASSERT_LE(payload[i], highest + 1);
        highest = std::max(highest, int{payload[i]});
    }
    EXPECT_EQ(highest + 1, static_cast<int>(count));
    EXPECT_EQ(decode_palette(payload.data(), payload.size(), c.w, c.h, c.ch, c.bps), packed);
}

std::vector<RoundTrip> round_trips() {
    std::vector<RoundTrip> cases;
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {1, 1}, {31, 3}, {33, 5}, {64, 64}, {17, 19}};
    for (auto [w, h] : sizes) {
        for (std::uint8_t ch : {1, 3, 4, 5, 7, 9, 16}) {
            for (std::uint8_t bps : {1, 2}) {
                for (std::uint32_t colors : {1u, 7u, 256u}) {
                    cases.push_back({w, h, ch, bps, colors, 0});
                }
            }
        }
    }
    cases.push_back({40, 6, 3, 2, 50, 5});
    cases.push_back({40, 6, 1, 1, 200, 3});
    for (std::uint8_t ch : {1, 3, 4, 9}) cases.push_back({64, 64, ch, 1, 12, 0, true});
    cases.push_back({33, 40, 3, 2, 256, 7, true});
    return cases;
}

std::string round_trip_name(const ::testing::TestParamInfo<RoundTrip>& info) {
    const RoundTrip& c = info.param;
    return std::to_string(c.w) + "x" + std::to_string(c.h) + "_c" + std::to_string(c.ch) +
           "_b" + std::to_string(c.bps) + "_k" + std::to_string(c.colors) +
           (c.padding ? "_strided" : "") + (c.runs ? "_runs" : "");
}

INSTANTIATE_TEST_SUITE_P(Tiles, PaletteRoundTrip, ::testing::ValuesIn(round_trips()),
                         round_trip_name);

// --- decoder failures ---------------------------------------------------------

struct BadPayload {
    std::string name;
    Bytes payload;
    std::uint32_t w, h;
    std::uint8_t ch, bps;
    std::string message;
};

class PaletteDecodeFailure : public ::testing::TestWithParam<BadPayload> {};

TEST_P(PaletteDecodeFailure, Message) {
    const BadPayload& c = GetParam();
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  decode_palette(c.payload.data(), c.payload.size(), c.w, c.h, c.ch, c.bps);
              }),
              c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, PaletteDecodeFailure,
    ::testing::Values(
        BadPayload{"empty", {}, 1, 1, 1, 1, "truncated palette"},
        BadPayload{"one_byte", {1}, 1, 1, 1, 1, "truncated palette"},
        // The count is checked before the size, so these fail even though
        // their sizes match a 2x1 one-channel tile.
        BadPayload{"count0", {0, 0, 0, 0}, 2, 1, 1, 1, "invalid palette"},
        BadPayload{"count257", [] {
                       Bytes p = {1, 1};
                       p.resize(2 + 257 + 2, 0);
                       return p;
                   }(),
                   2, 1, 1, 1, "invalid palette"},
        BadPayload{"index_short", {2, 0, 5, 6, 0, 1}, 3, 1, 1, 1, "invalid palette payload"},
        BadPayload{"index_long", {2, 0, 5, 6, 0, 1, 0, 1}, 3, 1, 1, 1, "invalid palette payload"},
        BadPayload{"entries_short", {3, 0, 5, 6}, 0, 0, 1, 1, "invalid palette payload"},
        // 65536 * 65536 wraps to 0 in 32 bits; the pixel count must not.
        BadPayload{"pixels_wrap32", {1, 0, 5}, 65536, 65536, 1, 1, "invalid palette payload"},
        BadPayload{"index_equals_count", {2, 0, 5, 6, 0, 2, 1}, 3, 1, 1, 1,
                   "palette index out of range"},
        // Pixels of no bytes give an empty output, yet every index is checked.
        BadPayload{"index_out_of_range_no_channels", {1, 0, 0, 0, 0, 1}, 2, 2, 0, 2,
                   "palette index out of range"},
        BadPayload{"index_out_of_range_no_sample_bytes", {2, 0, 10, 0, 0}, 3, 1, 1, 0,
                   "palette index out of range"}),
    [](const auto& info) { return info.param.name; });

// Indices are checked eight at a time: a tile of 21 pixels holds two
// whole words and a tail of five. For every kind of count (below, at and
// above 128, and the full 256) each index slot may hold the one bad index.
class PaletteIndexCheck : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(PaletteIndexCheck, RefusesAnIndexAboveTheLastEntry) {
    const std::uint32_t count = GetParam(), w = 21;
    Bytes payload = {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)};
    for (std::uint32_t i = 0; i < count; ++i) payload.push_back(static_cast<std::uint8_t>(i * 7));
    const std::size_t indices = payload.size();
    for (std::uint32_t x = 0; x < w; ++x) {
        payload.push_back(static_cast<std::uint8_t>((x * 5 + count - 1) % count));
    }
    const Bytes pixels = decode_palette(payload.data(), payload.size(), w, 1, 1, 1);
    for (std::uint32_t x = 0; x < w; ++x) EXPECT_EQ(pixels[x], payload[2 + payload[indices + x]]) << x;
    payload[indices + 3] = static_cast<std::uint8_t>(count - 1);  // the last entry is valid
    EXPECT_NO_THROW(decode_palette(payload.data(), payload.size(), w, 1, 1, 1));
    if (count == 256) return;  // every byte names an entry
    for (const std::uint32_t bad : {count, (count + 255) / 2, 255u}) {
        for (std::uint32_t x = 0; x < w; ++x) {
            Bytes broken = payload;
            broken[indices + x] = static_cast<std::uint8_t>(bad);
            EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                          decode_palette(broken.data(), broken.size(), w, 1, 1, 1);
                      }),
                      "palette index out of range")
                << "index " << bad << " at " << x;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, PaletteIndexCheck,
                         ::testing::Values(1u, 2u, 100u, 127u, 128u, 129u, 200u, 255u, 256u));

TEST(PaletteDecode, SixteenBitEntries) {
    const Bytes payload = {2, 0, 0x34, 0x12, 0xFF, 0x00, 1, 0, 1};
    const Bytes expected = {0xFF, 0x00, 0x34, 0x12, 0xFF, 0x00};
    EXPECT_EQ(decode_palette(payload.data(), payload.size(), 3, 1, 1, 2), expected);
}

}  // namespace
