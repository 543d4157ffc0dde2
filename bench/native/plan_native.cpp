// SPDX-License-Identifier: MIT
// Times plan_region on a parsed head, for bench/plan_cost.py (ctypes).
#include <chrono>
#include <cstdint>
#include <exception>

#include "v2_core/v2_core.hpp"

namespace v2 = quor::v2;

namespace {

// A columns x rows grid of tile x tile tiles, one byte of payload each, so
// every tile has a range to merge. Parsed as a reader parses a fetched head.
v2::ContainerInfo parsed_grid(std::uint32_t columns, std::uint32_t rows, std::uint16_t tile) {
    v2::ContainerInfo c;
    c.bit_depth = 8;
    c.channels = 1;
    c.width = columns * tile;
    c.height = rows * tile;
    c.tile_size = tile;
    for (std::uint32_t y = 0; y < rows; ++y) {
        for (std::uint32_t x = 0; x < columns; ++x) {
            v2::TileRecord t;
            t.x = static_cast<std::uint16_t>(x * tile);
            t.y = static_cast<std::uint16_t>(y * tile);
            t.width = t.height = tile;
            t.layers = 1;
            t.payload = {0};
            t.raw_size = 1;
            c.tiles.push_back(t);
        }
    }
    const std::vector<std::uint8_t> bytes = v2::write_container(c);
    return v2::parse_container(bytes.data(), bytes.size());
}

}  // namespace

extern "C" {

// Seconds per plan_region call of the region (x, y, width, height), over
// `calls` calls, on a columns x rows grid; -1 when planning fails.
double quor_plan_seconds(std::uint32_t columns, std::uint32_t rows, std::uint16_t tile, std::uint32_t x,
                         std::uint32_t y, std::uint32_t width, std::uint32_t height, std::uint32_t calls) {
    try {
        const v2::ContainerInfo head = parsed_grid(columns, rows, tile);
        const v2::Region region{x, y, width, height};
        std::size_t seen = 0;
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t k = 0; k < calls; ++k) seen += v2::plan_region(head, region).tiles.size();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return seen == 0 ? -1.0 : took.count() / calls;
    } catch (const std::exception&) {
        return -1.0;
    }
}

}  // extern "C"
