// SPDX-License-Identifier: MIT
// Argument kinds and checks shared by the quor_cpp registrations.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels.hpp"

namespace quor::gen1 {

namespace py = pybind11;

// Converted to one C-contiguous run; other inputs become a temporary copy.
template <typename T>
using LinearArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Passed through when already of type T, whatever its strides.
template <typename T>
using StridedArray = py::array_t<T, py::array::forcecast>;

inline void require(bool ok, const char* message) {
    if (!ok) {
        throw py::value_error(message);
    }
}

template <typename T, typename A>
StridedView<T> strided_view(T* data, const A& a) {
    StridedView<T> view;
    view.data = data;
    for (py::ssize_t k = 0; k < a.ndim(); ++k) {
        view.shape[k] = a.shape(k);
        view.strides[k] = a.strides(k);
    }
    return view;
}

// The view accessors of pybind11 carry the axis-count and writeable checks
// (and their messages) that callers rely on; the data is then addressed
// through the strides.
template <py::ssize_t N, typename T>
StridedView<const T> view_of(const StridedArray<T>& a) {
    static_assert(N <= 4, "views hold at most four axes");
    a.template unchecked<N>();
    return strided_view(a.data(), a);
}

template <py::ssize_t N, typename T>
StridedView<T> mutable_view_of(StridedArray<T>& a) {
    static_assert(N <= 4, "views hold at most four axes");
    a.template mutable_unchecked<N>();
    return strided_view(a.mutable_data(), a);
}

}  // namespace quor::gen1
