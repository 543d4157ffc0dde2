// SPDX-License-Identifier: MIT
// Scalar twin of the wavelet record kernels: one record, one sample at a
// time. The AVX2 twin (wavelet_records_avx2.cpp) must leave the same cursor
// and raster.
#include "v2_simd/wavelet_records.hpp"

namespace quor::v2::simd {
namespace scalar {
namespace {

void unpack_short_records(const std::uint8_t* data, std::size_t size, bool tagged,
                          std::size_t count, const std::uint32_t* positions, std::int32_t* raster,
                          RecordCursor& cursor) {
    const std::size_t slots = short_record_slots(tagged);
    const std::size_t width = short_record_bytes(tagged);
    while (size - cursor.position >= kRecordWindow) {
        const std::uint8_t* window = data + cursor.position;
        std::size_t k = 0;
        for (; k < slots; ++k) {
            std::uint32_t run = 0;
            std::uint32_t z = 0;
            if (!short_record(window + k * width, tagged, run, z) || run >= count - cursor.index) break;
            cursor.index += run;
            raster[positions[cursor.index++]] = unzigzag(z);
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
