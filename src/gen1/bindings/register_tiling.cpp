// SPDX-License-Identifier: MIT
#include "array_args.hpp"
#include "register_families.hpp"

namespace quor::gen1 {

namespace {

void tile_copy(const StridedArray<float>& source, const StridedOut<float>& target_arg,
               int32_t ty, int32_t tx, int32_t tile_size, int32_t gh, int32_t gw) {
    StridedArray<float> target = in_place(target_arg, "target");
    const StridedView<const float> grid = view_of<4>(source);
    const StridedView<float> tile = mutable_view_of<4>(target);
    tile_copy_raw(grid, tile, TilePlace{ty, tx, tile_size, gh, gw});
}

void untile_copy(const StridedArray<float>& source, const StridedOut<float>& target_arg,
                 int32_t ty, int32_t tx, int32_t tile_size, int32_t gh, int32_t gw) {
    StridedArray<float> target = in_place(target_arg, "target");
    const StridedView<const float> tile = view_of<4>(source);
    const StridedView<float> grid = mutable_view_of<4>(target);
    untile_copy_raw(tile, grid, TilePlace{ty, tx, tile_size, gh, gw});
}

}  // namespace

void register_tiling(py::module_& m) {
    m.def("tile_copy", &tile_copy);
    m.def("untile_copy", &untile_copy);
}

}  // namespace quor::gen1
