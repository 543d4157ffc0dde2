// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <zstd.h>

#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "thrown_message.hpp"
#include "v2_core/internal.hpp"

namespace {

using codec_test::thrown_message;
using quor::v2::Bytes;
using quor::v2::compress_zstd;
using quor::v2::decompress_zstd;
using quor::v2::SearchPreset;

Bytes sample_input(std::size_t n) {
    Bytes data(n);
    std::mt19937 rng(3);
    // Runs of repeated bytes so the levels have something to find.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>((i / 7) ^ (rng() & 3));
    return data;
}

std::string decompress_error(const Bytes& frame, std::size_t size, std::size_t expected) {
    return thrown_message<std::runtime_error>(
        [&] { decompress_zstd(frame.data(), size, expected); });
}

struct LevelCase {
    SearchPreset preset;
    int level;
};

class PresetLevel : public ::testing::TestWithParam<LevelCase> {};

// The stored frame must be exactly what the library writes at the preset's
// level, or containers would differ from other builds of the format.
TEST_P(PresetLevel, FrameEqualsLibraryOneShotAtLevel) {
    const Bytes input = sample_input(20000);
    const Bytes frame = compress_zstd(input, GetParam().preset);
    Bytes expected(ZSTD_compressBound(input.size()));
    const std::size_t n =
        ZSTD_compress(expected.data(), expected.size(), input.data(), input.size(), GetParam().level);
    ASSERT_FALSE(ZSTD_isError(n));
    expected.resize(n);
    EXPECT_EQ(frame, expected);
    EXPECT_EQ(decompress_zstd(frame.data(), frame.size(), input.size()), input);
}

INSTANTIATE_TEST_SUITE_P(Levels, PresetLevel,
                         ::testing::Values(LevelCase{SearchPreset::Fast, 3},
                                           LevelCase{SearchPreset::Balanced, 9},
                                           LevelCase{SearchPreset::Extreme, 19},
                                           LevelCase{static_cast<SearchPreset>(7), 9}));

TEST(Entropy, EmptyInputRoundTrips) {
    const Bytes frame = compress_zstd(Bytes{}, SearchPreset::Fast);
    EXPECT_FALSE(frame.empty());
    EXPECT_TRUE(decompress_zstd(frame.data(), frame.size(), 0).empty());
}

TEST(Entropy, SameInputSameBytes) {
    const Bytes input = sample_input(5000);
    EXPECT_EQ(compress_zstd(input, SearchPreset::Extreme), compress_zstd(input, SearchPreset::Extreme));
}

TEST(Entropy, WrongSizeOrDamagedFrameIsRejected) {
    const Bytes input = sample_input(3000);
    const Bytes frame = compress_zstd(input, SearchPreset::Balanced);
    const std::string message = "invalid zstd tile payload";
    EXPECT_EQ(decompress_error(frame, frame.size(), input.size() + 1), message);
    EXPECT_EQ(decompress_error(frame, frame.size(), input.size() - 1), message);
    EXPECT_EQ(decompress_error(frame, frame.size() - 1, input.size()), message);
    EXPECT_EQ(decompress_error(frame, 0, input.size()), message);
    Bytes garbage = frame;
    garbage[0] ^= 0xFF;  // magic number
    EXPECT_EQ(decompress_error(garbage, garbage.size(), input.size()), message);
}

// Container bytes depend on the Zstandard release, so a pinned build must
// link 1.5.7 and compile against its own header, not another installed one.
TEST(Entropy, LinksThePinnedRelease) {
#ifndef QUOR_ZSTD_PINNED
    GTEST_SKIP() << "built with QUOR_ZSTD=SYSTEM";
#endif
    EXPECT_STREQ(ZSTD_versionString(), "1.5.7");
    EXPECT_EQ(ZSTD_versionNumber(), static_cast<unsigned>(ZSTD_VERSION_NUMBER));
}

// Each thread owns its contexts; a fresh thread must work as well as the
// one that already created them, also when both run at once.
TEST(Entropy, ContextsArePerThread) {
    const Bytes input = sample_input(40000);
    const Bytes here = compress_zstd(input, SearchPreset::Balanced);
    Bytes there[2];
    Bytes back[2];
    std::thread a([&] {
        there[0] = compress_zstd(input, SearchPreset::Balanced);
        back[0] = decompress_zstd(here.data(), here.size(), input.size());
    });
    std::thread b([&] {
        there[1] = compress_zstd(input, SearchPreset::Balanced);
        back[1] = decompress_zstd(here.data(), here.size(), input.size());
    });
    a.join();
    b.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(there[i], here);
        EXPECT_EQ(back[i], input);
    }
}

}  // namespace
