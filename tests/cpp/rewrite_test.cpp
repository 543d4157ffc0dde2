// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "v2_core/v2_core.hpp"

namespace {

using quor::v2::ContainerInfo;
using quor::v2::ErrorCode;
using quor::v2::Status;
using Bytes = std::vector<std::uint8_t>;

// Checks that replacing a container's metadata yields the bytes write_container would produce for
// the same two tiles. The success tests compare whole containers, starting from intact or
// deliberately disturbed input; the failure tests prefill the output and require it unchanged.
// Edits to raw bytes rely on one layout: 26 bytes, the metadata, 32 bytes per tile entry, then the
// payloads.
constexpr std::size_t kMaxMetadata = quor::v2::kMaxMetadataBytes;

// 20 x 16, tile 16: two tiles, the right one clipped to 4 pixels.
ContainerInfo two_tiles(const std::string& metadata) {
    ContainerInfo c;
    c.flags = 0x03;
    c.bit_depth = 16;
    c.channels = 2;
    c.width = 20;
    c.height = 16;
    c.tile_size = 16;
    c.metadata = metadata;
    c.tiles.resize(2);
    for (std::size_t i = 0; i < 2; ++i) {
        quor::v2::TileRecord& t = c.tiles[i];
        // Tile 1 starts at x = 16, which leaves 20 - 16 = 4 pixels for its width.
        t.x = static_cast<std::uint16_t>(16 * i);
        t.width = i == 0 ? 16 : 4;
        t.height = 16;
        t.mode = static_cast<quor::v2::TileMode>(1 + i);
        t.entropy = static_cast<std::uint8_t>(i);
        t.layers = 1;
        // The payloads are 10 22 33 00 and 11 22 33 01 in hex. They differ at both ends, so an
        // output with the tiles swapped cannot compare equal.
        t.payload = {static_cast<std::uint8_t>(0x10 + i), 0x22, 0x33, static_cast<std::uint8_t>(i)};
        t.raw_size = 500;
    }
    return c;
}

Status rewrite(const Bytes& data, const std::string& metadata, Bytes& out) {
    return quor::v2::rewrite_metadata(data.data(), data.size(), metadata, out);
}

// Holds only for two-tile containers. With "m" the result is 26 + 1 + 64 = 91, with "abc" it is
// 93.
std::size_t first_payload(const std::string& metadata) { return 26 + metadata.size() + 2 * 32; }

TEST(Rewrite, OwnMetadataGivesIdenticalBytes) {
    const Bytes original = quor::v2::write_container(two_tiles("abc"));
    Bytes out;
    ASSERT_TRUE(rewrite(original, "abc", out));
    EXPECT_EQ(out, original);
}

// Writing the records with the new metadata directly is what a rewrite must
// reproduce: same header, entries and payload bytes, offsets moved.
class RewriteMetadata : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RewriteMetadata, MatchesFreshlyWrittenContainer) {
    const std::string metadata(GetParam(), 'q');
    const Bytes original = quor::v2::write_container(two_tiles("old"));
    Bytes out;
    const Status status = rewrite(original, metadata, out);
    ASSERT_TRUE(status) << status.message;
    EXPECT_EQ(out, quor::v2::write_container(two_tiles(metadata)));
}

// The original metadata "old" has three bytes, so these sizes shrink it, keep its length and grow
// it to the limit. At size 3 the text changes while the payload offsets stay put.
INSTANTIATE_TEST_SUITE_P(Rewrite, RewriteMetadata,
                         ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{3},
                                           kMaxMetadata));

// Each row disturbs parts of an intact container that a rewrite renews; the
// result must be the encoder's layout again.
struct NormaliseCase {
    const char* name;
    // Edits the container in place and must alter at least one byte, or the test's own
    // precondition fails.
    std::function<void(Bytes&)> change;
};

class RewriteNormalises : public ::testing::TestWithParam<NormaliseCase> {};

TEST_P(RewriteNormalises, BackToEncoderLayout) {
    const Bytes original = quor::v2::write_container(two_tiles("m"));
    Bytes changed = original;
    GetParam().change(changed);
    // A change that did nothing would let the final comparison pass without proving anything.
    ASSERT_NE(changed, original);
    Bytes out;
    ASSERT_TRUE(rewrite(changed, "m", out));
    EXPECT_EQ(out, original);
}

// The row names double as test names. The reserved byte is byte 11 of the first entry, at 26 + 1 +
// 11 = 38, directly before that entry's payload offset.
INSTANTIATE_TEST_SUITE_P(
    Rewrite, RewriteNormalises,
    ::testing::Values(
        NormaliseCase{"trailing_bytes_dropped",
                      [](Bytes& b) { b.insert(b.end(), {1, 2, 3, 4, 5}); }},
        NormaliseCase{"reserved_byte_cleared",
                      [](Bytes& b) { b[26 + 1 + 11] = 0xEE; }},
        // Tile 0's payload copied to the end and its entry pointed there: the
        // old copy becomes unreferenced and is left behind.
        NormaliseCase{"payloads_repacked",
                      [](Bytes& b) {
                          const std::size_t from = first_payload("m");
                          const std::uint64_t moved = b.size();
                          b.insert(b.end(), b.begin() + from, b.begin() + from + 4);
                          for (int k = 0; k < 8; ++k) {
                              // The payload offset takes eight bytes from byte 12 of the entry,
                              // lowest byte first. For tile 0 behind one byte of metadata these
                              // are bytes 39 to 46.
                              b[26 + 1 + 12 + k] = static_cast<std::uint8_t>(moved >> (8 * k));
                          }
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
    const char* name;
    // A function rather than a value, so the container is built when its test runs and not while
    // the cases are listed.
    std::function<Bytes()> data;
    std::size_t metadata_size;
    ErrorCode code;
    const char* message;
};

class RewriteFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(RewriteFails, OutputUntouched) {
    const FailCase& k = GetParam();
    const Bytes data = k.data();
    // Recognisable content, so that clearing the output on failure would show up as well as
    // writing to it.
    Bytes out = {0xAA, 0xBB};
    const Status status = rewrite(data, std::string(k.metadata_size, 'x'), out);
    EXPECT_EQ(status.code, k.code);
    EXPECT_EQ(status.message, k.message);
    // The parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(out, (Bytes{0xAA, 0xBB}));
}

// The damaged variants below compute their offsets for this one-byte metadata; a longer text would
// shift what they hit.
Bytes intact() { return quor::v2::write_container(two_tiles("m")); }

Bytes payload_flipped() {
    Bytes b = intact();
    // Tile 0's payload fills bytes 91 to 94 and tile 1's begins at 95, so byte 96 is the second
    // byte of tile 1. Damage there is found only if checking goes on past the first tile.
    b[first_payload("m") + 5] ^= 0x01;  // second tile's payload
    return b;
}

Bytes checksum_flipped() {
    Bytes b = intact();
    // Byte 55. The checksum takes the last four bytes of the entry, 55 to 58, and the second entry
    // starts at 59.
    b[26 + 1 + 28] ^= 0x80;  // first entry's stored CRC-32
    return b;
}

// In index_cut, 60 bytes cover the header and metadata (27) and the first entry (up to 59),
// leaving a single byte of the second entry. Rows with metadata size 0 get past the size check, so
// their error comes from the container.
INSTANTIATE_TEST_SUITE_P(
    Rewrite, RewriteFails,
    ::testing::Values(
        FailCase{"metadata_too_large", intact, kMaxMetadata + 1, ErrorCode::InvalidArgument,
                 "metadata is too large"},
        // The size check comes before the container is looked at.
        FailCase{"metadata_checked_first", [] { return Bytes{1, 2, 3}; }, kMaxMetadata + 1,
                 ErrorCode::InvalidArgument, "metadata is too large"},
        FailCase{"not_a_container", [] { return Bytes(40, 'x'); }, 0, ErrorCode::CorruptData,
                 "not a supported QUO2 container"},
        FailCase{"empty", [] { return Bytes{}; }, 0, ErrorCode::CorruptData,
                 "not a supported QUO2 container"},
        FailCase{"index_cut", [] { Bytes b = intact(); b.resize(60); return b; }, 0,
                 ErrorCode::CorruptData, "truncated QUO2 index"},
        FailCase{"payload_damaged", payload_flipped, 0, ErrorCode::CorruptData,
                 "QUOR v2 tile checksum mismatch"},
        FailCase{"checksum_damaged", checksum_flipped, 0, ErrorCode::CorruptData,
                 "QUOR v2 tile checksum mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
