// SPDX-License-Identifier: MIT
// Arbitrary bytes into the container parser: it either throws
// std::runtime_error with one of its own messages or returns records that
// stay inside the bytes and cover the tile grid exactly. The header parse,
// its first step, must give the same verdict on the header.
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "fuzz_target.hpp"
#include "v2_core/internal.hpp"

namespace quor::fuzz {
namespace {

// Compares whole strings, so a reworded or added parser message fails the target until it is
// listed here. The two header messages belong in the list as well, because parse_container reports
// header failures with the same text.
bool known_parser_message(const std::string& message) {
    for (const char* known : {"not a supported QUO2 container", "invalid QUO2 properties",
                              "truncated QUO2 index", "QUO2 tile count mismatch",
                              "invalid QUO2 tile entry"}) {
        if (message == known) return true;
    }
    return false;
}

bool header_message(const std::string& message) {
    return message == "not a supported QUO2 container" || message == "invalid QUO2 properties";
}

// Runs only after both parses have succeeded. The sizes the header announces are held against the
// metadata and tile records actually returned.
void check_header(const v2::ContainerHeader& h, const v2::ContainerInfo& info) {
    QUOR_FUZZ_CHECK(h.flags == info.flags && h.bit_depth == info.bit_depth &&
                    h.channels == info.channels && h.width == info.width &&
                    h.height == info.height && h.tile_size == info.tile_size);
    QUOR_FUZZ_CHECK(h.metadata_size == info.metadata.size() && h.tile_count == info.tiles.size());
}

void check_records(const v2::ContainerInfo& info, std::size_t size, std::uint64_t head_size) {
    // Rounds up so that a partial tile at the edge counts: width 100 with tile_size 64 gives (100
    // + 63) / 64 = 2 columns. Needs a nonzero tile_size.
    const std::uint64_t columns = (info.width + info.tile_size - 1) / info.tile_size;
    const std::uint64_t rows = (info.height + info.tile_size - 1) / info.tile_size;
    QUOR_FUZZ_CHECK(info.tiles.size() == columns * rows);
    // Payloads may start only after the header, the metadata and one index entry per tile.
    const std::uint64_t data_start = v2::kContainerHeaderBytes + info.metadata.size() +
                                     v2::kIndexEntryBytes * info.tiles.size();
    QUOR_FUZZ_CHECK(head_size == data_start);
    std::set<std::uint64_t> seen;
    for (const v2::TileRecord& t : info.tiles) {
        // The offset is compared with size before the subtraction, which would otherwise wrap.
        // With size 100, offset 90 and t.size 20, 10 >= 20 fails.
        QUOR_FUZZ_CHECK(t.offset >= data_start && t.offset <= size && size - t.offset >= t.size);
        QUOR_FUZZ_CHECK(t.x % info.tile_size == 0 && t.y % info.tile_size == 0);
        // Widened before adding, so the sum cannot wrap to a small value that passes.
        QUOR_FUZZ_CHECK(std::uint64_t{t.x} + t.width <= info.width);
        QUOR_FUZZ_CHECK(std::uint64_t{t.y} + t.height <= info.height);
        QUOR_FUZZ_CHECK(t.mode <= v2::TileMode::Wavelet && t.entropy <= v2::kEntropyZstd &&
                        t.layers == v2::kTileLayers && t.payload.empty());
        // y fills the high half of the key and x the low half, so (64, 0) and (0, 64) stay
        // distinct. Distinct origins on tile multiples, as many as the grid has cells, rule out
        // doubled tiles.
        QUOR_FUZZ_CHECK(seen.insert((std::uint64_t{t.y} << 32) | t.x).second);
    }
}

}  // namespace

void parse_container_target(const std::uint8_t* data, std::size_t size) {
    v2::ContainerHeader header;
    std::string header_error;
    try {
        // Only std::runtime_error is caught; another exception type escapes the target. An empty
        // header_error afterwards means the header parsed.
        header = v2::parse_container_header(data, size);
    } catch (const std::runtime_error& error) {
        header_error = error.what();
        QUOR_FUZZ_CHECK(header_message(header_error));
    }
    v2::ContainerInfo info;
    try {
        info = v2::parse_container(data, size);
    } catch (const std::runtime_error& error) {
        QUOR_FUZZ_CHECK(known_parser_message(error.what()));
        // After a good header the failure must come from a later stage; after a bad one both
        // parsers must give the same message.
        QUOR_FUZZ_CHECK(header_error.empty() ? !header_message(error.what())
                                             : header_error == error.what());
        return;
    }
    QUOR_FUZZ_CHECK(header_error.empty());
    check_header(header, info);
    check_records(info, size, header.head_size);

    // What parses must survive a write and a second parse unchanged.
    for (v2::TileRecord& t : info.tiles) t.payload.assign(data + t.offset, data + t.offset + t.size);
    // Parsing leaves payloads empty, so they were filled from the input first, which relies on the
    // bounds proved by check_records.
    const std::vector<std::uint8_t> written = v2::write_container(info);
    const v2::ContainerInfo again = v2::parse_container(written.data(), written.size());
    QUOR_FUZZ_CHECK(again.flags == info.flags && again.metadata == info.metadata);
    QUOR_FUZZ_CHECK(again.tiles.size() == info.tiles.size());
    for (std::size_t i = 0; i < info.tiles.size(); ++i) {
        const v2::TileRecord& a = info.tiles[i];
        const v2::TileRecord& b = again.tiles[i];
        QUOR_FUZZ_CHECK(a.x == b.x && a.y == b.y && a.mode == b.mode && a.size == b.size);
        QUOR_FUZZ_CHECK(a.raw_size == b.raw_size && a.entropy == b.entropy);
        // Each side is read at its own offset, since offsets are not compared; a.size serves both
        // because the sizes were just found equal.
        QUOR_FUZZ_CHECK(std::memcmp(data + a.offset, written.data() + b.offset, a.size) == 0);
    }
}

}  // namespace quor::fuzz

QUOR_FUZZ_ENTRY(quor::fuzz::parse_container_target)
