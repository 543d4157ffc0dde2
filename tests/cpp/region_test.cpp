// SPDX-License-Identifier: MIT
// A region decoded from the head of a container and the byte ranges
// plan_region names must be exactly decode_image's region decode of the
// whole container, and every fault must fail as decode_image fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "codec_images.hpp"
#include "thrown_message.hpp"

namespace {

using codec_test::make_image;
using codec_test::Recorder;
using codec_test::region;
using codec_test::TestImage;
using codec_test::thrown_message;
using quor::v2::ByteRange;
using quor::v2::Bytes;
using quor::v2::CodecMode;
using quor::v2::ContainerInfo;
using quor::v2::ContainerPiece;
using quor::v2::DecodeOptions;
using quor::v2::DecodeResult;
using quor::v2::ErrorCode;
using quor::v2::Region;
using quor::v2::RegionPlan;
using quor::v2::SearchPreset;
using quor::v2::Status;

struct ImageCase {
    std::uint32_t width, height;
    std::uint16_t tile;
    std::uint8_t depth, channels;
    bool lossless;
};

// GoogleTest finds this by argument-dependent lookup and prints the case with it. The int{} casts
// are needed because a std::uint8_t would be streamed as a character.
void PrintTo(const ImageCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height << " tile " << c.tile << " depth " << int{c.depth} << " channels "
        << int{c.channels} << (c.lossless ? " lossless" : " lossy");
}

// Lossless 8-bit color is stored decorrelated, so recorrelation takes part.
const ImageCase kImages[] = {
    {70, 45, 16, 8, 1, true},   {100, 70, 32, 8, 3, true},  {100, 70, 32, 8, 3, false},
    {50, 33, 16, 10, 2, true},  {130, 70, 64, 16, 4, true}, {300, 260, 256, 8, 3, true},
};

// Builds the container afresh from the case alone, so each test owns a copy that it may damage.
Bytes encoded(const ImageCase& c) {
    const TestImage img = make_image(c.width, c.height, c.channels, c.depth, c.width + c.tile);
    return codec_test::encode(
        img, codec_test::encode_options(c.depth, c.tile, CodecMode::Auto, SearchPreset::Fast, c.lossless));
}

// Regions named by where they sit, placed on each image's own grid.
enum class Place { Whole, OneTile, AcrossBorders, Edge, LastPixel, FirstPixel, Column, Row };

// The image must be larger than one tile in both directions: these are unsigned values, and w - t
// or h - t would wrap otherwise. The images in kImages all meet this.
Region place(Place p, const ImageCase& c) {
    const std::uint32_t t = c.tile, w = c.width, h = c.height;
    switch (p) {
        case Place::Whole: return {0, 0, w, h};
        // The second tile of the first row, clipped at the right edge: the 300 wide image with 256
        // pixel tiles gives a width of 44.
        case Place::OneTile: return {t, 0, std::min(t, w - t), std::min<std::uint32_t>(t, h)};
        // Starts 3 pixels before the corner where four tiles meet and reaches 3 past it. For 32
        // pixel tiles that is {29, 29, 6, 6}, so the result is put together from four tiles.
        case Place::AcrossBorders: return {t - 3, t - 3, std::min(6u, w - t + 3), std::min(6u, h - t + 3)};
        case Place::Edge: return {w - 5, h - 4, 5, 4};
        case Place::LastPixel: return {w - 1, h - 1, 1, 1};
        case Place::FirstPixel: return {0, 0, 1, 1};
        // One pixel wide over the full height, so it meets a single tile in every tile row. In a
        // container laid out in raster order those payloads do not touch.
        case Place::Column: return {t / 2, 0, 1, h};
        case Place::Row: return {0, t / 2, w, 1};
    }
    return {};
}

DecodeOptions options_for(const Region& r) { return region(r.x, r.y, r.width, r.height); }

// What a reader holds: the head and the fetched ranges, each in a buffer
// of its own and of exactly its length, so a read past one is a read past
// the allocation.
struct Fetched {
    Bytes head;
    // Told apart from the head because a reader holding just the head cannot work it out, while
    // the index can be checked against it.
    std::uint64_t container_size = 0;
    // Pairs of a position in the whole container and the bytes found there. The fault cases edit
    // these pairs directly.
    std::vector<std::pair<std::uint64_t, Bytes>> ranges;

    // The pieces point into the buffers of ranges, so they hold only while this object lives and
    // its ranges stay unchanged. That is why callers ask for them again after a change.
    std::vector<ContainerPiece> pieces() const {
        std::vector<ContainerPiece> out;
        for (const auto& [offset, bytes] : ranges) out.push_back({offset, bytes.data(), bytes.size()});
        return out;
    }

    Status decode(const DecodeOptions& options, DecodeResult& out) const {
        return quor::v2::decode_region(head.data(), head.size(), container_size, pieces(), options, out);
    }

    // Throws std::runtime_error for a damaged head. RegionFault uses this to find out whether the
    // route through a parsed head applies.
    ContainerInfo parsed() const {
        return quor::v2::parse_container_head(head.data(), head.size(), container_size);
    }
};

// decode_region from a head parsed once, as a reader that keeps it calls it.
Status decode_parsed(const ContainerInfo& head, const std::vector<ContainerPiece>& pieces,
                     const DecodeOptions& options, DecodeResult& out) {
    // The callback receives the byte count and must return room for that many bytes. Backing it
    // with out.pixels lets expect_same compare this route with the others.
    return quor::v2::decode_region(head, pieces, options, out, [&out](std::size_t n) {
        out.pixels.assign(n, 0);
        return out.pixels.data();
    });
}

Bytes slice(const Bytes& b, std::uint64_t offset, std::uint64_t length) {
    // Copies the bytes; offset + length must lie within b.
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(offset),
                 b.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

RegionPlan plan_of(const Bytes& container, const Region& r, std::uint64_t max_gap = 0) {
    // The container's size is given twice, once as the length of the head and once as the size of
    // the whole, so the plan is made with everything in view. The plan's own head_size then tells
    // how little would have been enough.
    return quor::v2::plan_region(container.data(), container.size(), container.size(), r, max_gap);
}

// Cuts the container by the plan's offsets without parsing it. The plan may therefore come from an
// earlier state of the same container, which RegionFault depends on.
Fetched fetch(const Bytes& container, const RegionPlan& plan) {
    Fetched f{slice(container, 0, plan.head_size), container.size(), {}};
    for (const ByteRange& r : plan.ranges) f.ranges.emplace_back(r.offset, slice(container, r.offset, r.length));
    return f;
}

void expect_same(const DecodeResult& a, const DecodeResult& b) {
    // Compared as a boolean so that a mismatch does not print the whole pixel buffer.
    EXPECT_TRUE(a.pixels == b.pixels);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.channels, b.channels);
    EXPECT_EQ(a.bit_depth, b.bit_depth);
    EXPECT_EQ(a.metadata, b.metadata);
    EXPECT_EQ(a.stats.raw_tiles, b.stats.raw_tiles);
    EXPECT_EQ(a.stats.predictive_tiles, b.stats.predictive_tiles);
    EXPECT_EQ(a.stats.palette_tiles, b.stats.palette_tiles);
    EXPECT_EQ(a.stats.wavelet_tiles, b.stats.wavelet_tiles);
    EXPECT_EQ(a.stats.effective_threads, b.stats.effective_threads);
}

using RegionCase = std::tuple<ImageCase, Place>;

class RegionDecode : public ::testing::TestWithParam<RegionCase> {};

TEST_P(RegionDecode, FromPlannedRangesEqualsDecodeImage) {
    const auto [image, where] = GetParam();
    const Bytes container = encoded(image);
    const Region r = place(where, image);
    DecodeResult expected;
    ASSERT_TRUE(codec_test::decode(container, options_for(r), expected));
    const RegionPlan plan = plan_of(container, r);
    DecodeResult got;
    // A leftover value that a successful decode has to replace; otherwise the metadata check in
    // expect_same fails.
    got.metadata = "stale";
    const Status status = fetch(container, plan).decode(options_for(r), got);
    ASSERT_TRUE(status) << status.message;
    expect_same(got, expected);
    const auto& s = got.stats;
    // A tile is counted under one of the four modes, so the counters must add up to the tiles
    // planned. Decoding a tile twice, or one outside the region, would break the sum.
    EXPECT_EQ(s.raw_tiles + s.predictive_tiles + s.palette_tiles + s.wavelet_tiles, plan.tiles.size());

    const Fetched fetched = fetch(container, plan);
    const ContainerInfo head = fetched.parsed();
    // The same plan from the parsed head, with the gap left to its default. The results have to
    // match those of plan_of, which passes 0.
    const RegionPlan again = quor::v2::plan_region(head, r);
    EXPECT_EQ(again.head_size, plan.head_size);
    EXPECT_EQ(again.tiles, plan.tiles);
    // Fatal on a mismatch, because the loop indexes both lists by the same k.
    ASSERT_EQ(again.ranges.size(), plan.ranges.size());
    for (std::size_t k = 0; k < plan.ranges.size(); ++k) {
        EXPECT_EQ(again.ranges[k].offset, plan.ranges[k].offset);
        EXPECT_EQ(again.ranges[k].length, plan.ranges[k].length);
    }
    DecodeResult from_parsed;
    const Status parsed_status = decode_parsed(head, fetched.pieces(), options_for(r), from_parsed);
    ASSERT_TRUE(parsed_status) << parsed_status.message;
    expect_same(from_parsed, expected);

    // The plan decodes its own region: the options' ROI is not consulted.
    EXPECT_EQ(again.region, r);
    // A 1x1 region that differs from the plan's in most places. If the options were consulted, the
    // size and pixels of the result would be wrong.
    DecodeOptions other = options_for({0, 0, 1, 1});
    DecodeResult from_plan;
    const Status plan_status = codec_test::decode_plan(head, again, fetched.pieces(), other, from_plan);
    ASSERT_TRUE(plan_status) << plan_status.message;
    expect_same(from_plan, expected);
}

// Ranges sorted, apart by more than the gap, each made of needed payloads
// and gaps of at most max_gap between them; every needed payload inside one.
TEST_P(RegionDecode, PlanCoversExactlyTheNeededPayloads) {
    const auto [image, where] = GetParam();
    const Bytes container = encoded(image);
    const ContainerInfo info = quor::v2::parse_container(container.data(), container.size());
    const Region r = place(where, image);
    // The two extremes and one value between: no bridging at all, holes of up to 100 bytes, and a
    // limit so large that everything has to join.
    for (const std::uint64_t gap : {std::uint64_t{0}, std::uint64_t{100}, ~std::uint64_t{0}}) {
        SCOPED_TRACE(gap);
        const RegionPlan plan = plan_of(container, r, gap);
        // The head ends where the first payload begins. Taking the first index entry for this
        // relies on the encoder writing payloads in index order.
        EXPECT_EQ(plan.head_size, info.tiles.front().offset);
        std::vector<ByteRange> spans;
        std::uint64_t payload_bytes = 0;
        for (std::size_t i = 0; i < info.tiles.size(); ++i) {
            const auto& t = info.tiles[i];
            // Half-open overlap on both axes. The sums of region start and size are made in 64
            // bits, so a large region could not wrap round and seem to miss a tile.
            const bool meets = t.x < std::uint64_t{r.x} + r.width && r.x < std::uint32_t{t.x} + t.width &&
                               t.y < std::uint64_t{r.y} + r.height && r.y < std::uint32_t{t.y} + t.height;
            // A count of exactly 1 checks two things at once: a needed tile is listed, and it is
            // not listed twice.
            EXPECT_EQ(meets, std::count(plan.tiles.begin(), plan.tiles.end(), i) == 1) << i;
            if (meets) spans.push_back({t.offset, t.size});
            if (meets) payload_bytes += t.size;
        }
        EXPECT_TRUE(std::is_sorted(plan.tiles.begin(), plan.tiles.end()));
        // Tiles are listed by index but ranges by offset, so the spans are put in offset order
        // before the two are walked side by side.
        std::sort(spans.begin(), spans.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
        std::uint64_t fetched = 0;
        std::size_t next = 0;  // first span not yet placed in a range
        for (std::size_t k = 0; k < plan.ranges.size(); ++k) {
            const ByteRange& range = plan.ranges[k];
            const std::uint64_t end = range.offset + range.length;
            if (k > 0) {
                const ByteRange& before = plan.ranges[k - 1];
                // Neighbouring ranges at most gap bytes apart should have been one. With the
                // largest gap no distance can satisfy this, so a second range fails here.
                EXPECT_GT(range.offset - (before.offset + before.length), gap);
            }
            ASSERT_LT(next, spans.size());
            // A range has to open on a needed payload, with no wasted bytes in front.
            EXPECT_EQ(spans[next].offset, range.offset);
            std::uint64_t reached = range.offset;
            // Walks the payloads inside this range. With gap 100 and payloads at 500..600 and
            // 650..700, the hole of 50 is allowed and reached ends at 700, which must also be the
            // end of the range.
            for (; next < spans.size() && spans[next].offset < end; ++next) {
                if (spans[next].offset > reached) {
                    EXPECT_LE(spans[next].offset - reached, gap);
                }
                // The max keeps the furthest end seen, so a payload lying within an earlier one
                // does not move the mark back.
                reached = std::max(reached, spans[next].offset + spans[next].length);
            }
            EXPECT_EQ(reached, end);
            fetched += range.length;
        }
        // A payload that no range held would leave next short of the end.
        EXPECT_EQ(next, spans.size());
        if (gap == 0) {
            // Without bridging, the ranges hold nothing but needed payloads. The bound is not an
            // equality because bytes shared by two payloads are fetched once.
            EXPECT_LE(fetched, payload_bytes);
        } else if (gap == ~std::uint64_t{0}) {
            EXPECT_EQ(plan.ranges.size(), 1u);
        }
    }
}

// Made of letters and digits only, since GoogleTest does not accept other punctuation in test
// names.
std::string image_name(const ImageCase& c) {
    return std::to_string(c.width) + "x" + std::to_string(c.height) + "Tile" + std::to_string(c.tile) +
           "Depth" + std::to_string(c.depth) + "Channels" + std::to_string(c.channels) +
           (c.lossless ? "Lossless" : "Lossy");
}

std::string region_case_name(const ::testing::TestParamInfo<RegionCase>& info) {
    // Indexed by the numeric value of Place, so a new place has to be added at the same position
    // in both.
    static const char* const places[] = {"Whole",     "OneTile",    "AcrossBorders", "Edge",
                                         "LastPixel", "FirstPixel", "Column",        "Row"};
    return image_name(std::get<0>(info.param)) + places[static_cast<int>(std::get<1>(info.param))];
}

// Six images times eight places make 48 cases, and both RegionDecode tests run on each.
INSTANTIATE_TEST_SUITE_P(
    Table, RegionDecode,
    ::testing::Combine(::testing::ValuesIn(kImages),
                       ::testing::Values(Place::Whole, Place::OneTile, Place::AcrossBorders, Place::Edge,
                                         Place::LastPixel, Place::FirstPixel, Place::Column, Place::Row)),
    region_case_name);

// The encoder writes payloads back to back in raster order: without a gap,
// a column of tiles is one range per tile row, and a row of tiles one range.
TEST(Plan, EncoderLayoutGivesOneRangePerTileRow) {
    // The grid is 4 x 3 tiles. The column at x = 16 meets tiles 0, 4 and 8, which lie apart in the
    // container; the row at y = 16 meets tiles 0 to 3, which adjoin.
    const ImageCase c{100, 70, 32, 8, 3, true};
    const Bytes container = encoded(c);
    EXPECT_EQ(plan_of(container, place(Place::Column, c)).ranges.size(), 3u);
    EXPECT_EQ(plan_of(container, place(Place::Row, c)).ranges.size(), 1u);
    EXPECT_EQ(plan_of(container, place(Place::Whole, c)).ranges.size(), 1u);
    // Three payloads lie between two tiles of one column; a gap that
    // spans them joins the ranges.
    const ContainerInfo info = quor::v2::parse_container(container.data(), container.size());
    // The size of the hole between tile 0 and tile 4 in bytes, which is where tiles 1, 2 and 3 are
    // stored.
    const std::uint64_t between = info.tiles[4].offset - (info.tiles[0].offset + info.tiles[0].size);
    // 64 rows cover two tile rows, so this region needs tiles 0 and 4 and has a single hole.
    const Region column01{0, 0, 1, 64};
    // The limit is inclusive: one byte less than the hole keeps two ranges, and exactly its size
    // joins them.
    EXPECT_EQ(plan_of(container, column01, between - 1).ranges.size(), 2u);
    EXPECT_EQ(plan_of(container, column01, between).ranges.size(), 1u);
}

// --- faults -----------------------------------------------------------------

const ImageCase kFaultImage{100, 70, 32, 8, 3, true};
// Both spans cross the tile border at 32. Tiles 0 and 1 adjoin, as do 4 and 5, so without a gap
// the plan has two ranges, and the cases below rely on ranges[0] and ranges[1] being these pairs.
const Region kFaultRegion{20, 20, 40, 30};  // tiles 0, 1, 4, 5 of the 4 x 3 grid

// Either hook receives the record parsed before any damage, so offsets can be looked up even when
// the container no longer parses.
struct FaultCase {
    const char* name;
    // Damage to the container before anything is fetched (null: none);
    // decode_image of the damaged bytes must fail the same way.
    std::function<void(Bytes&, const ContainerInfo&)> damage;
    // Damage to what was fetched (null: none).
    std::function<void(Fetched&, const ContainerInfo&)> change;
    ErrorCode code;
    const char* message;  // null: the decode succeeds
};

void PrintTo(const FaultCase& f, std::ostream* os) { *os << f.name; }

std::size_t entry_at(const ContainerInfo& c, std::size_t i) {
    // The index follows the fixed header and the metadata, with entries of equal size, so entry i
    // is found by multiplication. An entry starts with the tile's x, which duplicate_tile_position
    // sets to 0.
    return quor::v2::kContainerHeaderBytes + c.metadata.size() + quor::v2::kIndexEntryBytes * i;
}

void set32(Bytes& b, std::size_t at, std::uint32_t v) {
    // Writes the low byte first, so 140 becomes 8C 00 00 00.
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

const quor::v2::TileRecord& tile(const ContainerInfo& c, std::size_t i) { return c.tiles[i]; }

// The container as far as the head and the pieces tell it; zeros elsewhere.
Bytes whole_of(const Fetched& f) {
    Bytes whole = f.head;
    // resize fills the part beyond the head with zeros. Tiles that were not fetched therefore stay
    // zero, which does no harm as long as the region does not need them.
    whole.resize(f.container_size);
    for (const auto& [offset, bytes] : f.ranges) std::copy(bytes.begin(), bytes.end(), whole.begin() + offset);
    return whole;
}

constexpr const char* kMissing = "missing QUO2 tile payload";

class RegionFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RegionFault, FailsAsDecodeImageFails) {
    const FaultCase& f = GetParam();
    Bytes container = encoded(kFaultImage);
    const ContainerInfo info = quor::v2::parse_container(container.data(), container.size());
    // Planned before the damage, since a damaged container may no longer parse. The ranges fetched
    // are then those that a reader with a sound plan would ask for.
    const RegionPlan plan = plan_of(container, kFaultRegion);
    if (f.damage) f.damage(container, info);
    Fetched fetched = fetch(container, plan);
    if (f.change) f.change(fetched, info);

    DecodeResult got;
    // A marker for a decode that fails early: it must still be there if the result was not written
    // to.
    got.metadata = "untouched";
    const Status status = fetched.decode(options_for(kFaultRegion), got);
    // Some changes are harmless, such as reversed or repeated pieces. These must give the same
    // result as decoding the container in memory.
    if (f.message == nullptr) {
        ASSERT_TRUE(status) << status.message;
        DecodeResult expected;
        ASSERT_TRUE(codec_test::decode(container, options_for(kFaultRegion), expected));
        expect_same(got, expected);
        return;
    }
    EXPECT_EQ(status.code, f.code);
    EXPECT_EQ(status.message, f.message);
    // A change made to the fetched data does not exist in the container, so decode_image is a fair
    // comparison only when the container itself was damaged.
    if (f.damage) {
        DecodeResult whole;
        const Status in_memory = codec_test::decode(container, options_for(kFaultRegion), whole);
        EXPECT_EQ(in_memory.code, status.code);
        EXPECT_EQ(in_memory.message, status.message);
    }
    // Every fault here is found before the output exists.
    if (std::string(f.message) != "QUOR v2 tile checksum mismatch") {
        EXPECT_EQ(got.metadata, "untouched");
    }
    // A head parsed once gives the same result for the same pieces, where
    // it parses and holds no payload of its own.
    // So does its plan, decoded with the same (wrong or damaged) pieces.
    if (fetched.head.size() == plan.head_size &&
        thrown_message<std::runtime_error>([&] { fetched.parsed(); }) == "no exception") {
        // This point is reached when the head has the planned length and parses. A head cut short
        // or stretched over payload bytes skips the block.
        const ContainerInfo head = fetched.parsed();
        DecodeResult again;
        const Status parsed = decode_parsed(head, fetched.pieces(), options_for(kFaultRegion), again);
        EXPECT_EQ(parsed.code, status.code);
        EXPECT_EQ(parsed.message, status.message);
        DecodeResult planned;
        planned.metadata = "untouched";
        // The plan is made again from the head as fetched, so both routes see the same pieces and
        // have to report the same fault.
        const Status from_plan = codec_test::decode_plan(head, quor::v2::plan_region(head, kFaultRegion),
                                                         fetched.pieces(), options_for(kFaultRegion), planned);
        EXPECT_EQ(from_plan.code, status.code);
        EXPECT_EQ(from_plan.message, status.message);
        // Missing pieces have to be noticed before the output is touched. A checksum failure is
        // left out, as it is found while the payloads are being decoded.
        if (std::string(f.message) == kMissing) {
            EXPECT_EQ(planned.metadata, "untouched");
        }
    }
    // plan_region reads the same head and names the same container faults.
    if (f.code == ErrorCode::CorruptData && std::string(f.message) != "QUOR v2 tile checksum mismatch") {
        // Planning reads the head but no payload, so it can name index faults. Checksum mismatches
        // and missing pieces are excluded by the condition above.
        EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                      quor::v2::plan_region(fetched.head.data(), fetched.head.size(),
                                            fetched.container_size, kFaultRegion);
                  }),
                  f.message);
    }
}

using F = Fetched;
using C = ContainerInfo;
using B = Bytes;

INSTANTIATE_TEST_SUITE_P(
    Cases, RegionFault,
    ::testing::Values(
        FaultCase{"head_one_byte_short", nullptr, [](F& f, const C&) { f.head.pop_back(); },
                  ErrorCode::CorruptData, "truncated QUO2 index"},
        FaultCase{"head_of_25_bytes", nullptr, [](F& f, const C&) { f.head.resize(25); },
                  ErrorCode::CorruptData, "not a supported QUO2 container"},
        FaultCase{"container_shorter_than_head", nullptr,
                  [](F& f, const C&) { f.container_size = f.head.size() - 1; }, ErrorCode::CorruptData,
                  "truncated QUO2 index"},
        // The last payload ends exactly at the end of the container.
        FaultCase{"index_past_container_size", nullptr, [](F& f, const C&) { --f.container_size; },
                  ErrorCode::CorruptData, "invalid QUO2 tile entry"},
        FaultCase{"payload_past_end",
                  [](B& b, const C&) { b.pop_back(); }, nullptr, ErrorCode::CorruptData,
                  "invalid QUO2 tile entry"},
        FaultCase{"tile_count_not_the_grid", [](B& b, const C&) { set32(b, 8, 140); }, nullptr,
                  ErrorCode::CorruptData, "QUO2 tile count mismatch"},
        FaultCase{"duplicate_tile_position",
                  [](B& b, const C& c) { b[entry_at(c, 1)] = 0; }, nullptr, ErrorCode::CorruptData,
                  "invalid QUO2 tile entry"},
        FaultCase{"payload_fails_crc",
                  [](B& b, const C& c) { b[tile(c, 5).offset + tile(c, 5).size / 2] ^= 0x10; }, nullptr,
                  ErrorCode::CorruptData, "QUOR v2 tile checksum mismatch"},
        FaultCase{"damage_outside_the_region_is_not_read",
                  [](B& b, const C& c) { b[tile(c, 11).offset] ^= 0x10; }, nullptr, ErrorCode::Ok,
                  nullptr},
        FaultCase{"no_pieces", nullptr, [](F& f, const C&) { f.ranges.clear(); }, ErrorCode::InvalidArgument,
                  kMissing},
        FaultCase{"second_piece_missing", nullptr, [](F& f, const C&) { f.ranges.pop_back(); },
                  ErrorCode::InvalidArgument, kMissing},
        FaultCase{"piece_one_byte_short", nullptr, [](F& f, const C&) { f.ranges[1].second.pop_back(); },
                  ErrorCode::InvalidArgument, kMissing},
        FaultCase{"piece_one_byte_late", nullptr,
                  [](F& f, const C&) {
                      // The offset moves on by one and the first byte goes with it, so every
                      // remaining byte is still in its right place. Tile 0 merely lacks its first
                      // byte, which is why the answer is a missing payload and not a bad checksum.
                      f.ranges[0].first += 1;
                      f.ranges[0].second.erase(f.ranges[0].second.begin());
                  },
                  ErrorCode::InvalidArgument, kMissing},
        // Held whole, but with the wrong bytes: found by the checksum.
        FaultCase{"piece_at_the_wrong_offset", nullptr,
                  [](F& f, const C&) {
                      // Starting 4 bytes earlier with 4 more bytes at the end, the piece still
                      // reaches its old end and claims to hold both tiles. Its contents are
                      // shifted by 4, so coverage passes and the checksum fails.
                      f.ranges[0].first -= 4;
                      f.ranges[0].second.insert(f.ranges[0].second.end(), 4, 0);
                  },
                  ErrorCode::CorruptData, "QUOR v2 tile checksum mismatch"},
        FaultCase{"pieces_reversed", nullptr, [](F& f, const C&) { std::swap(f.ranges[0], f.ranges[1]); },
                  ErrorCode::Ok, nullptr},
        FaultCase{"pieces_given_twice", nullptr,
                  [](F& f, const C&) {
                      // Copied first, because a vector must not be given iterators into itself as
                      // the range to insert.
                      const auto copy = f.ranges;
                      f.ranges.insert(f.ranges.end(), copy.begin(), copy.end());
                  },
                  ErrorCode::Ok, nullptr},
        FaultCase{"pieces_overlapping", nullptr,
                  [](F& f, const C& c) {
                      // Tiles 0 and 1 as [0, 1.5) and [0.5, 1]: each piece
                      // alone misses one of them.
                      const auto [offset, bytes] = f.ranges[0];
                      // The distance from the start of the range to the middle of tile 1. With
                      // tiles of 100 and 80 bytes it is 100 + 40 = 140.
                      const std::uint64_t half = tile(c, 1).offset + tile(c, 1).size / 2 - offset;
                      // The first piece holds tile 0 and half of tile 1; the next lacks just the
                      // first byte of tile 0. Here bytes is a copy, so growing f.ranges does not
                      // disturb it, and the original range can be removed last.
                      f.ranges.emplace_back(offset, B(bytes.begin(), bytes.begin() + half));
                      f.ranges.emplace_back(tile(c, 0).offset + 1,
                                            B(bytes.begin() + 1, bytes.end()));
                      f.ranges.erase(f.ranges.begin());
                  },
                  ErrorCode::Ok, nullptr},
        FaultCase{"piece_larger_than_needed", nullptr,
                  [](F& f, const C&) {
                      auto& [offset, bytes] = f.ranges[0];
                      // Moving the offset back by 7 and putting 7 bytes in front keeps the
                      // payloads at their true positions. The filler on both sides must not be
                      // read as payload, or the checksum would fail.
                      offset -= 7;
                      bytes.insert(bytes.begin(), 7, 0xEE);
                      bytes.insert(bytes.end(), 9, 0xEE);
                  },
                  ErrorCode::Ok, nullptr},
        FaultCase{"whole_object_as_one_piece", nullptr,
                  [](F& f, const C&) { f.ranges = {{0, whole_of(f)}}; }, ErrorCode::Ok, nullptr},
        // A short piece after one that holds everything must not hide it.
        FaultCase{"whole_object_beside_a_short_piece", nullptr,
                  [](F& f, const C& c) { f.ranges = {{0, whole_of(f)}, {tile(c, 4).offset, B(1, 0)}}; },
                  ErrorCode::Ok, nullptr},
        FaultCase{"head_reaches_into_the_first_range", nullptr,
                  [](F& f, const C&) {
                      const B whole = whole_of(f);
                      const auto& [offset, bytes] = f.ranges[0];
                      // The head now runs through the end of the first range, so tiles 0 and 1
                      // have to be taken from it. The range is erased afterwards, since offset and
                      // bytes refer to it.
                      f.head.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(offset + bytes.size()));
                      f.ranges.erase(f.ranges.begin());
                  },
                  ErrorCode::Ok, nullptr},
        FaultCase{"head_holds_everything", nullptr,
                  [](F& f, const C&) {
                      for (const auto& [offset, bytes] : f.ranges) {
                          // The max lets the head grow but not shrink. Between the two ranges it
                          // holds zeros where tiles 2 and 3 would be, which the region does not
                          // need.
                          f.head.resize(std::max<std::size_t>(f.head.size(), offset + bytes.size()));
                          std::copy(bytes.begin(), bytes.end(), f.head.begin() + offset);
                      }
                      f.ranges.clear();
                  },
                  ErrorCode::Ok, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegionChecks, RegionOutsideImage) {
    const Bytes container = encoded(kFaultImage);
    const Fetched fetched = fetch(container, plan_of(container, kFaultRegion));
    // In turn: a start at the width, a start at the height, an empty width, and a width for which
    // 1 + 0xFFFFFFFF wraps to 0 in 32 bits. The last would pass a check that adds without
    // widening.
    for (const Region& r : {Region{100, 0, 1, 1}, Region{0, 70, 1, 1}, Region{0, 0, 0, 5},
                            Region{1, 1, 0xFFFFFFFFu, 1}}) {
        DecodeResult out;
        // The pieces belong to another, valid region. The region has to be checked first, or the
        // answer would be a missing payload.
        const Status status = fetched.decode(options_for(r), out);
        EXPECT_EQ(status.code, ErrorCode::InvalidArgument);
        EXPECT_EQ(status.message, "ROI is outside image");
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { plan_of(container, r); }), "ROI is outside image");
    }
}

// A payload of no bytes needs no piece, wherever it is said to lie; it then
// fails in its tile decoder exactly as in decode_image. Tile 1 is empty, and
// its offset lies past tile 0's payload, outside the head.
TEST(RegionChecks, EmptyPayloadNeedsNoPiece) {
    // Built by hand, as the encoder is not asked for an empty tile here. The width of 20 gives one
    // tile of 16 columns and one of 4.
    ContainerInfo c;
    c.bit_depth = 8;
    c.channels = 1;
    c.width = 20;
    c.height = 16;
    c.tile_size = 16;
    for (std::uint16_t x : {0, 16}) {
        quor::v2::TileRecord t;
        t.x = x;
        t.width = static_cast<std::uint16_t>(x == 0 ? 16 : 4);
        t.height = 16;
        t.layers = 1;
        // Tile 0 gets its full 16 * 16 = 256 bytes. Tile 1 stays empty although its 4 x 16 pixels
        // would need 64, and this is the fault its decoder reports.
        if (x == 0) t.payload.assign(256, 9);
        t.raw_size = static_cast<std::uint32_t>(t.payload.size());
        c.tiles.push_back(t);
    }
    const Bytes container = quor::v2::write_container(c);
    for (const Region& r : {Region{0, 0, 20, 16}, Region{16, 0, 4, 16}}) {
        const RegionPlan plan = plan_of(container, r);
        // The region at x = 16 needs tile 1 alone, so there is nothing to fetch and the plan has
        // no ranges. The decode must still get as far as the tile decoder.
        EXPECT_EQ(plan.ranges.size(), r.x == 0 ? 1u : 0u);
        DecodeResult in_memory, out;
        const Status expected = codec_test::decode(container, options_for(r), in_memory);
        const Status status = fetch(container, plan).decode(options_for(r), out);
        EXPECT_EQ(status.code, ErrorCode::CorruptData);
        EXPECT_EQ(status.message, "invalid raw tile length");
        EXPECT_EQ(expected.message, status.message);
    }
}

TEST(RegionChecks, OutputLimitAsInDecodeImage) {
    const Bytes container = encoded(kFaultImage);
    const Fetched fetched = fetch(container, plan_of(container, kFaultRegion));
    // 40 * 30 pixels of 3 one-byte samples make 3600 bytes.
    const std::uint64_t size = std::uint64_t{kFaultRegion.width} * kFaultRegion.height * 3;
    // A limit of exactly the output size passes and one byte less fails. A limit of 0 allows no
    // bytes; it does not mean unlimited.
    for (const std::uint64_t limit : {size, size - 1, std::uint64_t{0}}) {
        DecodeOptions o = options_for(kFaultRegion);
        o.max_output_bytes = limit;
        DecodeResult out;
        const Status status = fetched.decode(o, out);
        EXPECT_EQ(status.code, limit == size ? ErrorCode::Ok : ErrorCode::ResourceLimit);
        if (limit != size) {
            // The text of bad_alloc depends on the standard library, so it is asked for and not
            // written out.
            EXPECT_EQ(status.message, std::bad_alloc().what());
        }
    }
}

// A plan decoded with what was fetched for another region: its own tiles
// are missing, found before the output exists; with the whole container
// as the piece, the plan's region comes out whatever the options say.
TEST(RegionPlanDecode, PiecesOfAnotherRegion) {
    const Bytes container = encoded(kFaultImage);
    const ContainerInfo head = quor::v2::parse_container(container.data(), container.size());
    const RegionPlan plan = quor::v2::plan_region(head, kFaultRegion);
    // This region covers columns 2 and 3 of tile rows 1 and 2, so it shares no tile with
    // kFaultRegion, whose tiles lie in columns 0 and 1.
    const Fetched elsewhere = fetch(container, plan_of(container, {64, 40, 36, 30}));  // tiles 7, 10, 11
    DecodeResult out;
    out.metadata = "untouched";
    const Status status = codec_test::decode_plan(head, plan, elsewhere.pieces(), options_for(kFaultRegion), out);
    EXPECT_EQ(status.code, ErrorCode::InvalidArgument);
    EXPECT_EQ(status.message, kMissing);
    EXPECT_EQ(out.metadata, "untouched");

    DecodeResult expected, got;
    ASSERT_TRUE(codec_test::decode(container, options_for(kFaultRegion), expected));
    // One piece at offset 0 that covers the container satisfies any plan made for it.
    const std::vector<ContainerPiece> whole{{0, container.data(), container.size()}};
    ASSERT_TRUE(codec_test::decode_plan(head, plan, whole, codec_test::whole_image(), got));
    expect_same(got, expected);
}

// --- the cell table ---------------------------------------------------------

// A 40 x 24 gray image in 16-pixel tiles: a 3 x 2 grid with clipped edges,
// each tile stored raw, so any index order decodes to the same pixels.
const codec_test::TestImage& grid_image() {
    // Built on first use and shared by the tests below, so the tiles, the records and the expected
    // crops come from the same pixels.
    static const codec_test::TestImage img = make_image(40, 24, 1, 8, 5);
    return img;
}

quor::v2::TileRecord raw_tile(std::uint32_t x, std::uint32_t y) {
    const codec_test::TestImage& img = grid_image();
    quor::v2::TileRecord t;
    t.x = static_cast<std::uint16_t>(x);
    t.y = static_cast<std::uint16_t>(y);
    // The inner min clamps a position outside the image, which the refused cases use; without it
    // the subtraction would wrap. x = 32 gives min(16, 40 - 32) = 8, and x = 48 is clamped to 39
    // and gives 1. The record keeps the unclamped x and y, so the parser sees the bad position.
    t.width = static_cast<std::uint16_t>(std::min(16u, img.width - std::min(x, img.width - 1)));
    t.height = static_cast<std::uint16_t>(std::min(16u, img.height - std::min(y, img.height - 1)));
    t.layers = 1;
    t.payload = img.crop(std::min(x, img.width - 1), std::min(y, img.height - 1), t.width, t.height);
    t.raw_size = static_cast<std::uint32_t>(t.payload.size());
    return t;
}

// Index entries at these tile positions, in this order.
Bytes grid_container(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& positions) {
    ContainerInfo c;
    c.bit_depth = 8;
    c.channels = 1;
    c.width = grid_image().width;
    c.height = grid_image().height;
    c.tile_size = 16;
    // Positions are written as given, with repeats, holes and strays, so that judging them is left
    // to the parser.
    for (const auto& [x, y] : positions) c.tiles.push_back(raw_tile(x, y));
    return quor::v2::write_container(c);
}

// Index positions of the tiles meeting r, found by reading every entry.
std::vector<std::size_t> scan(const ContainerInfo& c, const Region& r) {
    // Walks the index from the front, so the result is ascending, as the plans are expected to be.
    // It ignores the cell table and can therefore serve as the reference for it.
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < c.tiles.size(); ++i) {
        const auto& t = c.tiles[i];
        if (t.x < std::uint64_t{r.x} + r.width && r.x < std::uint32_t{t.x} + t.width &&
            t.y < std::uint64_t{r.y} + r.height && r.y < std::uint32_t{t.y} + t.height) {
            found.push_back(i);
        }
    }
    return found;
}

// Among these are the first and last pixel, a 2x2 square over the corner of four tiles, the
// clipped last column and last row, and a one pixel high strip that meets two tiles.
const Region kGridRegions[] = {{0, 0, 40, 24}, {0, 0, 1, 1},   {39, 23, 1, 1}, {15, 15, 2, 2},
                               {16, 0, 16, 24}, {32, 0, 8, 24}, {0, 16, 40, 8}, {20, 5, 20, 1}};

struct CellCase {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> positions;
    const char* message;  // null: parses
};

void PrintTo(const CellCase& c, std::ostream* os) { *os << c.name; }

class CellTable : public ::testing::TestWithParam<CellCase> {};

// Every cell names the entry at its position, in whatever order the index
// lists them, and plans from the table name exactly the tiles a scan finds,
// ascending; an index that leaves a cell without its one tile is refused by
// the parser's checks, with their messages.
TEST_P(CellTable, NamesTheEntryAtEachCell) {
    const CellCase& c = GetParam();
    const Bytes container = grid_container(c.positions);
    if (c.message != nullptr) {
        // The exception from the parser and the status from decode have to carry the same text, so
        // both ways into the container are checked.
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { quor::v2::parse_container(container.data(), container.size()); }),
                  c.message);
        DecodeResult out;
        EXPECT_EQ(codec_test::decode(container, codec_test::whole_image(), out).message, c.message);
        return;
    }
    const ContainerInfo head = quor::v2::parse_container(container.data(), container.size());
    // 40 x 24 in 16 pixel tiles is 3 columns by 2 rows. The size is fixed first because the loop
    // below runs over the table.
    ASSERT_EQ(head.cells.size(), 6u);
    for (std::size_t cell = 0; cell < head.cells.size(); ++cell) {
        const auto& t = head.tiles.at(head.cells[cell]);
        // Cells count along the rows: cell 4 is column 4 % 3 = 1 and row 4 / 3 = 1, so its tile
        // must sit at (16, 16) wherever the index lists it.
        EXPECT_EQ(t.x, cell % 3 * 16) << cell;
        EXPECT_EQ(t.y, cell / 3 * 16) << cell;
    }
    const std::vector<ContainerPiece> whole{{0, container.data(), container.size()}};
    for (const Region& r : kGridRegions) {
        SCOPED_TRACE(::testing::Message() << r.x << "," << r.y << " " << r.width << "x" << r.height);
        const RegionPlan plan = quor::v2::plan_region(head, r);
        // Comparing whole vectors checks the order as well as the members.
        EXPECT_EQ(plan.tiles, scan(head, r));
        DecodeResult out;
        ASSERT_TRUE(codec_test::decode_plan(head, plan, whole, codec_test::whole_image(), out));
        // Checked against the source image itself, which is possible because raw tiles lose
        // nothing. A table that named the wrong tile would show up as wrong pixels.
        EXPECT_TRUE(out.pixels == grid_image().crop(r.x, r.y, r.width, r.height));
    }
}

// The first three cases hold the same six tiles in different orders. The duplicate, past-the-edge
// and between-cells cases keep the count at six, so the count check passes and the entry check has
// to find the fault; 8, for instance, is not a multiple of 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, CellTable,
    ::testing::Values(
        CellCase{"raster_order", {{0, 0}, {16, 0}, {32, 0}, {0, 16}, {16, 16}, {32, 16}}, nullptr},
        CellCase{"reversed", {{32, 16}, {16, 16}, {0, 16}, {32, 0}, {16, 0}, {0, 0}}, nullptr},
        CellCase{"column_order", {{0, 0}, {0, 16}, {16, 0}, {16, 16}, {32, 0}, {32, 16}}, nullptr},
        CellCase{"sparse", {{0, 0}, {16, 0}, {32, 0}, {0, 16}, {16, 16}}, "QUO2 tile count mismatch"},
        CellCase{"one_too_many", {{0, 0}, {16, 0}, {32, 0}, {0, 16}, {16, 16}, {32, 16}, {32, 16}},
                 "QUO2 tile count mismatch"},
        CellCase{"duplicate_leaving_a_cell_empty", {{0, 0}, {16, 0}, {32, 0}, {0, 16}, {16, 16}, {16, 0}},
                 "invalid QUO2 tile entry"},
        CellCase{"past_the_last_column", {{0, 0}, {16, 0}, {48, 0}, {0, 16}, {16, 16}, {32, 16}},
                 "invalid QUO2 tile entry"},
        CellCase{"past_the_last_row", {{0, 0}, {16, 0}, {32, 0}, {0, 16}, {16, 16}, {32, 32}},
                 "invalid QUO2 tile entry"},
        CellCase{"between_cells", {{0, 0}, {16, 0}, {32, 0}, {0, 16}, {8, 16}, {32, 16}},
                 "invalid QUO2 tile entry"}),
    [](const auto& info) { return std::string(info.param.name); });

// A record not made by parsing has no table, and one whose tiles no longer
// match its table is not trusted with it: both plans scan and agree.
TEST(CellTable, RecordWithoutATableIsScanned) {
    // In reverse order the cell numbers and index positions differ, so a plan that took one for
    // the other would be wrong.
    const Bytes container = grid_container({{32, 16}, {16, 16}, {0, 16}, {32, 0}, {16, 0}, {0, 0}});
    const ContainerInfo parsed = quor::v2::parse_container(container.data(), container.size());
    ContainerInfo untabled = parsed;
    // Without cells the plan has to fall back on reading the entries, and must reach the same
    // tiles as with the table.
    untabled.cells.clear();
    ContainerInfo shortened = parsed;
    // The table keeps six cells, one of which still names index 5, now past the end of tiles.
    // Following it would read outside the vector, so the mismatch has to be noticed first.
    shortened.tiles.pop_back();  // tile (0, 0)
    for (const Region& r : kGridRegions) {
        EXPECT_EQ(quor::v2::plan_region(untabled, r).tiles, quor::v2::plan_region(parsed, r).tiles);
        EXPECT_EQ(quor::v2::plan_region(shortened, r).tiles, scan(shortened, r));
    }
}

// --- threads, progress, cancellation, caller's memory -----------------------

TEST(RegionThreads, OneAndTwoWorkersGiveTheSameBytes) {
    const ImageCase c{300, 260, 64, 8, 3, true};
    const Bytes container = encoded(c);
    // Covers columns 0 to 3 and rows 0 to 2 of the 64 pixel grid. That is 12 tiles, enough for the
    // second worker to have tiles of its own.
    const Region r{30, 40, 200, 150};
    const Fetched fetched = fetch(container, plan_of(container, r));
    DecodeResult results[2];
    for (unsigned threads : {1u, 2u}) {
        DecodeOptions o = options_for(r);
        o.execution = quor::v2::ExecutionPolicy::Threaded;
        o.threads = threads;
        ASSERT_TRUE(fetched.decode(o, results[threads - 1]));
        // Makes sure that the second decode really ran with two workers; equal pixels alone would
        // not show it.
        EXPECT_EQ(results[threads - 1].stats.effective_threads, threads);
    }
    EXPECT_TRUE(results[0].pixels == results[1].pixels);
}

// One parsed head, only read, shared by decodes on several threads at once.
TEST(RegionThreads, ParsedHeadSharedByConcurrentDecodes) {
    const ImageCase c{300, 260, 64, 8, 3, true};
    const Bytes container = encoded(c);
    const ContainerInfo head = quor::v2::parse_container(container.data(), container.size());
    const std::vector<ContainerPiece> whole{{0, container.data(), container.size()}};
    const Region regions[] = {{0, 0, 300, 260}, {30, 40, 200, 150}, {299, 259, 1, 1}, {64, 0, 64, 260}};
    constexpr std::size_t kCalls = 8;
    // Sized before the threads start: each thread writes its own element, so no lock is needed and
    // no element moves.
    std::vector<DecodeResult> got(kCalls);
    std::vector<Status> statuses(kCalls);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < kCalls; ++k) {
        // k is captured by value because the loop goes on changing it. The other captures are
        // references, valid because the threads are joined before this function ends.
        threads.emplace_back([&, k] { statuses[k] = decode_parsed(head, whole, options_for(regions[k % 4]), got[k]); });
    }
    // The results may be read only after the joins, which order the threads' writes before the
    // checks below. Each of the four regions was decoded twice, at k and k + 4.
    for (std::thread& t : threads) t.join();
    for (std::size_t k = 0; k < kCalls; ++k) {
        ASSERT_TRUE(statuses[k]) << statuses[k].message;
        DecodeResult expected;
        ASSERT_TRUE(codec_test::decode(container, options_for(regions[k % 4]), expected));
        EXPECT_TRUE(got[k].pixels == expected.pixels) << k;
    }
}

// The same cancellation points and reports as decode_image, call by call.
class RegionCancel : public ::testing::TestWithParam<int> {};

TEST_P(RegionCancel, ReportsAsDecodeImage) {
    const Bytes container = encoded(kFaultImage);
    const Fetched fetched = fetch(container, plan_of(container, kFaultRegion));
    Recorder in_memory, region_rec;
    // The same call number for both recorders. If one route polled for cancellation at other
    // points, it would stop after a different number of reports.
    in_memory.cancel_on_call = region_rec.cancel_on_call = GetParam();
    // Two recorders keep the logs apart. The options take the address of a and b, so these have to
    // live until both decodes are done.
    const quor::v2::OperationControl a = in_memory.control(), b = region_rec.control();
    DecodeOptions oa = options_for(kFaultRegion), ob = options_for(kFaultRegion);
    oa.control = &a;
    ob.control = &b;
    DecodeResult ra, rb;
    const Status sa = codec_test::decode(container, oa, ra);
    const Status sb = fetched.decode(ob, rb);
    EXPECT_EQ(sb.code, sa.code);
    EXPECT_EQ(sb.message, sa.message);
    // Compared in the cancelled runs too, where the reports made before the stop must be the same.
    EXPECT_EQ(region_rec.reports, in_memory.reports);
    // With 0 both decodes run to the end. For the other values the explicit check rules out two
    // decodes that agree merely because neither was cancelled.
    if (GetParam() != 0) {
        EXPECT_EQ(sb.code, ErrorCode::Cancelled);
        EXPECT_EQ(sb.message, "operation cancelled");
    }
}

// 0: never cancelled (reports "decode 0/4" .. "decode 4/4").
INSTANTIATE_TEST_SUITE_P(Calls, RegionCancel, ::testing::Values(0, 1, 2, 4));

TEST(RegionInto, CallersMemoryGetsThePixels) {
    const Bytes container = encoded(kFaultImage);
    const Fetched fetched = fetch(container, plan_of(container, kFaultRegion));
    DecodeResult plain;
    ASSERT_TRUE(fetched.decode(options_for(kFaultRegion), plain));
    Bytes memory;
    // Counts the calls of the callback. A second request would assign the buffer again and could
    // invalidate the pointer already handed out.
    int requests = 0;
    DecodeResult into;
    const Status status = quor::v2::decode_region(
        fetched.head.data(), fetched.head.size(), fetched.container_size, fetched.pieces(),
        options_for(kFaultRegion), into, [&](std::size_t n) {
            ++requests;
            // Filled with a value other than zero, so pixels that were not written are not
            // mistaken for black ones.
            memory.assign(n, 0xA5);
            return memory.data();
        });
    ASSERT_TRUE(status) << status.message;
    EXPECT_EQ(requests, 1);
    // The pixels belong in the caller's buffer, so the result's own vector must stay empty and
    // hold no second copy.
    EXPECT_TRUE(into.pixels.empty());
    EXPECT_TRUE(memory == plain.pixels);
}

}  // namespace
