// SPDX-License-Identifier: MIT
// First-generation kernel inputs carved from fuzz bytes. Every strided view
// owns storage of exactly its own shape, laid out in a carved axis order with
// carved sign per axis, so a kernel that steps outside the shape it was
// shown lands outside the allocation, where AddressSanitizer sees it.
#pragma once

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

#include "fuzz_target.hpp"
#include "gen1/kernels/kernels.hpp"

namespace quor::fuzz {

template <typename T>
struct OwnedView {
    std::vector<std::remove_const_t<T>> storage;
    gen1::StridedView<T> view;
};

// `extents[k]` is the largest length axis k may get; unused axes get 1.
template <typename T>
OwnedView<T> carve_view(FuzzInput& in, const std::array<std::uint32_t, 4>& extents) {
    OwnedView<T> owned;
    std::array<ptrdiff_t, 4>& shape = owned.view.shape;
    std::size_t count = 1;
    for (int k = 0; k < 4; ++k) {
        shape[k] = extents[k] == 0 ? 1 : in.u8() % (extents[k] + 1);
        count *= static_cast<std::size_t>(shape[k]);
    }
    owned.storage.resize(count);
    // Values are a fixed pattern: the fuzz bytes go to shapes and layout.
    for (std::size_t i = 0; i < count; ++i) {
        owned.storage[i] = static_cast<std::remove_const_t<T>>((i * 37) % 251);
    }

    std::array<int, 4> order{0, 1, 2, 3};
    const std::uint8_t layout = in.u8();
    std::rotate(order.begin(), order.begin() + layout % 4, order.end());
    ptrdiff_t step = sizeof(T);
    auto* base = reinterpret_cast<unsigned char*>(owned.storage.data());
    for (int k = 3; k >= 0; --k) {
        const int axis = order[k];
        owned.view.strides[axis] = step;
        // A negative stride starts the axis at its far end.
        if ((layout >> (4 + axis)) & 1 && count > 0) {
            base += step * (shape[axis] - 1);
            owned.view.strides[axis] = -step;
        }
        step *= std::max<ptrdiff_t>(shape[axis], 1);
    }
    owned.view.data = reinterpret_cast<T*>(count == 0 ? nullptr : base);
    return owned;
}

}  // namespace quor::fuzz
