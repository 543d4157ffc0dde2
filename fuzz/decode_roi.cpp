// SPDX-License-Identifier: MIT
// A region, an output limit and a thread count carved from the front of the
// input, the container from the rest. A region that decodes must equal the
// same cut of the whole image; the limit must hold.
#include <algorithm>
#include <cstring>

#include "decode_checks.hpp"

namespace quor::fuzz {
namespace {

void compare_with_whole(const std::uint8_t* data, std::size_t size,
                        const v2::DecodeOptions& options, const v2::Status& status,
                        const v2::DecodeResult& region) {
    v2::DecodeOptions whole_options;
    whole_options.max_output_bytes = kOutputLimit;
    v2::DecodeResult whole;
    if (!checked_decode(data, size, whole_options, whole)) return;
    // Every tile is sound, so the region can only fail on its own arguments.
    if (!status) {
        QUOR_FUZZ_CHECK(status.code != v2::ErrorCode::CorruptData);
        return;
    }
    if (!options.use_roi) {
        QUOR_FUZZ_CHECK(region.pixels == whole.pixels);
        return;
    }
    const std::size_t pixel = whole.pixels.size() / (std::size_t{whole.width} * whole.height);
    const std::size_t row = std::size_t{region.width} * pixel;
    for (std::uint32_t y = 0; y < region.height; ++y) {
        const std::uint8_t* from = whole.pixels.data() +
            ((std::size_t{options.roi_y} + y) * whole.width + options.roi_x) * pixel;
        QUOR_FUZZ_CHECK(std::memcmp(from, region.pixels.data() + y * row, row) == 0);
    }
}

void decode_region(const std::uint8_t* data, std::size_t size, const v2::DecodeOptions& options) {
    v2::DecodeResult region;
    const v2::Status status = checked_decode(data, size, options, region);
    compare_with_whole(data, size, options, status, region);
}

}  // namespace

void decode_roi_target(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const v2::DecodeOptions options = carve_options(in);
    decode_region(in.rest(), in.rest_size(), options);
#ifndef QUOR_FUZZ_SKIP_CRC
    const std::vector<std::uint8_t> stamped = with_fresh_checksums(in.rest(), in.rest_size());
    decode_region(stamped.data(), stamped.size(), options);
#endif
}

}  // namespace quor::fuzz

QUOR_FUZZ_ENTRY(quor::fuzz::decode_roi_target)
