// SPDX-License-Identifier: MIT
// Predictive tile payload. No header: the container supplies w, h, channels
// and bytes per sample (bps), and the size is exactly ch * h * (1 + w * bps).
//
//   for channel c = 0 .. ch-1            (planes, not interleaved)
//     for row y = 0 .. h-1
//       1 byte      predictor code 0..3
//       w residuals residual = (sample - prediction) mod 2^(8*bps),
//                   1 byte, or 2 bytes little-endian (low byte first)
//
//   code 0  prediction 0
//   code 1  left      (x-1, y)
//   code 2  up        (x, y-1)
//   code 3  Paeth(left, up, up-left)
// Neighbours outside the tile are 0 and always come from the same channel,
// so in row 0 Paeth equals left and in column 0 it equals up.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <utility>

#include "internal.hpp"
#include "simd.hpp"

namespace quor::v2 {

namespace {

constexpr std::uint8_t kLastPredictor = 3;

// With p = a + b - c: |p - a| = |b - c|, |p - b| = |a - c|, |p - c| = |a + b - 2c|.
// Samples have at most 16 bits, so int holds every term exactly. Written
// without && so the selection compiles to conditional moves, not branches.
int paeth(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int b_or_c = pb <= pc ? b : c;
    return ((pa <= pb) & (pa <= pc)) ? a : b_or_c;
}

// Plain unsigned arithmetic on the sample type would promote to int; every
// residual and reconstruction goes through here to stay modular.
template <typename T>
T wrap(int value) {
    return static_cast<T>(value);
}

// Magnitude of a residual read as a signed value; half the modulus counts in full.
template <typename T>
std::uint64_t magnitude(T r) {
    constexpr std::uint64_t modulus = std::uint64_t{std::numeric_limits<T>::max()} + 1;
    return std::min<std::uint64_t>(r, modulus - r);
}

// Calls f(x, prediction) for x = 0 .. width-1, one loop per code so the code
// is looked at once per row. When x is visited only cur[0 .. x-1] has been
// read, which lets the decoder fill `cur` as it goes.
template <typename T, typename F>
void predict_row(std::uint8_t code, const T* cur, const T* up, std::uint32_t width, F&& f) {
    if (width == 0) return;
    switch (code) {
        case 0:
            for (std::uint32_t x = 0; x < width; ++x) f(x, T{0});
            return;
        case 1:
            f(0, T{0});
            for (std::uint32_t x = 1; x < width; ++x) f(x, cur[x - 1]);
            return;
        case 2:
            for (std::uint32_t x = 0; x < width; ++x) f(x, up[x]);
            return;
        default:
            f(0, up[0]);  // Paeth(0, up, 0) is up
            for (std::uint32_t x = 1; x < width; ++x) {
                f(x, static_cast<T>(paeth(cur[x - 1], up[x], up[x - 1])));
            }
    }
}

template <typename T>
void store(std::uint8_t* p, T value) {
    p[0] = static_cast<std::uint8_t>(value);
    if constexpr (sizeof(T) == 2) p[1] = static_cast<std::uint8_t>(value >> 8);
}

// One channel of one row, gathered so the predictors and the SIMD kernels
// see contiguous samples.
template <typename T>
void gather(const ImageView& v, std::uint8_t c, std::uint32_t y, T* row) {
    const std::uint8_t* p = v.data + std::size_t{y} * v.row_stride + std::size_t{c} * sizeof(T);
    const std::size_t pixel_bytes = std::size_t{v.channels} * sizeof(T);
    for (std::uint32_t x = 0; x < v.width; ++x, p += pixel_bytes) {
        if constexpr (sizeof(T) == 1) {
            row[x] = *p;
        } else {
            row[x] = read16(p);
        }
    }
}

// All four costs in one pass. For 8-bit rows the Left cost comes from the
// dispatched kernel instead, which gives the same sum.
template <typename T>
std::array<std::uint64_t, 4> row_costs(const T* cur, const T* up, std::uint32_t width) {
    std::uint64_t zero = 0, left_cost = 0, up_cost = 0, paeth_cost = 0;
    T left = 0, upper_left = 0;
    for (std::uint32_t x = 0; x < width; ++x) {
        const T s = cur[x], above = up[x];
        zero += magnitude<T>(s);
        if constexpr (sizeof(T) == 2) left_cost += magnitude<T>(wrap<T>(s - left));
        up_cost += magnitude<T>(wrap<T>(s - above));
        paeth_cost += magnitude<T>(wrap<T>(s - paeth(left, above, upper_left)));
        left = s;
        upper_left = above;
    }
    if constexpr (sizeof(T) == 1) left_cost = simd::left_filter_cost(cur, width);
    return {zero, left_cost, up_cost, paeth_cost};
}

// Ties go to the lower code.
std::uint8_t cheapest(const std::array<std::uint64_t, 4>& cost) {
    return static_cast<std::uint8_t>(std::min_element(cost.begin(), cost.end()) - cost.begin());
}

template <typename T>
void emit_row(std::uint8_t code, const T* cur, const T* up, std::uint32_t width, Bytes& out) {
    // Capacity was reserved for the whole payload, so this never reallocates.
    const std::size_t at = out.size();
    out.resize(at + std::size_t{width} * sizeof(T));
    std::uint8_t* residuals = out.data() + at;
    if constexpr (sizeof(T) == 1) {
        if (code == 1) {
            simd::left_filter_emit(cur, residuals, width);
            return;
        }
    }
    predict_row(code, cur, up, width, [&](std::uint32_t x, T prediction) {
        store<T>(residuals + std::size_t{x} * sizeof(T), wrap<T>(cur[x] - prediction));
    });
}

template <typename T>
Bytes encode_planes(const ImageView& v) {
    const std::uint32_t w = v.width;
    Bytes out;
    out.reserve((std::size_t{w} * sizeof(T) + 1) * v.height * v.channels);
    // Two row buffers for the whole tile: the row being coded and the one above.
    std::vector<T> cur(w), up(w);
    for (std::uint8_t c = 0; c < v.channels; ++c) {
        std::fill(up.begin(), up.end(), T{0});  // row 0 predicts from zeros
        for (std::uint32_t y = 0; y < v.height; ++y) {
            gather(v, c, y, cur.data());
            const std::uint8_t code = cheapest(row_costs(cur.data(), up.data(), w));
            out.push_back(code);
            emit_row(code, cur.data(), up.data(), w, out);
            std::swap(cur, up);
        }
    }
    return out;
}

template <typename T>
void restore_row(std::uint8_t code, const std::uint8_t* residuals, const T* up, T* cur,
                 std::uint32_t width) {
    predict_row(code, cur, up, width, [&](std::uint32_t x, T prediction) {
        T r;
        if constexpr (sizeof(T) == 1) {
            r = residuals[x];
        } else {
            r = read16(residuals + std::size_t{x} * 2);
        }
        cur[x] = wrap<T>(r + prediction);
    });
}

template <typename T>
void scatter(const T* row, std::uint32_t width, std::uint8_t channels, std::uint8_t c,
             std::uint8_t* line) {
    if (width == 0) return;  // `line` is null then; no offset may be formed from it
    std::uint8_t* p = line + std::size_t{c} * sizeof(T);
    const std::size_t pixel_bytes = std::size_t{channels} * sizeof(T);
    for (std::uint32_t x = 0; x < width; ++x, p += pixel_bytes) store<T>(p, row[x]);
}

// `data` holds exactly ch * h * (1 + w * sizeof(T)) bytes and h, ch >= 1.
template <typename T>
void decode_planes(const std::uint8_t* data, std::uint32_t w, std::uint32_t h,
                   std::uint8_t ch, const PixelTarget& out) {
    std::vector<T> cur(w), up(w);
    const std::uint8_t* p = data;
    for (std::uint8_t c = 0; c < ch; ++c) {
        std::fill(up.begin(), up.end(), T{0});
        for (std::uint32_t y = 0; y < h; ++y) {
            const std::uint8_t code = *p++;
            if (code > kLastPredictor) throw std::runtime_error("invalid predictor");
            restore_row(code, p, up.data(), cur.data(), w);
            p += std::size_t{w} * sizeof(T);
            scatter(cur.data(), w, ch, c, out.data + y * out.stride);
            std::swap(cur, up);
        }
    }
}

// ch * h * (1 + w * bps) without wrapping; false when it exceeds 64 bits,
// which no real payload can match.
bool payload_size(std::uint32_t w, std::uint32_t h, std::uint8_t ch, std::uint8_t bps,
                  std::uint64_t& size) {
    const std::uint64_t rows = std::uint64_t{h} * ch;
    const std::uint64_t row_bytes = 1 + std::uint64_t{w} * bps;
    if (rows != 0 && row_bytes > std::numeric_limits<std::uint64_t>::max() / rows) return false;
    size = rows * row_bytes;
    return true;
}

// Only 1- and 2-byte samples exist; anything else cannot be a payload.
void check_payload_size(std::size_t size, std::uint32_t w, std::uint32_t h, std::uint8_t ch,
                        std::uint8_t bps) {
    std::uint64_t expected = 0;
    if ((bps != 1 && bps != 2) || !payload_size(w, h, ch, bps, expected) || size != expected) {
        throw std::runtime_error("invalid predictive payload");
    }
}

}  // namespace

Bytes encode_predictive(const ImageView& v) {
    validate(v);
    return v.bytes_per_sample == 2 ? encode_planes<std::uint16_t>(v)
                                   : encode_planes<std::uint8_t>(v);
}

void decode_predictive_into(const std::uint8_t* data, std::size_t size, std::uint32_t w,
                            std::uint32_t h, std::uint8_t ch, std::uint8_t bps,
                            const PixelTarget& out) {
    check_payload_size(size, w, h, ch, bps);
    if (h == 0 || ch == 0) return;
    if (bps == 2) {
        decode_planes<std::uint16_t>(data, w, h, ch, out);
    } else {
        decode_planes<std::uint8_t>(data, w, h, ch, out);
    }
}

Bytes decode_predictive(const std::uint8_t* data, std::size_t size, std::uint32_t w,
                        std::uint32_t h, std::uint8_t ch, std::uint8_t bps) {
    // The size test comes before any allocation, so the output is never
    // larger than the payload that backs it.
    check_payload_size(size, w, h, ch, bps);
    const std::size_t line_bytes = std::size_t{w} * ch * bps;
    Bytes out(line_bytes * h);
    decode_predictive_into(data, size, w, h, ch, bps, PixelTarget{out.data(), line_bytes});
    return out;
}

}  // namespace quor::v2
