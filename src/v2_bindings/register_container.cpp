// SPDX-License-Identifier: MIT
#include <stdexcept>
#include <string>

#include "v2_bindings/buffers.hpp"
#include "v2_bindings/entries.hpp"
#include "v2_bindings/register.hpp"
#include "v2_core/v2_core.hpp"

namespace py = pybind11;

namespace quor::bindings {

namespace {

// bytes and bytearray are copied straight into the record; anything else
// goes through pybind11's text conversion (str as UTF-8) and its errors.
std::vector<std::uint8_t> payload_of(const py::handle& item) {
    const char* begin = nullptr;
    py::ssize_t length = 0;
    if (PyBytes_Check(item.ptr())) {
        begin = PyBytes_AS_STRING(item.ptr());
        length = PyBytes_GET_SIZE(item.ptr());
    } else if (PyByteArray_Check(item.ptr())) {
        begin = PyByteArray_AS_STRING(item.ptr());
        length = PyByteArray_GET_SIZE(item.ptr());
    } else {
        // The cast yields a temporary string, so this branch builds its vector and returns before
        // the text goes away.
        const std::string text = item.cast<std::string>();
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    // The explicit length keeps embedded zero bytes, and an empty object gives an empty payload.
    return std::vector<std::uint8_t>(begin, begin + length);
}

// Fields are read by position, ending with the payload. A number that does not fit its field, such
// as 65536 for the 16-bit x, makes the cast throw instead of wrapping to 0.
v2::TileRecord tile_of(const py::handle& item) {
    // An existing tuple is used as it is, while another sequence, such as a list, is converted to
    // one first.
    const py::tuple fields = py::reinterpret_borrow<py::object>(item);
    // pybind11 turns this exception into a Python ValueError.
    if (fields.size() != 9) throw std::invalid_argument("tile tuple must contain nine fields");
    v2::TileRecord tile;
    tile.x = fields[0].cast<std::uint16_t>();
    tile.y = fields[1].cast<std::uint16_t>();
    tile.width = fields[2].cast<std::uint16_t>();
    tile.height = fields[3].cast<std::uint16_t>();
    // The writer stores any mode byte, as it checks no record.
    tile.mode = static_cast<v2::TileMode>(fields[4].cast<std::uint8_t>());
    tile.entropy = fields[5].cast<std::uint8_t>();
    tile.layers = fields[6].cast<std::uint8_t>();
    tile.raw_size = fields[7].cast<std::uint32_t>();
    tile.payload = payload_of(fields[8]);
    return tile;
}

py::dict container_dict(const v2::ContainerInfo& info) {
    py::list entries = entries_of(info);
    py::dict d = properties_dict(info);
    // Handed out as bytes rather than text, so metadata that is not valid UTF-8 still reaches the
    // caller.
    d["metadata"] = py::bytes(info.metadata);
    d["entries"] = entries;
    return d;
}

py::bytes write_container(std::uint8_t flags, std::uint8_t depth, std::uint8_t channels,
                          std::uint32_t width, std::uint32_t height, std::uint16_t tile_size,
                          const py::bytes& metadata, const py::list& tiles) {
    v2::ContainerInfo info;
    info.flags = flags;
    info.bit_depth = depth;
    info.channels = channels;
    info.width = width;
    info.height = height;
    info.tile_size = tile_size;
    info.metadata = metadata;
    info.tiles.reserve(tiles.size());
    // Records keep the order of the Python list. Each one is converted in full here, under the
    // lock, because the core call below may not touch Python objects.
    for (const py::handle item : tiles) info.tiles.push_back(tile_of(item));
    std::vector<std::uint8_t> out;
    {
        py::gil_scoped_release release;
        out = v2::write_container(info);
    }
    return to_bytes(out);
}

py::dict inspect_container(const py::buffer& value) {
    // Declared outside the inner scope so that it is built and destroyed with the lock held, and
    // so the bytes stay readable while the parser runs.
    const ContainerInput data(value);
    v2::ContainerInfo info;
    {
        py::gil_scoped_release release;
        // If this throws, unwinding runs the release guard's destructor, so the lock is held again
        // before pybind11 translates the exception.
        info = v2::parse_container(data.data(), data.size());
    }
    return container_dict(info);
}

py::bytes rewrite_metadata(const py::buffer& data, const py::bytes& metadata) {
    const ContainerInput container(data);
    // A native copy, so the core reads no Python object while the lock is released.
    const std::string block = metadata;
    std::vector<std::uint8_t> out;
    v2::Status status;
    {
        py::gil_scoped_release release;
        status = v2::rewrite_metadata(container.data(), container.size(), block, out);
    }
    if (!status) throw py::value_error(status.message);
    return to_bytes(out);
}

}  // namespace

void register_container(py::module_& m) {
    // These two are registered without argument names, so callers pass values by position and the
    // C++ parameter order is part of the Python interface. rewrite_metadata below also accepts
    // keywords.
    m.def("write_container", &write_container);
    m.def("inspect_container", &inspect_container);
}

void register_rewrite(py::module_& m) {
    m.def("rewrite_metadata", &rewrite_metadata, py::arg("data"), py::arg("metadata"));
}

}  // namespace quor::bindings
