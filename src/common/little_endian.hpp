// SPDX-License-Identifier: MIT
// Little-endian reads for every format of both generations. Header-only: each
// module compiles its own copy, so nothing is shared between them at run time.
#pragma once

#include <cstdint>

namespace quor::common {

inline std::uint16_t read16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t read32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

inline std::uint64_t read64(const std::uint8_t* p) {
    return std::uint64_t{read32(p)} | (std::uint64_t{read32(p + 4)} << 32);
}

}  // namespace quor::common
