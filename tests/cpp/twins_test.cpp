// SPDX-License-Identifier: MIT
// The AVX2 kernels must give exactly the scalar results.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "v2_core/v2_core.hpp"
#include "v2_simd/simd.hpp"

namespace {

namespace simd = quor::v2::simd;

TEST(LeftFilter, FixedExamples) {
    const std::uint8_t one[] = {200};
    EXPECT_EQ(simd::scalar::left_filter_cost(one, 1), 56u);
    const std::uint8_t half[] = {0, 128};
    EXPECT_EQ(simd::scalar::left_filter_cost(half, 2), 128u);
    const std::uint8_t down[] = {10, 5};
    EXPECT_EQ(simd::scalar::left_filter_cost(down, 2), 15u);
    EXPECT_EQ(simd::scalar::left_filter_cost(nullptr, 0), 0u);
    std::uint8_t out[1] = {0};
    simd::scalar::left_filter_emit(one, out, 1);
    EXPECT_EQ(out[0], 200);
}

#ifdef QUOR_HAVE_AVX2
enum class Fill { Random, Extremes, Ramp };

struct TwinCase {
    std::size_t width;
    Fill fill;
};

class LeftFilterTwins : public ::testing::TestWithParam<TwinCase> {};

std::vector<std::uint8_t> make_row(const TwinCase& c, std::mt19937& rng) {
    std::vector<std::uint8_t> row(c.width + 1);  // +1: start at an odd address
    for (std::size_t i = 0; i < row.size(); ++i) {
        switch (c.fill) {
            case Fill::Random: row[i] = static_cast<std::uint8_t>(rng()); break;
            case Fill::Extremes: row[i] = (rng() & 1) ? 255 : 0; break;
            case Fill::Ramp: row[i] = static_cast<std::uint8_t>(i * 37 + 128); break;
        }
    }
    return row;
}

TEST_P(LeftFilterTwins, Identical) {
    if (!simd::has_avx2()) GTEST_SKIP() << "this CPU or OS does not offer AVX2";
    std::mt19937 rng(static_cast<unsigned>(GetParam().width) * 31 + 5);
    for (int trial = 0; trial < 20; ++trial) {
        const auto buffer = make_row(GetParam(), rng);
        const std::uint8_t* row = buffer.data() + 1;
        const std::size_t w = GetParam().width;
        EXPECT_EQ(simd::avx2::left_filter_cost(row, w), simd::scalar::left_filter_cost(row, w));
        std::vector<std::uint8_t> a(w + 1, 0xAA), b(w + 1, 0xAA);
        simd::avx2::left_filter_emit(row, a.data() + 1, w);
        simd::scalar::left_filter_emit(row, b.data() + 1, w);
        EXPECT_EQ(a, b);
    }
}

std::vector<TwinCase> twin_cases() {
    std::vector<TwinCase> cases;
    for (std::size_t w : {0, 1, 2, 31, 32, 33, 63, 64, 65, 97, 255, 256, 4096}) {
        for (Fill f : {Fill::Random, Fill::Extremes, Fill::Ramp}) cases.push_back({w, f});
    }
    return cases;
}

std::string twin_name(const ::testing::TestParamInfo<TwinCase>& info) {
    static const char* const fills[] = {"random", "extremes", "ramp"};
    return "w" + std::to_string(info.param.width) + "_" + fills[static_cast<int>(info.param.fill)];
}

INSTANTIATE_TEST_SUITE_P(Widths, LeftFilterTwins, ::testing::ValuesIn(twin_cases()), twin_name);
#else
// A build without the twins must never report or pick one.
TEST(ScalarBuild, OffersNoTwins) {
    EXPECT_FALSE(simd::features().avx2);
    EXPECT_FALSE(simd::features().pclmul);
    EXPECT_EQ(quor::v2::runtime_info().simd, "scalar");
}
#endif

TEST(Dispatch, MatchesScalar) {
    std::vector<std::uint8_t> row(300);
    std::mt19937 rng(3);
    for (auto& b : row) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(simd::left_filter_cost(row.data(), row.size()),
              simd::scalar::left_filter_cost(row.data(), row.size()));
    std::vector<std::uint8_t> a(row.size()), b(row.size());
    simd::left_filter_emit(row.data(), a.data(), row.size());
    simd::scalar::left_filter_emit(row.data(), b.data(), row.size());
    EXPECT_EQ(a, b);
}

}  // namespace
