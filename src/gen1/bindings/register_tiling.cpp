// SPDX-License-Identifier: MIT
#include "gen1/bindings/array_args.hpp"
#include "gen1/bindings/register_families.hpp"

namespace quor::gen1 {

namespace {

using BlockCopy = void (*)(const StridedView<const float>&, const StridedView<float>&,
                           const TilePlace&);

// tile_copy and untile_copy differ only in which side is the grid.
template <BlockCopy copy>
void copy_blocks(const StridedArray<float>& source, const StridedOut<float>& target_arg,
                 int32_t ty, int32_t tx, int32_t tile_size, int32_t gh, int32_t gw) {
    StridedArray<float> target = in_place(target_arg, "target");
    const StridedView<const float> from = view_of<4>(source);
    const StridedView<float> to = mutable_view_of<4>(target);
    // The braces fill TilePlace by position and all five fields are int32_t, so a changed field
    // order would still compile but misplace tiles. Bounds are checked by the kernel before it
    // writes.
    copy(from, to, TilePlace{ty, tx, tile_size, gh, gw});
}

}  // namespace

void register_tiling(py::module_& m) {
    // Both names take the source first: the grid for tile_copy, the tile for untile_copy.
    m.def("tile_copy", &copy_blocks<tile_copy_raw>);
    m.def("untile_copy", &copy_blocks<untile_copy_raw>);
}

}  // namespace quor::gen1
