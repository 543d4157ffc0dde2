// SPDX-License-Identifier: MIT
#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "v2_bindings/buffers.hpp"
#include "v2_bindings/register.hpp"
#include "v2_core/v2_core.hpp"

namespace py = pybind11;

namespace quor::bindings {
namespace {

using CoefficientArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Bytes wavelet_forward reads: one per sample for bps 1, two for any other
// value. Saturates, as w*h*2 can pass 2^64 and no buffer is that long.
std::uint64_t plane_bytes(std::uint32_t w, std::uint32_t h, std::uint8_t bps) {
    // Widening one factor first makes this a 64-bit product, which two 32-bit values cannot
    // overflow.
    const std::uint64_t samples = std::uint64_t{w} * h;
    const std::uint64_t width = bps == 1 ? 1 : 2;
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // Dividing the limit tests for overflow without causing it. At bps 2, 640 x 480 gives 614400,
    // while two sides of 4294967295 exceed 2^63 - 1 samples and return the maximum.
    return samples > most / width ? most : samples * width;
}

}  // namespace

void register_wavelet(py::module_& m) {
    m.def("wavelet_forward", [](const py::buffer& b, std::uint32_t w, std::uint32_t h,
                                std::uint8_t bps, bool rev, std::uint32_t levels, double q) {
        const py::buffer_info info = b.request();
        const std::uint8_t* data = kernel_buffer(info, plane_bytes(w, h, bps));
        std::vector<std::int64_t> coefficients;
        {
            py::gil_scoped_release release;
            coefficients = v2::wavelet_forward(data, w, h, bps, rev, levels, q);
        }
        // With no base object given, the array copies the coefficients, so the vector may go away
        // on return. The result is one-dimensional.
        return py::array_t<std::int64_t>(static_cast<py::ssize_t>(coefficients.size()),
                                         coefficients.data());
    });
    // The array type makes pybind11 convert other element types or strided layouts to contiguous
    // 64-bit integers before the body runs, so the data can be read as one flat run.
    m.def("wavelet_inverse", [](const CoefficientArray& a, std::uint32_t w, std::uint32_t h,
                                std::uint8_t bps, bool rev, std::uint32_t levels, double q) {
        const std::int64_t* coeff = a.data();
        // Counts elements over every dimension, so a two-dimensional array is accepted as well.
        const auto count = static_cast<std::size_t>(a.size());
        std::vector<std::uint8_t> samples;
        {
            py::gil_scoped_release release;
            samples = v2::wavelet_inverse(coeff, count, w, h, bps, rev, levels, q);
        }
        return to_bytes(samples);
    });
}

}  // namespace quor::bindings
