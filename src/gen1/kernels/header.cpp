// SPDX-License-Identifier: MIT
// The 17-byte first-generation file header, little-endian, unaligned:
//   0  4  not interpreted here
//   4  4  w         uint32
//   8  4  h         uint32
//  12  1  channels  uint8
//  13  4  m_len     uint32
#include <stdexcept>

#include "kernels.hpp"

namespace quor::gen1 {

namespace {

constexpr uint64_t kHeaderSize = 17;

uint32_t read32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

HeaderFields parse_header_bytes(const uint8_t* d, uint64_t size) {
    if (size < kHeaderSize) {
        throw std::invalid_argument("header is shorter than 17 bytes");
    }
    HeaderFields fields;
    fields.w = read32(d + 4);
    fields.h = read32(d + 8);
    fields.channels = d[12];
    fields.m_len = read32(d + 13);
    return fields;
}

}  // namespace quor::gen1
