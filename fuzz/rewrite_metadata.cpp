// SPDX-License-Identifier: MIT
// New metadata carved from the front of the input, the container from the
// rest. A rewrite fails only for oversized metadata, a container that does
// not parse or a payload that no longer matches its checksum; its output
// parses, carries the new block and the same payloads, and rewriting it
// again changes nothing.
#include <cstring>
#include <stdexcept>
#include <string>

#include "fuzz_target.hpp"
#include "v2_core/internal.hpp"

namespace quor::fuzz {
namespace {

std::string carve_metadata(FuzzInput& in) {
    const std::uint8_t length = in.u8();
    // The two largest cases sit on either side of the metadata limit.
    if (length == 255) return std::string(v2::kMaxMetadataBytes + 1, 'm');
    if (length == 254) return std::string(v2::kMaxMetadataBytes, 'm');
    std::string metadata;
    for (std::uint8_t i = 0; i < length; ++i) metadata.push_back(static_cast<char>(in.u8()));
    return metadata;
}

v2::Status checked_rewrite(const std::uint8_t* data, std::size_t size, const std::string& metadata,
                           std::vector<std::uint8_t>& rewritten) {
    try {
        return v2::rewrite_metadata(data, size, metadata, rewritten);
    } catch (...) {
        fail("rewrite_metadata threw", __FILE__, __LINE__);
    }
}

bool parses(const std::uint8_t* data, std::size_t size, v2::ContainerInfo& info) {
    try {
        info = v2::parse_container(data, size);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

bool checksums_match(const std::uint8_t* data, const v2::ContainerInfo& info) {
    for (const v2::TileRecord& t : info.tiles) {
        if (v2::crc32(data + t.offset, t.size) != t.checksum) return false;
    }
    return true;
}

}  // namespace

void rewrite_metadata_target(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::string metadata = carve_metadata(in);
    const std::uint8_t* bytes = in.rest();
    const std::size_t length = in.rest_size();

    std::vector<std::uint8_t> rewritten{0xEE};
    const v2::Status status = checked_rewrite(bytes, length, metadata, rewritten);
    v2::ContainerInfo before;
    const bool valid = parses(bytes, length, before);
    if (metadata.size() > v2::kMaxMetadataBytes) {
        QUOR_FUZZ_CHECK(status.code == v2::ErrorCode::InvalidArgument);
        QUOR_FUZZ_CHECK(status.message == "metadata is too large");
    }
    if (!status) {
        QUOR_FUZZ_CHECK(is_failure_code(status.code));
        QUOR_FUZZ_CHECK(rewritten.size() == 1 && rewritten[0] == 0xEE);
        if (valid && metadata.size() <= v2::kMaxMetadataBytes &&
            status.code != v2::ErrorCode::ResourceLimit) {
            // The rewrite refuses to give damaged payloads a fresh checksum.
            QUOR_FUZZ_CHECK(status.message == "QUOR v2 tile checksum mismatch");
            QUOR_FUZZ_CHECK(!checksums_match(bytes, before));
        }
        return;
    }
    QUOR_FUZZ_CHECK(valid);

    v2::ContainerInfo after;
    QUOR_FUZZ_CHECK(parses(rewritten.data(), rewritten.size(), after));
    QUOR_FUZZ_CHECK(after.metadata == metadata && after.flags == before.flags);
    QUOR_FUZZ_CHECK(after.tiles.size() == before.tiles.size());
    for (std::size_t i = 0; i < before.tiles.size(); ++i) {
        const v2::TileRecord& a = before.tiles[i];
        const v2::TileRecord& b = after.tiles[i];
        QUOR_FUZZ_CHECK(a.x == b.x && a.y == b.y && a.size == b.size && a.mode == b.mode);
        QUOR_FUZZ_CHECK(std::memcmp(bytes + a.offset, rewritten.data() + b.offset, a.size) == 0);
        QUOR_FUZZ_CHECK(b.checksum == v2::crc32(rewritten.data() + b.offset, b.size));
    }

    std::vector<std::uint8_t> again;
    QUOR_FUZZ_CHECK(static_cast<bool>(
        checked_rewrite(rewritten.data(), rewritten.size(), metadata, again)));
    QUOR_FUZZ_CHECK(again == rewritten);
}

}  // namespace quor::fuzz

QUOR_FUZZ_ENTRY(quor::fuzz::rewrite_metadata_target)
