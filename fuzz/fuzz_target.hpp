// SPDX-License-Identifier: MIT
// Shared pieces of the fuzz targets. Each target is a plain function so the
// regression test can replay saved inputs through the very same code; only
// the fuzz build turns it into libFuzzer's entry point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "v2_core/v2_core.hpp"

namespace quor::fuzz {

// Stays on in release builds: a broken contract must stop the fuzzer.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", what, file, line);
    std::abort();
}

#define QUOR_FUZZ_CHECK(condition) \
    ((condition) ? void(0) : ::quor::fuzz::fail(#condition, __FILE__, __LINE__))

// Draws parameters from the front of the input; what is left is the payload.
// Reading past the end yields zeros, so every input is usable.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return u16() | (std::uint32_t{u16()} << 16); }
    bool flag() { return (u8() & 1) != 0; }
    // Uniform enough over [low, high] for steering the fuzzer.
    std::uint32_t range(std::uint32_t low, std::uint32_t high) {
        return low + u16() % (high - low + 1);
    }

    const std::uint8_t* rest() const { return data_ + pos_; }
    std::size_t rest_size() const { return size_ - pos_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

inline bool is_failure_code(v2::ErrorCode code) {
    return code == v2::ErrorCode::InvalidArgument || code == v2::ErrorCode::CorruptData ||
           code == v2::ErrorCode::ResourceLimit;
}

using Target = void (*)(const std::uint8_t*, std::size_t);

// One per file in fuzz/; the regression test replays tests/cpp/data/regress/<name>/.
void parse_container_target(const std::uint8_t* data, std::size_t size);
void decode_target(const std::uint8_t* data, std::size_t size);
void decode_checked_target(const std::uint8_t* data, std::size_t size);
void decode_roi_target(const std::uint8_t* data, std::size_t size);
void decode_region_target(const std::uint8_t* data, std::size_t size);
void rewrite_metadata_target(const std::uint8_t* data, std::size_t size);
void predictive_target(const std::uint8_t* data, std::size_t size);
void palette_target(const std::uint8_t* data, std::size_t size);
void wavelet_tile_target(const std::uint8_t* data, std::size_t size);
void round_trip_target(const std::uint8_t* data, std::size_t size);
void gen1_filters_target(const std::uint8_t* data, std::size_t size);
void gen1_tiling_target(const std::uint8_t* data, std::size_t size);
void gen1_header_target(const std::uint8_t* data, std::size_t size);
void gen1_lossy_target(const std::uint8_t* data, std::size_t size);

}  // namespace quor::fuzz

#ifdef QUOR_FUZZ_MAIN
#define QUOR_FUZZ_ENTRY(target)                                                   \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
        target(data, size);                                                       \
        return 0;                                                                 \
    }
#else
#define QUOR_FUZZ_ENTRY(target)
#endif
