// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "gen1/kernels/kernels.hpp"

namespace {

using quor::gen1::ChannelBands;
using quor::gen1::QuantSteps;

// Pins the numeric results and the byte layout of the gen1 lossy path. Quantizer steps are
// compared with fixed floats, and small planes are run through the band split to check band sizes,
// rounding and wrapping to 16 bits. Payloads are then assembled and split again, and cut payloads
// or impossible geometry must end in std::invalid_argument.
struct StepCase {
    int quality;
    bool bit10;
    float q1, q2, nf;
};

class QuantStepsTest : public ::testing::TestWithParam<StepCase> {};

// Exact float comparisons: the steps are single-precision results that the
// encoder and decoder must share bit for bit.
TEST_P(QuantStepsTest, SinglePrecisionConstants) {
    const StepCase c = GetParam();
    const QuantSteps s = quor::gen1::quant_steps(c.quality, c.bit10);
    EXPECT_EQ(s.q1, c.q1);
    EXPECT_EQ(s.q2, c.q2);
    EXPECT_EQ(s.nf, c.nf);
}

// The rows fit q1 = 16 - 1.5 * quality, or 64 - 1.5 * quality with bit10, with q2 half of q1.
// Quality 11 would give q1 = -0.5, so that row expects both steps held at 1 and nf at 0.
INSTANTIATE_TEST_SUITE_P(
    Qualities, QuantStepsTest,
    ::testing::Values(StepCase{5, false, 8.5f, 4.25f, 1.0f}, StepCase{0, false, 16.0f, 8.0f, 2.0f},
                      StepCase{12, true, 46.0f, 23.0f, 5.6f},
                      StepCase{11, false, 1.0f, 1.0f, 0.0f}, StepCase{15, true, 41.5f, 20.75f, 5.0f},
                      StepCase{0, true, 64.0f, 32.0f, 8.0f}));

ChannelBands bands_of(std::vector<float> plane, int h, int w, float q1, float q2, float nf) {
    ChannelBands out;
    quor::gen1::process_channel_to_bands(plane.data(), h, w, out, q1, q2, nf);
    return out;
}

TEST(ProcessChannel, BandSizesFollowTheTwoLevels) {
    const ChannelBands b = bands_of(std::vector<float>(12 * 20, 1.0f), 12, 20, 1, 1, 0);
    // Each level halves both sides: 12 x 20 gives 6 x 10 = 60 values for each of the three level-1
    // details, then 3 x 5 = 15 for each of the four level-2 bands, which come first.
    const size_t sizes[7] = {15, 15, 15, 15, 60, 60, 60};
    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ(b.bands[k].size(), sizes[k]) << "band " << k;
    }
}

struct ValueCase {
    float sample;   // top-left sample of a 4 x 4 plane, everything else 0
    float nf;
    int16_t l0;     // level-2 LL = sample / 16
    int16_t level1;  // each level-1 detail = sample / 4, step 1
};

class ProcessChannelValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ProcessChannelValues, RoundsDeadZonesAndWraps) {
    const ValueCase c = GetParam();
    std::vector<float> plane(16, 0.0f);
    plane[0] = c.sample;
    const ChannelBands b = bands_of(plane, 4, 4, 1.0f, 1.0f, c.nf);
    EXPECT_EQ(b.bands[0][0], c.l0);
    for (int k = 4; k < 7; ++k) {
        EXPECT_EQ(b.bands[k][0], c.level1) << "band " << k;
    }
}

constexpr float kInf = std::numeric_limits<float>::infinity();

// The dead zone applies to the details but not to LL: with sample 8 and nf 2, LL is 0.5, well
// below nf, yet it still rounds to 1. With 7.96875 the details are 1.992 and are dropped, while LL
// is 0.498 and simply rounds to 0.
INSTANTIATE_TEST_SUITE_P(
    Samples, ProcessChannelValues,
    ::testing::Values(
        ValueCase{10.0f, 0.0f, 1, 3},                 // 0.625 -> 1, 2.5 -> 3
        ValueCase{-10.0f, 0.0f, -1, -3},              // halves away from zero
        ValueCase{8.0f, 2.0f, 1, 2},                  // |detail| == nf is coded
        ValueCase{7.96875f, 2.0f, 0, 0},              // just below nf: dead zone
        ValueCase{16.0f * 65537.0f, 0.0f, 1, 4},      // low 16 bits of 65537, 262148
        ValueCase{4.0f * 40000.0f, 0.0f, 10000, 40000 - 65536},
        ValueCase{1e30f, 0.0f, 0, 0},                 // beyond int32: low bits of 0x80000000
        ValueCase{kInf, 0.0f, 0, 0}));

TEST(LossyPayload, AssembleAndSplitRoundTrip) {
    const std::array<std::string_view, 3> layers = {"a", "", "xyz"};
    const std::string payload = quor::gen1::assemble_lossy_payload(21, layers);
    // Each layer follows its 32-bit little-endian length, and the empty one keeps its length
    // field. The explicit 17 is needed because the literal holds zero bytes that would otherwise
    // end the string.
    EXPECT_EQ(payload, std::string("\x59\x01\0\0\0a\0\0\0\0\x03\0\0\0xyz", 17));
    const quor::gen1::LossyPayload split = quor::gen1::split_lossy_payload(payload);
    // 21 is 0x15, and just its low four bits come back.
    EXPECT_EQ(split.quality, 5);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(split.layers[k], layers[k]);
    }
}

// The payload is 1 + 3 * 4 + 6 = 19 bytes, so the cuts run from an empty view to one that lacks
// just the final byte, passing through length fields and layer data alike.
TEST(LossyPayload, LengthPastTheEndIsRefused) {
    std::string payload = quor::gen1::assemble_lossy_payload(0, {"abc", "d", "ef"});
    for (size_t cut = 0; cut < payload.size(); ++cut) {
        EXPECT_THROW(quor::gen1::split_lossy_payload(std::string_view(payload).substr(0, cut)),
                     std::invalid_argument)
            << "cut at " << cut;
    }
}

TEST(LossyDecode, NegativeGeometryIsRefused) {
    const std::array<std::string_view, 3> empty{};
    uint8_t out = 0;
    EXPECT_THROW(quor::gen1::decode_lossy_layers(empty, 1, -1, 1, {}, &out), std::invalid_argument);
    EXPECT_THROW(quor::gen1::decode_lossy_layers(empty, 1, 1, -1, {}, &out), std::invalid_argument);
}

TEST(LossyDecode, HugeGeometryNeedsNoOverflowingCount) {
    // chans * 192 * gh * gw overflows 64 bits; the check must still refuse.
    const std::string layer(64, '\0');
    const std::array<std::string_view, 3> layers{layer, layer, layer};
    uint8_t out = 0;
    EXPECT_THROW(quor::gen1::decode_lossy_layers(layers, 0x7fffffff, 0x7fffffff, 0x7fffffff, {},
                                                 &out),
                 std::invalid_argument);
}

}  // namespace
