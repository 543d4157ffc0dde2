// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "gen1/kernels/kernels.hpp"

namespace {

// Holds three gen1 kernels to plain definitions. The XOR and frame-difference kernels run on
// overlapping buffers and must match a loop that handles one element at a time on an equal copy;
// the checksum must match sums worked out by hand. Fixed seeds and patterns give the same input on
// each run.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

// target and source are windows of one buffer, `shift` bytes apart.
class XorOverlap : public ::testing::TestWithParam<int> {};

TEST_P(XorOverlap, MatchesSequentialOrder) {
    const int shift = GetParam();
    const size_t size = 100;
    std::vector<uint8_t> got = random_bytes(size + 64, static_cast<unsigned>(shift + 64));
    std::vector<uint8_t> want = got;
    const size_t t = shift > 0 ? shift : 0;
    const size_t s = shift > 0 ? 0 : -shift;
    for (size_t i = 0; i < size; ++i) {
        // With the target ahead, this reads bytes it has already changed: at shift 1, byte 2 is
        // XORed with the new byte 1.
        want[t + i] ^= want[s + i];
    }
    quor::gen1::block_xor_raw(got.data() + t, got.data() + s, size);
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Shifts, XorOverlap, ::testing::Range(-20, 21));

class FrameDiffOverlap : public ::testing::TestWithParam<int> {};

// diff shares memory with prev at a byte offset: element order decides.
TEST_P(FrameDiffOverlap, MatchesElementOrder) {
    const int offset = GetParam();
    const size_t size = 40;
    std::vector<uint8_t> curr = random_bytes(size, 7);
    std::vector<float> got_store(size + 8);
    auto* got_bytes = reinterpret_cast<uint8_t*>(got_store.data());
    for (size_t i = 0; i < got_store.size() * sizeof(float); ++i) {
        got_bytes[i] = static_cast<uint8_t>(i * 37);
    }
    std::vector<float> want_store = got_store;
    auto* want_bytes = reinterpret_cast<uint8_t*>(want_store.data());
    for (size_t i = 0; i < size; ++i) {
        const float d = static_cast<float>(curr[i]) - static_cast<float>(want_bytes[offset + i]);
        // Stored before the next element is read, because the float may cover its input: at offset
        // 0, element 1 reads byte 1, which element 0 has just overwritten.
        std::memcpy(want_store.data() + i, &d, sizeof d);
    }
    quor::gen1::calculate_frame_diff_raw(got_bytes + offset, curr.data(), got_store.data(), size);
    EXPECT_EQ(0, std::memcmp(got_store.data(), want_store.data(), size * sizeof(float)));
}

INSTANTIATE_TEST_SUITE_P(Offsets, FrameDiffOverlap, ::testing::Values(0, 1, 4, 17, 64));

TEST(Checksum, WrapsAtTwoToThe32MinusOne) {
    // The division is exact: 16843009 bytes of 255 sum to 2^32 - 1, which must reduce to 0. Adding
    // 3 then gives 3, where a sum modulo 2^32 would give 2.
    std::vector<uint8_t> d(4294967295u / 255, 255);
    EXPECT_EQ(quor::gen1::calculate_checksum_raw(d.data(), d.size()), 0u);
    d.push_back(3);
    EXPECT_EQ(quor::gen1::calculate_checksum_raw(d.data(), d.size()), 3u);
    EXPECT_EQ(quor::gen1::calculate_checksum_raw(nullptr, 0), 0u);
}

}  // namespace
