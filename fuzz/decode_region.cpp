// SPDX-License-Identifier: MIT
// A region read the way a remote reader reads it: plan_region on the
// container, then decode_region from the head and the planned ranges, each
// copied into a buffer of exactly its length. The plan must name exactly the
// payloads the region needs, and the decode must equal decode_image of the
// whole container: the same pixels, or the same failure. Leading bytes pick
// the region, workers, output limit, read-through gap and a change to what
// was fetched: a piece dropped or cut short (then only "missing QUO2 tile
// payload" may differ), or the pieces reshaped (then nothing may). Where the
// head parses, decode_region from it parsed once, and from the plan made of
// it, must agree with both.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode_checks.hpp"

namespace quor::fuzz {
namespace {

using Buffer = std::vector<std::uint8_t>;

enum class Change : std::uint8_t { None, Drop, Shorten, WholeObject, Twice, Widen, Count };

struct Fetch {
    Buffer head;
    std::vector<std::pair<std::uint64_t, Buffer>> ranges;

    std::vector<v2::ContainerPiece> pieces() const {
        std::vector<v2::ContainerPiece> out;
        for (const auto& [offset, bytes] : ranges) out.push_back({offset, bytes.data(), bytes.size()});
        return out;
    }
};

v2::Status checked_region(const Fetch& fetch, std::uint64_t size, const v2::DecodeOptions& options,
                          v2::DecodeResult& result) {
    v2::Status status;
    try {
        status = v2::decode_region(fetch.head.data(), fetch.head.size(), size, fetch.pieces(), options, result);
    } catch (...) {
        fail("decode_region threw", __FILE__, __LINE__);
    }
    QUOR_FUZZ_CHECK(status || (is_failure_code(status.code) && !status.message.empty()));
    return status;
}

bool same_result(const v2::DecodeResult& a, const v2::DecodeResult& b) {
    return a.pixels == b.pixels && a.width == b.width && a.height == b.height &&
           a.channels == b.channels && a.bit_depth == b.bit_depth && a.metadata == b.metadata &&
           a.stats.raw_tiles == b.stats.raw_tiles && a.stats.predictive_tiles == b.stats.predictive_tiles &&
           a.stats.palette_tiles == b.stats.palette_tiles && a.stats.wavelet_tiles == b.stats.wavelet_tiles &&
           a.stats.effective_threads == b.stats.effective_threads;
}

// The tiles of the region, found by reading every entry.
std::vector<std::size_t> scanned(const v2::ContainerInfo& info, const v2::Region& r) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < info.tiles.size(); ++i) {
        const v2::TileRecord& t = info.tiles[i];
        if (t.x < std::uint64_t{r.x} + r.width && r.x < std::uint32_t{t.x} + t.width &&
            t.y < std::uint64_t{r.y} + r.height && r.y < std::uint32_t{t.y} + t.height) {
            found.push_back(i);
        }
    }
    return found;
}

// Exactly the region's tiles (the parser's cell table finds what a scan of
// the index finds, in index order); ranges sorted, apart by more than the
// gap, inside the payload area, and holding every needed non-empty payload;
// with no gap, no byte beyond them.
void check_plan(const v2::RegionPlan& plan, const v2::Region& region, const std::uint8_t* data,
                std::size_t size, std::uint64_t max_gap) {
    const v2::ContainerInfo info = v2::parse_container(data, size);
    QUOR_FUZZ_CHECK(plan.tiles == scanned(info, region));
    QUOR_FUZZ_CHECK(plan.region == region);
    std::uint64_t end = plan.head_size, fetched = 0, needed = 0;
    for (std::size_t k = 0; k < plan.ranges.size(); ++k) {
        const v2::ByteRange& r = plan.ranges[k];
        QUOR_FUZZ_CHECK(r.length != 0 && r.offset >= end && r.offset + r.length <= size);
        QUOR_FUZZ_CHECK(k == 0 || r.offset - end > max_gap);
        end = r.offset + r.length;
        fetched += r.length;
    }
    for (const std::size_t i : plan.tiles) {
        QUOR_FUZZ_CHECK(i < info.tiles.size());
        const v2::TileRecord& t = info.tiles[i];
        needed += t.size;
        if (t.size == 0) continue;
        const bool held = std::any_of(plan.ranges.begin(), plan.ranges.end(), [&](const v2::ByteRange& r) {
            return r.offset <= t.offset && t.offset + t.size <= r.offset + r.length;
        });
        QUOR_FUZZ_CHECK(held);
    }
    if (max_gap == 0) QUOR_FUZZ_CHECK(fetched <= needed);
}

// decode_region from a parsed head, the pixels into `result`: from the
// options' region, or from `plan` when one is given.
v2::Status decode_parsed(const v2::ContainerInfo& head, const v2::RegionPlan* plan, const Fetch& fetch,
                         const v2::DecodeOptions& options, v2::DecodeResult& result) {
    const auto allocate = [&result](std::size_t n) {
        result.pixels.assign(n, 0);
        return result.pixels.data();
    };
    try {
        if (plan != nullptr) return v2::decode_region(head, *plan, fetch.pieces(), options, result, allocate);
        return v2::decode_region(head, fetch.pieces(), options, result, allocate);
    } catch (...) {
        fail("decode_region from a parsed head threw", __FILE__, __LINE__);
    }
}

// The head parsed once, as a reader keeps it, decodes the same pieces as
// decode_region does from the head's bytes (which hold no payload); so
// does the plan of the region made from it, whose own region is the only
// one it decodes (the options' ROI is cleared).
void check_parsed_head(const v2::ContainerInfo& head, const v2::Region& region, const Fetch& fetch,
                       const v2::DecodeOptions& options, const v2::Status& status, const v2::DecodeResult& got,
                       bool exact) {
    const v2::RegionPlan plan = v2::plan_region(head, region);
    v2::DecodeOptions no_region = options;
    no_region.use_roi = false;
    for (const v2::RegionPlan* given : {static_cast<const v2::RegionPlan*>(nullptr), &plan}) {
        v2::DecodeResult again;
        const v2::Status parsed = decode_parsed(head, given, fetch, given ? no_region : options, again);
        QUOR_FUZZ_CHECK(exact ? parsed.code == status.code && parsed.message == status.message
                              : !parsed == !status);
        if (status) QUOR_FUZZ_CHECK(parsed && same_result(again, got));
    }
}

// Returns the change made: none when there is no piece to change.
Change change_fetch(Fetch& fetch, Change change, std::uint8_t pick, const std::uint8_t* data,
                    std::size_t size) {
    if (change == Change::WholeObject) {
        fetch.ranges = {{0, Buffer(data, data + size)}};
        return change;
    }
    if (fetch.ranges.empty()) return Change::None;
    const std::size_t k = pick % fetch.ranges.size();
    auto& [offset, bytes] = fetch.ranges[k];
    switch (change) {
        case Change::Drop: fetch.ranges.erase(fetch.ranges.begin() + static_cast<std::ptrdiff_t>(k)); break;
        case Change::Shorten: bytes.pop_back(); break;
        case Change::Twice: {
            const auto copy = fetch.ranges;
            fetch.ranges.insert(fetch.ranges.begin(), copy.rbegin(), copy.rend());
            break;
        }
        case Change::Widen: {
            const std::uint64_t before = std::min<std::uint64_t>(offset, pick % 9);
            const std::uint64_t after = std::min<std::uint64_t>(size - (offset + bytes.size()), pick % 5);
            offset -= before;
            bytes.assign(data + offset, data + offset + bytes.size() + before + after);
            break;
        }
        default: break;
    }
    return change;
}

void read_region(const std::uint8_t* data, std::size_t size, const v2::DecodeOptions& options,
                 Change change, std::uint8_t pick, std::uint64_t max_gap) {
    v2::DecodeResult expected;
    const v2::Status whole = checked_decode(data, size, options, expected);

    v2::Region region{options.roi_x, options.roi_y, options.roi_width, options.roi_height};
    Fetch fetch;
    std::optional<v2::ContainerInfo> parsed;
    try {
        if (!options.use_roi) {
            const v2::ContainerHeader h = v2::parse_container_header(data, size);
            region = {0, 0, h.width, h.height};
        }
        const v2::RegionPlan plan = v2::plan_region(data, size, size, region, max_gap);
        check_plan(plan, region, data, size, max_gap);
        fetch.head.assign(data, data + plan.head_size);
        parsed = v2::parse_container_head(fetch.head.data(), fetch.head.size(), size);
        for (const v2::ByteRange& r : plan.ranges) {
            fetch.ranges.emplace_back(r.offset, Buffer(data + r.offset, data + r.offset + r.length));
        }
    } catch (const std::exception& error) {
        // The head or the region is refused: decode_region must refuse the
        // same head (all of it that there is) the same way.
        QUOR_FUZZ_CHECK(!whole && whole.message == error.what());
        fetch.head.assign(data, data + size);
        change = Change::None;
    }
    change = change_fetch(fetch, change, pick, data, size);

    v2::DecodeResult got;
    const v2::Status status = checked_region(fetch, size, options, got);
    // With several workers the first tile to fail names the failure, and
    // which one that is may differ between two runs.
    const bool exact = whole || options.execution == v2::ExecutionPolicy::Synchronous;
    const bool same = exact ? status.code == whole.code && status.message == whole.message : !status;
    if (parsed) check_parsed_head(*parsed, region, fetch, options, status, got, exact);
    if (change == Change::Drop || change == Change::Shorten) {
        const bool missing = status.code == v2::ErrorCode::InvalidArgument &&
                             status.message == "missing QUO2 tile payload";
        QUOR_FUZZ_CHECK(missing || same);
        if (whole) QUOR_FUZZ_CHECK(missing);
        return;
    }
    QUOR_FUZZ_CHECK(same);
    if (whole) QUOR_FUZZ_CHECK(same_result(got, expected));
}

}  // namespace

void decode_region_target(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const v2::DecodeOptions options = carve_options(in);
    const std::uint8_t choice = in.u8();
    const auto change = static_cast<Change>(choice % static_cast<std::uint8_t>(Change::Count));
    const std::uint8_t pick = in.u8();
    const std::uint64_t max_gap = in.u8();
    read_region(in.rest(), in.rest_size(), options, change, pick, max_gap);
#ifndef QUOR_FUZZ_SKIP_CRC
    const std::vector<std::uint8_t> stamped = with_fresh_checksums(in.rest(), in.rest_size());
    read_region(stamped.data(), stamped.size(), options, change, pick, max_gap);
#endif
}

}  // namespace quor::fuzz

QUOR_FUZZ_ENTRY(quor::fuzz::decode_region_target)
