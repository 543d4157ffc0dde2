// SPDX-License-Identifier: MIT
// Wavelet coefficient record kernels (wavelet_records.cpp,
// wavelet_records_avx2.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd.hpp"

namespace quor::v2::simd {

// Wavelet coefficient records (format 1: 00, varint run, varint zigzag value;
// format 2 without the tag) are mostly short: run and value below 128, one
// byte each. unpack_short_records decodes them window by window: a window is
// the kRecordWindow bytes at cursor.position, holding short_record_slots
// record slots (5 tagged, 8 untagged). It decodes the window's leading short
// records (tag 00 when tagged) whose values land before `count`, storing
// value k at raster[positions[index]] and OR-ing its zigzag value into
// cursor.bits, and moves on to the next window only when every slot was
// such a record. It stops with the cursor after the last record decoded,
// leaving every other record, and streams with fewer than kRecordWindow
// bytes left, to the caller.
struct RecordCursor {
    std::size_t position;
    std::size_t index;
    std::uint32_t bits;
};
constexpr std::size_t kRecordWindow = 16;
std::size_t short_record_slots(bool tagged);

struct WaveletRecords {
    void (*unpack_short_records)(const std::uint8_t* data, std::size_t size, bool tagged,
                                 std::size_t count, const std::uint32_t* positions,
                                 std::int32_t* raster, RecordCursor& cursor);

    static const WaveletRecords kScalar;
    static const WaveletRecords kAvx2;  // only in builds with the AVX2 twins
};

}  // namespace quor::v2::simd
