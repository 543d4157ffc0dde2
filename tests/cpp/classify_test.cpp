// SPDX-License-Identifier: MIT
// Fixtures are built so that the statistics land exactly on the thresholds
// where it matters: gray levels are integers (channel sums divisible by 3)
// and every sampled step is an integer, so sums and means are exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "v2_core/internal.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using quor::v2::classify_tile;
using quor::v2::ImageView;
using quor::v2::TileMode;
using SampleFn = std::function<std::uint32_t(std::uint32_t x, std::uint32_t y, std::uint32_t c)>;

struct Tile {
    Bytes pixels;
    ImageView view;
};

Tile make_tile(std::uint32_t w, std::uint32_t h, std::uint8_t ch, std::uint8_t bps,
               const SampleFn& fn) {
    Tile t;
    t.pixels.reserve(std::size_t{w} * h * ch * bps);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (std::uint32_t c = 0; c < ch; ++c) {
                const std::uint32_t s = fn(x, y, c);
                t.pixels.push_back(static_cast<std::uint8_t>(s));
                if (bps == 2) t.pixels.push_back(static_cast<std::uint8_t>(s >> 8));
            }
        }
    }
    t.view = ImageView{t.pixels.data(), w, h, ch, bps, std::size_t{w} * ch * bps};
    return t;
}

const char* mode_name(TileMode m) {
    switch (m) {
        case TileMode::Raw: return "Raw";
        case TileMode::Predictive: return "Predictive";
        case TileMode::Palette: return "Palette";
        case TileMode::Wavelet: return "Wavelet";
    }
    return "?";
}

// The encoder's form gives the same answer, and the palette payload exactly
// when the answer is Palette from a scan of every pixel (a shorter side
// below 128); anything the buffer held before is gone.
void expect_encoder_form_agrees(const ImageView& v) {
    Bytes palette = {1, 2, 3};
    const TileMode mode = classify_tile(v, palette);
    EXPECT_STREQ(mode_name(mode), mode_name(classify_tile(v)));
    const bool every_pixel = std::min(v.width, v.height) < 128;
    EXPECT_EQ(palette, mode == TileMode::Palette && every_pixel ? quor::v2::encode_palette(v) : Bytes{});
}

// --- gray-level step and variance thresholds ------------------------------------

// Three 8-bit channels whose sum is 3*v(x): the gray level is exactly v(x),
// constant down each column, so the mean gray step is sum|v(x)-v(x-1)| / w
// (for a square tile). The +-7 offsets only multiply the colors past 256.
SampleFn column_gray(std::function<std::uint32_t(std::uint32_t)> v) {
    return [v](std::uint32_t x, std::uint32_t y, std::uint32_t c) -> std::uint32_t {
        const int t = static_cast<int>((x + y) % 15) - 7;
        const int u = static_cast<int>((x + 2 * y) % 15) - 7;
        const int offsets[3] = {t, u, -t - u};
        return static_cast<std::uint32_t>(static_cast<int>(v(x)) + offsets[c]);
    };
}

// Alternates lo, hi: mean step (w-1)(hi-lo)/w.
std::function<std::uint32_t(std::uint32_t)> alternate(std::uint32_t lo, std::uint32_t hi) {
    return [lo, hi](std::uint32_t x) { return x % 2 ? hi : lo; };
}

// Columns 0..15 alternate 40, 67; columns 16..30 alternate high, high+27.
// For w = 31: step sum 28*27 + high - 40, gray variance above 6000.
std::function<std::uint32_t(std::uint32_t)> two_clusters(std::uint32_t high) {
    return [high](std::uint32_t x) -> std::uint32_t {
        return x < 16 ? (x % 2 ? 67 : 40) : (x % 2 ? high + 27 : high);
    };
}

struct GrayCase {
    std::string name;
    std::uint32_t size;
    std::function<std::uint32_t(std::uint32_t)> columns;
    TileMode expected;
};

class ClassifyGray : public ::testing::TestWithParam<GrayCase> {};

TEST_P(ClassifyGray, Thresholds) {
    const GrayCase& c = GetParam();
    const Tile t = make_tile(c.size, c.size, 3, 1, column_gray(c.columns));
    EXPECT_STREQ(mode_name(classify_tile(t.view)), mode_name(c.expected));
    EXPECT_STREQ(mode_name(quor::v2::classify_tile_plain(t.view)), mode_name(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ClassifyGray,
    ::testing::Values(
        // 28*29/29 = 28 exactly: not above 28, so no variance test.
        GrayCase{"step28_exact", 29, alternate(100, 129), TileMode::Wavelet},
        // 28*30/29 = 28.97 with variance 225 < 5200.
        GrayCase{"step29_flat", 29, alternate(100, 130), TileMode::Predictive},
        // 920/31 = 29.68 with variance ~6800: passes on to the wavelet test.
        GrayCase{"step29_busy", 31, two_clusters(204), TileMode::Wavelet},
        // 930/31 = 30 exactly: not below 30.
        GrayCase{"step30_exact", 31, two_clusters(214), TileMode::Predictive}),
    [](const auto& info) { return info.param.name; });

TEST(Classify, CorrelationOfFirstTwoChannels) {
    // Smooth ramps with 4096 colors; only channel 1 changes.
    auto ramp = [](bool copy) {
        return [copy](std::uint32_t x, std::uint32_t y, std::uint32_t c) -> std::uint32_t {
            if (c == 1) return copy ? 3 * x : 0;
            return c == 0 ? 3 * x : 3 * y;
        };
    };
    EXPECT_EQ(classify_tile(make_tile(64, 64, 3, 1, ramp(true)).view), TileMode::Wavelet);
    EXPECT_EQ(classify_tile(make_tile(64, 64, 3, 1, ramp(false)).view), TileMode::Predictive);
}

TEST(Classify, SingleChannelSixteenBitRampIsWavelet) {
    // Channel 0 stands for channel 1 too, so the correlation is 1.
    auto ramp = [](std::uint32_t x, std::uint32_t y, std::uint32_t) { return 300 * x + 7 * y; };
    EXPECT_EQ(classify_tile(make_tile(64, 64, 1, 2, ramp).view), TileMode::Wavelet);
}

// --- alpha ----------------------------------------------------------------------

enum class AlphaRun { Columns, Rows };

struct AlphaCase {
    std::string name;
    std::uint8_t channels;
    AlphaRun run;
    std::uint32_t tail;
    TileMode expected;
};

// 96x96, channels 0..2 a gray ramp x+y, every channel from 3 on the same
// ramp except the last, which carries 0,255,0,255,0,tail,tail,... along the
// run. Along columns each row steps 4*255 + tail: tail 132 makes the mean
// alpha step exactly 12 per grid point.
SampleFn alpha_tile(const AlphaCase& a) {
    return [a](std::uint32_t x, std::uint32_t y, std::uint32_t c) -> std::uint32_t {
        if (c + 1u < a.channels) return x + y;
        const std::uint32_t i = a.run == AlphaRun::Columns ? x : y;
        return i < 5 ? (i % 2 ? 255 : 0) : a.tail;
    };
}

class ClassifyAlpha : public ::testing::TestWithParam<AlphaCase> {};

TEST_P(ClassifyAlpha, MeanStepAboveTwelveIsPredictive) {
    const AlphaCase& c = GetParam();
    const Tile t = make_tile(96, 96, c.channels, 1, alpha_tile(c));
    EXPECT_STREQ(mode_name(classify_tile(t.view)), mode_name(c.expected));
    EXPECT_STREQ(mode_name(quor::v2::classify_tile_plain(t.view)), mode_name(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ClassifyAlpha,
    ::testing::Values(AlphaCase{"exactly12", 4, AlphaRun::Columns, 132, TileMode::Wavelet},
                      AlphaCase{"above12", 4, AlphaRun::Columns, 133, TileMode::Predictive},
                      // Alpha is compared with the left neighbour only.
                      AlphaCase{"vertical", 4, AlphaRun::Rows, 133, TileMode::Wavelet},
                      // Five channels have no alpha.
                      AlphaCase{"five_channels", 5, AlphaRun::Columns, 133, TileMode::Wavelet}),
    [](const auto& info) { return info.param.name; });

// --- colors and the sampling grid ------------------------------------------------

struct GridCase {
    std::uint32_t w, h;
    std::uint32_t spacing;  // pixels on multiples of it share one color
    TileMode expected;
};

class ClassifyGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(ClassifyGrid, OnlyGridPointsCount) {
    const GridCase& c = GetParam();
    std::mt19937 rng(c.w * 3 + c.h);
    // Near-mid gray for the fixed color keeps noise tiles on the Predictive side.
    const std::uint32_t fixed[3] = {120, 130, 125};
    auto fn = [&](std::uint32_t x, std::uint32_t y, std::uint32_t ch) -> std::uint32_t {
        const std::uint32_t noise = rng() & 0xFF;
        return x % c.spacing == 0 && y % c.spacing == 0 ? fixed[ch] : noise;
    };
    const Tile t = make_tile(c.w, c.h, 3, 1, fn);
    EXPECT_STREQ(mode_name(classify_tile(t.view)), mode_name(c.expected));
    expect_encoder_form_agrees(t.view);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ClassifyGrid,
    ::testing::Values(GridCase{127, 500, 2, TileMode::Predictive},   // step 1
                      GridCase{500, 127, 2, TileMode::Predictive},   // step 1
                      GridCase{128, 128, 2, TileMode::Palette},      // step 2
                      GridCase{128, 128, 4, TileMode::Predictive},   // step 2
                      GridCase{255, 300, 3, TileMode::Palette},      // step 3
                      GridCase{1024, 1024, 16, TileMode::Palette},   // step 16
                      GridCase{1024, 1024, 32, TileMode::Predictive}),
    [](const auto& info) {
        const GridCase& c = info.param;
        return std::to_string(c.w) + "x" + std::to_string(c.h) + "_every" +
               std::to_string(c.spacing);
    });

class ClassifyColors : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ClassifyColors, PaletteUpTo256) {
    // Pixel i has color i % k: channel 0 its low byte, channel 1 its high
    // byte. Channels 0 and 1 never both exceed 0, so the correlation is 0.
    const std::uint32_t k = GetParam();
    auto fn = [k](std::uint32_t x, std::uint32_t y, std::uint32_t c) -> std::uint32_t {
        const std::uint32_t color = (y * 64 + x) % k;
        return c == 0 ? color & 0xFF : c == 1 ? color >> 8 : 0;
    };
    const Tile t = make_tile(64, 64, 3, 1, fn);
    EXPECT_EQ(classify_tile(t.view), k <= 256 ? TileMode::Palette : TileMode::Predictive);
    expect_encoder_form_agrees(t.view);
}

INSTANTIATE_TEST_SUITE_P(Counts, ClassifyColors, ::testing::Values(1u, 2u, 255u, 256u, 257u));

TEST(Classify, OneColorSixteenBitIsPalette) {
    auto fn = [](std::uint32_t, std::uint32_t, std::uint32_t c) { return 40000u + c; };
    EXPECT_EQ(classify_tile(make_tile(300, 17, 4, 2, fn).view), TileMode::Palette);
}

// --- integer sums and bounds against the defined computation ----------------------

// Tiles on a threshold are left to the defined computation.
TEST(ClassifyBounds, DeferTilesOnAThreshold) {
    const Tile gray28 = make_tile(29, 29, 3, 1, column_gray(alternate(100, 129)));
    const Tile gray30 = make_tile(31, 31, 3, 1, column_gray(two_clusters(214)));
    const Tile alpha12 =
        make_tile(96, 96, 4, 1, alpha_tile(AlphaCase{"", 4, AlphaRun::Columns, 132, TileMode::Wavelet}));
    for (const Tile* t : {&gray28, &gray30, &alpha12}) {
        EXPECT_FALSE(quor::v2::classify_by_bounds(t->view).has_value());
    }
}

enum class Pattern { Noise, Smooth, Ramp, Copy, Edges };

struct TwinCase {
    std::uint32_t w, h;
    std::uint8_t ch, bps;
    Pattern pattern;
    std::size_t padding;  // spare bytes after every row of the view
};

// Deterministic tiles of many kinds, read through a view whose rows may be
// longer than the pixels.
struct PaddedTile {
    Bytes pixels;
    ImageView view;
};

PaddedTile make_twin_tile(const TwinCase& c) {
    std::mt19937 rng(c.w * 977u + c.h * 31u + c.ch * 7u + c.bps + static_cast<unsigned>(c.pattern));
    const std::uint32_t top = c.bps == 2 ? 0xFFFF : 0xFF;
    const std::size_t line = std::size_t{c.w} * c.ch * c.bps, stride = line + c.padding;
    PaddedTile t;
    t.pixels.assign(stride * c.h, 0x5A);
    for (std::uint32_t y = 0; y < c.h; ++y) {
        for (std::uint32_t x = 0; x < c.w; ++x) {
            for (std::uint32_t k = 0; k < c.ch; ++k) {
                std::uint32_t v = 0;
                switch (c.pattern) {
                    case Pattern::Noise: v = rng(); break;
                    case Pattern::Smooth: v = (x * 3 + y * 2 + k * 50) * (top / 255) + rng() % 4; break;
                    case Pattern::Ramp: v = (x * 5 + y + (rng() % 9)) * (top / 255); break;
                    case Pattern::Copy: v = (k == 2 ? y * 3 : x * 4 + y) * (top / 255) + rng() % 2; break;
                    case Pattern::Edges: v = ((x / 3 + y / 5) % 2 ? top : 0) - (rng() % 40); break;
                }
                std::uint8_t* p = t.pixels.data() + y * stride + (std::size_t{x} * c.ch + k) * c.bps;
                p[0] = static_cast<std::uint8_t>(v & top);
                if (c.bps == 2) p[1] = static_cast<std::uint8_t>((v & top) >> 8);
            }
        }
    }
    t.view = ImageView{t.pixels.data(), c.w, c.h, c.ch, c.bps, stride};
    return t;
}

class ClassifyTwins : public ::testing::TestWithParam<TwinCase> {};

TEST_P(ClassifyTwins, SameModeAsDefinedComputation) {
    const PaddedTile t = make_twin_tile(GetParam());
    const TileMode plain = quor::v2::classify_tile_plain(t.view);
    EXPECT_STREQ(mode_name(classify_tile(t.view)), mode_name(plain));
    expect_encoder_form_agrees(t.view);
    // Away from the thresholds the bounds alone must settle the answer.
    if (plain != TileMode::Palette) {
        const auto bounded = quor::v2::classify_by_bounds(t.view);
        ASSERT_TRUE(bounded.has_value());
        EXPECT_STREQ(mode_name(*bounded), mode_name(plain));
    }
}

std::vector<TwinCase> twin_cases() {
    std::vector<TwinCase> cases;
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{64, 64}, {17, 40}, {130, 129}, {300, 20}};
    for (auto [w, h] : sizes) {
        for (std::uint8_t ch : {1, 2, 3, 4, 5}) {
            for (std::uint8_t bps : {1, 2}) {
                for (Pattern p : {Pattern::Noise, Pattern::Smooth, Pattern::Ramp, Pattern::Copy,
                                  Pattern::Edges}) {
                    cases.push_back({w, h, ch, bps, p, 0});
                }
            }
        }
    }
    cases.push_back({64, 64, 3, 1, Pattern::Smooth, 7});
    cases.push_back({130, 129, 4, 2, Pattern::Noise, 3});
    cases.push_back({520, 300, 3, 1, Pattern::Copy, 0});  // more than 256 grid columns
    return cases;
}

std::string twin_name(const ::testing::TestParamInfo<TwinCase>& info) {
    static const char* const patterns[] = {"noise", "smooth", "ramp", "copy", "edges"};
    const TwinCase& c = info.param;
    return std::to_string(c.w) + "x" + std::to_string(c.h) + "_c" + std::to_string(c.ch) + "_b" +
           std::to_string(c.bps) + "_" + patterns[static_cast<int>(c.pattern)] +
           (c.padding ? "_strided" : "");
}

INSTANTIATE_TEST_SUITE_P(Tiles, ClassifyTwins, ::testing::ValuesIn(twin_cases()), twin_name);

}  // namespace
