// SPDX-License-Identifier: MIT
// The decode path as plain C functions for the WebAssembly build; the
// JavaScript module python/quor2/web/quor2-decoder.js is their only caller.
// Like the Python bindings, these only convert and call: every check and
// every message is the core's. A failure returns 0 (or a null pointer) and
// leaves its message for quor_last_error.
#include <emscripten/emscripten.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "v2_core/format.hpp"
#include "v2_core/v2_core.hpp"

namespace v2 = quor::v2;

namespace {

std::string last_error;

// JavaScript numbers carry offsets and sizes: exact up to 2^53.
using Number = double;

void fail(const std::exception& error) { last_error = error.what(); }

// A JavaScript number as a byte count or offset; anything else (negative,
// fractional, NaN, beyond 2^53) would make the conversion undefined.
std::uint64_t count_of(Number value, const char* what) {
    if (!(value >= 0 && value <= 9007199254740992.0) || std::floor(value) != value) {
        throw std::invalid_argument(std::string(what) + " must be a whole number of bytes");
    }
    return static_cast<std::uint64_t>(value);
}

void put_properties(const v2::ContainerProperties& p, Number* out) {
    out[0] = p.width;
    out[1] = p.height;
    out[2] = p.channels;
    out[3] = p.bit_depth;
    out[4] = p.tile_size;
    out[5] = p.flags;
}

// A parsed head with the plan of its last region, so the caller reads the
// ranges without another allocation on its side, and a decode of that
// region right after (the usual order: plan, fetch, decode) takes the plan
// as it is.
struct Head {
    v2::ContainerInfo info;
    std::uint64_t head_size = 0;
    v2::RegionPlan plan;         // the last one made; empty region before any
    std::vector<Number> ranges;  // its ranges: offset, length, offset, length, ...
};

// The plan of `region`: the last one made when it is for that region (the
// byte ranges differ with the gap; the tiles to decode do not), else a
// new one. Throws plan_region's exceptions.
v2::RegionPlan plan_for(const Head& head, const v2::Region& region) {
    if (head.plan.region == region && region.width != 0) return head.plan;
    return v2::plan_region(head.info, region);
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE const char* quor_last_error() { return last_error.c_str(); }

EMSCRIPTEN_KEEPALIVE std::uint32_t quor_header_bytes() { return v2::kContainerHeaderBytes; }

// out: width, height, channels, bit depth, tile size, flags, metadata size,
// tile count, head size.
EMSCRIPTEN_KEEPALIVE int quor_read_header(const std::uint8_t* data, std::size_t size, Number* out) {
    try {
        const v2::ContainerHeader header = v2::parse_container_header(data, size);
        put_properties(header, out);
        out[6] = header.metadata_size;
        out[7] = header.tile_count;
        out[8] = static_cast<Number>(header.head_size);
        return 1;
    } catch (const std::exception& error) {
        fail(error);
        return 0;
    }
}

EMSCRIPTEN_KEEPALIVE Head* quor_parse_head(const std::uint8_t* head, std::size_t head_bytes,
                                           Number container_size) {
    try {
        auto parsed = std::make_unique<Head>();
        parsed->info = v2::parse_container_head(head, head_bytes, count_of(container_size, "container size"));
        parsed->head_size = v2::head_size(parsed->info);
        return parsed.release();
    } catch (const std::exception& error) {
        fail(error);
        return nullptr;
    }
}

EMSCRIPTEN_KEEPALIVE void quor_free_head(Head* head) { delete head; }

// out: as quor_read_header's.
EMSCRIPTEN_KEEPALIVE void quor_head_fields(const Head* head, Number* out) {
    put_properties(head->info, out);
    out[6] = static_cast<Number>(head->info.metadata.size());
    out[7] = static_cast<Number>(head->info.tiles.size());
    out[8] = static_cast<Number>(head->head_size);
}

EMSCRIPTEN_KEEPALIVE const char* quor_head_metadata(const Head* head) { return head->info.metadata.data(); }

// Returns the number of ranges (-1 on failure); quor_plan_ranges holds them.
EMSCRIPTEN_KEEPALIVE int quor_plan(Head* head, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                   std::uint32_t height, Number max_gap) {
    try {
        head->plan = v2::plan_region(head->info, v2::Region{x, y, width, height},
                                     count_of(max_gap, "max gap"));
        head->ranges.clear();
        for (const v2::ByteRange& range : head->plan.ranges) {
            head->ranges.push_back(static_cast<Number>(range.offset));
            head->ranges.push_back(static_cast<Number>(range.length));
        }
        return static_cast<int>(head->plan.ranges.size());
    } catch (const std::exception& error) {
        fail(error);
        return -1;
    }
}

EMSCRIPTEN_KEEPALIVE const Number* quor_plan_ranges(const Head* head) { return head->ranges.data(); }

// Decodes the region from `count` pieces: offsets[i] and sizes[i] place the
// bytes at datas[i]. Returns the samples (interleaved, little-endian two
// bytes above 8 bits) in memory the caller frees with quor_free, or null.
EMSCRIPTEN_KEEPALIVE std::uint8_t* quor_decode(const Head* head, std::uint32_t x, std::uint32_t y,
                                               std::uint32_t width, std::uint32_t height,
                                               std::uint32_t count, const Number* offsets,
                                               const Number* sizes, const std::uint8_t* const* datas) {
    std::vector<v2::ContainerPiece> pieces(count);
    v2::RegionPlan plan;
    try {
        for (std::uint32_t i = 0; i < count; ++i) {
            pieces[i] = v2::ContainerPiece{count_of(offsets[i], "piece offset"), datas[i],
                                           static_cast<std::size_t>(count_of(sizes[i], "piece size"))};
        }
        plan = plan_for(*head, v2::Region{x, y, width, height});
    } catch (const std::exception& error) {
        fail(error);
        return nullptr;
    }
    v2::DecodeOptions options;
    options.threads = 1;
    options.max_output_bytes = v2::kFrontEndMaxOutputBytes;
    std::uint8_t* output = nullptr;
    const auto allocate = [&output](std::size_t size) {
        output = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
        if (output == nullptr) throw std::bad_alloc();
        return output;
    };
    v2::DecodeResult decoded;
    const v2::Status status = v2::decode_region(head->info, plan, pieces, options, decoded, allocate);
    if (!status) {
        std::free(output);
        last_error = status.message;
        return nullptr;
    }
    return output;
}

EMSCRIPTEN_KEEPALIVE void* quor_alloc(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

EMSCRIPTEN_KEEPALIVE void quor_free(void* pointer) { std::free(pointer); }

}  // extern "C"
