// SPDX-License-Identifier: MIT
#include <string>

#include "v2_bindings/buffers.hpp"
#include "v2_bindings/register.hpp"
#include "v2_core/v2_core.hpp"

namespace py = pybind11;

namespace quor::bindings {

namespace {

// Compares two images of the same shape, handed over as Python buffers, and returns a difference
// image with error figures in a dict. Both buffers are matched against one expected byte count and
// copied while the interpreter lock is held. The core then works on views over those copies with
// the lock released, and its result is turned into Python objects after the lock is back.
constexpr const char* kMismatch = "comparison buffers do not match image properties";

// The view points into the string's storage, so the string must outlive it unchanged.
v2::ImageView view_of(const std::string& pixels, std::uint32_t width, std::uint32_t height,
                      std::uint8_t channels, std::uint8_t bps) {
    return v2::compact_view(reinterpret_cast<const std::uint8_t*>(pixels.data()), width, height,
                            channels, bps);
}

py::dict compare_images(const py::buffer& first, const py::buffer& second, std::uint32_t width,
                        std::uint32_t height, std::uint8_t channels, std::uint8_t bit_depth) {
    const py::buffer_info first_info = first.request();
    const py::buffer_info second_info = second.request();
    const std::uint8_t bps = v2::bytes_per_sample(bit_depth);
    const std::uint64_t expected = image_bytes(width, height, channels, bps);
    const std::string a = copy_image_buffer(first_info, expected, kMismatch);
    const std::string b = copy_image_buffer(second_info, expected, kMismatch);
    const v2::ImageView first_view = view_of(a, width, height, channels, bps);
    const v2::ImageView second_view = view_of(b, width, height, channels, bps);
    v2::CompareResult result;
    v2::Status status;
    {
        // The pixels being read are this call's own copies, so Python code that writes to the
        // original buffers meanwhile does not affect the comparison.
        py::gil_scoped_release release;
        status = v2::compare_images(first_view, second_view, bit_depth, result);
    }
    // Tested after the inner scope has retaken the lock, which raising a Python error needs.
    if (!status) throw py::value_error(status.message);
    py::dict d;
    d["difference"] = to_bytes(result.difference);
    d["mse"] = result.mse;
    d["maximum_error"] = result.maximum_error;
    d["psnr"] = result.psnr;
    return d;
}

}  // namespace

void register_compare(py::module_& m) {
    m.def("compare_images", &compare_images, py::arg("first"), py::arg("second"), py::arg("width"),
          py::arg("height"), py::arg("channels"), py::arg("bit_depth"));
}

}  // namespace quor::bindings
