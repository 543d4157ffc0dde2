// SPDX-License-Identifier: MIT
// A parsed header and index as Python values, shared by inspect_header,
// inspect_container and ContainerHead.entries.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "v2_core/v2_core.hpp"

namespace quor::bindings {

// x, y, width, height, mode, entropy, layers, reserved (always 0), offset,
// size, raw_size, checksum.
inline pybind11::tuple entry_of(const v2::TileRecord& t) {
    return pybind11::make_tuple(t.x, t.y, t.width, t.height, static_cast<std::uint8_t>(t.mode), t.entropy,
                                t.layers, 0, t.offset, t.size, t.raw_size, t.checksum);
}

// The fields every parsed header has, first in the dicts that describe one.
inline pybind11::dict properties_dict(const v2::ContainerProperties& p) {
    pybind11::dict d;
    d["flags"] = p.flags;
    d["bit_depth"] = p.bit_depth;
    d["channels"] = p.channels;
    d["width"] = p.width;
    d["height"] = p.height;
    d["tile_size"] = p.tile_size;
    return d;
}

inline pybind11::list entries_of(const v2::ContainerInfo& info) {
    pybind11::list entries;
    for (const v2::TileRecord& tile : info.tiles) entries.append(entry_of(tile));
    return entries;
}

}  // namespace quor::bindings
