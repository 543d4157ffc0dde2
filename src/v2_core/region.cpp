// SPDX-License-Identifier: MIT
// What a region of an image needs of its container: which tiles, and the
// byte ranges that hold their payloads, so a reader can fetch the head and
// those ranges instead of the whole container; and, once they are fetched,
// which piece holds each payload.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "v2_core/internal.hpp"

namespace quor::v2 {
namespace {

bool meets(const TileRecord& tile, const Region& r) {
    return tile.x < std::uint64_t{r.x} + r.width && tile.y < std::uint64_t{r.y} + r.height &&
           r.x < std::uint32_t{tile.x} + tile.width && r.y < std::uint32_t{tile.y} + tile.height;
}

// A caller's piece may claim to run past 2^64; it then reaches the end.
std::uint64_t end_of(const ContainerPiece& piece) {
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - piece.offset;
    return piece.size > room ? std::numeric_limits<std::uint64_t>::max() : piece.offset + piece.size;
}

// Spans sorted by offset; a span that starts at most `max_gap` bytes after
// the current range ends joins it.
std::vector<ByteRange> merged(std::vector<ByteRange> spans, std::uint64_t max_gap) {
    std::sort(spans.begin(), spans.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    std::vector<ByteRange> ranges;
    for (const ByteRange& span : spans) {
        if (!ranges.empty()) {
            ByteRange& last = ranges.back();
            const std::uint64_t end = last.offset + last.length;
            if (span.offset <= end || span.offset - end <= max_gap) {
                last.length = std::max(end, span.offset + span.length) - last.offset;
                continue;
            }
        }
        ranges.push_back(span);
    }
    return ranges;
}

// A record not made by parsing has no cell table: every entry is looked at.
std::vector<std::size_t> scanned(const ContainerInfo& container, const Region& region) {
    std::vector<std::size_t> selected;
    for (std::size_t i = 0; i < container.tiles.size(); ++i) {
        if (meets(container.tiles[i], region)) selected.push_back(i);
    }
    return selected;
}

// The cells the region covers, row by row. The parser admits an index in
// any order, so positions come out ascending only for the encoder's raster
// order; any other is sorted.
std::vector<std::size_t> looked_up(const ContainerInfo& container, const GridSize& grid,
                                   const Region& r) {
    const std::uint32_t t = container.tile_size;
    const std::uint64_t first_column = r.x / t, last_column = (std::uint64_t{r.x} + r.width - 1) / t;
    const std::uint64_t first_row = r.y / t, last_row = (std::uint64_t{r.y} + r.height - 1) / t;
    std::vector<std::size_t> selected;
    selected.reserve((last_column - first_column + 1) * (last_row - first_row + 1));
    for (std::uint64_t row = first_row; row <= last_row; ++row) {
        for (std::uint64_t column = first_column; column <= last_column; ++column) {
            selected.push_back(container.cells[row * grid.columns + column]);
        }
    }
    if (!std::is_sorted(selected.begin(), selected.end())) std::sort(selected.begin(), selected.end());
    return selected;
}

}  // namespace

GridSize grid_of(const ContainerProperties& image) {
    return {(std::uint64_t{image.width} + image.tile_size - 1) / image.tile_size,
            (std::uint64_t{image.height} + image.tile_size - 1) / image.tile_size};
}

// Unsigned 32-bit tests ordered so that no subtraction wraps.
void check_region(const ContainerProperties& image, const Region& r) {
    if (r.width == 0 || r.height == 0 || r.x > image.width || r.y > image.height ||
        image.width - r.x < r.width || image.height - r.y < r.height) {
        throw std::invalid_argument("ROI is outside image");
    }
}

std::vector<std::size_t> tiles_meeting(const ContainerInfo& container, const Region& region) {
    const GridSize grid = grid_of(container);
    const bool tabled = container.cells.size() == grid.columns * grid.rows &&
                        container.tiles.size() == container.cells.size();
    return tabled ? looked_up(container, grid, region) : scanned(container, region);
}

RegionPlan plan_region(const std::uint8_t* head, std::size_t head_bytes,
                       std::uint64_t container_size, const Region& region,
                       std::uint64_t max_gap) {
    return plan_region(parse_container_head(head, head_bytes, container_size), region, max_gap);
}

// Entries were checked against container_size, so no offset + size wraps.
RegionPlan plan_region(const ContainerInfo& container, const Region& region,
                       std::uint64_t max_gap) {
    check_region(container, region);
    RegionPlan plan;
    plan.head_size = head_size(container);
    plan.tiles = tiles_meeting(container, region);
    plan.region = region;
    std::vector<ByteRange> spans;
    spans.reserve(plan.tiles.size());
    for (const std::size_t i : plan.tiles) {
        const TileRecord& tile = container.tiles[i];
        if (tile.size != 0) spans.push_back({tile.offset, tile.size});
    }
    plan.ranges = merged(std::move(spans), max_gap);
    return plan;
}

PieceIndex::PieceIndex(const std::vector<ContainerPiece>& given) {
    std::vector<ContainerPiece> pieces;
    for (const ContainerPiece& piece : given) {
        if (piece.data != nullptr && piece.size != 0) pieces.push_back(piece);
    }
    std::sort(pieces.begin(), pieces.end(),
              [](const ContainerPiece& a, const ContainerPiece& b) { return a.offset < b.offset; });
    for (const ContainerPiece& piece : pieces) {
        const Reach reach{piece.offset, end_of(piece), piece.data};
        const bool further = furthest_.empty() || reach.end > furthest_.back().end;
        starts_.push_back(piece.offset);
        furthest_.push_back(further ? reach : furthest_.back());
    }
}

// Every piece up to the last one starting at or before `offset` starts early
// enough; of those, the one reaching furthest holds the span if any does.
const std::uint8_t* PieceIndex::find(std::uint64_t offset, std::uint64_t size) const {
    static const std::uint8_t kNothing = 0;
    if (size == 0) return &kNothing;
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
    if (after == starts_.begin()) return nullptr;
    const Reach& piece = furthest_[static_cast<std::size_t>(after - starts_.begin()) - 1];
    if (piece.end < offset || piece.end - offset < size) return nullptr;
    return piece.data + (offset - piece.offset);
}

}  // namespace quor::v2
