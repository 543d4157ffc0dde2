// SPDX-License-Identifier: MIT
#include "v2_bindings/buffers.hpp"
#include "v2_bindings/register.hpp"
#include "v2_core/v2_core.hpp"

namespace py = pybind11;

namespace quor::bindings {

// Exposes crc32 over a packed Python buffer of any item size, counted in bytes. Asking
// kernel_buffer for exactly byte_count leaves contiguity as its one condition that can fail.
void register_checksum(py::module_& m) {
    m.def("crc32", [](const py::buffer& b) {
        const py::buffer_info info = b.request();
        const std::uint64_t count = byte_count(info);
        const std::uint8_t* data = kernel_buffer(info, count);
        py::gil_scoped_release release;
        return v2::crc32(data, static_cast<std::size_t>(count));
    });
}

}  // namespace quor::bindings
