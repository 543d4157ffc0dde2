// SPDX-License-Identifier: MIT
// Decoding under the fuzz contract: decode_image never throws, fails only
// with a data, argument or limit code, and on success returns exactly the
// raster its geometry promises, never more than the caller's limit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_target.hpp"
#include "v2_core/internal.hpp"

namespace quor::fuzz {

inline v2::Status checked_decode(const std::uint8_t* data, std::size_t size,
                                 const v2::DecodeOptions& options, v2::DecodeResult& result) {
    v2::Status status;
    try {
        status = v2::decode_image(data, size, options, result);
    } catch (...) {
        fail("decode_image threw", __FILE__, __LINE__);
    }
    if (!status) {
        QUOR_FUZZ_CHECK(is_failure_code(status.code));
        QUOR_FUZZ_CHECK(!status.message.empty());
        return status;
    }
    const std::uint64_t bps = result.bit_depth == 8 ? 1 : 2;
    const std::uint64_t expected =
        std::uint64_t{result.width} * result.height * result.channels * bps;
    QUOR_FUZZ_CHECK(result.pixels.size() == expected);
    QUOR_FUZZ_CHECK(expected <= options.max_output_bytes);
    if (options.use_roi) {
        QUOR_FUZZ_CHECK(result.width == options.roi_width);
        QUOR_FUZZ_CHECK(result.height == options.roi_height);
    }
    return status;
}

// Enough for any image the fuzzer can describe in a few kilobytes of tiles.
constexpr std::uint64_t kOutputLimit = 16u << 20;

inline void decode_whole(const std::uint8_t* data, std::size_t size) {
    v2::DecodeOptions options;
    options.execution = v2::ExecutionPolicy::Synchronous;
    options.max_output_bytes = kOutputLimit;
    v2::DecodeResult result;
    checked_decode(data, size, options, result);
}

// A region (or none), workers and an output limit from the front of the
// input. Values near 2^32 probe the wrap-around of x + width.
inline v2::DecodeOptions carve_options(FuzzInput& in) {
    v2::DecodeOptions options;
    const std::uint8_t bits = in.u8();
    options.use_roi = (bits & 1) != 0;
    options.execution = (bits & 2) ? v2::ExecutionPolicy::Threaded : v2::ExecutionPolicy::Synchronous;
    options.threads = (bits >> 2) & 7;
    options.roi_x = in.u16();
    options.roi_y = in.u16();
    options.roi_width = in.u16();
    options.roi_height = in.u16();
    if (bits & 0x20) options.roi_x |= 0xFFFF0000u;
    if (bits & 0x40) options.roi_width |= 0xFFFF0000u;
    options.max_output_bytes = std::min<std::uint64_t>(in.u32(), kOutputLimit);
    return options;
}

// With the checksum check compiled in, payload damage stops at the CRC. Giving
// every entry the checksum of the bytes it points at lets a replay reach the
// tile decoders the way the checksum-free fuzz build does.
inline std::vector<std::uint8_t> with_fresh_checksums(const std::uint8_t* data,
                                                      std::size_t size) {
    std::vector<std::uint8_t> copy(data, data + size);
    v2::ContainerInfo info;
    try {
        info = v2::parse_container(data, size);
    } catch (const std::exception&) {
        return copy;
    }
    std::size_t entry = v2::kContainerHeaderBytes + info.metadata.size();
    for (const v2::TileRecord& tile : info.tiles) {
        const std::uint32_t crc = v2::crc32(data + tile.offset, tile.size);
        for (int k = 0; k < 4; ++k) copy[entry + 28 + k] = static_cast<std::uint8_t>(crc >> (8 * k));
        entry += v2::kIndexEntryBytes;
    }
    return copy;
}

}  // namespace quor::fuzz
