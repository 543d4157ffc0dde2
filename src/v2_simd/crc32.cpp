// SPDX-License-Identifier: MIT
// CRC-32 of IEEE 802.3: reflected polynomial EDB88320, initial and final
// XOR FFFFFFFF. Slicing-by-8 with tables built at compile time, so nothing
// is initialised at load time and no lock is needed.
#include "common/little_endian.hpp"
#include "v2_simd/crc32_tables.hpp"
#include "v2_simd/simd.hpp"

namespace quor::v2::simd {

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    const auto& t = kCrcTable.entries;
    const auto& s = kCrcSlices.entries;
    while (size >= 8) {
        const std::uint32_t low = common::read32(data);
        const std::uint32_t high = common::read32(data + 4);
        crc ^= low;
        crc = s[7][crc & 0xFF] ^ s[6][(crc >> 8) & 0xFF] ^ s[5][(crc >> 16) & 0xFF] ^
              s[4][crc >> 24] ^ s[3][high & 0xFF] ^ s[2][(high >> 8) & 0xFF] ^
              s[1][(high >> 16) & 0xFF] ^ s[0][high >> 24];
        data += 8;
        size -= 8;
    }
    for (std::size_t i = 0; i < size; ++i) crc = (crc >> 8) ^ t[(crc ^ data[i]) & 0xFF];
    return crc;
}

std::uint32_t crc32_table(const std::uint8_t* data, std::size_t size) {
    return crc32_update(0xFFFFFFFFu, data, size) ^ 0xFFFFFFFFu;
}

const Crc Crc::kScalar = {crc32_table};

// The folding twin gives the table's result for every input; it only runs
// where the processor has carry-less multiply.
const Crc& crc([[maybe_unused]] KernelSet set) {
#ifdef QUOR_HAVE_CLMUL
    if (set == KernelSet::Clmul) return Crc::kClmul;
#endif
    return Crc::kScalar;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) { return crc().crc32(data, size); }

}  // namespace quor::v2::simd
