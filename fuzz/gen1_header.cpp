// SPDX-License-Identifier: MIT
// The 17-byte first-generation header: any shorter input is refused before a
// byte is read, any longer one yields its little-endian fields.
#include <stdexcept>

#include "fuzz_target.hpp"
#include "gen1/kernels/kernels.hpp"

namespace quor::fuzz {
namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

void gen1_header_target(const std::uint8_t* data, std::size_t size) {
    // A private copy makes the allocation end where the input ends.
    const std::vector<std::uint8_t> bytes(data, data + size);
    gen1::HeaderFields fields;
    try {
        fields = gen1::parse_header_bytes(bytes.data(), bytes.size());
    } catch (const std::invalid_argument&) {
        QUOR_FUZZ_CHECK(size < 17);
        return;
    }
    QUOR_FUZZ_CHECK(size >= 17);
    QUOR_FUZZ_CHECK(fields.w == le32(data + 4) && fields.h == le32(data + 8));
    QUOR_FUZZ_CHECK(fields.channels == data[12] && fields.m_len == le32(data + 13));
}

}  // namespace quor::fuzz

QUOR_FUZZ_ENTRY(quor::fuzz::gen1_header_target)
