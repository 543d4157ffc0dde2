// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "codec_images.hpp"

namespace {

using codec_test::encode_options;
using codec_test::make_image;
using codec_test::Recorder;
using codec_test::TestImage;
using quor::v2::Bytes;
using quor::v2::CodecMode;
using quor::v2::CodecStats;
using quor::v2::ContainerInfo;
using quor::v2::EncodeOptions;
using quor::v2::ErrorCode;
using quor::v2::ExecutionPolicy;
using quor::v2::ImageView;
using quor::v2::SearchPreset;
using quor::v2::Status;
using quor::v2::TileMode;
using quor::v2::TileRecord;

// Exercises the image encoder end to end: test images are encoded, the container is parsed back,
// and its tile records and stored bytes are compared with values worked out independently. The
// helpers at the top slice a tile's payload out of a container and rebuild the matching pixels
// from the source image, so a test can rerun classification or a single tile method on that tile.
// Parameterised suites cover rejected input, header flags, forced codecs, thread counts and
// cancellation. Tests of failed calls fill the outputs with marker values beforehand, because
// leaving them untouched on failure is part of what is checked. Progress tests attach a recorder
// that logs reports and counts cancellation checks.
ContainerInfo parse(const Bytes& b) { return quor::v2::parse_container(b.data(), b.size()); }

Bytes stored_payload(const Bytes& container, const TileRecord& t) {
    // A tile's offset counts from the first byte of the container, header included, so it is added
    // straight to begin(). The casts are there because iterator arithmetic is signed.
    return Bytes(container.begin() + static_cast<std::ptrdiff_t>(t.offset),
                 container.begin() + static_cast<std::ptrdiff_t>(t.offset + t.size));
}

// A compact view of one tile of `img`, the way the encoder cuts it.
struct TileCut {
    Bytes pixels;
    ImageView view;
};

// The returned view points into the pixels held by the same object. Returning by value keeps that
// pointer good, since moving a vector hands over its buffer, but a copied TileCut would still view
// the original's pixels.
TileCut cut(const TestImage& img, const TileRecord& t) {
    TileCut c;
    c.pixels = img.crop(t.x, t.y, t.width, t.height);
    // Starting from the whole image's view carries over the sample format; only the data pointer,
    // size and stride have to be replaced for the tile.
    c.view = img.view();
    c.view.data = c.pixels.data();
    c.view.width = t.width;
    c.view.height = t.height;
    // The crop has no padding between rows, so the stride is exactly one row of samples in bytes:
    // a 16 pixel wide tile with 3 one-byte channels gives 48.
    c.view.row_stride = std::size_t{t.width} * img.channels * img.bps;
    return c;
}

struct BadOptionCase {
    const char* name;
    // Receives both the image and the options, because some cases break the pixel layout and
    // others only a setting.
    std::function<void(TestImage&, EncodeOptions&)> change;
    const char* message;
};

class RejectedOptions : public ::testing::TestWithParam<BadOptionCase> {};

// A failed encode leaves both outputs exactly as they were.
TEST_P(RejectedOptions, InvalidArgumentAndOutputsUntouched) {
    // The starting point is a 20x20 image with matching options, so the rejection comes from what
    // the case changes.
    TestImage img = make_image(20, 20, 1, 8);
    EncodeOptions options = encode_options(8, 16, CodecMode::Raw, SearchPreset::Fast, true);
    GetParam().change(img, options);
    // Marker contents: an encoder that cleared or partly filled the output before failing would be
    // caught by the comparison below, as would one that reset the statistics.
    Bytes encoded{1, 2, 3};
    CodecStats stats;
    stats.raw_tiles = 77;
    const Status s = quor::v2::encode_image(img.view(), options, encoded, &stats);
    EXPECT_EQ(s.code, ErrorCode::InvalidArgument);
    EXPECT_EQ(s.message, GetParam().message);
    EXPECT_EQ(encoded, (Bytes{1, 2, 3}));
    EXPECT_EQ(stats.raw_tiles, 77u);
}

// Sizes the buffer from the current channels and bps, so a case that changes either must do so
// before calling this. The product is widened to size_t first, and the samples become zero.
void resize(TestImage& img, std::uint32_t w, std::uint32_t h) {
    img.width = w;
    img.height = h;
    img.data.assign(std::size_t{w} * h * img.channels * img.bps, 0);
}

// Each numeric case sits just outside a limit, such as quality 0 and 11 or tile size 15 and 257.
// The depth12 case also switches to two-byte samples, so that the depth itself is what gets
// refused. The oversized images are one pixel thick to keep the buffer at 65536 bytes. The last
// two cases expect the message about the view instead of the options. The names become test name
// suffixes, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedOptions,
    ::testing::Values(
        BadOptionCase{"quality0", [](TestImage&, EncodeOptions& o) { o.quality = 0; }, "invalid encode options"},
        BadOptionCase{"quality11", [](TestImage&, EncodeOptions& o) { o.quality = 11; }, "invalid encode options"},
        BadOptionCase{"tile15", [](TestImage&, EncodeOptions& o) { o.tile_size = 15; }, "invalid encode options"},
        BadOptionCase{"tile257", [](TestImage&, EncodeOptions& o) { o.tile_size = 257; }, "invalid encode options"},
        BadOptionCase{"depth12", [](TestImage& i, EncodeOptions& o) { o.bit_depth = 12; i.bps = 2; resize(i, 20, 20); }, "invalid encode options"},
        BadOptionCase{"depth10OneByte", [](TestImage&, EncodeOptions& o) { o.bit_depth = 10; }, "invalid encode options"},
        BadOptionCase{"depth8TwoBytes", [](TestImage& i, EncodeOptions&) { i.bps = 2; resize(i, 20, 20); }, "invalid encode options"},
        BadOptionCase{"width65536", [](TestImage& i, EncodeOptions&) { resize(i, 65536, 1); }, "invalid encode options"},
        BadOptionCase{"height65536", [](TestImage& i, EncodeOptions&) { resize(i, 1, 65536); }, "invalid encode options"},
        BadOptionCase{"metadataTooLong", [](TestImage&, EncodeOptions& o) { o.metadata.assign(quor::v2::kMaxMetadataBytes + 1, 'm'); }, "invalid encode options"},
        BadOptionCase{"channels17", [](TestImage& i, EncodeOptions&) { i.channels = 17; resize(i, 20, 20); }, "invalid image view"},
        BadOptionCase{"nullData", [](TestImage& i, EncodeOptions&) { i.data.clear(); i.data.shrink_to_fit(); }, "invalid image view"}),
    [](const auto& info) { return std::string(info.param.name); });

// Five pixels of three one-byte samples need 15 bytes per row, so the view offers 14.
TEST(Encode, RowStrideOneByteShortIsRejected) {
    const TestImage img = make_image(5, 3, 3, 8);
    ImageView v = img.view();
    v.row_stride -= 1;
    Bytes out;
    const Status s = quor::v2::encode_image(
        v, encode_options(8, 16, CodecMode::Raw, SearchPreset::Fast, true), out, nullptr);
    EXPECT_EQ(s.code, ErrorCode::InvalidArgument);
    EXPECT_EQ(s.message, "row stride is too small");
}

// The accepting side of the limits tested above. With 256 pixel tiles, 65535 columns need 256
// tiles: 255 full ones cover 65280 columns and the last is 255 wide.
TEST(Encode, LargestSidesAndMetadataAreAccepted) {
    TestImage img = make_image(1, 1, 1, 8);
    resize(img, 65535, 1);
    EncodeOptions o = encode_options(8, 256, CodecMode::Raw, SearchPreset::Fast, true);
    o.metadata.assign(quor::v2::kMaxMetadataBytes, 'm');
    const ContainerInfo c = parse(codec_test::encode(img, o));
    EXPECT_EQ(c.width, 65535u);
    EXPECT_EQ(c.tiles.size(), 256u);
    EXPECT_EQ(c.metadata.size(), quor::v2::kMaxMetadataBytes);
}

// The image is far smaller than the 16 pixel tile size, so the single tile must be trimmed to 1x1
// and not padded.
TEST(Encode, OnePixelImageHasOneTile) {
    const TestImage img = make_image(1, 1, 2, 16);
    const ContainerInfo c =
        parse(codec_test::encode(img, encode_options(16, 16, CodecMode::Auto, SearchPreset::Extreme, true)));
    ASSERT_EQ(c.tiles.size(), 1u);
    EXPECT_EQ(c.tiles[0].width, 1u);
    EXPECT_EQ(c.tiles[0].height, 1u);
}

struct FlagCase {
    std::uint8_t channels;
    std::uint8_t depth;
    bool lossless;
    // The expected header flags. In the table, 1 goes with lossless and 2 with decorrelated, so a
    // lossless 8-bit RGB image expects 3 and a lossy one with four channels expects 2.
    std::uint8_t flags;
};

class RawStorage : public ::testing::TestWithParam<FlagCase> {};

// Codec Raw stores each tile's raster verbatim, in the decorrelated domain
// exactly when the image is 8-bit with 3 or 4 channels.
TEST_P(RawStorage, FlagsAndVerbatimRasters) {
    const FlagCase p = GetParam();
    const TestImage img = make_image(40, 20, p.channels, p.depth);
    const Bytes bytes =
        codec_test::encode(img, encode_options(p.depth, 16, CodecMode::Raw, SearchPreset::Balanced, p.lossless));
    const ContainerInfo c = parse(bytes);
    EXPECT_EQ(c.flags, p.flags);
    TestImage expected = img;
    if ((p.flags & quor::v2::kFlagDecorrelated) != 0) {
        // Rebuilds the decorrelated raster one pixel at a time: the second sample is subtracted
        // from the first and the third, while the second and any fourth stay as they are. Stepping
        // by bytes works because the flag is expected only for 8-bit images. The cast wraps modulo
        // 256, so 10 minus 20 is stored as 246.
        for (std::size_t i = 0; i < expected.data.size(); i += p.channels) {
            expected.data[i] = static_cast<std::uint8_t>(img.data[i] - img.data[i + 1]);
            expected.data[i + 2] = static_cast<std::uint8_t>(img.data[i + 2] - img.data[i + 1]);
        }
    }
    // A 40x20 image in 16 pixel tiles makes 3 columns by 2 rows; the right column is 8 wide and
    // the bottom row 4 high, so trimmed tiles are covered too.
    ASSERT_EQ(c.tiles.size(), 6u);
    for (const TileRecord& t : c.tiles) {
        EXPECT_EQ(t.mode, TileMode::Raw);
        // Entropy 0 marks a payload kept without a compressed frame, which is why its raw size and
        // stored size must agree.
        EXPECT_EQ(t.entropy, 0);
        EXPECT_EQ(t.raw_size, t.size);
        EXPECT_EQ(stored_payload(bytes, t), expected.crop(t.x, t.y, t.width, t.height));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RawStorage,
                         ::testing::Values(FlagCase{3, 8, true, 3}, FlagCase{4, 8, false, 2},
                                           FlagCase{2, 8, true, 1}, FlagCase{3, 16, true, 1},
                                           FlagCase{3, 10, false, 0}, FlagCase{5, 8, false, 0},
                                           FlagCase{1, 8, false, 0}));

// The encoder's counters are compared with a recount from the parsed container, so they must
// describe what was stored and not what was tried. 100x70 in 32 pixel tiles gives 4 by 3, hence
// the total of 12.
TEST(Encode, StatisticsCountStoredModes) {
    const TestImage img = make_image(100, 70, 1, 8);
    EncodeOptions o = encode_options(8, 32, CodecMode::Auto, SearchPreset::Balanced, true);
    o.execution = ExecutionPolicy::Threaded;
    o.threads = 3;
    CodecStats stats;
    const ContainerInfo c = parse(codec_test::encode(img, o, &stats));
    CodecStats counted;
    for (const TileRecord& t : c.tiles) quor::v2::count_mode(counted, t.mode);
    EXPECT_EQ(stats.raw_tiles, counted.raw_tiles);
    EXPECT_EQ(stats.predictive_tiles, counted.predictive_tiles);
    EXPECT_EQ(stats.palette_tiles, counted.palette_tiles);
    EXPECT_EQ(stats.wavelet_tiles, counted.wavelet_tiles);
    EXPECT_EQ(stats.raw_tiles + stats.predictive_tiles + stats.palette_tiles + stats.wavelet_tiles, 12u);
    EXPECT_EQ(stats.effective_threads, 3u);
    // Without a stats record the same container comes out.
    Bytes again;
    EXPECT_TRUE(quor::v2::encode_image(img.view(), o, again, nullptr));
    EXPECT_EQ(again, codec_test::encode(img, o));
}

struct ThreadCase {
    bool lossless;
    SearchPreset preset;
};

class ThreadIndependence : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(ThreadIndependence, SameBytesForAnyWorkerCount) {
    const TestImage img = make_image(150, 90, 3, 8, 5);
    EncodeOptions o = encode_options(8, 32, CodecMode::Auto, GetParam().preset, GetParam().lossless);
    o.quality = 6;
    // Taken before the policy is switched to threaded, so every later run is compared with the
    // same bytes. The 15 tiles are more than the largest worker count tried, 8.
    const Bytes reference = codec_test::encode(img, o);
    o.execution = ExecutionPolicy::Threaded;
    for (unsigned threads : {0u, 2u, 3u, 8u}) {
        o.threads = threads;
        EXPECT_EQ(codec_test::encode(img, o), reference) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadIndependence,
                         ::testing::Values(ThreadCase{true, SearchPreset::Balanced},
                                           ThreadCase{false, SearchPreset::Fast},
                                           ThreadCase{false, SearchPreset::Extreme}));

// Mirrors the candidate list for a tile whose classifier picked the ranked mode. Fast tries only
// that mode, with Raw as the fallback. Otherwise a second method joins: Predictive after Palette,
// Wavelet after Predictive. The last line serves Wavelet and any other ranking. Extreme is not
// modelled here, so callers pass Fast or Balanced.
std::vector<TileMode> allowed_modes(SearchPreset preset, TileMode ranked) {
    if (preset == SearchPreset::Fast) return {ranked, TileMode::Raw};
    if (ranked == TileMode::Palette) return {TileMode::Palette, TileMode::Predictive, TileMode::Raw};
    if (ranked == TileMode::Predictive) return {TileMode::Predictive, TileMode::Wavelet, TileMode::Raw};
    return {TileMode::Wavelet, TileMode::Predictive, TileMode::Raw};
}

// Auto with Fast or Balanced may only store what the ranked list offers.
TEST(Encode, AutoStoresOnlyItsCandidates) {
    // One channel means no decorrelation, so tiles cut from the source image are the same samples
    // the encoder classifies.
    const TestImage img = make_image(96, 96, 1, 8, 9);
    for (SearchPreset preset : {SearchPreset::Fast, SearchPreset::Balanced}) {
        const ContainerInfo c =
            parse(codec_test::encode(img, encode_options(8, 16, CodecMode::Auto, preset, false)));
        for (const TileRecord& t : c.tiles) {
            const TileCut tile = cut(img, t);
            const std::vector<TileMode> allowed = allowed_modes(preset, quor::v2::classify_tile(tile.view));
            // The mode is converted to int for the failure message because a uint8_t would be
            // printed as a character.
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), t.mode), allowed.end())
                << "tile " << t.x << "," << t.y << " mode " << int{static_cast<std::uint8_t>(t.mode)};
        }
    }
}

struct ForcedCase {
    CodecMode codec;
    TileMode mode;
};

class ForcedCodec : public ::testing::TestWithParam<ForcedCase> {};

TEST_P(ForcedCodec, StoresTheMethodOrRaw) {
    const TestImage img = make_image(96, 48, 2, 10, 4);
    const ContainerInfo c =
        parse(codec_test::encode(img, encode_options(10, 16, GetParam().codec, SearchPreset::Balanced, true)));
    std::set<TileMode> modes;
    for (const TileRecord& t : c.tiles) modes.insert(t.mode);
    // Checked before the erasures below. The forced method has to win at least one tile, otherwise
    // a container full of Raw fallbacks would pass.
    EXPECT_EQ(modes.count(GetParam().mode), 1u);
    // Raw is removed because a tile may fall back to it under any forced codec. Whatever remains
    // after both erasures is a method that was not asked for.
    modes.erase(TileMode::Raw);
    modes.erase(GetParam().mode);
    EXPECT_TRUE(modes.empty());
}

// The last case casts 9 to a codec and expects Raw in every tile: its expected mode is Raw, so the
// set must hold nothing else.
INSTANTIATE_TEST_SUITE_P(Cases, ForcedCodec,
                         ::testing::Values(ForcedCase{CodecMode::Predictive, TileMode::Predictive},
                                           ForcedCase{CodecMode::Palette, TileMode::Palette},
                                           ForcedCase{CodecMode::Wavelet, TileMode::Wavelet},
                                           ForcedCase{static_cast<CodecMode>(9), TileMode::Raw}));

TEST(Encode, PaletteOnTooManyColorsFallsBackToRaw) {
    TestImage img{16, 17, 1, 2, {}};
    // The factor 211 keeps the samples distinct: the largest is 271 * 211 = 57181, which still
    // fits in 16 bits. The first tile covers the first 16 rows and so holds 256 different values;
    // the second is the single leftover row.
    for (std::uint32_t i = 0; i < 16 * 17; ++i) quor::v2::append_sample(img.data, i * 211, 2);
    const ContainerInfo c =
        parse(codec_test::encode(img, encode_options(16, 16, CodecMode::Palette, SearchPreset::Fast, true)));
    ASSERT_EQ(c.tiles.size(), 2u);
    EXPECT_EQ(c.tiles[0].mode, TileMode::Raw);  // 256 distinct values
    EXPECT_EQ(c.tiles[0].entropy, 0);
}

struct Candidate {
    std::size_t length;
    TileMode mode;
};

// Lossless Extreme scores every method by its level-19 frame; the stored
// tile must be the shortest, the lowest mode winning a tie.
TEST(Encode, LosslessScoreIsPayloadLengthWithModeTieBreak) {
    const TestImage img = make_image(80, 48, 1, 8, 12);
    const Bytes bytes = codec_test::encode(img, encode_options(8, 16, CodecMode::Auto, SearchPreset::Extreme, true));
    for (const TileRecord& t : parse(bytes).tiles) {
        const TileCut tile = cut(img, t);
        // Raw competes with its uncompressed length and is always present, so the list is never
        // empty when the minimum is dereferenced.
        std::vector<Candidate> all{{tile.pixels.size(), TileMode::Raw}};
        const auto add = [&](const Bytes& raw, TileMode mode) {
            // An empty result means the method has nothing to offer for this tile, so it must not
            // enter the contest; compressing it would yield a tiny frame that wins wrongly.
            if (!raw.empty()) all.push_back({quor::v2::compress_zstd(raw, SearchPreset::Extreme).size(), mode});
        };
        add(quor::v2::encode_predictive(tile.view), TileMode::Predictive);
        add(quor::v2::encode_palette(tile.view), TileMode::Palette);
        add(quor::v2::encode_wavelet_tile(tile.view, 8, true, nullptr, 1.0f), TileMode::Wavelet);
        // Orders by length and then by mode number, so two frames of 120 bytes each resolve to the
        // lower mode whatever order they were added in.
        const Candidate best = *std::min_element(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
            return a.length != b.length ? a.length < b.length : a.mode < b.mode;
        });
        EXPECT_EQ(t.mode, best.mode) << "tile " << t.x << "," << t.y;
        // Comparing the size as well shows that the frame which was scored is the length that was
        // stored.
        EXPECT_EQ(t.size, best.length);
    }
}

class Recompression : public ::testing::TestWithParam<SearchPreset> {};

// Lossy Extreme scores at level 9 but stores at level 19: the stored frame
// is the caller's preset applied to the chosen payload.
TEST_P(Recompression, StoredFrameUsesCallersPreset) {
    const TestImage img = make_image(64, 64, 3, 8, 3);
    const Bytes bytes = codec_test::encode(img, encode_options(8, 32, CodecMode::Auto, GetParam(), false));
    int coded = 0;
    for (const TileRecord& t : parse(bytes).tiles) {
        // Tiles without entropy coding hold no frame to unpack, so they are skipped and not
        // counted.
        if (t.entropy == 0) continue;
        ++coded;
        const Bytes stored = stored_payload(bytes, t);
        const Bytes raw = quor::v2::decompress_zstd(stored.data(), stored.size(), t.raw_size);
        // Depends on zstd giving identical output for identical input and level. A frame left over
        // from scoring at a different level would normally differ from this one.
        EXPECT_EQ(quor::v2::compress_zstd(raw, GetParam()), stored);
    }
    // Guards against an empty pass: if every tile were stored raw, the loop would have compared
    // nothing.
    EXPECT_GT(coded, 0);
}

INSTANTIATE_TEST_SUITE_P(Presets, Recompression,
                         ::testing::Values(SearchPreset::Fast, SearchPreset::Balanced, SearchPreset::Extreme));

TEST(EncodeControl, SequentialProgressSequence) {
    const TestImage img = make_image(40, 20, 1, 8);
    Recorder rec;
    // The options keep only a pointer to this object, so it has to stay alive, together with the
    // recorder, until the encode returns.
    const quor::v2::OperationControl control = rec.control();
    EncodeOptions o = encode_options(8, 16, CodecMode::Raw, SearchPreset::Fast, true);
    o.control = &control;
    codec_test::encode(img, o);
    // Six tiles give seven encode reports, counting the one for zero, and then the container
    // report. The order is fixed because one thread does the work.
    EXPECT_EQ(rec.reports, (std::vector<std::string>{"encode 0/6", "encode 1/6", "encode 2/6", "encode 3/6",
                                                     "encode 4/6", "encode 5/6", "encode 6/6",
                                                     "container 6/6"}));
    // Once before the tiles, once per tile, once after them.
    EXPECT_EQ(rec.calls.load(), 8);
}

TEST(EncodeControl, ThreadedProgressReportsEachCountOnce) {
    const TestImage img = make_image(160, 160, 1, 8);
    Recorder rec;
    const quor::v2::OperationControl control = rec.control();
    EncodeOptions o = encode_options(8, 16, CodecMode::Auto, SearchPreset::Fast, true);
    o.execution = ExecutionPolicy::Threaded;
    o.threads = 4;
    o.control = &control;
    codec_test::encode(img, o);
    // 160x160 in 16 pixel tiles is 100 tiles, so there are 101 encode reports from 0 to 100 and
    // one for the container.
    ASSERT_EQ(rec.reports.size(), 102u);
    EXPECT_EQ(rec.reports.front(), "encode 0/100");
    EXPECT_EQ(rec.reports.back(), "container 100/100");
    // Only the first and last reports have a fixed place; the order in between is left open. The
    // 100 entries left must contain 100 different strings, so finding every count also proves that
    // none is repeated.
    std::set<std::string> middle(rec.reports.begin() + 1, rec.reports.end() - 1);
    for (int k = 1; k <= 100; ++k) EXPECT_EQ(middle.count("encode " + std::to_string(k) + "/100"), 1u);
}

struct CancelCase {
    // Which cancellation check answers with a stop, counting from 1.
    int cancel_on_call;
    ExecutionPolicy policy;
    std::vector<std::string> reports;
};

class EncodeCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(EncodeCancel, StopsAtTheCancellationPoint) {
    const TestImage img = make_image(160, 16, 1, 8);  // 10 tiles
    Recorder rec;
    rec.cancel_on_call = GetParam().cancel_on_call;
    const quor::v2::OperationControl control = rec.control();
    EncodeOptions o = encode_options(8, 16, CodecMode::Raw, SearchPreset::Fast, true);
    o.execution = GetParam().policy;
    o.control = &control;
    // Cancelling must follow the same rule as a rejected option: neither the vector nor the
    // statistics may change, even when the stop comes after the last tile.
    Bytes encoded{9};
    CodecStats stats;
    stats.wavelet_tiles = 5;
    const Status s = quor::v2::encode_image(img.view(), o, encoded, &stats);
    EXPECT_EQ(s.code, ErrorCode::Cancelled);
    EXPECT_EQ(s.message, "operation cancelled");
    EXPECT_EQ(encoded, Bytes{9});
    EXPECT_EQ(stats.wavelet_tiles, 5u);
    EXPECT_EQ(rec.reports, GetParam().reports);
}

// The first check comes before any report, so stopping there leaves the list empty under either
// policy. Stopping on call 3 lets the first tile through: calls 1 and 2 pass, 0/10 and 1/10 are
// reported. Call 12 is the check after the ten tiles, so all encode reports appear but the
// container report does not. The later stops run synchronously, where the reports before them are
// predictable.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeCancel,
    ::testing::Values(CancelCase{1, ExecutionPolicy::Synchronous, {}},
                      CancelCase{1, ExecutionPolicy::Threaded, {}},
                      CancelCase{3, ExecutionPolicy::Synchronous, {"encode 0/10", "encode 1/10"}},
                      CancelCase{12, ExecutionPolicy::Synchronous,
                                 {"encode 0/10", "encode 1/10", "encode 2/10", "encode 3/10",
                                  "encode 4/10", "encode 5/10", "encode 6/10", "encode 7/10",
                                  "encode 8/10", "encode 9/10", "encode 10/10"}}));

}  // namespace

namespace {

// The container written into the caller's memory is the one the vector gets;
// the memory is asked for once, with the container's length.
TEST(EncodeInto, SameBytesAndStatistics) {
    const TestImage img = make_image(90, 50, 4, 8, 5);
    const EncodeOptions o = encode_options(8, 32, CodecMode::Auto, SearchPreset::Balanced, true);
    CodecStats plain_stats;
    const Bytes plain = codec_test::encode(img, o, &plain_stats);
    Bytes memory;
    int requests = 0;
    CodecStats stats;
    // This overload takes a callback in place of a vector: it is given the container's length and
    // returns the memory to write to.
    const Status status = quor::v2::encode_image(
        img.view(), o,
        [&](std::size_t n) {
            ++requests;
            // The fill pattern makes gaps visible, since a byte the encoder failed to write would
            // stay 0xA5 and in general differ from the plain container. Sizing to the requested
            // length means the comparison below checks that length too.
            memory.assign(n, 0xA5);
            return memory.data();
        },
        &stats);
    ASSERT_TRUE(status) << status.message;
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(memory, plain);
    EXPECT_EQ(stats.predictive_tiles, plain_stats.predictive_tiles);
    EXPECT_EQ(stats.wavelet_tiles, plain_stats.wavelet_tiles);
}

TEST(EncodeInto, AllocatorThatFailsIsResourceLimitAndNoStatistics) {
    const TestImage img = make_image(40, 40, 3, 8, 5);
    CodecStats stats;
    stats.raw_tiles = 77;
    // The exception thrown by the callback must come back as a status and not escape to the
    // caller. The lambda spells out its return type because a body that only throws would
    // otherwise be deduced as void.
    const Status status = quor::v2::encode_image(
        img.view(), encode_options(8, 16, CodecMode::Auto, SearchPreset::Fast, true),
        [](std::size_t) -> std::uint8_t* { throw std::bad_alloc(); }, &stats);
    EXPECT_EQ(status.code, ErrorCode::ResourceLimit);
    // The marker survives, so statistics may be written only once the output memory has been
    // obtained.
    EXPECT_EQ(stats.raw_tiles, 77u);
}

}  // namespace
