// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "thrown_message.hpp"
#include "v2_core/internal.hpp"
#include "v2_simd/simd.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using codec_test::thrown_message;
using quor::v2::decode_predictive;
using quor::v2::encode_predictive;
using quor::v2::ImageView;

// Little-endian raster of w*h*ch samples in raster order.
Bytes raster(const std::vector<std::uint32_t>& samples, std::uint8_t bps) {
    // The low byte goes first, so the 16-bit sample 700 (0x02BC) becomes BC 02. For 8-bit samples
    // the upper bits are dropped.
    Bytes out;
    for (std::uint32_t s : samples) {
        out.push_back(static_cast<std::uint8_t>(s));
        if (bps == 2) out.push_back(static_cast<std::uint8_t>(s >> 8));
    }
    return out;
}

ImageView view_of(const Bytes& pixels, std::uint32_t w, std::uint32_t h, std::uint8_t ch,
                  std::uint8_t bps, std::size_t stride = 0) {
    // A stride of 0 stands for rows packed without padding. The view borrows the vector's memory,
    // so pixels must stay alive and unchanged in size while the view is in use.
    return ImageView{pixels.data(), w, h, ch, bps, stride ? stride : std::size_t{w} * ch * bps};
}

// --- fixed payloads -----------------------------------------------------------

struct PayloadCase {
    std::string name;
    std::uint32_t w, h;
    std::uint8_t bps;
    // Sample values, not bytes: raster() turns them into one or two bytes each according to bps.
    std::vector<std::uint32_t> samples;  // one channel
    Bytes payload;
};

class PredictivePayload : public ::testing::TestWithParam<PayloadCase> {};

// The decoder is fed the listed payload, not the encoder's output, so an error made alike in both
// directions cannot cancel out.
TEST_P(PredictivePayload, EncodesExactlyAndDecodesBack) {
    const PayloadCase& c = GetParam();
    const Bytes pixels = raster(c.samples, c.bps);
    EXPECT_EQ(encode_predictive(view_of(pixels, c.w, c.h, 1, c.bps)), c.payload);
    EXPECT_EQ(decode_predictive(c.payload.data(), c.payload.size(), c.w, c.h, 1, c.bps), pixels);
}

// Each row is a code byte (0 zero, 1 left, 2 up, 3 Paeth) followed by the residuals, 16-bit ones
// low byte first. In "paeth", row 1 predicts 30 from up = 10, leaving 20. At x = 1, left 30, up 20
// and up-left 10 give 30 + 20 - 10 = 40, which is nearest to left, so 40 - 30 leaves 10.
INSTANTIATE_TEST_SUITE_P(
    Examples, PredictivePayload,
    ::testing::Values(
        // Width 1: all four costs tie in row 0, so code 0; later rows copy up.
        PayloadCase{"width1", 1, 3, 1, {5, 5, 5}, {0, 5, 2, 0, 2, 0}},
        // Constant v > 0: left and Paeth tie in row 0, up and Paeth after it.
        PayloadCase{"constant", 3, 3, 1, {7, 7, 7, 7, 7, 7, 7, 7, 7},
                    {1, 7, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}},
        PayloadCase{"constant16", 2, 2, 2, {700, 700, 700, 700},
                    {1, 0xBC, 0x02, 0, 0, 2, 0, 0, 0, 0}},
        PayloadCase{"zero", 3, 2, 1, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
        // 0 predicted from 255 leaves 1; from 65535, bytes 01 00.
        PayloadCase{"wrap8", 5, 1, 1, {255, 0, 1, 2, 3}, {1, 255, 1, 1, 1, 1}},
        PayloadCase{"wrap16", 5, 1, 2, {65535, 0, 1, 2, 3},
                    {1, 0xFF, 0xFF, 1, 0, 1, 0, 1, 0, 1, 0}},
        // Row 1: costs 128, 192, 128, 256. Up ties zero only if the residual
        // 128 costs 128; costed any lower, up would win.
        PayloadCase{"half8", 2, 2, 1, {192, 192, 64, 192}, {1, 192, 0, 0, 64, 192}},
        PayloadCase{"half16", 2, 2, 2, {49152, 49152, 16384, 49152},
                    {1, 0x00, 0xC0, 0, 0, 0, 0x00, 0x40, 0x00, 0xC0}},
        // Row 1: costs 70, 40, 40, 30; Paeth picks left (30) at x = 1.
        PayloadCase{"paeth", 2, 2, 1, {10, 20, 30, 40}, {1, 10, 10, 3, 20, 10}}),
    [](const auto& info) { return info.param.name; });

// --- round trips ----------------------------------------------------------------

enum class Fill { Random, Smooth, Constant };

// One generated tile. The test name is built from these fields, and padding appears there only as
// "_strided", so two cases that differ just in a nonzero padding would get the same name, which
// GoogleTest refuses.
struct RoundTrip {
    std::uint32_t w, h;
    std::uint8_t ch, bps;
    Fill fill;
    std::size_t padding;  // extra bytes per row of the source view
};

std::string round_trip_name(const ::testing::TestParamInfo<RoundTrip>& info) {
    // Indexed by the numeric value of Fill, so the order here must follow the enum. A case reads
    // like "40x5_c3_b1_smooth_strided".
    static const char* const fills[] = {"random", "smooth", "constant"};
    const RoundTrip& c = info.param;
    return std::to_string(c.w) + "x" + std::to_string(c.h) + "_c" + std::to_string(c.ch) +
           "_b" + std::to_string(c.bps) + "_" + fills[static_cast<int>(c.fill)] +
           (c.padding ? "_strided" : "");
}

std::uint32_t fill_value(const RoundTrip& c, std::uint32_t x, std::uint32_t y, std::uint32_t k,
                         std::mt19937& rng) {
    const std::uint32_t mask = c.bps == 2 ? 0xFFFF : 0xFF;
    switch (c.fill) {
        case Fill::Random: return rng() & mask;
        // A slope with noise of 0 to 3: x = 2, y = 1, k = 1 gives 8 + 5 + 40 = 53, so 53 to 56. In
        // larger 8-bit tiles the sum passes 255 and the mask wraps it, which puts jumps from high
        // to low values into smooth data.
        case Fill::Smooth: return (x * (3 + k) + y * 5 + (rng() & 3) + k * 40) & mask;
        // Channels 0, 1 and 2 get 11, 108 and 205, so swapped channels would show up even in a
        // constant tile.
        case Fill::Constant: return (k * 97 + 11) & mask;
    }
    return 0;
}

// Tile with `padding` spare bytes at the end of every row.
Bytes make_tile(const RoundTrip& c, std::size_t stride) {
    // The seed comes from the tile's shape and mt19937's sequence is fixed by the standard, so a
    // failing case yields the same pixels on each run.
    std::mt19937 rng(c.w * 7919u + c.h * 31u + c.ch);
    // Padding keeps the value 0xEE. An encoder that took padding for samples would produce other
    // codes or residuals than the ones the round trip expects.
    Bytes pixels(stride * c.h, 0xEE);
    for (std::uint32_t y = 0; y < c.h; ++y) {
        for (std::uint32_t x = 0; x < c.w; ++x) {
            for (std::uint32_t k = 0; k < c.ch; ++k) {
                const std::uint32_t s = fill_value(c, x, y, k, rng);
                // Channels are interleaved within a pixel. With 3 channels of 16 bits, x = 1 and k
                // = 2 lie (3 + 2) * 2 = 10 bytes into the row.
                std::uint8_t* p = pixels.data() + y * stride + (std::size_t{x} * c.ch + k) * c.bps;
                p[0] = static_cast<std::uint8_t>(s);
                if (c.bps == 2) p[1] = static_cast<std::uint8_t>(s >> 8);
            }
        }
    }
    return pixels;
}

// Drops the padding of each row, because decode_predictive returns packed rows and the source tile
// may be strided.
Bytes compact(const Bytes& pixels, const RoundTrip& c, std::size_t stride) {
    const std::size_t line = std::size_t{c.w} * c.ch * c.bps;
    Bytes out;
    for (std::uint32_t y = 0; y < c.h; ++y) {
        out.insert(out.end(), pixels.begin() + y * stride, pixels.begin() + y * stride + line);
    }
    return out;
}

// The code a row must get, computed plainly: the lowest of the four
// residual-magnitude sums, ties to the lower code.
int plain_code(const ImageView& v, std::uint8_t c, std::int64_t y) {
    const std::int64_t modulus = v.bytes_per_sample == 2 ? 65536 : 256;
    auto at = [&](std::int64_t x, std::int64_t row) -> std::int64_t {
        // Neighbours outside the tile count as 0. In row 0 this makes up equal to zero prediction
        // and Paeth equal to left, so those costs tie and the lower code has to win.
        if (x < 0 || row < 0) return 0;
        const std::uint8_t* p = v.data + row * v.row_stride + (x * v.channels + c) * v.bytes_per_sample;
        return v.bytes_per_sample == 2 ? p[0] | (p[1] << 8) : p[0];
    };
    std::int64_t cost[4] = {0, 0, 0, 0};
    for (std::int64_t x = 0; x < v.width; ++x) {
        const std::int64_t a = at(x - 1, y), b = at(x, y - 1), d = at(x - 1, y - 1);
        const std::int64_t p = a + b - d;
        const std::int64_t pa = std::llabs(p - a), pb = std::llabs(p - b), pc = std::llabs(p - d);
        // Equal distances are settled in the order left, up, up-left. Another order would predict
        // different values and so give a different cost.
        const std::int64_t paeth = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : d);
        const std::int64_t predictions[4] = {0, a, b, paeth};
        for (int k = 0; k < 4; ++k) {
            // The remainder in C++ keeps the sign, so the modulus is added to bring r into
            // 0..modulus-1. The cost is the shorter way round: an 8-bit residual of 192 costs 64,
            // one of 128 costs 128, and one of 255 costs 1.
            const std::int64_t r = ((at(x, y) - predictions[k]) % modulus + modulus) % modulus;
            cost[k] += std::min(r, modulus - r);
        }
    }
    // min_element returns the first of equal minima, which is what gives ties to the lower code.
    return static_cast<int>(std::min_element(cost, cost + 4) - cost);
}

class PredictiveRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(PredictiveRoundTrip, RestoresTileAndPicksCheapestPredictor) {
    const RoundTrip& c = GetParam();
    const std::size_t stride = std::size_t{c.w} * c.ch * c.bps + c.padding;
    const Bytes pixels = make_tile(c, stride);
    const ImageView v = view_of(pixels, c.w, c.h, c.ch, c.bps, stride);
    const Bytes payload = encode_predictive(v);
    const std::size_t row_bytes = 1 + std::size_t{c.w} * c.bps;
    // One code byte plus w samples for each row of each channel: 40x5 with 3 channels of 8 bits
    // takes 3 * 5 * 41 = 615 bytes. The check is fatal because the loop below indexes the payload
    // by this layout.
    ASSERT_EQ(payload.size(), std::size_t{c.ch} * c.h * row_bytes);
    for (std::uint8_t k = 0; k < c.ch; ++k) {
        for (std::uint32_t y = 0; y < c.h; ++y) {
            // Planes follow one another by channel, so the code of channel k, row y is the first
            // byte of row k * h + y. Comparing it with plain_code catches a wrong choice that
            // would still decode correctly.
            ASSERT_EQ(payload[(std::size_t{k} * c.h + y) * row_bytes], plain_code(v, k, y))
                << "channel " << int{k} << " row " << y;
        }
    }
    EXPECT_EQ(decode_predictive(payload.data(), payload.size(), c.w, c.h, c.ch, c.bps),
              compact(pixels, c, stride));
}

std::vector<RoundTrip> round_trips() {
    std::vector<RoundTrip> cases;
    // Widths 31, 32 and 33 sit on both sides of a multiple of 32, where block-wise code changes
    // over to its tail. The grid makes 9 * 5 * 2 * 2 = 180 cases and the four below bring it to
    // 184.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {1, 1}, {1, 9}, {7, 3}, {31, 5}, {32, 4}, {33, 6}, {64, 64}, {97, 13}, {256, 3}};
    for (auto [w, h] : sizes) {
        for (std::uint8_t ch : {1, 2, 3, 4, 16}) {
            for (std::uint8_t bps : {1, 2}) {
                for (Fill f : {Fill::Random, Fill::Smooth}) cases.push_back({w, h, ch, bps, f, 0});
            }
        }
    }
    cases.push_back({65, 7, 3, 1, Fill::Constant, 0});
    cases.push_back({65, 7, 3, 2, Fill::Constant, 0});
    cases.push_back({40, 5, 3, 1, Fill::Smooth, 13});
    // The packed row is 240 bytes, so 7 more make the stride 247. Being odd, it starts every
    // second row at an odd offset, and 16-bit samples there cannot be read as if they were aligned
    // to the first row.
    cases.push_back({40, 5, 3, 2, Fill::Random, 7});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Tiles, PredictiveRoundTrip, ::testing::ValuesIn(round_trips()),
                         round_trip_name);

// --- decoding any payload --------------------------------------------------------

// The decoder as defined: plane by plane, row by row, sample by sample.
Bytes plain_decode(const Bytes& payload, std::uint32_t w, std::uint32_t h, std::uint8_t ch,
                   std::uint8_t bps) {
    const std::uint32_t mask = bps == 2 ? 0xFFFF : 0xFF;
    std::vector<std::uint32_t> samples(std::size_t{w} * h * ch, 0);
    // Reads samples already decoded, with 0 outside the tile as in plain_code. Rows and columns
    // must therefore be filled in ascending order.
    auto at = [&](std::int64_t x, std::int64_t y, std::uint8_t c) -> std::int64_t {
        return x < 0 || y < 0 ? 0 : samples[(y * w + x) * ch + c];
    };
    std::size_t p = 0;
    for (std::uint8_t c = 0; c < ch; ++c) {
        for (std::int64_t y = 0; y < h; ++y) {
            // The code indexes the table of four predictions directly, so the payload must hold
            // codes 0 to 3 and have the exact length. The test below builds it that way.
            const std::uint8_t code = payload[p++];
            for (std::int64_t x = 0; x < w; ++x) {
                std::uint32_t r = payload[p++];
                if (bps == 2) r |= std::uint32_t{payload[p++]} << 8;
                const std::int64_t a = at(x - 1, y, c), b = at(x, y - 1, c), d = at(x - 1, y - 1, c);
                const std::int64_t q = a + b - d;
                const std::int64_t pa = std::llabs(q - a), pb = std::llabs(q - b), pc = std::llabs(q - d);
                const std::int64_t paeth = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : d);
                const std::int64_t predictions[4] = {0, a, b, paeth};
                // The mask undoes the encoder's wrap: in 8 bits, prediction 250 plus residual 10
                // is 260, which becomes 4. The wrapped value is stored, since later neighbours
                // predict from it.
                samples[(y * w + x) * ch + c] = static_cast<std::uint32_t>(r + predictions[code]) & mask;
            }
        }
    }
    std::vector<std::uint32_t> values(samples.begin(), samples.end());
    return raster(values, bps);
}

// The first four values equal the predictor codes 0 to 3 and are cast straight into the payload,
// so their order must not change. Mixed stands for a fresh code in each row.
enum class Codes { AllZero, AllLeft, AllUp, AllPaeth, Mixed };

struct AnyPayload {
    std::uint32_t w, h;
    std::uint8_t ch, bps;
    Codes codes;
};

// Random residuals under the chosen codes, decoded into a target whose rows
// are 5 bytes longer than the tile's: those bytes must stay untouched.
class PredictiveAnyPayload : public ::testing::TestWithParam<AnyPayload> {};

TEST_P(PredictiveAnyPayload, DecodesAsDefinedIntoStridedTarget) {
    const AnyPayload& c = GetParam();
    std::mt19937 rng(c.w * 31u + c.h * 7u + c.ch * 3u + c.bps + static_cast<unsigned>(c.codes));
    const std::size_t row_bytes = 1 + std::size_t{c.w} * c.bps;
    Bytes payload(row_bytes * c.h * c.ch);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(rng());
        // The first byte of each row is overwritten with a valid code; the rest stay random. Any
        // residual value is legal, so this reaches combinations that the encoder would not choose.
        if (i % row_bytes == 0) {
            const int code = c.codes == Codes::Mixed ? static_cast<int>(rng() % 4) : static_cast<int>(c.codes);
            payload[i] = static_cast<std::uint8_t>(code);
        }
    }
    const std::size_t line = std::size_t{c.w} * c.ch * c.bps, stride = line + 5;
    // The filler covers the 5 spare bytes behind every row, the last one included, so a write that
    // runs over a row's end is seen even at the bottom of the tile.
    Bytes target(stride * c.h, 0xC3);
    quor::v2::decode_predictive_into(payload.data(), payload.size(), c.w, c.h, c.ch, c.bps,
                                     quor::v2::PixelTarget{target.data(), stride});
    const Bytes want = plain_decode(payload, c.w, c.h, c.ch, c.bps);
    for (std::uint32_t y = 0; y < c.h; ++y) {
        const auto row = target.begin() + static_cast<std::ptrdiff_t>(y * stride);
        ASSERT_TRUE(std::equal(row, row + static_cast<std::ptrdiff_t>(line),
                               want.begin() + static_cast<std::ptrdiff_t>(y * line)))
            << "row " << y;
        EXPECT_TRUE(std::all_of(row + static_cast<std::ptrdiff_t>(line),
                                row + static_cast<std::ptrdiff_t>(stride),
                                [](std::uint8_t b) { return b == 0xC3; }))
            << "wrote past row " << y;
    }
}

// The grid gives 6 * 2 * 5 = 60 payloads and the nine single cases make 69. Five channels appear
// here though the encoder tests above do not use them.
std::vector<AnyPayload> any_payloads() {
    std::vector<AnyPayload> cases;
    for (std::uint8_t ch : {1, 2, 3, 4, 5, 16}) {
        for (std::uint8_t bps : {1, 2}) {
            for (Codes codes : {Codes::AllZero, Codes::AllLeft, Codes::AllUp, Codes::AllPaeth,
                                Codes::Mixed}) {
                cases.push_back({37, 9, ch, bps, codes});
            }
        }
    }
    cases.push_back({1, 6, 3, 1, Codes::Mixed});
    cases.push_back({64, 64, 3, 1, Codes::Mixed});
    cases.push_back({64, 64, 4, 2, Codes::AllPaeth});
    cases.push_back({300, 2, 1, 1, Codes::AllPaeth});
    cases.push_back({4097, 3, 3, 1, Codes::Mixed});  // wider than any band
    // Heights across the 8-bit decoder's bands (32 / ch rows, 10 for three channels).
    cases.push_back({23, 21, 3, 1, Codes::Mixed});
    // Each of these heights leaves one row after full bands: 33 = 32 + 1 for one channel, 17 = 16
    // + 1 for two and 9 = 8 + 1 for four. The 21 rows above are 10 + 10 + 1 for three channels.
    cases.push_back({16, 33, 1, 1, Codes::Mixed});
    cases.push_back({17, 17, 2, 1, Codes::Mixed});
    cases.push_back({33, 9, 4, 1, Codes::Mixed});
    return cases;
}

std::string any_payload_name(const ::testing::TestParamInfo<AnyPayload>& info) {
    // Indexed by the numeric value of Codes, so it must be kept in the enum's order.
    static const char* const codes[] = {"zero", "left", "up", "paeth", "mixed"};
    const AnyPayload& c = info.param;
    return std::to_string(c.w) + "x" + std::to_string(c.h) + "_c" + std::to_string(c.ch) + "_b" +
           std::to_string(c.bps) + "_" + codes[static_cast<int>(c.codes)];
}

INSTANTIATE_TEST_SUITE_P(Payloads, PredictiveAnyPayload, ::testing::ValuesIn(any_payloads()),
                         any_payload_name);

// The scalar twins of the cost kernels must choose the same codes and write
// the same residuals as the detected ones.
TEST(PredictiveEncode, ScalarKernelsWriteTheSamePayload) {
    for (std::uint8_t bps : {1, 2}) {
        // A width of 97 is one more than a multiple of 32, so vector kernels also have a remainder
        // to handle, and the 3 padding bytes keep the rows from being contiguous.
        const RoundTrip c{97, 21, 3, bps, Fill::Smooth, 3};
        const std::size_t stride = std::size_t{c.w} * c.ch * c.bps + c.padding;
        const Bytes pixels = make_tile(c, stride);
        const ImageView v = view_of(pixels, c.w, c.h, c.ch, c.bps, stride);
        const Bytes detected = encode_predictive(v);
        // The setting outlasts the call, so it is switched back before the comparison. Left on,
        // the encodes that follow would compare scalar code with itself.
        quor::v2::simd::force_scalar_kernels(true);
        const Bytes scalar = encode_predictive(v);
        quor::v2::simd::force_scalar_kernels(false);
        EXPECT_EQ(detected, scalar) << "bps " << int{bps};
    }
}

// --- decoder failures ---------------------------------------------------------

void expect_failure(const Bytes& payload, std::uint32_t w, std::uint32_t h, std::uint8_t ch,
                    std::uint8_t bps, const std::string& message) {
    // The text is compared whole, so a decode that fails for some other reason does not pass as
    // the expected failure.
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { decode_predictive(payload.data(), payload.size(), w, h, ch, bps); }),
              message);
}

TEST(PredictiveDecode, RejectsWrongSize) {
    // The right size is 2 * 3 * 9 = 54 bytes, and the two variants have 53 and 55. All codes are 0
    // and valid, which leaves the length as the one thing to refuse.
    const Bytes good(2 * 3 * (1 + 4 * 2), 0);  // ch 2, h 3, w 4, 16-bit
    Bytes shorter(good.begin(), good.end() - 1);
    Bytes longer = good;
    longer.push_back(0);
    expect_failure(shorter, 4, 3, 2, 2, "invalid predictive payload");
    expect_failure(longer, 4, 3, 2, 2, "invalid predictive payload");
    expect_failure({}, 1, 1, 1, 1, "invalid predictive payload");
}

TEST(PredictiveDecode, RejectsCodeAboveThree) {
    Bytes payload(3 * (1 + 5), 0);  // 5x3, one channel, 8-bit
    payload[6] = 4;                 // code of the second row
    expect_failure(payload, 5, 3, 1, 1, "invalid predictor");
    // The same payload with the highest valid code must decode, which shows that the 4 alone
    // caused the failure above.
    payload[6] = 3;
    EXPECT_NO_THROW(decode_predictive(payload.data(), payload.size(), 5, 3, 1, 1));
}

TEST(PredictiveDecode, RejectsUnknownSampleSize) {
    // The length fits the formula, for example 2 * (1 + 2 * 3) = 14 bytes for bps 3, so the
    // refusal has to come from the sample size itself and not from a size mismatch.
    for (std::uint8_t bps : {0, 3, 4, 255}) {
        // Sized as the formula would have it for this bps.
        const Bytes payload(2 * (1 + 2 * std::size_t{bps}), 0);
        expect_failure(payload, 2, 2, 1, bps, "invalid predictive payload");
    }
}

TEST(PredictiveDecode, RejectsGeometryWhoseSizeWrapsTo64Bits) {
    // 4 * 2^30 * (1 + (2^32 - 1)) = 2^64, which wraps to the empty payload.
    expect_failure({}, 0xFFFFFFFFu, 1u << 30, 4, 1, "invalid predictive payload");
    // Width, height and channel count at the limits of their types need about 2^73 bytes, so
    // arithmetic in 64 bits wraps here too. Three bytes must not be taken for such a tile.
    expect_failure({1, 2, 3}, 0xFFFFFFFFu, 0xFFFFFFFFu, 255, 2, "invalid predictive payload");
}

TEST(PredictiveDecode, EmptyGeometries) {
    // With no rows or no channels the expected size is 0, so a null pointer with length 0 is a
    // complete payload.
    EXPECT_TRUE(decode_predictive(nullptr, 0, 5, 0, 3, 1).empty());
    EXPECT_TRUE(decode_predictive(nullptr, 0, 5, 4, 0, 2).empty());
    // w = 0 still carries one code byte per channel row, and checks it.
    const Bytes codes = {0, 1, 2, 3, 0, 1};
    // Two channels of three rows give six rows of 1 + 0 bytes, which are the six codes. All lie in
    // 0 to 3, so the result is an empty tile and not an error.
    EXPECT_TRUE(decode_predictive(codes.data(), codes.size(), 0, 3, 2, 2).empty());
    expect_failure({0, 9}, 0, 2, 1, 1, "invalid predictor");
}

}  // namespace
