// SPDX-License-Identifier: MIT
#include <string>

#include "gen1/bindings/array_args.hpp"
#include "gen1/bindings/register_families.hpp"

namespace quor::gen1 {

namespace {

bool is_float32(const py::buffer_info& info) {
    const std::string& f = info.format;
    return info.itemsize == 4 && (f == "f" || f == "@f" || f == "=f");
}

bool is_c_contiguous(const py::buffer_info& info) {
    py::ssize_t expected = info.itemsize;
    for (py::ssize_t k = info.ndim - 1; k >= 0; --k) {
        if (info.shape[k] == 0) {
            return true;
        }
        if (info.shape[k] != 1 && info.strides[k] != expected) {
            return false;
        }
        expected *= info.shape[k];
    }
    return true;
}

void ycocg_forward(const LinearOut<int32_t>& arg) {
    LinearArray<int32_t> a = in_place(arg, "a");
    a.mutable_unchecked<3>();
    // The kernel walks whole triples; any other last axis would run past the end.
    require(a.shape(2) == 3, "last axis must have length 3");
    ycocg_forward_raw(a.mutable_data(), static_cast<uint64_t>(a.shape(1)),
                      static_cast<uint64_t>(a.shape(0)));
}

// The buffer is written in place, so no converted copy can stand in for it.
void ycocg_inverse(const py::buffer& b) {
    const py::buffer_info info = b.request();
    require(is_float32(info), "buffer items must be float32");
    require(is_c_contiguous(info), "buffer is not C-contiguous");
    require(!info.readonly, "buffer is not writeable");
    ycocg_inverse_raw(static_cast<float*>(info.ptr), static_cast<uint64_t>(info.size) / 3);
}

}  // namespace

void register_color(py::module_& m) {
    m.def("ycocg_forward", &ycocg_forward);
    m.def("ycocg_inverse", &ycocg_inverse);
}

}  // namespace quor::gen1
