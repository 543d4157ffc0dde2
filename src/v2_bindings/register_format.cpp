// SPDX-License-Identifier: MIT
#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "v2_bindings/buffers.hpp"
#include "v2_bindings/entries.hpp"
#include "v2_bindings/register.hpp"
#include "v2_core/v2_core.hpp"

namespace py = pybind11;

namespace quor::bindings {

namespace {

// Publishes the container format's constants, flags and name tables as module attributes, and
// offers a header check that returns a container's basic properties. The values come from the
// core's own definitions, so Python sees the numbers that the core was built with. Fixed arrays
// become tuples through one template, which chooses text or integers by element type.
template <typename T, std::size_t N>
py::tuple tuple_of(const std::array<T, N>& values) {
    py::tuple out(N);
    for (std::size_t i = 0; i < N; ++i) {
        // Decided at compile time, because the branch not taken would not compile: py::int_ cannot
        // be built from a string_view, and an integer has no data().
        if constexpr (std::is_same_v<T, std::string_view>) {
            // The length is passed along because a string_view need not end in a zero byte.
            out[i] = py::str(values[i].data(), values[i].size());
        } else {
            out[i] = py::int_(values[i]);
        }
    }
    return out;
}

py::dict inspect_header(const py::buffer& value) {
    // The header check reads nothing past the fixed header.
    const ContainerInput data(value, v2::kContainerHeaderBytes);
    v2::ContainerHeader header;
    {
        py::gil_scoped_release release;
        header = v2::parse_container_header(data.data(), data.size());
    }
    py::dict d = properties_dict(header);
    d["metadata_size"] = header.metadata_size;
    d["tile_count"] = header.tile_count;
    d["head_size"] = header.head_size;
    return d;
}

}  // namespace

void register_format(py::module_& m) {
    // The explicit size means that the array needs no terminating zero.
    m.attr("MAGIC") = py::bytes(reinterpret_cast<const char*>(v2::kMagic.data()), v2::kMagic.size());
    // Each assignment converts the value to a Python object, so rebinding an attribute in Python
    // leaves the core's constant as it was.
    m.attr("FORMAT_VERSION") = v2::kFormatVersion;
    m.attr("HEADER_BYTES") = v2::kContainerHeaderBytes;
    m.attr("INDEX_ENTRY_BYTES") = v2::kIndexEntryBytes;
    m.attr("MAX_CHANNELS") = v2::kMaxChannels;
    m.attr("MAX_SIDE") = v2::kMaxImageSide;
    m.attr("TILE_SIZE_MIN") = v2::kMinTileSize;
    m.attr("TILE_SIZE_MAX") = v2::kMaxTileSize;
    m.attr("QUALITY_MIN") = v2::kMinQuality;
    m.attr("QUALITY_MAX") = v2::kMaxQuality;
    m.attr("MAX_METADATA_BYTES") = v2::kMaxMetadataBytes;
    m.attr("MAX_TILE_COUNT") = v2::kMaxTileCount;
    m.attr("FLAG_LOSSLESS") = v2::kFlagLossless;
    m.attr("FLAG_DECORRELATED") = v2::kFlagDecorrelated;
    m.attr("BIT_DEPTHS") = tuple_of(v2::kBitDepths);
    m.attr("TILE_MODES") = tuple_of(v2::kTileModeNames);
    m.attr("ENTROPY_MODES") = tuple_of(v2::kEntropyNames);
    m.attr("PRESETS") = tuple_of(v2::kPresetNames);
    m.attr("CODECS") = tuple_of(v2::kCodecNames);
    m.def("inspect_header", &inspect_header);
}

}  // namespace quor::bindings
