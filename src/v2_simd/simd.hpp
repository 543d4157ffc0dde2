// SPDX-License-Identifier: MIT
// Processor layer: feature detection, CRC-32 and the byte-row kernels of the
// predictive Left predictor. Every variant gives identical results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor::v2::simd {

struct Features {
    bool avx2 = false;            // CPU has AVX2 and the OS saves YMM state
    bool hardware_crc32 = false;  // never set on x86-64: no instruction for this polynomial
    bool pclmul = false;          // carry-less multiply with SSE4.1
};

// Detected once per process (thread-safe static), never changes afterwards.
const Features& features();
bool has_avx2();
bool has_hardware_crc32();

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
// Byte (x, y) of a compact width x height plane to out[y * stride +
// x * channels + c]: one channel of 8-bit interleaved rows, whose other bytes
// are left as they are.
void place_channel_u8(const std::uint8_t* plane, std::size_t width, std::size_t height,
                      std::size_t channels, std::size_t c, std::uint8_t* out, std::size_t stride);
std::size_t short_record_slots(bool tagged);
void unpack_short_records(const std::uint8_t* data, std::size_t size, bool tagged,
                          std::size_t count, const std::uint32_t* positions, std::int32_t* raster,
                          RecordCursor& cursor);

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
void unpack_short_records(const std::uint8_t* data, std::size_t size, bool tagged,
                          std::size_t count, const std::uint32_t* positions, std::int32_t* raster,
                          RecordCursor& cursor);
void place_channel_u8(const std::uint8_t* plane, std::size_t width, std::size_t height,
                      std::size_t channels, std::size_t c, std::uint8_t* out, std::size_t stride);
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
void unpack_short_records(const std::uint8_t* data, std::size_t size, bool tagged,
                          std::size_t count, const std::uint32_t* positions, std::int32_t* raster,
                          RecordCursor& cursor);
void place_channel_u8(const std::uint8_t* plane, std::size_t width, std::size_t height,
                      std::size_t channels, std::size_t c, std::uint8_t* out, std::size_t stride);
}  // namespace avx2
// --- end of wavelet kernels --------------------------------------------------

// --- inverse rows pass to samples (wavelet_lift*.cpp) ------------------------
// The last pass of an inverse 9/7 transform and the rounding after it:
// rows 0 .. rows-1 of the plane are lifted as lift97_rows(inverse) lifts
// them, and the first `columns` values of row y go through
// round_to_samples to out + y * out_stride. The plane is left unspecified;
// `scratch` is as for lift97_rows.
struct SampleRows {
    std::uint8_t* out;
    std::size_t out_stride;
    std::size_t rows;
    std::size_t columns;
    std::uint8_t bps;
};
void lift97_rows_to_samples(double* plane, std::size_t stride, std::size_t width,
                            const SampleRows& to, double* scratch);
// Likewise for 5/3: lift53_rows(inverse), then clamp_to_samples.
void lift53_rows_to_samples(std::int32_t* plane, std::size_t stride, std::size_t width,
                            const SampleRows& to, std::int32_t* scratch);

namespace scalar {
void lift97_rows_to_samples(double* plane, std::size_t stride, std::size_t width,
                            const SampleRows& to, double* scratch);
void lift53_rows_to_samples(std::int32_t* plane, std::size_t stride, std::size_t width,
                            const SampleRows& to, std::int32_t* scratch);
}  // namespace scalar

namespace avx2 {
// Only callable when features().avx2 holds.
void lift97_rows_to_samples(double* plane, std::size_t stride, std::size_t width,
                            const SampleRows& to, double* scratch);
void lift53_rows_to_samples(std::int32_t* plane, std::size_t stride, std::size_t width,
                            const SampleRows& to, std::int32_t* scratch);
}  // namespace avx2
// --- end of inverse rows pass to samples -------------------------------------

// Predictor costs of one channel row of the predictive coder: for codes 0
// (zero), 1 (left), 2 (up) and 3 (Paeth), the sum over the row of each
// residual's magnitude read as a signed value, half the modulus counting in
// full. `up` is the row above (zeros for the first row); neighbours left of
// column 0 are 0. The row's Paeth residuals go to `paeth`: width bytes, or
// 2 * width bytes little-endian for 16-bit samples.
void predict_costs_u8(const std::uint8_t* cur, const std::uint8_t* up, std::size_t width,
                      std::uint64_t cost[4], std::uint8_t* paeth);
void predict_costs_u16(const std::uint16_t* cur, const std::uint16_t* up, std::size_t width,
                       std::uint64_t cost[4], std::uint8_t* paeth);

namespace scalar {
void predict_costs_u8(const std::uint8_t* cur, const std::uint8_t* up, std::size_t width,
                      std::uint64_t cost[4], std::uint8_t* paeth);
void predict_costs_u16(const std::uint16_t* cur, const std::uint16_t* up, std::size_t width,
                       std::uint64_t cost[4], std::uint8_t* paeth);
}  // namespace scalar

namespace avx2 {
// Only callable when features().avx2 holds.
void predict_costs_u8(const std::uint8_t* cur, const std::uint8_t* up, std::size_t width,
                      std::uint64_t cost[4], std::uint8_t* paeth);
void predict_costs_u16(const std::uint16_t* cur, const std::uint16_t* up, std::size_t width,
                       std::uint64_t cost[4], std::uint8_t* paeth);
}  // namespace avx2

// Band kernel of the predictive decoder for 8-bit samples: the rows of a
// band advance one pixel behind the row above them, so that every Paeth
// chain of the band moves one step at a time. A band has kBandLanes lanes:
// n = channels lanes per row, one per channel, for kBandLanes / n rows
// (the last two lanes are spare with three channels).
// Lanes are stored one after another, `stride` bytes apart, a byte per
// step. For step t < steps and lane l of row g = l / n and channel
// k = l % n, with o(t, l) = out[l * stride + t] and values before step 0
// taken as 0:
//   a = o(t - 1, l)                                (left)
//   b = g == 0 ? up(t, k) : o(t - 1, l - n)        (up)
//   c = g == 0 ? up(t - 1, k) : o(t - 2, l - n)    (up-left)
//   o(t, l) = (res[l * stride + t] + prediction of code[l]) mod 256,
// the prediction being 0, a, b or Paeth(a, b, c) for codes 0 to 3, and
// up(t, k) = above[t * channels + k] for t < above_steps, otherwise 0. `stride` is a multiple of 16 and at least `steps`; the
// kernel may read res and write out up to `steps` rounded up to 16.
constexpr unsigned kBandLanes = 32;

struct Band {
    const std::uint8_t* res;
    std::uint8_t* out;
    std::size_t stride;
    std::size_t steps;
    const std::uint8_t* above;
    std::size_t above_steps;
    unsigned channels;  // 1 to 4
    std::uint8_t code[kBandLanes];
};

void restore_band_u8(const Band& band);

namespace scalar {
void restore_band_u8(const Band& band);
}  // namespace scalar

namespace avx2 {
// Only callable when features().avx2 holds.
void restore_band_u8(const Band& band);
}  // namespace avx2

// Pixel rows and channel planes of 8-bit samples: a row of `width` pixels
// of `channels` samples, and plane k (k < channels) holding channel k of
// the same pixels at planes + k * plane_stride. Planes and row must not
// overlap.
void deinterleave_u8(const std::uint8_t* pixels, unsigned channels, std::size_t width,
                     std::uint8_t* planes, std::size_t plane_stride);
void interleave_u8(const std::uint8_t* planes, std::size_t plane_stride, unsigned channels,
                   std::size_t width, std::uint8_t* pixels);

// Colour decorrelation of 8-bit pixels of `channels` >= 3 samples: in `to`,
// channels 0 and 2 become channel minus channel 1 (decorrelate) or channel
// plus channel 1 (recorrelate), modulo 256; the other channels are copied.
// `to` may be `from` itself; otherwise the two must not overlap.
void decorrelate_u8(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels,
                    unsigned channels);
void recorrelate_u8(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels,
                    unsigned channels);

namespace scalar {
void deinterleave_u8(const std::uint8_t* pixels, unsigned channels, std::size_t width,
                     std::uint8_t* planes, std::size_t plane_stride);
void interleave_u8(const std::uint8_t* planes, std::size_t plane_stride, unsigned channels,
                   std::size_t width, std::uint8_t* pixels);
void decorrelate_u8(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels,
                    unsigned channels);
void recorrelate_u8(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels,
                    unsigned channels);
}  // namespace scalar

namespace avx2 {
// Only callable when features().avx2 holds.
void deinterleave_u8(const std::uint8_t* pixels, unsigned channels, std::size_t width,
                     std::uint8_t* planes, std::size_t plane_stride);
void interleave_u8(const std::uint8_t* planes, std::size_t plane_stride, unsigned channels,
                   std::size_t width, std::uint8_t* pixels);
void decorrelate_u8(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels,
                    unsigned channels);
void recorrelate_u8(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels,
                    unsigned channels);
}  // namespace avx2

// Sums of the tile classifier over a run of grid points of 8-bit samples:
// per point i, grey[i] = s0 + s(c1) + s(c2) <= 765, first[i] = s0 and
// second[i] = s(c1), both <= 255; upper (the points one grid row up) and
// alpha may be null, alpha values are <= 255. Adds to sums:
//   [0] grey  [1] grey^2  [2] first * second  [3] first^2  [4] second^2
//   [5] |grey[i] - grey[i - 1]| for i >= 1  [6] |grey[i] - upper[i]|
//   [7] |alpha[i] - alpha[i - 1]| for i >= 1
// count is at most kGridRun.
constexpr std::size_t kGridSums = 8;
constexpr std::size_t kGridRun = 256;

struct GridRun {
    const std::uint16_t* grey;
    const std::uint16_t* first;
    const std::uint16_t* second;
    const std::uint16_t* upper;
    const std::uint16_t* alpha;
};

void grid_sums_u8(const GridRun& run, std::size_t count, std::uint64_t sums[kGridSums]);

namespace scalar {
void grid_sums_u8(const GridRun& run, std::size_t count, std::uint64_t sums[kGridSums]);
}  // namespace scalar

namespace avx2 {
// Only callable when features().avx2 holds.
void grid_sums_u8(const GridRun& run, std::size_t count, std::uint64_t sums[kGridSums]);
}  // namespace avx2

}  // namespace quor::v2::simd
