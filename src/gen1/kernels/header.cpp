// SPDX-License-Identifier: MIT
// The 17-byte first-generation file header, little-endian, unaligned:
//   0  4  not interpreted here
//   4  4  w         uint32
//   8  4  h         uint32
//  12  1  channels  uint8
//  13  4  m_len     uint32
#include <stdexcept>

#include "common/little_endian.hpp"
#include "gen1/kernels/kernels.hpp"

namespace quor::gen1 {

namespace {

using common::read32;

constexpr uint64_t kHeaderSize = 17;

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
