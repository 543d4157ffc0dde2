// SPDX-License-Identifier: MIT
// Scalar twin of the wavelet record kernels: one record, one sample at a
// time. The AVX2 twin (wavelet_records_avx2.cpp) must leave the same cursor
// and raster.
#include "wavelet_records.hpp"

namespace quor::v2::simd {

std::size_t short_record_slots(bool tagged) { return tagged ? 5 : 8; }

namespace scalar {
namespace {

void unpack_short_records(const std::uint8_t* data, std::size_t size, bool tagged,
                          std::size_t count, const std::uint32_t* positions, std::int32_t* raster,
                          RecordCursor& cursor) {
    const std::size_t slots = short_record_slots(tagged);
    const std::size_t width = tagged ? 3 : 2;
    while (size - cursor.position >= kRecordWindow) {
        const std::uint8_t* window = data + cursor.position;
        std::size_t k = 0;
        for (; k < slots; ++k) {
            const std::uint8_t* record = window + k * width;
            const std::uint32_t run = record[tagged];
            const std::uint32_t z = record[tagged + 1];
            if ((tagged && record[0] != 0) || ((run | z) & 0x80) != 0 || run >= count - cursor.index) {
                break;
            }
            cursor.index += run;
            raster[positions[cursor.index++]] = static_cast<std::int32_t>((z >> 1) ^ (0 - (z & 1)));
            cursor.bits |= z;
        }
        cursor.position += k * width;
        if (k < slots) return;
    }
}

}  // namespace
}  // namespace scalar

const WaveletRecords WaveletRecords::kScalar = {scalar::unpack_short_records};

}  // namespace quor::v2::simd
