// SPDX-License-Identifier: MIT
// Scalar twin of the wavelet kernels: plain element loops. The AVX2 twin
// (wavelet_lift_avx2.cpp) must match it bit for bit.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "v2_simd/lift_passes.hpp"
#include "v2_simd/wavelet_lift.hpp"

namespace quor::v2::simd {

// A line of the longer side with its three extension slots, and room for a
// vector read past them; or the odd rows of a column band; or a line of
// four lanes in and one out.
std::size_t lift_scratch_size(std::size_t width, std::size_t height) {
    // The last term outgrows the others for short or narrow planes: 8 x 8 gives line = 24 and
    // max(24, 32, 192) = 192, while 512 x 512 gives max(528, 131072, 4224) = 131072.
    const std::size_t line = std::max(width, height) + 16;
    return std::max({line, height / 2 * width, 8 * line});
}

// Below 2^52 the truncation and the fraction v - t are exact, so halves go
// away from zero exactly as std::llround sends them.
long long round_half_away(double v) {
    constexpr double kExact = 4503599627370496.0;  // 2^52
    // The negated comparison also sends NaN to llround, which keeps it away from the integer cast
    // below.
    if (!(std::fabs(v) < kExact)) return std::llround(v);
    const long long t = static_cast<long long>(v);
    const double fraction = v - static_cast<double>(t);
    // The cast drops the fraction towards zero, so the fraction carries the sign of v and at most
    // one comparison holds: -2.5 gives t = -2, fraction -0.5 and result -3. Adding 0.5 before
    // truncating would round the largest double below 0.5 up to 1.
    return t + (fraction >= 0.5) - (fraction <= -0.5);
}

namespace scalar {
namespace {

// Sums wrap instead of overflowing: int64 lanes take any coefficient, and
// int32 lanes only magnitudes their callers have bounded. Floor halves and
// quarters are arithmetic shifts (GCC and Clang, and C++20).
template <typename T>
T wrapping_add(T x, T y) {
    using U = std::make_unsigned_t<T>;
    // Signed overflow would be undefined, so the sum is formed modulo 2^N in the unsigned type and
    // converted back.
    return static_cast<T>(static_cast<U>(x) + static_cast<U>(y));
}

template <typename T>
T wrapping_sub(T x, T y) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(x) - static_cast<U>(y));
}

struct Ops {
    static void apply(const lift::Lift97& step, double* __restrict t, const double* x,
                      const double* y, std::size_t n) {
        // The inverse subtracts the very product the forward step adds, so it needs the same x and
        // y the forward step saw. t must not overlap either of them.
        const double c = step.c;
        if (step.inverse) {
            for (std::size_t i = 0; i < n; ++i) t[i] = t[i] - (x[i] + y[i]) * c;
        } else {
            for (std::size_t i = 0; i < n; ++i) t[i] = (x[i] + y[i]) * c + t[i];
        }
    }

    template <typename T>
    static void apply(const lift::Lift53& step, T* __restrict t, const T* x, const T* y,
                      std::size_t n) {
        const T two = 2;
        for (std::size_t i = 0; i < n; ++i) {
            const T sum = wrapping_add(x[i], y[i]);
            // For neighbours 3 and 4 the update step gives (7 + 2) >> 2 = 2 and the other step 7
            // >> 1 = 3. Negative sums round down as well: -3 >> 1 is -2.
            const T d = step.update ? wrapping_add(sum, two) >> 2 : sum >> 1;
            // Forward updates add and forward predictions subtract; the inverse swaps both signs.
            const bool add = step.update != step.inverse;
            t[i] = add ? wrapping_add(t[i], d) : wrapping_sub(t[i], d);
        }
    }

    // Each target lies between x[i] and x[i + 1], so n targets read n + 1 elements of x.
    template <typename Step, typename T>
    static void next(const Step& step, T* t, const T* x, std::size_t n) {
        apply(step, t, x, x + 1, n);
    }

    // Each target lies between y[i - 1] and y[i], so the element just before y must be readable.
    template <typename Step, typename T>
    static void previous(const Step& step, T* t, const T* y, std::size_t n) {
        apply(step, t, y - 1, y, n);
    }

    // to[i] = from[i] * k, or / k: in place when to is from.
    static void scale_copy(double* to, const double* from, std::size_t n, double k, bool divide) {
        // Division stays separate from multiplying by 1 / k, because the rounded reciprocal could
        // change the last bit of a result.
        if (divide) {
            for (std::size_t i = 0; i < n; ++i) to[i] = from[i] / k;
        } else {
            for (std::size_t i = 0; i < n; ++i) to[i] = from[i] * k;
        }
    }

    template <typename T>
    static void split(const T* __restrict x, T* __restrict e, T* __restrict o, std::size_t n) {
        for (std::size_t i = 0; i < n / 2; ++i) {
            e[i] = x[2 * i];
            o[i] = x[2 * i + 1];
        }
        // With odd n the even half is one longer: n = 5 puts x[0], x[2], x[4] in e and x[1], x[3]
        // in o.
        if (n % 2 != 0) e[n / 2] = x[n - 1];
    }

    template <typename T>
    static void merge(const T* __restrict e, const T* __restrict o, T* __restrict x, std::size_t n) {
        for (std::size_t i = 0; i < n / 2; ++i) {
            x[2 * i] = e[i];
            x[2 * i + 1] = o[i];
        }
        if (n % 2 != 0) x[n - 1] = e[n / 2];
    }
};

using Passes = lift::Passes<Ops>;

// i counts samples, not bytes, and two-byte samples go out low byte first. The casts merely drop
// high bits, so callers clamp v beforehand.
template <typename T>
void store_sample(std::uint8_t* out, std::size_t i, std::uint8_t bps, T v) {
    if (bps == 1) {
        out[i] = static_cast<std::uint8_t>(v);
    } else {
        out[2 * i] = static_cast<std::uint8_t>(v);
        out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
}

void lift97_rows(double* plane, std::size_t stride, std::size_t width, std::size_t height,
                 bool inverse, double* scratch) {
    Passes::rows97(plane, stride, width, height, inverse, scratch);
}

void lift97_columns(double* plane, std::size_t stride, std::size_t width, std::size_t height,
                    bool inverse, double* scratch) {
    Passes::columns97(plane, stride, width, height, inverse, scratch);
}

// Wrapping keeps an overflowing int32 sum defined but not useful: shifting a wrapped sum no longer
// yields its floor half or quarter.
void lift53_rows(std::int32_t* plane, std::size_t stride, std::size_t width, std::size_t height,
                 bool inverse, std::int32_t* scratch) {
    Passes::rows53(plane, stride, width, height, inverse, scratch);
}

void lift53_columns(std::int32_t* plane, std::size_t stride, std::size_t width,
                    std::size_t height, bool inverse, std::int32_t* scratch) {
    Passes::columns53(plane, stride, width, height, inverse, scratch);
}

bool quantize(const double* a, std::size_t count, double q, std::int32_t* out) {
    constexpr double kLimit = 2147483647.0;  // 2^31 - 1
    for (std::size_t i = 0; i < count; ++i) {
        const double v = a[i] / q;
        // NaN fails this test too, as does every quotient when q is 0. On false, out already holds
        // the values before the failing one. Any v that passes rounds to at most 2^31 - 1 in
        // magnitude, so the cast fits.
        if (!(std::fabs(v) < kLimit)) return false;
        out[i] = static_cast<std::int32_t>(round_half_away(v));
    }
    return true;
}

void dequantize(const std::int32_t* c, std::size_t count, double q, double* a) {
    for (std::size_t i = 0; i < count; ++i) a[i] = static_cast<double>(c[i]) * q;
}

void round_to_samples(const double* a, std::size_t n, std::uint8_t bps, std::uint8_t* out) {
    const long long top = bps == 1 ? 255 : 65535;
    for (std::size_t i = 0; i < n; ++i) {
        // Rounding comes before clamping, so 255.5 becomes 256 and then 255 for one-byte samples.
        store_sample(out, i, bps, std::clamp(round_half_away(a[i]), 0LL, top));
    }
}

void clamp_to_samples(const std::int32_t* a, std::size_t n, std::uint8_t bps, std::uint8_t* out) {
    const std::int32_t top = bps == 1 ? 255 : 65535;
    for (std::size_t i = 0; i < n; ++i) store_sample(out, i, bps, std::clamp(a[i], 0, top));
}

void lift97_rows_to_samples(double* plane, std::size_t stride, std::size_t width,
                            const SampleRows& to, double* scratch) {
    // The inverse runs in place over the full width, overwriting the plane, although just the
    // first to.columns values of each row are stored.
    lift97_rows(plane, stride, width, to.rows, true, scratch);
    for (std::size_t y = 0; y < to.rows; ++y) {
        round_to_samples(plane + y * stride, to.columns, to.bps, to.out + y * to.out_stride);
    }
}

void lift53_rows_to_samples(std::int32_t* plane, std::size_t stride, std::size_t width,
                            const SampleRows& to, std::int32_t* scratch) {
    lift53_rows(plane, stride, width, to.rows, true, scratch);
    for (std::size_t y = 0; y < to.rows; ++y) {
        clamp_to_samples(plane + y * stride, to.columns, to.bps, to.out + y * to.out_stride);
    }
}

void nonzero_bits(const std::int32_t* c, std::size_t count, std::uint64_t* bits) {
    // Words are cleared first because the next loop only ORs bits in. 70 coefficients take two
    // words, the unused top bits of the second staying 0; coefficient 65 is bit 1 of word 1.
    for (std::size_t w = 0; w < (count + 63) / 64; ++w) bits[w] = 0;
    for (std::size_t i = 0; i < count; ++i) bits[i / 64] |= std::uint64_t{c[i] != 0} << (i % 64);
}

}  // namespace

// The int64 variants run the same passes as the int32 ones but are called by name, not through the
// kScalar table.
void lift53_rows_int64(std::int64_t* plane, std::size_t stride, std::size_t width,
                       std::size_t height, bool inverse, std::int64_t* scratch) {
    Passes::rows53(plane, stride, width, height, inverse, scratch);
}

void lift53_columns_int64(std::int64_t* plane, std::size_t stride, std::size_t width,
                          std::size_t height, bool inverse, std::int64_t* scratch) {
    Passes::columns53(plane, stride, width, height, inverse, scratch);
}

}  // namespace scalar

// Entries are matched to members by position. Several share a signature, such as lift97_rows and
// lift97_columns, so a swapped pair would still compile.
const WaveletLift WaveletLift::kScalar = {
    scalar::lift97_rows, scalar::lift97_columns, scalar::lift53_rows, scalar::lift53_columns,
    scalar::quantize, scalar::dequantize, scalar::round_to_samples, scalar::clamp_to_samples,
    scalar::nonzero_bits, scalar::lift97_rows_to_samples, scalar::lift53_rows_to_samples,
};

}  // namespace quor::v2::simd
