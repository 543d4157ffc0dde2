// SPDX-License-Identifier: MIT
// First-generation grid/tile copies with carved views and a carved place,
// negative and extreme values included. A refused copy writes nothing; a
// tile copied out and back leaves the grid as it was.
#include <climits>
#include <stdexcept>

#include "gen1_views.hpp"

namespace quor::fuzz {
namespace {

std::int32_t carve_place_value(FuzzInput& in) {
    const std::uint8_t pick = in.u8();
    if (pick == 255) return INT32_MAX;
    if (pick == 254) return INT32_MIN;
    return static_cast<std::int8_t>(pick) / 16;
}

bool tile_copy(const gen1::StridedView<const float>& grid, const OwnedView<float>& tile,
               const gen1::TilePlace& place) {
    const auto before = tile.storage;
    try {
        gen1::tile_copy_raw(grid, tile.view, place);
        return true;
    } catch (const std::invalid_argument&) {
        QUOR_FUZZ_CHECK(tile.storage == before);
        return false;
    }
}

}  // namespace

void gen1_tiling_target(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    // Block axes of 15 to 17 cover too short, exact and roomy.
    auto grid = carve_view<float>(in, {4, 17, 4, 17});
    auto tile = carve_view<float>(in, {3, 17, 3, 17});
    gen1::TilePlace place;
    place.ty = carve_place_value(in);
    place.tx = carve_place_value(in);
    place.tile_size = carve_place_value(in);
    place.gh = carve_place_value(in);
    place.gw = carve_place_value(in);

    gen1::StridedView<const float> grid_in{grid.view.data, grid.view.shape, grid.view.strides};
    if (!tile_copy(grid_in, tile, place)) return;

    const auto grid_before = grid.storage;
    gen1::StridedView<const float> tile_in{tile.view.data, tile.view.shape, tile.view.strides};
    gen1::untile_copy_raw(tile_in, grid.view, place);
    QUOR_FUZZ_CHECK(grid.storage == grid_before);
}

}  // namespace quor::fuzz

QUOR_FUZZ_ENTRY(quor::fuzz::gen1_tiling_target)
