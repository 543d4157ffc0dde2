// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "v2_core/v2_core.hpp"
#include "v2_simd/crc32_tables.hpp"
#include "v2_simd/simd.hpp"

namespace {

// Holds the library's CRC-32 routines to a bit-at-a-time reference. The reference uses the
// reflected polynomial 0xEDB88320, starts from all ones and inverts the result at the end. Known
// values anchor the public function, and random buffers then compare it with the reference. The
// carry-less-multiply kernel is compared with the table kernel instead. Generators have fixed
// seeds, so a failing start and length can be repeated.
std::uint32_t bytewise_crc(const std::uint8_t* p, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
    }
    return crc ^ 0xFFFFFFFFu;
}

TEST(Crc32, CheckValues) {
    EXPECT_EQ(quor::v2::crc32(nullptr, 0), 0u);
    const char* digits = "123456789";
    EXPECT_EQ(quor::v2::crc32(reinterpret_cast<const std::uint8_t*>(digits), 9), 0xCBF43926u);
    const std::uint8_t zero = 0;
    EXPECT_EQ(quor::v2::crc32(&zero, 1), 0xD202EF8Du);
}

TEST(Crc32, TablesBuiltAtCompileTime) {
    using quor::v2::simd::kCrcSlices;
    using quor::v2::simd::kCrcTable;
    // The static_assert only compiles if the table is a constant expression, so a table filled at
    // run time would break the build here.
    static_assert(kCrcTable.entries[1] == 0x77073096u);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(kCrcSlices.entries[0][i], kCrcTable.entries[i]);
        // A slice entry is the one before it advanced by a zero byte; this checks slice 0 and the
        // step from slice 6 to 7.
        const std::uint32_t prev = kCrcSlices.entries[6][i];
        EXPECT_EQ(kCrcSlices.entries[7][i], (prev >> 8) ^ kCrcTable.entries[prev & 0xFF]);
    }
}

TEST(Crc32, EveryShortLengthAtUnalignedStarts) {
    std::vector<std::uint8_t> data(64 + 8);
    std::mt19937 rng(7);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (std::size_t start = 0; start < 8; ++start) {
        for (std::size_t len = 0; len <= 40; ++len) {
            EXPECT_EQ(quor::v2::crc32(data.data() + start, len), bytewise_crc(data.data() + start, len))
                << "start " << start << " length " << len;
        }
    }
}

TEST(Crc32, LargeBufferMatchesBytewise) {
    std::vector<std::uint8_t> data(100003);
    std::mt19937 rng(11);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(quor::v2::crc32(data.data(), data.size()), bytewise_crc(data.data(), data.size()));
}

// x86-64 offers no CRC-32 instruction for this polynomial (SSE4.2's is
// CRC-32C), so the hardware path is never on there.
#if defined(__x86_64__)
TEST(Crc32, NoHardwarePathOnX86) {
    namespace simd = quor::v2::simd;
    EXPECT_FALSE(simd::features().hardware_crc32);
    EXPECT_FALSE(simd::has_hardware_crc32());
}
#endif

TEST(Crc32, FoldingTwinMatchesTable) {
    namespace simd = quor::v2::simd;
    // The skip must come before the kernel is fetched and called, since its instructions may not
    // exist on this machine.
    if (!simd::features().pclmul) GTEST_SKIP() << "no carry-less multiply: not built, or not offered here";
    const auto folding = simd::crc(simd::KernelSet::Clmul).crc32;
    std::vector<std::uint8_t> data(70000);
    std::mt19937 rng(5);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (std::size_t start = 0; start < 16; start += 3) {
        for (std::size_t len = 0; len <= 300; ++len) {
            ASSERT_EQ(folding(data.data() + start, len), simd::crc32_table(data.data() + start, len))
                << "start " << start << " length " << len;
        }
    }
    std::fill(data.begin(), data.begin() + 4096, 0xFF);
    // From offset 1, length 4096 covers 4095 bytes of 0xFF and one random byte, while 69999 ends
    // exactly at the buffer's last byte.
    for (std::size_t len : {4096u, 65536u, 69999u}) {
        EXPECT_EQ(folding(data.data() + 1, len), simd::crc32_table(data.data() + 1, len));
    }
}

}  // namespace
