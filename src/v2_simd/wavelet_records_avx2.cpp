// SPDX-License-Identifier: MIT
// AVX2 twin of wavelet_records.cpp: a window's records are checked with one
// byte mask, their runs and values pulled into 16-bit lanes by one shuffle
// each, and their places found by a prefix sum of run + 1; only the stores
// into the raster go one by one. Compiled with -mavx2, run only when
// features().avx2 holds.
#include <immintrin.h>

#include <algorithm>

#include "v2_simd/wavelet_records.hpp"

namespace quor::v2::simd::avx2 {
namespace {

// Inclusive prefix sums of eight 16-bit lanes. The lanes hold run + 1 <= 128
// (garbage lanes at most 256), so no sum passes 2^11.
__m128i prefix_sums(__m128i v) {
    v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
    return _mm_add_epi16(v, _mm_slli_si128(v, 8));
}

// unzigzag on 16-bit lanes.
__m128i unzigzag_lanes(__m128i z) {
    const __m128i sign = _mm_sub_epi16(_mm_setzero_si128(), _mm_and_si128(z, _mm_set1_epi16(1)));
    return _mm_xor_si128(_mm_srli_epi16(z, 1), sign);
}

// Lane k of `values` to raster[positions[index + ends[k] - 1]], for k < n
// (at most 8); returns the index the records end at. With kAll the caller
// knows that n is kSlots; otherwise the lanes from n on go to a local sink,
// so that how many records a window ends with costs no branch.
template <std::size_t kSlots, bool kAll>
std::size_t place(std::int32_t* raster, const std::uint32_t* positions, std::size_t index,
                  __m128i ends, __m128i values, std::size_t n) {
    alignas(16) std::uint16_t end[8];
    alignas(16) std::int16_t value[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(end), ends);
    _mm_store_si128(reinterpret_cast<__m128i*>(value), values);
    std::int32_t sink = 0;
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kSlots; ++k) {
        if (kAll) {
            raster[positions[index + end[k] - 1]] = value[k];
            continue;
        }
        const bool live = k < n;
        const std::size_t at = live ? index + end[k] - 1 : 0;
        std::int32_t* to = raster + positions[at];
        *(live ? to : &sink) = value[k];
    }
    const std::size_t last = n == 0 ? 0 : n - 1;
    return index + (n == 0 ? 0 : end[last]);
}

template <bool kTagged>
void unpack(const std::uint8_t* data, std::size_t size, std::size_t count,
            const std::uint32_t* positions, std::int32_t* raster, RecordCursor& cursor) {
    constexpr std::size_t kSlots = short_record_slots(kTagged);
    constexpr std::size_t kWidth = short_record_bytes(kTagged);
    // Record k's run and value bytes, zero-extended into lane k; lanes past
    // the slots read 0. The tags of format 1 sit at bytes 0, 3 .. 12, and a
    // set bit past the last slot's bytes ends the good prefix there.
    const __m128i runs_at = kTagged ? _mm_setr_epi8(1, -1, 4, -1, 7, -1, 10, -1, 13, -1, -1, -1, -1, -1, -1, -1)
                                    : _mm_setr_epi8(0, -1, 2, -1, 4, -1, 6, -1, 8, -1, 10, -1, 12, -1, 14, -1);
    const __m128i values_at = kTagged ? _mm_setr_epi8(2, -1, 5, -1, 8, -1, 11, -1, 14, -1, -1, -1, -1, -1, -1, -1)
                                      : _mm_setr_epi8(1, -1, 3, -1, 5, -1, 7, -1, 9, -1, 11, -1, 13, -1, 15, -1);
    constexpr std::uint32_t kTagBytes = kTagged ? 0x1249 : 0;
    constexpr std::uint32_t kEndBit = 1u << (kSlots * kWidth);
    const __m128i lane = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    __m128i bits = _mm_setzero_si128();
    std::size_t position = cursor.position;
    std::size_t index = cursor.index;
    while (size - position >= kRecordWindow) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + position));
        const std::uint32_t zero = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
        const std::uint32_t bad = static_cast<std::uint32_t>(_mm_movemask_epi8(v)) | (~zero & kTagBytes) | kEndBit;
        const __m128i z = _mm_shuffle_epi8(v, values_at);
        // Lane k: the index after record k's value, less cursor.index. The
        // sums stay below 2^11, so `room` clamped to 2^15 - 1 decides alike.
        const __m128i end = prefix_sums(_mm_add_epi16(_mm_shuffle_epi8(v, runs_at), _mm_set1_epi16(1)));
        const std::size_t room = std::min<std::size_t>(count - index, 0x7FFF);
        const std::uint32_t over = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpgt_epi16(end, _mm_set1_epi16(static_cast<short>(room)))));
        const std::size_t n = std::min<std::size_t>(static_cast<unsigned>(__builtin_ctz(bad)) / kWidth,
                                                    static_cast<unsigned>(__builtin_ctz(over | 0x10000)) / 2);
        if (n == kSlots) {
            place<kSlots, true>(raster, positions, index, end, unzigzag_lanes(z), kSlots);
            bits = _mm_or_si128(bits, z);
            index += static_cast<std::uint16_t>(_mm_extract_epi16(end, kSlots - 1));
            position += kSlots * kWidth;
            continue;
        }
        index = place<kSlots, false>(raster, positions, index, end, unzigzag_lanes(z), n);
        position += n * kWidth;
        bits = _mm_or_si128(bits, _mm_and_si128(z, _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<short>(n)), lane)));
        break;
    }
    cursor.position = position;
    cursor.index = index;
    bits = _mm_or_si128(bits, _mm_srli_si128(bits, 8));
    bits = _mm_or_si128(bits, _mm_srli_si128(bits, 4));
    bits = _mm_or_si128(bits, _mm_srli_si128(bits, 2));
    cursor.bits |= static_cast<std::uint32_t>(_mm_cvtsi128_si32(bits)) & 0xFFFF;
}

void unpack_short_records(const std::uint8_t* data, std::size_t size, bool tagged,
                          std::size_t count, const std::uint32_t* positions, std::int32_t* raster,
                          RecordCursor& cursor) {
    if (tagged) {
        unpack<true>(data, size, count, positions, raster, cursor);
    } else {
        unpack<false>(data, size, count, positions, raster, cursor);
    }
}

}  // namespace
}  // namespace quor::v2::simd::avx2

namespace quor::v2::simd {

const WaveletRecords WaveletRecords::kAvx2 = {avx2::unpack_short_records};

}  // namespace quor::v2::simd
