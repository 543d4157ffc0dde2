// SPDX-License-Identifier: MIT
// Wavelet coefficient records: what the core's tile coders and the record
// kernels (wavelet_records.cpp, wavelet_records_avx2.cpp) both know of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/little_endian.hpp"
#include "v2_simd/simd.hpp"

namespace quor::v2::simd {

// Format 1 (`tagged`) records are 00, varint run, varint zigzag(value);
// format 2 drops the tag.

// zigzag maps 0, -1, 1, -2 ... to 0, 1, 2, 3 ...; for 32- and 64-bit values.
template <typename Signed>
constexpr std::make_unsigned_t<Signed> zigzag(Signed v) {
    using Unsigned = std::make_unsigned_t<Signed>;
    static_assert(sizeof(Unsigned) >= sizeof(unsigned), "no promotion to int");
    const Unsigned bits = static_cast<Unsigned>(v);
    return static_cast<Unsigned>((bits << 1) ^ (Unsigned{0} - (bits >> (8 * sizeof bits - 1))));
}

template <typename Unsigned>
constexpr std::make_signed_t<Unsigned> unzigzag(Unsigned z) {
    static_assert(std::is_unsigned_v<Unsigned> && sizeof(Unsigned) >= sizeof(unsigned),
                  "no promotion to int");
    return static_cast<std::make_signed_t<Unsigned>>((z >> 1) ^ (Unsigned{0} - (z & 1)));
}

// Most records are short: run and value below 128, one byte each, after the
// tag when tagged.
constexpr std::size_t short_record_bytes(bool tagged) { return tagged ? 3 : 2; }

// Reads the short record at `record` (short_record_bytes(tagged) readable
// bytes); false when the record is not short.
inline bool short_record(const std::uint8_t* record, bool tagged, std::uint32_t& run,
                         std::uint32_t& z) {
    const std::uint32_t pair = common::read16(record + tagged);
    run = pair & 0xFF;
    z = pair >> 8;
    return (pair & 0x8080) == 0 && !(tagged && record[0] != 0);
}

// unpack_short_records decodes short records window by window: a window is
// the kRecordWindow bytes at cursor.position, holding short_record_slots
// record slots. It decodes the window's leading short records whose values
// land before `count`, storing value k at raster[positions[index]] and
// OR-ing its zigzag value into cursor.bits, and moves on to the next window
// only when every slot was such a record. It stops with the cursor after the
// last record decoded, leaving every other record, and streams with fewer
// than kRecordWindow bytes left, to the caller.
struct RecordCursor {
    std::size_t position;
    std::size_t index;
    std::uint32_t bits;
};
// One 128-bit load.
constexpr std::size_t kRecordWindow = 16;
// 5 tagged, 8 untagged.
constexpr std::size_t short_record_slots(bool tagged) {
    return kRecordWindow / short_record_bytes(tagged);
}

struct WaveletRecords {
    void (*unpack_short_records)(const std::uint8_t* data, std::size_t size, bool tagged,
                                 std::size_t count, const std::uint32_t* positions,
                                 std::int32_t* raster, RecordCursor& cursor);

    static const WaveletRecords kScalar;
    static const WaveletRecords kAvx2;  // only in builds with the AVX2 twins
};

}  // namespace quor::v2::simd
