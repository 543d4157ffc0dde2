// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "codec_images.hpp"
#include "thrown_message.hpp"

namespace {

using codec_test::decode;
using codec_test::encode_options;
using codec_test::make_image;
using codec_test::Recorder;
using codec_test::region;
using codec_test::TestImage;
using codec_test::whole_image;
using quor::v2::Bytes;
using quor::v2::CodecMode;
using quor::v2::ContainerInfo;
using quor::v2::DecodeOptions;
using quor::v2::DecodeResult;
using quor::v2::ErrorCode;
using quor::v2::ExecutionPolicy;
using quor::v2::SearchPreset;
using quor::v2::Status;
using quor::v2::TileRecord;
using quor::v2::TileMode;

// Encodes generated images and decodes them whole, by region, through a region plan and into
// memory owned by the caller, comparing the output byte for byte. Lossless tests compare with the
// source image, while the region tests share one lossy sample and compare with crops of its
// whole-image decode. Other tests damage containers, assemble bad ones by hand, set output limits
// or cancel midway, then check the error code and often the message. Several fill the result with
// marker values first, to show that a refused decode leaves them in place.
ContainerInfo parse(const Bytes& b) { return quor::v2::parse_container(b.data(), b.size()); }

// Every codec, preset, depth and channel count must come back bit-exact:
// 37 x 21 in 16-pixel tiles gives clipped edge tiles on both axes.
using RoundTripCase = std::tuple<CodecMode, SearchPreset, int, int>;

class LosslessRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(LosslessRoundTrip, DecodesExactly) {
    const auto [codec, preset, depth, channels] = GetParam();
    const TestImage img = make_image(37, 21, static_cast<std::uint8_t>(channels),
                                     static_cast<std::uint8_t>(depth), 17);
    const Bytes bytes =
        codec_test::encode(img, encode_options(static_cast<std::uint8_t>(depth), 16, codec, preset, true));
    DecodeResult out;
    const Status s = decode(bytes, whole_image(), out);
    ASSERT_TRUE(s) << s.message;
    EXPECT_EQ(out.width, 37u);
    EXPECT_EQ(out.height, 21u);
    EXPECT_EQ(out.channels, channels);
    EXPECT_EQ(out.bit_depth, depth);
    // Comparing inside EXPECT_TRUE reports a mismatch without printing the pixel vectors.
    EXPECT_TRUE(out.pixels == img.data);
}

// Builds names such as AutoFastDepth8Channels1. The arrays are indexed by the enums' integer
// values, so their order must follow the enumerators. GoogleTest needs names that are unique and
// made of letters, digits and underscores, so all four parameters go in and no dashes are used.
std::string round_trip_name(const ::testing::TestParamInfo<RoundTripCase>& info) {
    static const char* const codecs[] = {"Auto", "Raw", "Predictive", "Palette", "Wavelet"};
    static const char* const presets[] = {"Fast", "Balanced", "Extreme"};
    const auto [codec, preset, depth, channels] = info.param;
    return std::string(codecs[static_cast<int>(codec)]) + presets[static_cast<int>(preset)] +
           "Depth" + std::to_string(depth) + "Channels" + std::to_string(channels);
}

// Combine forms the full product: 5 codecs x 3 presets x 3 depths x 5 channel counts, or 225
// tests.
INSTANTIATE_TEST_SUITE_P(
    Table, LosslessRoundTrip,
    ::testing::Combine(::testing::Values(CodecMode::Auto, CodecMode::Raw, CodecMode::Predictive,
                                         CodecMode::Palette, CodecMode::Wavelet),
                       ::testing::Values(SearchPreset::Fast, SearchPreset::Balanced, SearchPreset::Extreme),
                       ::testing::Values(8, 10, 16), ::testing::Values(1, 2, 3, 4, 16)),
    round_trip_name);

struct GeometryCase {
    std::uint32_t width;
    std::uint32_t height;
    std::uint16_t tile_size;
};

class Geometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, TileSizesAndOddImageSizes) {
    const GeometryCase g = GetParam();
    const TestImage img = make_image(g.width, g.height, 3, 8, 23);
    const Bytes bytes =
        codec_test::encode(img, encode_options(8, g.tile_size, CodecMode::Auto, SearchPreset::Balanced, true));
    DecodeResult out;
    ASSERT_TRUE(decode(bytes, whole_image(), out));
    EXPECT_TRUE(out.pixels == img.data);
}

// The sizes leave thin tiles at the edges. A width of 300 in tiles of 23 gives 13 full columns and
// a last one of a single pixel, and the height of 5 is less than one tile. 257 x 258 in tiles of
// 256 gives a 2 x 2 grid whose corner tile is 1 x 2.
INSTANTIATE_TEST_SUITE_P(Cases, Geometry,
                         ::testing::Values(GeometryCase{1, 1, 16}, GeometryCase{1, 1, 256},
                                           GeometryCase{17, 16, 16}, GeometryCase{300, 5, 23},
                                           GeometryCase{129, 70, 64}, GeometryCase{260, 40, 255},
                                           GeometryCase{257, 258, 256}));

// An 8-bit color image, lossy, so the decorrelation and all four methods
// take part in the region tests below.
struct Sample {
    // Members are initialized in declaration order, so img must stay above bytes, which encodes
    // it. 100 x 70 in 32-pixel tiles makes 4 columns and 3 rows, 12 tiles in all, with the last
    // column 4 pixels wide and the last row 6 high. The tile counts and progress reports expected
    // below depend on this grid.
    TestImage img = make_image(100, 70, 3, 8, 31);
    Bytes bytes = codec_test::encode(img, encode_options(8, 32, CodecMode::Auto, SearchPreset::Balanced, false));
    Bytes whole;

    // A constructor cannot use ASSERT_TRUE, which returns from the enclosing function, so a failed
    // decode is recorded and construction goes on.
    Sample() {
        DecodeResult out;
        EXPECT_TRUE(decode(bytes, whole_image(), out));
        whole = out.pixels;
    }

    // The same rectangle cut from the whole-image decode.
    Bytes crop(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) const {
        // The copy of img supplies the dimensions only; its samples are replaced by the decoded
        // ones, because lossy coding means the source pixels are not the expected output.
        TestImage decoded = img;
        decoded.data = whole;
        return decoded.crop(x, y, w, h);
    }
};

// The sample is built on first use and then shared by the tests in the process. It is const, so a
// test that wants to damage the container has to copy it first.
const Sample& sample_image() {
    static const Sample s;
    return s;
}

// The plan path: `options` without a region, the region planned on the
// parsed container, and the whole container as the one piece.
Status decode_planned(const Bytes& bytes, const quor::v2::Region& r, const DecodeOptions& options,
                      DecodeResult& out) {
    // plan_region throws std::invalid_argument for a region outside the image, and nothing here
    // catches it, so callers pass only valid regions.
    const ContainerInfo head = parse(bytes);
    const std::vector<quor::v2::ContainerPiece> whole{{0, bytes.data(), bytes.size()}};
    return codec_test::decode_plan(head, quor::v2::plan_region(head, r), whole, options, out);
}

struct RoiCase {
    std::uint32_t x, y, w, h;
    std::size_t tiles;  // 0: rejected
};

class Roi : public ::testing::TestWithParam<RoiCase> {};

// The tiles field is both the expected tile count and the switch between the two outcomes. A
// region with 0 must be refused by the decoder and by the planner alike; any other must match the
// crop, and the planned decode must then agree with the direct one.
TEST_P(Roi, EqualsCropOfWholeDecodeOrIsRejected) {
    const Sample& s = sample_image();
    const RoiCase r = GetParam();
    Recorder rec;
    const quor::v2::OperationControl control = rec.control();
    DecodeOptions o = region(r.x, r.y, r.w, r.h);
    o.control = &control;
    DecodeResult out;
    // A marker value: a rejected region must leave the caller's result as it was, so the width
    // still has to be 5 afterwards.
    out.width = 5;
    const Status status = decode(s.bytes, o, out);
    const quor::v2::Region planned{r.x, r.y, r.w, r.h};
    if (r.tiles == 0) {
        EXPECT_EQ(status.code, ErrorCode::InvalidArgument);
        EXPECT_EQ(status.message, "ROI is outside image");
        EXPECT_EQ(out.width, 5u);
        EXPECT_TRUE(rec.reports.empty());
        // No plan is made of it, with the same message.
        EXPECT_EQ(codec_test::thrown_message<std::invalid_argument>(
                      [&] { quor::v2::plan_region(parse(s.bytes), planned); }),
                  "ROI is outside image");
        return;
    }
    ASSERT_TRUE(status) << status.message;
    EXPECT_EQ(out.width, r.w);
    EXPECT_EQ(out.height, r.h);
    EXPECT_TRUE(out.pixels == s.crop(r.x, r.y, r.w, r.h));
    const auto& st = out.stats;
    // The per-method counters must add up to the tiles the region touches, so decoding extra tiles
    // and cropping afterwards would show here even if the pixels were right.
    EXPECT_EQ(st.raw_tiles + st.predictive_tiles + st.palette_tiles + st.wavelet_tiles, r.tiles);
    EXPECT_EQ(rec.reports.front(), "decode 0/" + std::to_string(r.tiles));
    // There is one report before any tile and one more per tile, so the whole image with its 12
    // tiles gives 13 reports.
    EXPECT_EQ(rec.reports.size(), r.tiles + 1);

    // Decoding the plan of the region gives the same result and reports.
    Recorder plan_rec;
    const quor::v2::OperationControl plan_control = plan_rec.control();
    DecodeOptions no_region = whole_image();
    no_region.control = &plan_control;
    DecodeResult from_plan;
    ASSERT_TRUE(decode_planned(s.bytes, planned, no_region, from_plan));
    EXPECT_TRUE(from_plan.pixels == out.pixels);
    EXPECT_EQ(from_plan.width, r.w);
    EXPECT_EQ(from_plan.stats.predictive_tiles, st.predictive_tiles);
    EXPECT_EQ(from_plan.stats.wavelet_tiles, st.wavelet_tiles);
    EXPECT_EQ(plan_rec.reports.size(), rec.reports.size());
    EXPECT_EQ(plan_rec.reports.front(), rec.reports.front());
}

// The 2 x 2 region at (31, 31) straddles the tile border at 32 on both axes and so touches 4
// tiles. In the last two cases x + w overflows 32 bits: 1 + 0xFFFFFFFF wraps to 0 and 0xFFFFFFFF +
// 2 wraps to 1, so a bounds check on the wrapped sum would accept them.
INSTANTIATE_TEST_SUITE_P(
    Cases, Roi,
    ::testing::Values(RoiCase{0, 0, 100, 70, 12}, RoiCase{99, 69, 1, 1, 1}, RoiCase{0, 0, 1, 1, 1},
                      RoiCase{31, 31, 2, 2, 4}, RoiCase{32, 0, 32, 70, 3}, RoiCase{99, 0, 1, 70, 3},
                      RoiCase{100, 0, 1, 1, 0}, RoiCase{0, 70, 1, 1, 0}, RoiCase{0, 0, 0, 5, 0},
                      RoiCase{0, 0, 5, 0, 0}, RoiCase{1, 0, 100, 1, 0}, RoiCase{0, 1, 1, 70, 0},
                      RoiCase{1, 1, 0xFFFFFFFFu, 1, 0}, RoiCase{0xFFFFFFFFu, 0, 2, 1, 0}));

TEST(Decode, WholeRegionEqualsNoRegion) {
    const Sample& s = sample_image();
    DecodeResult out;
    ASSERT_TRUE(decode(s.bytes, region(0, 0, 100, 70), out));
    EXPECT_TRUE(out.pixels == s.whole);
}

struct LimitCase {
    std::int64_t below;  // limit = output size - below; -1: limit 0
    ErrorCode code;
};

class OutputLimit : public ::testing::TestWithParam<LimitCase> {};

// The limit is checked before the output exists, so a refused decode leaves
// the caller's result exactly as it was.
TEST_P(OutputLimit, CheckedBeforeAllocation) {
    const Sample& s = sample_image();
    DecodeOptions o = region(10, 10, 20, 5);
    const std::uint64_t size = 20 * 5 * 3;
    // The region needs 20 x 5 x 3 = 300 bytes. A below of 0 sets the limit to exactly 300, which
    // is still allowed, and 1 sets it to 299, which is refused. The negative value is handled
    // apart because it stands for a limit of 0, not for an offset.
    o.max_output_bytes = GetParam().below < 0 ? 0 : size - static_cast<std::uint64_t>(GetParam().below);
    DecodeResult out;
    out.pixels = {7};
    // Copied before the first decode, so both paths start from the same marker pixel and can be
    // compared afterwards even when both are refused.
    DecodeResult planned = out;
    const Status status = decode(s.bytes, o, out);
    EXPECT_EQ(status.code, GetParam().code);
    if (GetParam().code == ErrorCode::ResourceLimit) {
        // The text of bad_alloc depends on the standard library, so it is asked for here and not
        // written out.
        EXPECT_EQ(status.message, std::bad_alloc().what());
        EXPECT_EQ(out.pixels, Bytes{7});
    } else {
        EXPECT_EQ(out.pixels.size(), size);
    }
    // A plan's region was checked when planned; the limit is still the decode's.
    const Status from_plan = decode_planned(s.bytes, {10, 10, 20, 5}, o, planned);
    EXPECT_EQ(from_plan.code, status.code);
    EXPECT_EQ(from_plan.message, status.message);
    EXPECT_EQ(planned.pixels, out.pixels);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputLimit,
                         ::testing::Values(LimitCase{0, ErrorCode::Ok}, LimitCase{1, ErrorCode::ResourceLimit},
                                           LimitCase{-1, ErrorCode::ResourceLimit}));

// The output would be a single byte, the smallest there is, so a limit of zero has to mean zero
// bytes and not "no limit".
TEST(Decode, ZeroLimitFailsEvenForOnePixel) {
    const TestImage img = make_image(1, 1, 1, 8);
    DecodeOptions o = whole_image();
    o.max_output_bytes = 0;
    DecodeResult out;
    const Status status = decode(
        codec_test::encode(img, encode_options(8, 16, CodecMode::Raw, SearchPreset::Fast, true)), o, out);
    EXPECT_EQ(status.code, ErrorCode::ResourceLimit);
}

// Tile 4 of the 4 x 3 grid covers x 0..31, y 32..63.
TEST(Decode, DamagedPayloadMattersOnlyInsideTheRegion) {
    const Sample& s = sample_image();
    const TileRecord t = parse(s.bytes).tiles[4];
    ASSERT_EQ(t.x, 0);
    ASSERT_EQ(t.y, 32);
    Bytes damaged = s.bytes;
    // Flips one bit in the middle of the stored payload, which leaves the header and the tile's
    // position and size intact.
    damaged[t.offset + t.size / 2] ^= 0x40;
    struct Case {
        DecodeOptions options;
        bool meets;
    } cases[] = {{whole_image(), true},       {region(31, 63, 1, 1), true},  {region(30, 20, 4, 13), true},
                 {region(32, 32, 68, 38), false}, {region(0, 0, 100, 32), false}, {region(0, 64, 40, 6), false}};
    for (const Case& c : cases) {
        DecodeResult out;
        const Status status = decode(damaged, c.options, out);
        if (c.meets) {
            EXPECT_EQ(status.code, ErrorCode::CorruptData);
            EXPECT_EQ(status.message, "QUOR v2 tile checksum mismatch");
        } else {
            ASSERT_TRUE(status) << status.message;
            EXPECT_TRUE(out.pixels == s.crop(c.options.roi_x, c.options.roi_y, c.options.roi_width,
                                             c.options.roi_height));
        }
    }
}

// Containers assembled by hand: one 16 x 16 8-bit gray tile.
Bytes one_tile_container(TileMode mode, std::uint8_t entropy, const Bytes& payload,
                         std::uint32_t raw_size) {
    ContainerInfo c;
    c.bit_depth = 8;
    c.channels = 1;
    c.width = 16;
    c.height = 16;
    c.tile_size = 16;
    TileRecord t;
    t.width = 16;
    t.height = 16;
    t.mode = mode;
    t.entropy = entropy;
    t.layers = 1;
    // The decompressed size is passed separately from the payload so that a caller can make the
    // two disagree.
    t.raw_size = raw_size;
    t.payload = payload;
    c.tiles.push_back(t);
    return quor::v2::write_container(c);
}

TEST(Decode, BadStoredPayloadsAreCorruptData) {
    const TestImage img = make_image(16, 16, 1, 8);
    const Bytes predictive = quor::v2::encode_predictive(img.view());
    const Bytes frame = quor::v2::compress_zstd(predictive, SearchPreset::Fast);
    const auto size = [](const Bytes& b) { return static_cast<std::uint32_t>(b.size()); };
    const struct {
        Bytes container;
        const char* message;
    } cases[] = {
        {one_tile_container(TileMode::Predictive, 1, frame, size(predictive) + 1), "invalid zstd tile payload"},
        {one_tile_container(TileMode::Predictive, 1, frame, size(predictive) - 1), "invalid zstd tile payload"},
        {one_tile_container(TileMode::Raw, 0, Bytes(255, 1), 255), "invalid raw tile length"},
        {one_tile_container(TileMode::Raw, 1, quor::v2::compress_zstd(Bytes(257, 1), SearchPreset::Fast), 257),
         "invalid raw tile length"},
    };
    for (const auto& c : cases) {
        DecodeResult out;
        const Status status = decode(c.container, whole_image(), out);
        EXPECT_EQ(status.code, ErrorCode::CorruptData);
        EXPECT_EQ(status.message, c.message);
    }
    // The same frame with the right size decodes, so the cases above fail
    // for the stated reason only.
    DecodeResult out;
    ASSERT_TRUE(decode(one_tile_container(TileMode::Predictive, 1, frame, size(predictive)), whole_image(), out));
    EXPECT_TRUE(out.pixels == img.data);
    ASSERT_TRUE(decode(one_tile_container(TileMode::Raw, 1, quor::v2::compress_zstd(img.data, SearchPreset::Fast),
                                          256),
                       whole_image(), out));
    EXPECT_TRUE(out.pixels == img.data);
}

// The marker in metadata shows that nothing from a container is written to the result until its
// header has been accepted.
TEST(Decode, ParserFailureLeavesResultUntouched) {
    const Bytes junk(25, 0);
    DecodeResult out;
    out.metadata = "keep";
    const Status status = decode(junk, whole_image(), out);
    EXPECT_EQ(status.code, ErrorCode::CorruptData);
    EXPECT_EQ(status.message, "not a supported QUO2 container");
    EXPECT_EQ(out.metadata, "keep");
}

// With clear_bit false the test sets the flag itself. That matters for the 16-bit case, where the
// flag must be present and still have no effect.
struct FlagCase {
    std::uint8_t depth;
    std::uint8_t channels;
    bool clear_bit;
    bool expect_original;
};

class DecorrelationFlag : public ::testing::TestWithParam<FlagCase> {};

// Flag bit 1 alone decides the undo, and only for 8-bit images of 3+
// channels; the flags byte is outside every checksum.
TEST_P(DecorrelationFlag, UndoneOnlyWhenFlaggedAndEightBit) {
    const FlagCase p = GetParam();
    const TestImage img = make_image(20, 20, p.channels, p.depth);
    // Raw tiles keep the samples as they were handed to the tile method, so clearing the flag
    // exposes the stored differences directly.
    Bytes bytes = codec_test::encode(img, encode_options(p.depth, 16, CodecMode::Raw, SearchPreset::Fast, true));
    if (p.clear_bit) bytes[5] &= static_cast<std::uint8_t>(~2u); else bytes[5] |= 2;
    DecodeResult out;
    ASSERT_TRUE(decode(bytes, whole_image(), out));
    Bytes decorrelated = img.data;
    // Rebuilds the stored form: green is subtracted from the first and third channels modulo 256,
    // and other channels stay as they are. Red 10 with green 20 becomes 246. The loop needs at
    // least 3 channels and treats each byte as a sample, so its result is used only for the 8-bit
    // case with the flag cleared.
    for (std::size_t i = 0; i < decorrelated.size(); i += p.channels) {
        decorrelated[i] = static_cast<std::uint8_t>(img.data[i] - img.data[i + 1]);
        decorrelated[i + 2] = static_cast<std::uint8_t>(img.data[i + 2] - img.data[i + 1]);
    }
    EXPECT_TRUE(out.pixels == (p.expect_original ? img.data : decorrelated));
}

INSTANTIATE_TEST_SUITE_P(Cases, DecorrelationFlag,
                         ::testing::Values(FlagCase{8, 3, false, true}, FlagCase{8, 4, false, true},
                                           FlagCase{8, 3, true, false}, FlagCase{16, 3, false, true}));

TEST(Decode, TargetLayerAndThreadsDoNotChangeOutput) {
    const Sample& s = sample_image();
    for (std::uint8_t layer : {0, 1, 255}) {
        // With 12 tiles to share, even 8 workers have enough to do, and the statistics must report
        // exactly the requested number.
        for (unsigned threads : {1u, 2u, 8u}) {
            DecodeOptions o = whole_image();
            o.target_layer = layer;
            o.execution = ExecutionPolicy::Threaded;
            o.threads = threads;
            DecodeResult out;
            ASSERT_TRUE(decode(s.bytes, o, out));
            EXPECT_TRUE(out.pixels == s.whole);
            EXPECT_EQ(out.stats.effective_threads, threads);
        }
    }
}

TEST(Decode, ResultCarriesHeaderAndMetadata) {
    const TestImage img = make_image(20, 18, 2, 10);
    auto options = encode_options(10, 16, CodecMode::Auto, SearchPreset::Fast, true);
    // The explicit length of 6 keeps the leading zero byte; built from the literal alone, the
    // string would end there and be empty. Together with the 0xFF byte, it shows that metadata is
    // carried as plain bytes and not as text.
    options.metadata = std::string("\0meta\xff", 6);
    DecodeResult out;
    ASSERT_TRUE(decode(codec_test::encode(img, options), region(3, 4, 5, 6), out));
    EXPECT_EQ(out.metadata, options.metadata);
    EXPECT_EQ(out.bit_depth, 10);
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.stats.effective_threads, 1u);  // synchronous default of whole_image
}

struct DecodeCancelCase {
    int cancel_on_call;
    std::vector<std::string> reports;
};

class DecodeCancel : public ::testing::TestWithParam<DecodeCancelCase> {};

TEST_P(DecodeCancel, StopsBetweenTiles) {
    const Sample& s = sample_image();
    // The control is handed over by pointer, so the recorder and the control must both outlive the
    // decode call.
    Recorder rec;
    rec.cancel_on_call = GetParam().cancel_on_call;
    const quor::v2::OperationControl control = rec.control();
    DecodeOptions o = whole_image();
    o.control = &control;
    DecodeResult out;
    const Status status = decode(s.bytes, o, out);
    EXPECT_EQ(status.code, ErrorCode::Cancelled);
    EXPECT_EQ(status.message, "operation cancelled");
    EXPECT_EQ(rec.reports, GetParam().reports);

    // A fresh recorder is needed because the first one already holds its calls and reports;
    // o.control must then point at the new control.
    Recorder plan_rec;
    plan_rec.cancel_on_call = GetParam().cancel_on_call;
    const quor::v2::OperationControl plan_control = plan_rec.control();
    o.control = &plan_control;
    const Status from_plan = decode_planned(s.bytes, {0, 0, 100, 70}, o, out);
    EXPECT_EQ(from_plan.code, ErrorCode::Cancelled);
    EXPECT_EQ(plan_rec.reports, GetParam().reports);
}

// Cancelling on call n leaves n - 1 reports: call 1 stops before the first report, and call 4
// stops after two of the 12 tiles.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeCancel,
                         ::testing::Values(DecodeCancelCase{1, {}},
                                           DecodeCancelCase{2, {"decode 0/12"}},
                                           DecodeCancelCase{4, {"decode 0/12", "decode 1/12", "decode 2/12"}}));

}  // namespace

namespace {

struct IntoCase {
    std::uint32_t x, y, w, h;
};

class DecodeInto : public ::testing::TestWithParam<IntoCase> {};

// Memory from the caller receives the same pixels as the result vector would;
// it is asked for once, with the region's size, and nothing is left unwritten.
TEST_P(DecodeInto, SamePixelsAsTheVector) {
    const Sample& s = sample_image();
    const IntoCase r = GetParam();
    DecodeResult plain;
    ASSERT_TRUE(decode(s.bytes, region(r.x, r.y, r.w, r.h), plain));
    Bytes memory;
    int requests = 0;
    DecodeResult into;
    const Status status = quor::v2::decode_image(
        s.bytes.data(), s.bytes.size(), region(r.x, r.y, r.w, r.h), into, [&](std::size_t n) {
            ++requests;
            // The fill value makes skipped bytes visible: one that the decoder never wrote stays
            // 0xA5 and differs from the plain decode unless that pixel happens to have the same
            // value. The vector must not be resized after this, since the decoder writes through
            // the returned pointer.
            memory.assign(n, 0xA5);
            return memory.data();
        });
    ASSERT_TRUE(status) << status.message;
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(into.pixels.empty());
    EXPECT_TRUE(memory == plain.pixels);
    EXPECT_EQ(into.width, plain.width);
    EXPECT_EQ(into.stats.predictive_tiles, plain.stats.predictive_tiles);
}

// The middle region spans columns 31 to 70 and rows 5 to 64, so it cuts through 9 tiles and needs
// partial copies on all sides.
INSTANTIATE_TEST_SUITE_P(Regions, DecodeInto,
                         ::testing::Values(IntoCase{0, 0, 100, 70}, IntoCase{31, 5, 40, 60},
                                           IntoCase{99, 69, 1, 1}));

TEST(DecodeIntoFailure, AllocatorThatFailsIsResourceLimit) {
    const Sample& s = sample_image();
    DecodeResult into;
    // The lambda only throws, so its return type has to be spelled out; otherwise it would be
    // deduced as void. The exception must come back as a status and not escape to the caller.
    const Status status = quor::v2::decode_image(s.bytes.data(), s.bytes.size(), whole_image(), into,
                                                 [](std::size_t) -> std::uint8_t* { throw std::bad_alloc(); });
    EXPECT_EQ(status.code, ErrorCode::ResourceLimit);
}

}  // namespace
