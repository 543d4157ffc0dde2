// SPDX-License-Identifier: MIT
// Arbitrary bytes decoded with the checksum comparison in force: payload
// damage has to stop there as a clean failure.
#include "decode_checks.hpp"

namespace quor::fuzz {

void decode_checked_target(const std::uint8_t* data, std::size_t size) {
    decode_whole(data, size);
}

}  // namespace quor::fuzz

QUOR_FUZZ_ENTRY(quor::fuzz::decode_checked_target)
