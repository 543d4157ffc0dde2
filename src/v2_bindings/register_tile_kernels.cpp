// SPDX-License-Identifier: MIT
// classify, encode/decode_predictive, encode/decode_palette. Positional only:
// the kernels are registered without argument names.
#include <string>
#include <vector>

#include "v2_bindings/buffers.hpp"
#include "v2_bindings/register.hpp"
#include "v2_core/v2_core.hpp"

namespace py = pybind11;

namespace quor::bindings {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The core reads h packed rows of w*ch*bps bytes straight from the caller's
// buffer, so `info` (which holds the export) must outlive the core call.
v2::ImageView tile_view(const py::buffer_info& info, std::uint32_t w, std::uint32_t h,
                        std::uint8_t ch, std::uint8_t bps) {
    // The size passed here covers the whole view: a 64 x 64 tile with 3 channels of 2 bytes needs
    // 64 * 64 * 3 * 2 = 24576 bytes.
    const std::uint8_t* data = kernel_buffer(info, image_bytes(w, h, ch, bps));
    return v2::compact_view(data, w, h, ch, bps);
}

int classify(const py::buffer& b, std::uint32_t w, std::uint32_t h, std::uint8_t ch,
             std::uint8_t bps) {
    // Kept outside the inner scope, so the buffer export is given back after the lock has been
    // retaken.
    const py::buffer_info info = b.request();
    const v2::ImageView view = tile_view(info, w, h, ch, bps);
    v2::TileMode mode;
    {
        py::gil_scoped_release release;
        mode = v2::classify_tile(view);
    }
    // Returned as a plain number, so Python needs no registered enum type.
    return static_cast<int>(mode);
}

// The kernel is a template argument, so each encoder gets its own plain function around this
// shared body, which m.def can bind directly.
template <Bytes (*Encode)(const v2::ImageView&)>
py::bytes encode_tile(const py::buffer& b, std::uint32_t w, std::uint32_t h, std::uint8_t ch,
                      std::uint8_t bps) {
    const py::buffer_info info = b.request();
    const v2::ImageView view = tile_view(info, w, h, ch, bps);
    Bytes payload;
    {
        py::gil_scoped_release release;
        payload = Encode(view);
    }
    // An empty payload becomes empty bytes, not an error. encode_palette gives one when the tile
    // cannot be coded as a palette, so callers must test for it.
    return to_bytes(payload);
}

template <Bytes (*Decode)(const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t,
                          std::uint8_t, std::uint8_t)>
py::bytes decode_tile(const py::bytes& b, std::uint32_t w, std::uint32_t h, std::uint8_t ch,
                      std::uint8_t bps) {
    // A native copy keeps the data pointer valid while the lock is released.
    const std::string payload = b;
    const auto* data = reinterpret_cast<const std::uint8_t*>(payload.data());
    Bytes pixels;
    {
        py::gil_scoped_release release;
        // The payload does not travel with its shape here, so the caller must pass the same w, h,
        // ch and bps that were used to encode it.
        pixels = Decode(data, payload.size(), w, h, ch, bps);
    }
    return to_bytes(pixels);
}

}  // namespace

void register_tile_kernels(py::module_& m) {
    m.def("classify", &classify);
    m.def("encode_predictive", &encode_tile<v2::encode_predictive>);
    m.def("decode_predictive", &decode_tile<v2::decode_predictive>);
    m.def("encode_palette", &encode_tile<v2::encode_palette>);
    m.def("decode_palette", &decode_tile<v2::decode_palette>);
}

}  // namespace quor::bindings
