// SPDX-License-Identifier: MIT
// Arbitrary bytes decoded as a whole image. The fuzz build compiles the core
// without the checksum comparison so damaged payloads reach the tile
// decoders; a replay in the normal build re-stamps the checksums instead.
#include "decode_checks.hpp"

namespace quor::fuzz {

void decode_target(const std::uint8_t* data, std::size_t size) {
    decode_whole(data, size);
#ifndef QUOR_FUZZ_SKIP_CRC
    const std::vector<std::uint8_t> stamped = with_fresh_checksums(data, size);
    decode_whole(stamped.data(), stamped.size());
#endif
}

}  // namespace quor::fuzz

QUOR_FUZZ_ENTRY(quor::fuzz::decode_target)
