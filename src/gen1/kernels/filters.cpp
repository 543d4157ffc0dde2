// SPDX-License-Identifier: MIT
// Per-row filter choice and Paeth residuals.
#include <cstdlib>
#include <stdexcept>

#include "common/paeth.hpp"
#include "gen1/kernels/kernels.hpp"

namespace quor::gen1 {

namespace {

// Only the low byte of a residual is coded, so it is costed as a signed byte.
int64_t row_cost(const int16_t* row, int32_t w) {
    // 64 bits are needed because a row may cost up to 128 * w, which exceeds 32 bits for very wide
    // rows.
    int64_t cost = 0;
    for (int32_t x = 0; x < w; ++x) {
        // A residual of 255 has low byte 0xff, read as -1, and costs 1; 300 is 0x12c, keeps 0x2c
        // and costs 44.
        const auto low = static_cast<int8_t>(static_cast<uint16_t>(row[x]) & 0xff);
        cost += std::abs(static_cast<int32_t>(low));
    }
    return cost;
}

// Larger views are accepted, as the loops follow the extents of arr. It is a template so that the
// writable out view can be tested as well.
template <typename T>
bool covers(const StridedView<T>& view, const StridedView<const int16_t>& arr) {
    return view.shape[0] >= arr.shape[0] && view.shape[1] >= arr.shape[1];
}

}  // namespace

void select_best_filters_raw(const int16_t* r0, const int16_t* r1, const int16_t* r2,
                             const int16_t* r3, int32_t h, int32_t w, uint8_t* out) {
    const int16_t* planes[4] = {r0, r1, r2, r3};
    for (int32_t y = 0; y < h; ++y) {
        const int32_t offset = y * w;  // h * w < 2^31 is the caller's promise
        uint8_t best = 0;
        int64_t least = row_cost(r0 + offset, w);
        for (uint8_t k = 1; k < 4; ++k) {
            const int64_t cost = row_cost(planes[k] + offset, w);
            // The strict comparison keeps the lower index on a tie: costs 7, 5, 5, 9 select 1.
            // With w of 0 every cost is 0 and plane 0 stays.
            if (cost < least) {
                best = k;
                least = cost;
            }
        }
        out[y] = best;
    }
}

void paeth_filter_raw(const StridedView<const int16_t>& arr,
                      const StridedView<const int16_t>& left,
                      const StridedView<const int16_t>& above,
                      const StridedView<const int16_t>& above_left,
                      const StridedView<int16_t>& out) {
    // All extents are tested before the loop, so a rejected call leaves out untouched.
    if (!covers(left, arr) || !covers(above, arr) || !covers(above_left, arr)) {
        throw std::invalid_argument("neighbour planes are smaller than arr");
    }
    if (!covers(out, arr)) {
        throw std::invalid_argument("out is smaller than arr");
    }
    for (ptrdiff_t y = 0; y < arr.shape[0]; ++y) {
        for (ptrdiff_t x = 0; x < arr.shape[1]; ++x) {
            const int32_t prediction =
                common::paeth(left.get(y, x), above.get(y, x), above_left.get(y, x));
            // The difference is taken in 32 bits and then cut to its low 16. A sample of -32768
            // with prediction 1 gives -32769, stored as 32767.
            const auto residual = static_cast<uint32_t>(arr.get(y, x) - prediction);
            out.put(static_cast<int16_t>(static_cast<uint16_t>(residual)), y, x);
        }
    }
}

}  // namespace quor::gen1
