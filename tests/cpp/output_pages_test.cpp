// SPDX-License-Identifier: MIT
// The huge-page hint must leave every byte as it was, inside the range and
// around it, wherever the range starts and whatever its length.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "v2_core/internal.hpp"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

class HugePageHint : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(HugePageHint, KeepsEveryByte) {
    const auto [offset, size] = GetParam();
    std::vector<std::uint8_t> memory(offset + size + 4096);
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const std::vector<std::uint8_t> before = memory;
    quor::v2::prefer_huge_pages(memory.data() + offset, size);
    EXPECT_EQ(memory, before);
    // Still ordinary writable memory afterwards.
    for (std::size_t i = offset; i < offset + size; ++i) memory[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = offset; i < offset + size; ++i) ASSERT_EQ(memory[i], static_cast<std::uint8_t>(i));
}

INSTANTIATE_TEST_SUITE_P(Ranges, HugePageHint,
                         ::testing::Combine(::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{4099}),
                                            ::testing::Values(std::size_t{0}, std::size_t{1}, 2 * kMiB - 1,
                                                              2 * kMiB + 5, 6 * kMiB + 123)));

}  // namespace
