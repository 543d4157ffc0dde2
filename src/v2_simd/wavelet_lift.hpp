// SPDX-License-Identifier: MIT
// Wavelet kernels: lifting passes, quantizing and samples (wavelet_lift.cpp,
// wavelet_lift_avx2.cpp; the passes themselves in lift_passes.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "v2_simd/simd.hpp"

namespace quor::v2::simd {

// The values of scratch a pass of a width x height band needs.
std::size_t lift_scratch_size(std::size_t width, std::size_t height);
// std::llround: nearest integer, halves away from zero.
long long round_half_away(double v);

// The last pass of an inverse transform writes samples: rows 0 .. rows-1 of
// the plane are lifted, and the first `columns` values of row y go to
// out + y * out_stride.
struct SampleRows {
    std::uint8_t* out;
    std::size_t out_stride;
    std::size_t rows;
    std::size_t columns;
    std::uint8_t bps;
};

struct WaveletLift {
    // One lifting pass, in place, over the top-left `width` x `height` band
    // of a row-major plane whose rows lie `stride` values apart: the rows
    // pass lifts each of `height` rows over its first `width` values, the
    // columns pass each of `width` columns over its first `height` values
    // (lines of at least two values). A lifted line holds its ceil(n/2)
    // low-pass values, then its floor(n/2) high-pass ones; `inverse` undoes
    // a forward pass. `scratch` holds lift_scratch_size(width, height) values
    // apart from the plane. 9/7 lifts doubles; the int32 5/3 passes are exact
    // only while every sum fits in 31 bits, which callers establish from
    // their magnitudes.
    void (*lift97_rows)(double* plane, std::size_t stride, std::size_t width, std::size_t height,
                        bool inverse, double* scratch);
    void (*lift97_columns)(double* plane, std::size_t stride, std::size_t width,
                           std::size_t height, bool inverse, double* scratch);
    void (*lift53_rows)(std::int32_t* plane, std::size_t stride, std::size_t width,
                        std::size_t height, bool inverse, std::int32_t* scratch);
    void (*lift53_columns)(std::int32_t* plane, std::size_t stride, std::size_t width,
                           std::size_t height, bool inverse, std::int32_t* scratch);
    // out[i] = round_half_away(a[i] / q). False, with `out` unspecified, when
    // a quotient is NaN or not inside +-(2^31 - 1).
    bool (*quantize)(const double* a, std::size_t count, double q, std::int32_t* out);
    // a[i] = c[i] * q.
    void (*dequantize)(const std::int32_t* c, std::size_t count, double q, double* a);
    // n samples clamped to 0..255 (bps 1, one byte each) or 0..65535 (any
    // other bps, two bytes each, little-endian): round_half_away(a[i]), or c[i].
    void (*round_to_samples)(const double* a, std::size_t n, std::uint8_t bps, std::uint8_t* out);
    void (*clamp_to_samples)(const std::int32_t* c, std::size_t n, std::uint8_t bps,
                             std::uint8_t* out);
    // Bit i % 64 of bits[i / 64] set when c[i] is not 0, for i < count; the
    // rest of the last word is 0.
    void (*nonzero_bits)(const std::int32_t* c, std::size_t count, std::uint64_t* bits);
    // The last pass of an inverse 9/7 transform and the rounding after it:
    // the rows are lifted as lift97_rows(inverse) lifts them and go through
    // round_to_samples into `to`. The plane is left unspecified; `scratch`
    // is as for lift97_rows.
    void (*lift97_rows_to_samples)(double* plane, std::size_t stride, std::size_t width,
                                   const SampleRows& to, double* scratch);
    // Likewise for 5/3: lift53_rows(inverse), then clamp_to_samples.
    void (*lift53_rows_to_samples)(std::int32_t* plane, std::size_t stride, std::size_t width,
                                   const SampleRows& to, std::int32_t* scratch);

    static const WaveletLift kScalar;
    static const WaveletLift kAvx2;  // only in builds with the AVX2 twins
};

namespace scalar {
// The 5/3 passes on int64 lanes with wrapping sums, for any coefficients;
// they have no twin.
void lift53_rows_int64(std::int64_t* plane, std::size_t stride, std::size_t width,
                       std::size_t height, bool inverse, std::int64_t* scratch);
void lift53_columns_int64(std::int64_t* plane, std::size_t stride, std::size_t width,
                          std::size_t height, bool inverse, std::int64_t* scratch);
}  // namespace scalar

}  // namespace quor::v2::simd
