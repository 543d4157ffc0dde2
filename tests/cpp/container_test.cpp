// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "thrown_message.hpp"
#include "v2_core/internal.hpp"
#include "v2_core/v2_core.hpp"

namespace {

using codec_test::thrown_message;
using quor::v2::ContainerInfo;
using quor::v2::TileRecord;
using Bytes = std::vector<std::uint8_t>;

// Pins the byte layout of the QUO2 container and the checks its writers and parsers make. Most
// tests start from grid_container, serialize it with write_container, then either compare the
// parsed fields or patch bytes in place and compare the message thrown. The set16, set32 and set64
// helpers and entry_at encode the layout independently of the code under test, so a layout change
// has to be repeated here. The ParseRejects table is run three times: through the full parse, the
// header parse and the head parse.
constexpr std::size_t kHeader = 26;
// An entry holds four 16-bit fields for position and size, then the mode, entropy, layers and
// reserved bytes (8 to 11), a 64-bit payload offset at 12, and 32-bit fields from 20 on.
constexpr std::size_t kEntry = 32;

// 40 x 20 pixels in 16-pixel tiles: a 3 x 2 grid whose right column and
// bottom row are clipped, so the width and height rules both matter.
ContainerInfo grid_container() {
    ContainerInfo c;
    c.flags = 0x02;
    c.bit_depth = 8;
    c.channels = 3;
    c.width = 40;
    c.height = 20;
    c.tile_size = 16;
    c.metadata = "meta";
    // Each tile gets its own fill byte and payload length (3 to 8 bytes, 33 in all), so payloads
    // mixed up between tiles cannot compare equal.
    std::uint8_t fill = 1;
    // Row-major order: (0,0), (16,0), (32,0), (0,16), (16,16), (32,16). Tests that damage entry 2
    // or 3 count on these being the first right-column tile and the first bottom-row tile.
    for (std::uint16_t y = 0; y < c.height; y += c.tile_size) {
        for (std::uint16_t x = 0; x < c.width; x += c.tile_size) {
            TileRecord t;
            t.x = x;
            t.y = y;
            // The right column gets 40 - 32 = 8 pixels of width, the bottom row 20 - 16 = 4 of
            // height.
            t.width = static_cast<std::uint16_t>(std::min<std::uint32_t>(16, c.width - x));
            t.height = static_cast<std::uint16_t>(std::min<std::uint32_t>(16, c.height - y));
            // Six tiles cycle through modes 0 to 3 and entropy 0 and 1, the values the parser
            // accepts, so a round trip covers all of them.
            t.mode = static_cast<quor::v2::TileMode>(c.tiles.size() % 4);
            t.entropy = static_cast<std::uint8_t>(c.tiles.size() % 2);
            t.layers = 1;
            t.payload.assign(3 + c.tiles.size(), fill++);
            // Kept different from the payload size, so that swapping the two fields in an entry is
            // noticed.
            t.raw_size = static_cast<std::uint32_t>(t.payload.size() + 100);
            c.tiles.push_back(t);
        }
    }
    return c;
}

// With i equal to the tile count this is the end of the index, where the writer puts the first
// payload: 26 + 4 + 32 * 6 = 222 for the grid container, which is 255 bytes long in total.
std::size_t entry_at(const ContainerInfo& c, std::size_t i) {
    return kHeader + c.metadata.size() + kEntry * i;
}

// Overwrites bytes in place, low byte first, and does not grow the buffer: at + 1 must already be
// inside it. set32 and set64 build on this and need 4 and 8 bytes there.
void set16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void set32(Bytes& b, std::size_t at, std::uint32_t v) {
    set16(b, at, static_cast<std::uint16_t>(v));
    set16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

void set64(Bytes& b, std::size_t at, std::uint64_t v) {
    set32(b, at, static_cast<std::uint32_t>(v));
    set32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// Gives the text "no exception" when the parse succeeds, which is how tests state that a container
// is accepted.
std::string parse_error(const Bytes& bytes) {
    return thrown_message<std::runtime_error>(
        [&] { quor::v2::parse_container(bytes.data(), bytes.size()); });
}

// The header fields as one comparable (and printable) value.
auto properties(const quor::v2::ContainerProperties& p) {
    // One-byte fields are widened to int because gtest would print them as characters.
    return std::make_tuple(int{p.flags}, int{p.bit_depth}, int{p.channels}, p.width, p.height,
                           p.tile_size);
}

// The encoder's writer takes the checksums from its tiles and copies large
// payloads on workers; its bytes are write_container's.
class EncodedWriter : public ::testing::TestWithParam<std::tuple<std::size_t, unsigned>> {};

TEST_P(EncodedWriter, SameBytesAsWriteContainer) {
    const auto [payload_bytes, workers] = GetParam();
    ContainerInfo c = grid_container();
    for (std::size_t i = 0; i < c.tiles.size(); ++i) {
        TileRecord& t = c.tiles[i];
        // Lengths still differ by one from tile to tile, so the payloads do not all start at
        // equally aligned offsets in the output.
        t.payload.resize(payload_bytes + i);
        for (std::size_t k = 0; k < t.payload.size(); ++k) t.payload[k] = static_cast<std::uint8_t>(k * 31 + i);
        // write_encoded_container stores this value as it finds it, whereas write_container works
        // the checksum out from the payload. Without this line the two outputs would differ in the
        // entries.
        t.checksum = quor::v2::crc32(t.payload.data(), t.payload.size());
    }
    Bytes written;
    // The writer asks once for the total size and fills the memory it is handed; the vector stays
    // the owner, so it must not be resized while the writer runs.
    quor::v2::write_encoded_container(c, workers, [&written](std::size_t n) {
        written.resize(n);
        return written.data();
    });
    EXPECT_EQ(written, quor::v2::write_container(c));
}

// Six tiles of 2 MiB pass the size from which workers copy.
INSTANTIATE_TEST_SUITE_P(Sizes, EncodedWriter,
                         ::testing::Combine(::testing::Values(std::size_t{3}, std::size_t{2} << 20),
                                            ::testing::Values(1u, 4u)));

TEST(Container, RoundTripOfFullGrid) {
    const ContainerInfo c = grid_container();
    const Bytes bytes = quor::v2::write_container(c);
    const ContainerInfo p = quor::v2::parse_container(bytes.data(), bytes.size());
    EXPECT_EQ(properties(p), properties(c));
    EXPECT_EQ(p.metadata, c.metadata);
    ASSERT_EQ(p.tiles.size(), c.tiles.size());
    // Payloads are expected back to back in tile order, starting right after the index at 222.
    // Adding each size in turn must end exactly at the container's last byte, which rules out gaps
    // and trailing bytes.
    std::uint64_t offset = entry_at(c, c.tiles.size());
    for (std::size_t i = 0; i < c.tiles.size(); ++i) {
        const TileRecord& in = c.tiles[i];
        const TileRecord& out = p.tiles[i];
        EXPECT_EQ(out.x, in.x);
        EXPECT_EQ(out.y, in.y);
        EXPECT_EQ(out.width, in.width);
        EXPECT_EQ(out.height, in.height);
        EXPECT_EQ(out.mode, in.mode);
        EXPECT_EQ(out.entropy, in.entropy);
        EXPECT_EQ(out.layers, 1);
        EXPECT_EQ(out.raw_size, in.raw_size);
        EXPECT_EQ(out.offset, offset);
        EXPECT_EQ(out.size, in.payload.size());
        EXPECT_EQ(out.checksum, quor::v2::crc32(in.payload.data(), in.payload.size()));
        // Parsing yields only the offset and size of a payload, not a copy, so the bytes are
        // compared through that range of the input.
        EXPECT_TRUE(out.payload.empty());
        EXPECT_EQ(Bytes(bytes.begin() + out.offset, bytes.begin() + out.offset + out.size),
                  in.payload);
        offset += in.payload.size();
    }
    EXPECT_EQ(offset, bytes.size());
}

TEST(Container, HeaderBytesAreLittleEndian) {
    ContainerInfo c = grid_container();
    // Four different bytes expose any wrong byte order: they must appear as 4, 3, 2, 1. Likewise
    // tile size 256 appears as 0, 1. Leaving the tiles out is possible because the writer does not
    // compare their number with the image size.
    c.width = 0x01020304;
    c.height = 1;
    c.tile_size = 256;
    c.tiles.clear();
    const Bytes bytes = quor::v2::write_container(c);
    const Bytes head = {'Q', 'U', 'O', '2', 2, 0x02, 8, 3, 4, 3, 2, 1, 1, 0, 0, 0,
                        0, 1, 4, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + kHeader), head);
    EXPECT_EQ(bytes.size(), kHeader + 4);
}

// Offset, size and checksum are derived from the payloads while writing, so a record taken from an
// earlier parse can be written again without resetting them.
TEST(Container, StaleRecordFieldsAreIgnoredByWriter) {
    ContainerInfo c = grid_container();
    const Bytes clean = quor::v2::write_container(c);
    for (TileRecord& t : c.tiles) {
        t.offset = 12345;
        t.size = 7;
        t.checksum = 0xDEADBEEF;
    }
    EXPECT_EQ(quor::v2::write_container(c), clean);
}

TEST(Container, WriterStoresReservedByteAsZeroAndFlagsUnchanged) {
    ContainerInfo c = grid_container();
    // Every bit set except 0x02, the one grid_container uses, so a writer that forced or masked
    // flag bits would change the value.
    c.flags = 0xFD;
    Bytes bytes = quor::v2::write_container(c);
    EXPECT_EQ(bytes[5], 0xFD);
    for (std::size_t i = 0; i < c.tiles.size(); ++i) EXPECT_EQ(bytes[entry_at(c, i) + 11], 0);
    EXPECT_EQ(quor::v2::parse_container(bytes.data(), bytes.size()).flags, 0xFD);
}

// Checking tiles is the parser's job. One tile for a 3 x 2 grid and mode 9 are both written,
// giving 26 + 4 + 32 + 3 = 65 bytes. The parser then reports the count, 1 instead of 6, before it
// looks at the mode.
TEST(Container, WriterDoesNotCheckTiles) {
    ContainerInfo c = grid_container();
    c.tiles.resize(1);
    c.tiles[0].mode = static_cast<quor::v2::TileMode>(9);
    const Bytes bytes = quor::v2::write_container(c);
    EXPECT_EQ(bytes.size(), entry_at(c, 1) + c.tiles[0].payload.size());
    EXPECT_EQ(parse_error(bytes), "QUO2 tile count mismatch");
}

struct WriterCase {
    const char* name;
    std::function<void(ContainerInfo&)> change;
};

class WriterRejects : public ::testing::TestWithParam<WriterCase> {};

// The writer throws std::invalid_argument for a bad header value, while the parsers throw
// std::runtime_error for bad input; a throw of the wrong type does not satisfy this test.
TEST_P(WriterRejects, InvalidContainer) {
    ContainerInfo c = grid_container();
    GetParam().change(c);
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { quor::v2::write_container(c); }),
              "invalid QUO2 container");
}

// Each row puts one header value just outside its range or at an unsupported depth. The metadata
// row is one byte over 16777216, the largest size allowed.
INSTANTIATE_TEST_SUITE_P(
    Container, WriterRejects,
    ::testing::Values(
        WriterCase{"width_0", [](ContainerInfo& c) { c.width = 0; }},
        WriterCase{"height_0", [](ContainerInfo& c) { c.height = 0; }},
        WriterCase{"channels_0", [](ContainerInfo& c) { c.channels = 0; }},
        WriterCase{"channels_17", [](ContainerInfo& c) { c.channels = 17; }},
        WriterCase{"depth_12", [](ContainerInfo& c) { c.bit_depth = 12; }},
        WriterCase{"tile_15", [](ContainerInfo& c) { c.tile_size = 15; }},
        WriterCase{"tile_257", [](ContainerInfo& c) { c.tile_size = 257; }},
        WriterCase{"metadata_over_16MiB",
                   [](ContainerInfo& c) { c.metadata.assign(16777217, 'm'); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Each row damages the valid grid container in one way; the parser must
// name the first check that fails.
struct ParseCase {
    const char* name;
    // Gets the container as well as its bytes, so a row can find entries with entry_at instead of
    // fixed offsets.
    std::function<void(Bytes&, const ContainerInfo&)> damage;
    const char* message;
};

class ParseRejects : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRejects, Message) {
    const ContainerInfo c = grid_container();
    Bytes bytes = quor::v2::write_container(c);
    // The container must parse before it is damaged; otherwise a message could come from the
    // starting point instead of the row's change.
    ASSERT_EQ(parse_error(bytes), "no exception");
    GetParam().damage(bytes, c);
    EXPECT_EQ(parse_error(bytes), GetParam().message);
}

// These messages stand in the order of the checks: magic and version, header values, index length,
// tile count, then the entries. A container with several faults gets the earliest one.
constexpr const char* kNotSupported = "not a supported QUO2 container";
constexpr const char* kProperties = "invalid QUO2 properties";
constexpr const char* kTruncated = "truncated QUO2 index";
constexpr const char* kCount = "QUO2 tile count mismatch";
constexpr const char* kEntryMsg = "invalid QUO2 tile entry";

using B = Bytes;
using C = ContainerInfo;

// Entry fields, relative to the start of an entry.
constexpr std::size_t kX = 0, kY = 2, kW = 4, kH = 6, kMode = 8, kEntropy = 9, kLayers = 10,
                      kOffset = 12, kSize = 20, kRaw = 24;

// Rows are chosen to pass all earlier checks. Metadata of 16777216 bytes is within the limit, so
// it fails only as a truncated index; width 49 needs 4 columns, so 8 tiles where 6 are stored;
// count 5 shortens the index and so still fits.
INSTANTIATE_TEST_SUITE_P(
    Container, ParseRejects,
    ::testing::Values(
        ParseCase{"empty", [](B& b, const C&) { b.clear(); }, kNotSupported},
        ParseCase{"25_bytes", [](B& b, const C&) { b.resize(25); }, kNotSupported},
        ParseCase{"magic", [](B& b, const C&) { b[3] = '1'; }, kNotSupported},
        ParseCase{"version_1", [](B& b, const C&) { b[4] = 1; }, kNotSupported},
        ParseCase{"version_3", [](B& b, const C&) { b[4] = 3; }, kNotSupported},
        ParseCase{"depth_12", [](B& b, const C&) { b[6] = 12; }, kProperties},
        ParseCase{"depth_0", [](B& b, const C&) { b[6] = 0; }, kProperties},
        ParseCase{"channels_0", [](B& b, const C&) { b[7] = 0; }, kProperties},
        ParseCase{"channels_17", [](B& b, const C&) { b[7] = 17; }, kProperties},
        ParseCase{"width_0", [](B& b, const C&) { set32(b, 8, 0); }, kProperties},
        ParseCase{"height_0", [](B& b, const C&) { set32(b, 12, 0); }, kProperties},
        ParseCase{"tile_15", [](B& b, const C&) { set16(b, 16, 15); }, kProperties},
        ParseCase{"tile_257", [](B& b, const C&) { set16(b, 16, 257); }, kProperties},
        ParseCase{"metadata_over_16MiB", [](B& b, const C&) { set32(b, 18, 16777217); },
                  kProperties},
        ParseCase{"count_over_16Mi", [](B& b, const C&) { set32(b, 22, 16777217); },
                  kProperties},
        ParseCase{"metadata_past_end", [](B& b, const C&) { set32(b, 18, 16777216); },
                  kTruncated},
        ParseCase{"index_cut",
                  [](B& b, const C& c) { b.resize(entry_at(c, c.tiles.size()) - 1); },
                  kTruncated},
        ParseCase{"count_short", [](B& b, const C&) { set32(b, 22, 5); }, kCount},
        ParseCase{"grid_wider", [](B& b, const C&) { set32(b, 8, 49); }, kCount},
        ParseCase{"width_0_entry", [](B& b, const C& c) { set16(b, entry_at(c, 0) + kW, 0); },
                  kEntryMsg},
        ParseCase{"height_0_entry", [](B& b, const C& c) { set16(b, entry_at(c, 0) + kH, 0); },
                  kEntryMsg},
        ParseCase{"mode_4", [](B& b, const C& c) { b[entry_at(c, 0) + kMode] = 4; }, kEntryMsg},
        ParseCase{"entropy_2", [](B& b, const C& c) { b[entry_at(c, 0) + kEntropy] = 2; },
                  kEntryMsg},
        ParseCase{"layers_0", [](B& b, const C& c) { b[entry_at(c, 0) + kLayers] = 0; },
                  kEntryMsg},
        ParseCase{"layers_2", [](B& b, const C& c) { b[entry_at(c, 0) + kLayers] = 2; },
                  kEntryMsg},
        // Right-column tile (32, 0) widened to a full 16 pixels.
        ParseCase{"past_right_edge", [](B& b, const C& c) { set16(b, entry_at(c, 2) + kW, 16); },
                  kEntryMsg},
        ParseCase{"past_bottom_edge",
                  [](B& b, const C& c) { set16(b, entry_at(c, 3) + kH, 16); }, kEntryMsg},
        // x 8 keeps the width rule (min(16, 40 - 8) = 16) and breaks only alignment.
        ParseCase{"x_unaligned", [](B& b, const C& c) { set16(b, entry_at(c, 0) + kX, 8); },
                  kEntryMsg},
        ParseCase{"y_unaligned", [](B& b, const C& c) { set16(b, entry_at(c, 0) + kY, 2); },
                  kEntryMsg},
        ParseCase{"width_not_clipped",
                  [](B& b, const C& c) { set16(b, entry_at(c, 0) + kW, 15); }, kEntryMsg},
        ParseCase{"height_not_clipped",
                  [](B& b, const C& c) { set16(b, entry_at(c, 3) + kH, 3); }, kEntryMsg},
        ParseCase{"duplicate_position",
                  [](B& b, const C& c) { set16(b, entry_at(c, 1) + kX, 0); }, kEntryMsg},
        ParseCase{"offset_into_index",
                  [](B& b, const C& c) {
                      // Offset 221 is the last byte of the index, the closest a payload can come
                      // to it from inside. The wrapping row below uses 2^64 - 1: added to the
                      // payload size 3 it would come out as 2, so a check on the plain sum would
                      // accept it.
                      set64(b, entry_at(c, 0) + kOffset, entry_at(c, c.tiles.size()) - 1);
                  },
                  kEntryMsg},
        ParseCase{"offset_past_end",
                  [](B& b, const C& c) { set64(b, entry_at(c, 0) + kOffset, b.size() + 1); },
                  kEntryMsg},
        ParseCase{"offset_wraps",
                  [](B& b, const C& c) { set64(b, entry_at(c, 0) + kOffset, ~0ull); },
                  kEntryMsg},
        ParseCase{"payload_one_past_end", [](B& b, const C&) { b.pop_back(); }, kEntryMsg},
        ParseCase{"size_past_end",
                  [](B& b, const C& c) { set32(b, entry_at(c, 0) + kSize, 0xFFFFFFFFu); },
                  kEntryMsg},
        ParseCase{"raw_size_over_bound",
                  [](B& b, const C& c) { set32(b, entry_at(c, 0) + kRaw, 1048577); },
                  kEntryMsg}),
    [](const auto& info) { return std::string(info.param.name); });

// The claimed length of 100 is enough for a header, so only a test of the pointer itself can
// refuse this.
TEST(Container, NullDataIsNotAContainer) {
    EXPECT_EQ(thrown_message<std::runtime_error>([] { quor::v2::parse_container(nullptr, 100); }),
              kNotSupported);
}

// The writer stores the real number of tiles, zero, so the wanted count is patched in at byte 22
// afterwards. No index follows it, whatever the count says.
Bytes bare_header(std::uint32_t tile_count) {
    ContainerInfo c;
    c.bit_depth = 8;
    c.channels = 1;
    c.width = 1;
    c.height = 1;
    c.tile_size = 16;
    Bytes b = quor::v2::write_container(c);
    set32(b, 22, tile_count);
    return b;
}

// A 1 x 1 image needs one tile. Count 0 leaves a complete, empty index and fails on the count;
// count 1 is right for the grid but its 32-byte entry is absent, so the index length has to be
// checked first.
TEST(Container, BareHeaderChecksIndexBeforeCount) {
    EXPECT_EQ(parse_error(bare_header(0)), kCount);
    EXPECT_EQ(parse_error(bare_header(1)), kTruncated);
}

struct HeaderCase {
    std::uint8_t bit_depth;
    std::uint16_t tile_size;
};

class HeaderAccepts : public ::testing::TestWithParam<HeaderCase> {};

// The image is cut down to one full-width tile, one row high, so the first entry stays valid for
// each tile size and only the header limit is being tested.
TEST_P(HeaderAccepts, Limits) {
    ContainerInfo c = grid_container();
    c.bit_depth = GetParam().bit_depth;
    c.tile_size = GetParam().tile_size;
    c.width = c.tile_size;
    c.height = 1;
    c.tiles.resize(1);
    c.tiles[0].width = c.tile_size;
    c.tiles[0].height = 1;
    const Bytes bytes = quor::v2::write_container(c);
    const ContainerInfo p = quor::v2::parse_container(bytes.data(), bytes.size());
    EXPECT_EQ(p.bit_depth, c.bit_depth);
    EXPECT_EQ(p.tile_size, c.tile_size);
}

// The accepted side of the limits in the rejection tables: depths 8, 10 and 16, and tile sizes 16
// and 256, where 15 and 257 are refused.
INSTANTIATE_TEST_SUITE_P(Container, HeaderAccepts,
                         ::testing::Values(HeaderCase{8, 16}, HeaderCase{10, 16},
                                           HeaderCase{16, 16}, HeaderCase{8, 256}));

// Unknown flag bits reach the caller unchanged and a nonzero reserved byte is ignored, although
// the writer itself stores zero there.
TEST(Container, ReservedByteAndFlagBitsAreNotChecked) {
    const ContainerInfo c = grid_container();
    Bytes bytes = quor::v2::write_container(c);
    bytes[5] = 0xFF;
    for (std::size_t i = 0; i < c.tiles.size(); ++i) bytes[entry_at(c, i) + 11] = 0xA5;
    const ContainerInfo p = quor::v2::parse_container(bytes.data(), bytes.size());
    EXPECT_EQ(p.flags, 0xFF);
    EXPECT_EQ(p.tiles.size(), c.tiles.size());
}

TEST(Container, EntriesInAnyOrderAndPayloadsOverlapping) {
    ContainerInfo c = grid_container();
    std::swap(c.tiles.front(), c.tiles.back());
    Bytes bytes = quor::v2::write_container(c);
    const std::uint64_t first_payload = entry_at(c, c.tiles.size());
    // Entry 1 now shares its start with entry 0: its 4 bytes lie within the 8 bytes of the payload
    // at 222. Only the bounds of each payload are checked, not whether ranges are disjoint.
    set64(bytes, entry_at(c, 1) + kOffset, first_payload);
    bytes.push_back(0x77);  // trailing bytes nobody references
    const ContainerInfo p = quor::v2::parse_container(bytes.data(), bytes.size());
    EXPECT_EQ(p.tiles.front().x, 32);
    EXPECT_EQ(p.tiles.back().x, 0);
    EXPECT_EQ(p.tiles[1].offset, first_payload);
}

struct RawBoundCase {
    std::uint16_t tile_size;
    std::uint8_t channels;
    std::uint32_t raw_size;
    bool accepted;
};

class RawSizeBound : public ::testing::TestWithParam<RawBoundCase> {};

// The stored payload stays 3 bytes long, so the verdict depends only on the claimed raw size
// against a limit set by the tile, not on any decoding.
TEST_P(RawSizeBound, OneTile) {
    const RawBoundCase& k = GetParam();
    ContainerInfo c = grid_container();
    c.channels = k.channels;
    c.tile_size = k.tile_size;
    c.width = k.tile_size;
    c.height = k.tile_size;
    c.tiles.resize(1);
    c.tiles[0].width = k.tile_size;
    c.tiles[0].height = k.tile_size;
    c.tiles[0].raw_size = k.raw_size;
    const Bytes bytes = quor::v2::write_container(c);
    EXPECT_EQ(parse_error(bytes), k.accepted ? "no exception" : kEntryMsg);
}

// Both limits are tested at the last accepted value and one above. For 256 x 256 pixels in 4
// channels the limit is 16777216, which is 64 times the 262144 samples; the 16-pixel tile is still
// allowed 1048576.
INSTANTIATE_TEST_SUITE_P(Container, RawSizeBound,
                         ::testing::Values(RawBoundCase{16, 1, 1048576, true},
                                           RawBoundCase{16, 1, 1048577, false},
                                           RawBoundCase{256, 4, 16777216, true},
                                           RawBoundCase{256, 4, 16777217, false}));

std::string header_error(const Bytes& bytes) {
    return thrown_message<std::runtime_error>(
        [&] { quor::v2::parse_container_header(bytes.data(), bytes.size()); });
}

// The header parse is parse_container's first step: over the whole table of
// damaged containers it fails exactly on the header faults, with the same
// message, and lets every later fault pass.
TEST_P(ParseRejects, HeaderAlone) {
    const ContainerInfo c = grid_container();
    Bytes bytes = quor::v2::write_container(c);
    GetParam().damage(bytes, c);
    // Held as std::string so that the comparisons below are of text, not of pointers.
    const std::string message = GetParam().message;
    const bool in_header = message == kNotSupported || message == kProperties;
    EXPECT_EQ(header_error(bytes), in_header ? message : "no exception");
}

// From the head alone, held in a buffer of exactly head_size bytes (or all
// there is, when the header cannot say), with the container's full size:
// the same verdict as parse_container, for every damage in the table.
TEST_P(ParseRejects, HeadAlone) {
    const ContainerInfo c = grid_container();
    Bytes bytes = quor::v2::write_container(c);
    GetParam().damage(bytes, c);
    // A rejected header gives no head size, so the whole input is used and the head parse must
    // fail with the same header message.
    std::size_t head_bytes = bytes.size();
    if (header_error(bytes) == "no exception") {
        const auto h = quor::v2::parse_container_header(bytes.data(), bytes.size());
        // A damaged header may claim a head far longer than the input, as the metadata row does.
        // Taking the minimum in 64 bits first keeps the copy inside the buffer and the conversion
        // to size_t lossless.
        head_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(h.head_size, bytes.size()));
    }
    const Bytes head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head_bytes));
    // The third argument is the size of the whole container, which lets the payload bounds be
    // checked although no payload bytes are in the buffer.
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { quor::v2::parse_container_head(head.data(), head.size(), bytes.size()); }),
              GetParam().message);
}

// A head shorter than head_size, or a container that is, is a truncated
// index even when the other one is long enough.
TEST(ContainerHead, ShortHeadOrShortContainer) {
    const Bytes bytes = quor::v2::write_container(grid_container());
    const std::size_t head_size = entry_at(grid_container(), 6);
    // Varies the bytes supplied and the claimed container size separately; the head for six tiles
    // is 222 bytes.
    const auto head_error = [&](std::size_t head_bytes, std::uint64_t size) {
        const Bytes head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head_bytes));
        return thrown_message<std::runtime_error>(
            [&] { quor::v2::parse_container_head(head.data(), head.size(), size); });
    };
    EXPECT_EQ(head_error(head_size, bytes.size()), "no exception");
    EXPECT_EQ(head_error(head_size - 1, bytes.size()), kTruncated);
    EXPECT_EQ(head_error(bytes.size(), head_size - 1), kTruncated);
    // At 254 bytes the index is still complete, but the last payload should end at 255, so the
    // fault is an entry fault and not a truncated index.
    EXPECT_EQ(head_error(head_size, bytes.size() - 1), kEntryMsg);
}

TEST(ContainerHeader, NullDataIsNotAContainer) {
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [] { quor::v2::parse_container_header(nullptr, 100); }),
              kNotSupported);
}

// The fixed header alone is enough, and says where the payloads begin.
TEST(ContainerHeader, FromTheFixedBytesAlone) {
    const ContainerInfo c = grid_container();
    const Bytes bytes = quor::v2::write_container(c);
    const Bytes head(bytes.begin(), bytes.begin() + kHeader);
    const quor::v2::ContainerHeader h = quor::v2::parse_container_header(head.data(), head.size());
    EXPECT_EQ(properties(h), properties(c));
    EXPECT_EQ(h.metadata_size, c.metadata.size());
    EXPECT_EQ(h.tile_count, c.tiles.size());
    const ContainerInfo p = quor::v2::parse_container(bytes.data(), bytes.size());
    // The writer leaves no gap after the index, so the head ends where the first payload starts.
    // Cut exactly there, the index is complete and the absent payloads make an entry invalid; one
    // byte less and the index itself is truncated.
    EXPECT_EQ(h.head_size, p.tiles.front().offset);
    EXPECT_EQ(parse_error(Bytes(bytes.begin(), bytes.begin() + h.head_size)), kEntryMsg);
    EXPECT_EQ(parse_error(Bytes(bytes.begin(), bytes.begin() + h.head_size - 1)), kTruncated);
}

// The largest claims a header may make: every size still fits 64 bits.
TEST(ContainerHeader, LargestCounts) {
    // The limits themselves are accepted by the header parse. The head size comes to 553648154
    // bytes, while the buffer holds just the fixed header, so the full parse stops at the index
    // length.
    Bytes b = bare_header(quor::v2::kMaxTileCount);
    set32(b, 8, quor::v2::kMaxImageSide);
    set32(b, 12, quor::v2::kMaxImageSide);
    set32(b, 18, quor::v2::kMaxMetadataBytes);
    const quor::v2::ContainerHeader h = quor::v2::parse_container_header(b.data(), b.size());
    EXPECT_EQ(h.head_size, 26 + 16777216ull + 32ull * 16777216);
    EXPECT_EQ(parse_error(b), kTruncated);
}

}  // namespace
