// SPDX-License-Identifier: MIT
// Processor layer: feature detection, CRC-32 and the byte-row kernels of the
// predictive Left predictor. Every variant gives identical results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor::v2::simd {

struct Features {
    bool avx2 = false;    // CPU has AVX2 and the OS saves YMM state
    bool pclmul = false;  // carry-less multiply with SSE4.1
};

// Detected once per process (thread-safe static), never changes afterwards.
const Features& features();
bool has_avx2();

// What the dispatchers run: the detected twins, unless scalar ones are forced.
// Only tests force them, to prove that both families write the same bytes.
void force_scalar_kernels(bool on);
bool use_avx2();
bool use_clmul();

// `crc` is the running register (pre- and post-inversion left to the caller).
std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t size);
std::uint32_t crc32_table(const std::uint8_t* data, std::size_t size);
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

namespace clmul {
// Only callable when features().pclmul holds.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);
}  // namespace clmul

// Residuals r[0] = row[0], r[x] = row[x] - row[x-1] mod 256.
// cost = sum of |r| read as a signed byte, with 128 counting 128.
std::uint64_t left_filter_cost(const std::uint8_t* row, std::size_t width);
// `out` must not overlap `row`.
void left_filter_emit(const std::uint8_t* row, std::uint8_t* out, std::size_t width);

namespace scalar {
std::uint64_t left_filter_cost(const std::uint8_t* row, std::size_t width);
void left_filter_emit(const std::uint8_t* row, std::uint8_t* out, std::size_t width);
}  // namespace scalar

namespace avx2 {
// Only callable when features().avx2 holds.
std::uint64_t left_filter_cost(const std::uint8_t* row, std::size_t width);
void left_filter_emit(const std::uint8_t* row, std::uint8_t* out, std::size_t width);
}  // namespace avx2

// --- wavelet kernels (wavelet_lift.cpp, wavelet_lift_avx2.cpp) ---------------
// One lifting pass, in place, over the top-left `width` x `height` band of a
// row-major plane whose rows lie `stride` values apart: the rows pass lifts
// each of `height` rows over its first `width` values, the columns pass each
// of `width` columns over its first `height` values (lines of at least two
// values). A lifted line holds its ceil(n/2) low-pass values, then its
// floor(n/2) high-pass ones; `inverse` undoes a forward pass. `scratch` holds
// lift_scratch_size(width, height) values apart from the plane. 9/7 lifts
// doubles; the int32 5/3 passes are exact only while every sum fits in 31
// bits, which callers establish from their magnitudes.
std::size_t lift_scratch_size(std::size_t width, std::size_t height);
void lift97_rows(double* plane, std::size_t stride, std::size_t width, std::size_t height,
                 bool inverse, double* scratch);
void lift97_columns(double* plane, std::size_t stride, std::size_t width, std::size_t height,
                    bool inverse, double* scratch);
void lift53_rows(std::int32_t* plane, std::size_t stride, std::size_t width, std::size_t height,
                 bool inverse, std::int32_t* scratch);
void lift53_columns(std::int32_t* plane, std::size_t stride, std::size_t width,
                    std::size_t height, bool inverse, std::int32_t* scratch);

// std::llround: nearest integer, halves away from zero.
long long round_half_away(double v);
// out[i] = round_half_away(a[i] / q). False, with `out` unspecified, when a
// quotient is NaN or not inside +-(2^31 - 1).
bool quantize(const double* a, std::size_t count, double q, std::int32_t* out);
// a[i] = c[i] * q.
void dequantize(const std::int32_t* c, std::size_t count, double q, double* a);
// n samples clamped to 0..255 (bps 1, one byte each) or 0..65535 (any other
// bps, two bytes each, little-endian): round_half_away(a[i]), or c[i].
void round_to_samples(const double* a, std::size_t n, std::uint8_t bps, std::uint8_t* out);
void clamp_to_samples(const std::int32_t* c, std::size_t n, std::uint8_t bps, std::uint8_t* out);
// Bit i % 64 of bits[i / 64] set when c[i] is not 0, for i < count; the
// rest of the last word is 0.
void nonzero_bits(const std::int32_t* c, std::size_t count, std::uint64_t* bits);

namespace scalar {
void lift97_rows(double* plane, std::size_t stride, std::size_t width, std::size_t height,
                 bool inverse, double* scratch);
void lift97_columns(double* plane, std::size_t stride, std::size_t width, std::size_t height,
                    bool inverse, double* scratch);
void lift53_rows(std::int32_t* plane, std::size_t stride, std::size_t width, std::size_t height,
                 bool inverse, std::int32_t* scratch);
void lift53_columns(std::int32_t* plane, std::size_t stride, std::size_t width,
                    std::size_t height, bool inverse, std::int32_t* scratch);
// The 5/3 passes on int64 lanes with wrapping sums, for any coefficients.
void lift53_rows(std::int64_t* plane, std::size_t stride, std::size_t width, std::size_t height,
                 bool inverse, std::int64_t* scratch);
void lift53_columns(std::int64_t* plane, std::size_t stride, std::size_t width,
                    std::size_t height, bool inverse, std::int64_t* scratch);
bool quantize(const double* a, std::size_t count, double q, std::int32_t* out);
void dequantize(const std::int32_t* c, std::size_t count, double q, double* a);
void round_to_samples(const double* a, std::size_t n, std::uint8_t bps, std::uint8_t* out);
void clamp_to_samples(const std::int32_t* c, std::size_t n, std::uint8_t bps, std::uint8_t* out);
void nonzero_bits(const std::int32_t* c, std::size_t count, std::uint64_t* bits);
}  // namespace scalar

namespace avx2 {
// Only callable when features().avx2 holds.
void lift97_rows(double* plane, std::size_t stride, std::size_t width, std::size_t height,
                 bool inverse, double* scratch);
void lift97_columns(double* plane, std::size_t stride, std::size_t width, std::size_t height,
                    bool inverse, double* scratch);
void lift53_rows(std::int32_t* plane, std::size_t stride, std::size_t width, std::size_t height,
                 bool inverse, std::int32_t* scratch);
void lift53_columns(std::int32_t* plane, std::size_t stride, std::size_t width,
                    std::size_t height, bool inverse, std::int32_t* scratch);
bool quantize(const double* a, std::size_t count, double q, std::int32_t* out);
void dequantize(const std::int32_t* c, std::size_t count, double q, double* a);
void round_to_samples(const double* a, std::size_t n, std::uint8_t bps, std::uint8_t* out);
void clamp_to_samples(const std::int32_t* c, std::size_t n, std::uint8_t bps, std::uint8_t* out);
void nonzero_bits(const std::int32_t* c, std::size_t count, std::uint64_t* bits);
}  // namespace avx2
// --- end of wavelet kernels --------------------------------------------------

}  // namespace quor::v2::simd
