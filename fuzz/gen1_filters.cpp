// SPDX-License-Identifier: MIT
// First-generation filter kernels: the per-row filter choice on planes of a
// carved size, and Paeth residuals over five strided planes whose shapes
// disagree at will. The choice must be the cheapest row, first on ties;
// Paeth must refuse planes smaller than arr before writing.
#include <cstdlib>
#include <stdexcept>

#include "gen1_views.hpp"

namespace quor::fuzz {
namespace {

std::int64_t row_cost(const std::vector<std::int16_t>& plane, std::size_t offset, std::int32_t w) {
    std::int64_t cost = 0;
    for (std::int32_t x = 0; x < w; ++x) cost += std::abs(static_cast<std::int8_t>(plane[offset + x] & 0xff));
    return cost;
}

void select_filters(FuzzInput& in) {
    const std::int32_t h = static_cast<std::int32_t>(in.range(1, 64));
    const std::int32_t w = static_cast<std::int32_t>(in.range(1, 64));
    std::array<std::vector<std::int16_t>, 4> planes;
    for (auto& plane : planes) {
        plane.resize(static_cast<std::size_t>(h) * w);
        for (auto& value : plane) value = static_cast<std::int16_t>(in.u16());
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(h));
    gen1::select_best_filters_raw(planes[0].data(), planes[1].data(), planes[2].data(),
                                  planes[3].data(), h, w, out.data());
    for (std::int32_t y = 0; y < h; ++y) {
        const std::size_t offset = static_cast<std::size_t>(y) * w;
        QUOR_FUZZ_CHECK(out[y] < 4);
        const std::int64_t chosen = row_cost(planes[out[y]], offset, w);
        for (int k = 0; k < 4; ++k) {
            const std::int64_t cost = row_cost(planes[k], offset, w);
            QUOR_FUZZ_CHECK(k < out[y] ? cost > chosen : cost >= chosen);
        }
    }
}

void paeth(FuzzInput& in) {
    const std::array<std::uint32_t, 4> extents{12, 12, 0, 0};
    auto arr = carve_view<const std::int16_t>(in, extents);
    auto left = carve_view<const std::int16_t>(in, extents);
    auto above = carve_view<const std::int16_t>(in, extents);
    auto above_left = carve_view<const std::int16_t>(in, extents);
    auto out = carve_view<std::int16_t>(in, extents);
    const auto before = out.storage;
    try {
        gen1::paeth_filter_raw(arr.view, left.view, above.view, above_left.view, out.view);
    } catch (const std::invalid_argument&) {
        QUOR_FUZZ_CHECK(out.storage == before);
    }
}

}  // namespace

void gen1_filters_target(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    if (in.flag()) {
        select_filters(in);
    } else {
        paeth(in);
    }
}

}  // namespace quor::fuzz

QUOR_FUZZ_ENTRY(quor::fuzz::gen1_filters_target)
