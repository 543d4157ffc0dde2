// SPDX-License-Identifier: MIT
// Picks a kernel twin per call from the cached feature record and the test
// switch: two relaxed loads, no per-call detection.
#include <atomic>

#include "simd.hpp"

namespace quor::v2::simd {
namespace {

std::atomic<bool> forced_scalar{false};

}  // namespace

void force_scalar_kernels(bool on) { forced_scalar.store(on, std::memory_order_relaxed); }

bool use_avx2() { return features().avx2 && !forced_scalar.load(std::memory_order_relaxed); }

bool use_clmul() { return features().pclmul && !forced_scalar.load(std::memory_order_relaxed); }

std::uint64_t left_filter_cost(const std::uint8_t* row, std::size_t width) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) return avx2::left_filter_cost(row, width);
#endif
    return scalar::left_filter_cost(row, width);
}

void left_filter_emit(const std::uint8_t* row, std::uint8_t* out, std::size_t width) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::left_filter_emit(row, out, width);
        return;
    }
#endif
    scalar::left_filter_emit(row, out, width);
}

// --- wavelet kernels ----------------------------------------------------------
void lift97_rows(double* plane, std::size_t stride, std::size_t width, std::size_t height,
                 bool inverse, double* scratch) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::lift97_rows(plane, stride, width, height, inverse, scratch);
        return;
    }
#endif
    scalar::lift97_rows(plane, stride, width, height, inverse, scratch);
}

void lift97_columns(double* plane, std::size_t stride, std::size_t width, std::size_t height,
                    bool inverse, double* scratch) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::lift97_columns(plane, stride, width, height, inverse, scratch);
        return;
    }
#endif
    scalar::lift97_columns(plane, stride, width, height, inverse, scratch);
}

void lift53_rows(std::int32_t* plane, std::size_t stride, std::size_t width, std::size_t height,
                 bool inverse, std::int32_t* scratch) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::lift53_rows(plane, stride, width, height, inverse, scratch);
        return;
    }
#endif
    scalar::lift53_rows(plane, stride, width, height, inverse, scratch);
}

void lift53_columns(std::int32_t* plane, std::size_t stride, std::size_t width,
                    std::size_t height, bool inverse, std::int32_t* scratch) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::lift53_columns(plane, stride, width, height, inverse, scratch);
        return;
    }
#endif
    scalar::lift53_columns(plane, stride, width, height, inverse, scratch);
}

bool quantize(const double* a, std::size_t count, double q, std::int32_t* out) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) return avx2::quantize(a, count, q, out);
#endif
    return scalar::quantize(a, count, q, out);
}

void dequantize(const std::int32_t* c, std::size_t count, double q, double* a) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::dequantize(c, count, q, a);
        return;
    }
#endif
    scalar::dequantize(c, count, q, a);
}

void round_to_samples(const double* a, std::size_t n, std::uint8_t bps, std::uint8_t* out) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::round_to_samples(a, n, bps, out);
        return;
    }
#endif
    scalar::round_to_samples(a, n, bps, out);
}

void clamp_to_samples(const std::int32_t* c, std::size_t n, std::uint8_t bps, std::uint8_t* out) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::clamp_to_samples(c, n, bps, out);
        return;
    }
#endif
    scalar::clamp_to_samples(c, n, bps, out);
}

void nonzero_bits(const std::int32_t* c, std::size_t count, std::uint64_t* bits) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::nonzero_bits(c, count, bits);
        return;
    }
#endif
    scalar::nonzero_bits(c, count, bits);
}

void unpack_short_records(const std::uint8_t* data, std::size_t size, bool tagged,
                          std::size_t count, const std::uint32_t* positions, std::int32_t* raster,
                          RecordCursor& cursor) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::unpack_short_records(data, size, tagged, count, positions, raster, cursor);
        return;
    }
#endif
    scalar::unpack_short_records(data, size, tagged, count, positions, raster, cursor);
}

void place_channel_u8(const std::uint8_t* plane, std::size_t width, std::size_t height,
                      std::size_t channels, std::size_t c, std::uint8_t* out, std::size_t stride) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::place_channel_u8(plane, width, height, channels, c, out, stride);
        return;
    }
#endif
    scalar::place_channel_u8(plane, width, height, channels, c, out, stride);
}

// --- end of wavelet kernels ----------------------------------------------------

void predict_costs_u8(const std::uint8_t* cur, const std::uint8_t* up, std::size_t width,
                      std::uint64_t cost[4], std::uint8_t* paeth) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::predict_costs_u8(cur, up, width, cost, paeth);
        return;
    }
#endif
    scalar::predict_costs_u8(cur, up, width, cost, paeth);
}

void predict_costs_u16(const std::uint16_t* cur, const std::uint16_t* up, std::size_t width,
                       std::uint64_t cost[4], std::uint8_t* paeth) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::predict_costs_u16(cur, up, width, cost, paeth);
        return;
    }
#endif
    scalar::predict_costs_u16(cur, up, width, cost, paeth);
}

void restore_band_u8(const Band& band) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::restore_band_u8(band);
        return;
    }
#endif
    scalar::restore_band_u8(band);
}

void deinterleave_u8(const std::uint8_t* pixels, unsigned channels, std::size_t width,
                     std::uint8_t* planes, std::size_t plane_stride) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::deinterleave_u8(pixels, channels, width, planes, plane_stride);
        return;
    }
#endif
    scalar::deinterleave_u8(pixels, channels, width, planes, plane_stride);
}

void interleave_u8(const std::uint8_t* planes, std::size_t plane_stride, unsigned channels,
                   std::size_t width, std::uint8_t* pixels) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::interleave_u8(planes, plane_stride, channels, width, pixels);
        return;
    }
#endif
    scalar::interleave_u8(planes, plane_stride, channels, width, pixels);
}

void decorrelate_u8(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels,
                    unsigned channels) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::decorrelate_u8(from, to, pixels, channels);
        return;
    }
#endif
    scalar::decorrelate_u8(from, to, pixels, channels);
}

void recorrelate_u8(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels,
                    unsigned channels) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::recorrelate_u8(from, to, pixels, channels);
        return;
    }
#endif
    scalar::recorrelate_u8(from, to, pixels, channels);
}

void grid_sums_u8(const GridRun& run, std::size_t count, std::uint64_t sums[kGridSums]) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::grid_sums_u8(run, count, sums);
        return;
    }
#endif
    scalar::grid_sums_u8(run, count, sums);
}

// --- inverse rows pass to samples ---------------------------------------------
void lift97_rows_to_samples(double* plane, std::size_t stride, std::size_t width,
                            const SampleRows& to, double* scratch) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::lift97_rows_to_samples(plane, stride, width, to, scratch);
        return;
    }
#endif
    scalar::lift97_rows_to_samples(plane, stride, width, to, scratch);
}

void lift53_rows_to_samples(std::int32_t* plane, std::size_t stride, std::size_t width,
                            const SampleRows& to, std::int32_t* scratch) {
#ifdef QUOR_HAVE_AVX2
    if (use_avx2()) {
        avx2::lift53_rows_to_samples(plane, stride, width, to, scratch);
        return;
    }
#endif
    scalar::lift53_rows_to_samples(plane, stride, width, to, scratch);
}
// --- end of inverse rows pass to samples --------------------------------------

}  // namespace quor::v2::simd
