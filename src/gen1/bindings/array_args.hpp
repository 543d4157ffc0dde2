// SPDX-License-Identifier: MIT
// Argument kinds and checks shared by the quor_cpp registrations.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "gen1/kernels/kernels.hpp"

namespace quor::gen1 {

namespace py = pybind11;

// Converted to one C-contiguous run; other inputs become a temporary copy.
template <typename T>
using LinearArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Passed through when already of type T, whatever its strides.
template <typename T>
using StridedArray = py::array_t<T, py::array::forcecast>;

// An argument the function writes into, taken as the caller passed it: a
// converted copy would receive the result and leave the caller's object as
// it was. in_place() admits exactly what array_t<T, Flags> passes through
// without a copy.
template <typename T, int Flags>
struct InPlace {
    py::object passed;
};

template <typename T>
using LinearOut = InPlace<T, py::array::c_style | py::array::forcecast>;

template <typename T>
using StridedOut = InPlace<T, py::array::forcecast>;

template <typename T, int Flags>
py::array_t<T, Flags> in_place(const InPlace<T, Flags>& arg, const char* name) {
    if (!py::array_t<T, Flags>::check_(arg.passed)) {
        const std::string dtype = py::str(py::dtype::of<T>());
        const bool linear = (Flags & py::array::c_style) != 0;
        throw py::type_error(std::string(name) +
                             (linear ? " must be a C-contiguous array of " + dtype
                                     : " must be an array of " + dtype + " (any strides)") +
                             ": it is written in place");
    }
    return py::reinterpret_borrow<py::array_t<T, Flags>>(arg.passed);
}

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

namespace pybind11::detail {

// Loads any object; the signature shows the array the argument must be.
template <typename T, int Flags>
struct type_caster<quor::gen1::InPlace<T, Flags>> {
    using Passed = quor::gen1::InPlace<T, Flags>;
    using Array = array_t<T, Flags>;
    PYBIND11_TYPE_CASTER(Passed, make_caster<Array>::name);

    bool load(handle src, bool /* convert */) {
        value.passed = reinterpret_borrow<object>(src);
        return true;
    }
};

}  // namespace pybind11::detail
