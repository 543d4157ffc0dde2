// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace quor::v2::simd {

struct CrcTable {
    std::uint32_t entries[256] = {};

    constexpr CrcTable() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1u) ? 0xEDB88320u : 0u);
            entries[i] = value;
        }
    }
};

inline constexpr CrcTable kCrcTable{};

// Row k advances row k-1 by one more zero byte, so eight look-ups consume
// eight input bytes at once.
struct CrcSlices {
    std::uint32_t entries[8][256] = {};

    constexpr CrcSlices() {
        for (int i = 0; i < 256; ++i) entries[0][i] = kCrcTable.entries[i];
        for (int k = 1; k < 8; ++k) {
            for (int i = 0; i < 256; ++i) {
                const std::uint32_t prev = entries[k - 1][i];
                entries[k][i] = (prev >> 8) ^ kCrcTable.entries[prev & 0xFF];
            }
        }
    }
};

inline constexpr CrcSlices kCrcSlices{};

static_assert(kCrcTable.entries[1] == 0x77073096u, "CRC-32 table is wrong");

}  // namespace quor::v2::simd
