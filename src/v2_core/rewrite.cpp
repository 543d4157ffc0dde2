// SPDX-License-Identifier: MIT
#include <new>
#include <stdexcept>

#include "v2_core/internal.hpp"

namespace quor::v2 {

namespace {

// A fresh checksum over damaged bytes would hide the damage from every later
// decode, so each payload must still match its index entry before it moves.
Bytes verified_payload(const std::uint8_t* data, const TileRecord& tile) {
    const std::uint8_t* begin = data + tile.offset;
    if (crc32(begin, tile.size) != tile.checksum) {
        throw std::runtime_error("QUOR v2 tile checksum mismatch");
    }
    return Bytes(begin, begin + tile.size);
}

}  // namespace

Status rewrite_metadata(const std::uint8_t* data, std::size_t size, const std::string& metadata,
                        Bytes& rewritten) {
    return status_of(ErrorCode::CorruptData, [&] {
        if (metadata.size() > kMaxMetadataBytes) throw std::invalid_argument("metadata is too large");
        ContainerInfo container = parse_container(data, size);
        container.metadata = metadata;
        for (TileRecord& tile : container.tiles) tile.payload = verified_payload(data, tile);
        rewritten = write_container(container);
    });
}

}  // namespace quor::v2
