// SPDX-License-Identifier: MIT
// Copies between an image held as a block grid and one tile. Both are viewed
// as (block row, row in block, block column, column in block) with 16 x 16
// blocks; only the blocks of the tile that fall inside the gh x gw grid move.
#include <algorithm>
#include <stdexcept>

#include "gen1/kernels/kernels.hpp"

namespace quor::gen1 {

namespace {

constexpr ptrdiff_t kBlock = 16;

struct BlockRange {
    ptrdiff_t rows = 0;  // block rows to copy
    ptrdiff_t cols = 0;  // block columns to copy
};

BlockRange copied_blocks(const TilePlace& place) {
    BlockRange range;
    const auto size = static_cast<ptrdiff_t>(place.tile_size);
    range.rows = std::max<ptrdiff_t>(0, std::min<ptrdiff_t>(size, ptrdiff_t{place.gh} - place.ty));
    range.cols = std::max<ptrdiff_t>(0, std::min<ptrdiff_t>(size, ptrdiff_t{place.gw} - place.tx));
    return range;
}

template <typename T>
bool holds(const StridedView<T>& view, ptrdiff_t block_rows, ptrdiff_t block_cols) {
    return view.shape[0] >= block_rows && view.shape[1] >= kBlock &&
           view.shape[2] >= block_cols && view.shape[3] >= kBlock;
}

// Every check comes before the first copy, so a rejected call writes nothing.
template <typename G, typename T>
BlockRange checked_range(const StridedView<G>& grid, const StridedView<T>& tile,
                         const TilePlace& place) {
    if (place.tile_size <= 0) {
        return {};
    }
    if (place.ty < 0 || place.tx < 0) {
        throw std::invalid_argument("ty and tx must not be negative");
    }
    const BlockRange range = copied_blocks(place);
    if (range.rows == 0 || range.cols == 0) {
        return {};  // else the row loop would spin up to 2^31 times over no columns
    }
    if (!holds(grid, place.ty + range.rows, place.tx + range.cols)) {
        throw std::invalid_argument("tile reaches outside the grid array");
    }
    if (!holds(tile, range.rows, range.cols)) {
        throw std::invalid_argument("tile array is smaller than the copied blocks");
    }
    return range;
}

// One element at a time in loop order, so views that share memory get the
// result of that order.
template <typename S, typename D>
void copy_blocks(const S& from, ptrdiff_t from_y, ptrdiff_t from_x, const D& to, ptrdiff_t to_y,
                 ptrdiff_t to_x, const BlockRange& range) {
    for (ptrdiff_t y = 0; y < range.rows; ++y) {
        for (ptrdiff_t x = 0; x < range.cols; ++x) {
            for (ptrdiff_t sy = 0; sy < kBlock; ++sy) {
                for (ptrdiff_t sx = 0; sx < kBlock; ++sx) {
                    to.put(from.get(from_y + y, sy, from_x + x, sx), to_y + y, sy, to_x + x, sx);
                }
            }
        }
    }
}

}  // namespace

void tile_copy_raw(const StridedView<const float>& grid, const StridedView<float>& tile,
                   const TilePlace& place) {
    const BlockRange range = checked_range(grid, tile, place);
    copy_blocks(grid, place.ty, place.tx, tile, 0, 0, range);
}

void untile_copy_raw(const StridedView<const float>& tile, const StridedView<float>& grid,
                     const TilePlace& place) {
    const BlockRange range = checked_range(grid, tile, place);
    copy_blocks(tile, 0, 0, grid, place.ty, place.tx, range);
}

}  // namespace quor::gen1
