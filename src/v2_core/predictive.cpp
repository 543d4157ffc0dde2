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
#include <cstring>
#include <limits>
#include <vector>

#include "common/paeth.hpp"
#include "v2_core/internal.hpp"
#include "v2_simd/channel_planes.hpp"
#include "v2_simd/predict_row.hpp"
#include "v2_simd/restore_band.hpp"

namespace quor::v2 {

namespace {

constexpr std::uint8_t kLastPredictor = 3;

using common::paeth;

template <typename T>
T load(const std::uint8_t* p) {
    if constexpr (sizeof(T) == 1) {
        return *p;
    } else {
        return read16(p);
    }
}

template <typename T>
void store(std::uint8_t* p, T value) {
    p[0] = static_cast<std::uint8_t>(value);
    if constexpr (sizeof(T) == 2) p[1] = static_cast<std::uint8_t>(value >> 8);
}

// Every residual and reconstruction goes through here to stay modular.
template <typename T>
T wrap(int value) {
    return static_cast<T>(value);
}

// Row buffers kept by each thread between tiles, so a tile allocates only
// when its rows are longer than any before. A buffer grown past kKeepBytes
// (rows far wider than a tile) is released after its call. The contents are
// whatever an earlier tile left.
constexpr std::size_t kKeepBytes = std::size_t{4} << 20;

template <typename T>
class RowScratch {
public:
    explicit RowScratch(std::size_t samples) : rows_(buffer()) { rows_.resize(samples); }
    ~RowScratch() {
        if (rows_.capacity() * sizeof(T) > kKeepBytes) std::vector<T>().swap(rows_);
    }
    RowScratch(const RowScratch&) = delete;
    RowScratch& operator=(const RowScratch&) = delete;
    T* data() { return rows_.data(); }

private:
    static std::vector<T>& buffer() {
        thread_local std::vector<T> rows;
        return rows;
    }
    std::vector<T>& rows_;
};

// --- encoding ---------------------------------------------------------------

// Splits one pixel row into one contiguous row per channel, planes[c * w + x]:
// 8-bit rows by the kernel, 16-bit ones here, where a fixed channel count
// lets the compiler unroll the inner loop.
template <typename T, unsigned Channels>
void deinterleave_fixed(const std::uint8_t* line, std::uint32_t w, T* planes) {
    for (std::uint32_t x = 0; x < w; ++x, line += Channels * sizeof(T)) {
#pragma GCC unroll 4
        for (unsigned c = 0; c < Channels; ++c) {
            planes[std::size_t{c} * w + x] = load<T>(line + c * sizeof(T));
        }
    }
}

template <typename T>
void deinterleave(const std::uint8_t* line, std::uint32_t w, unsigned ch, T* planes) {
    if constexpr (sizeof(T) == 1) {
        simd::kernels<simd::ChannelPlanes>().deinterleave_u8(line, ch, w, planes, w);
    } else {
        switch (ch) {
            case 1: deinterleave_fixed<T, 1>(line, w, planes); return;
            case 2: deinterleave_fixed<T, 2>(line, w, planes); return;
            case 3: deinterleave_fixed<T, 3>(line, w, planes); return;
            case 4: deinterleave_fixed<T, 4>(line, w, planes); return;
            default:
                for (unsigned c = 0; c < ch; ++c) {
                    const std::uint8_t* p = line + c * sizeof(T);
                    T* row = planes + std::size_t{c} * w;
                    for (std::uint32_t x = 0; x < w; ++x, p += ch * sizeof(T)) row[x] = load<T>(p);
                }
        }
    }
}

void row_costs(const std::uint8_t* cur, const std::uint8_t* up, std::uint32_t w,
               std::uint64_t cost[4], std::uint8_t* paeth_out) {
    simd::kernels<simd::PredictRow>().predict_costs_u8(cur, up, w, cost, paeth_out);
}

void row_costs(const std::uint16_t* cur, const std::uint16_t* up, std::uint32_t w,
               std::uint64_t cost[4], std::uint8_t* paeth_out) {
    simd::kernels<simd::PredictRow>().predict_costs_u16(cur, up, w, cost, paeth_out);
}

// Ties go to the lower code.
std::uint8_t cheapest(const std::uint64_t cost[4]) {
    return static_cast<std::uint8_t>(std::min_element(cost, cost + 4) - cost);
}

// Residuals of codes 0 to 2; the Paeth ones are written while costing.
template <typename T>
void emit_row(std::uint8_t code, const T* cur, const T* up, std::uint32_t w, std::uint8_t* out) {
    if constexpr (sizeof(T) == 1) {
        if (code == 0) std::memcpy(out, cur, w);
        if (code == 1) simd::kernels<simd::LeftFilter>().left_filter_emit(cur, out, w);
        if (code == 2) {
            for (std::uint32_t x = 0; x < w; ++x) out[x] = wrap<T>(cur[x] - up[x]);
        }
    } else {
        for (std::uint32_t x = 0; x < w; ++x) {
            const int prediction = code == 0 ? 0 : code == 1 ? (x ? cur[x - 1] : 0) : up[x];
            store<T>(out + std::size_t{x} * 2, wrap<T>(cur[x] - prediction));
        }
    }
}

// The tile is read in place, one pixel row at a time: every channel row of
// it is costed against the same channel's row above and written straight to
// its place in the planar payload.
template <typename T>
Bytes encode_planes(const ImageView& v) {
    const std::uint32_t w = v.width, h = v.height;
    const unsigned ch = v.channels;
    const std::size_t row_bytes = 1 + std::size_t{w} * sizeof(T);
    Bytes out(row_bytes * h * ch);
    const std::size_t plane_samples = std::size_t{w} * ch;
    RowScratch<T> scratch(2 * plane_samples);
    T* cur = scratch.data();
    T* up = cur + plane_samples;
    std::fill(up, up + plane_samples, T{0});  // the row above row 0
    for (std::uint32_t y = 0; y < h; ++y) {
        deinterleave(v.data + std::size_t{y} * v.row_stride, w, ch, cur);
        for (unsigned c = 0; c < ch; ++c) {
            const T* cur_row = cur + std::size_t{c} * w;
            const T* up_row = up + std::size_t{c} * w;
            std::uint8_t* dst = out.data() + (std::size_t{c} * h + y) * row_bytes;
            std::uint64_t cost[4];
            row_costs(cur_row, up_row, w, cost, dst + 1);
            dst[0] = cheapest(cost);
            if (dst[0] != kLastPredictor) emit_row(dst[0], cur_row, up_row, w, dst + 1);
        }
        std::swap(cur, up);
    }
    return out;
}

// --- decoding -----------------------------------------------------------------

// One pixel row of the tile in the target. Channel c's residuals are at
// res[c]; `above` is the previous pixel row (only read from row 1 on).
template <typename T>
struct Row {
    const std::uint8_t* const* res;
    std::uint8_t* line;
    const std::uint8_t* above;
    std::uint32_t w;
    unsigned ch;
};

// A pixel row with the channel count fixed at compile time (1 to 4), walked
// once in output order. The Left and Paeth chains of the channels are
// independent, so their serial steps overlap; left neighbours stay in
// registers, and each unrolled channel's switch takes the same branch for
// the whole row.
template <typename T, unsigned Channels>
void restore_pixels(const Row<T>& r, const std::uint8_t* codes) {
    constexpr std::size_t pixel = Channels * sizeof(T);
    const std::uint8_t* res[Channels];
    std::uint8_t code[Channels];
    int left[Channels], upper_left[Channels];
    for (unsigned c = 0; c < Channels; ++c) {
        res[c] = r.res[c];
        code[c] = codes[c];
        left[c] = upper_left[c] = 0;
    }
    for (std::uint32_t x = 0; x < r.w; ++x) {
        const std::size_t at = std::size_t{x} * pixel;
#pragma GCC unroll 4
        for (unsigned c = 0; c < Channels; ++c) {
            const std::size_t i = at + c * sizeof(T);
            int prediction = 0;
            switch (code[c]) {
                case 0: break;
                case 1: prediction = left[c]; break;
                case 2: prediction = load<T>(r.above + i); break;
                default: {
                    const int up = load<T>(r.above + i);
                    prediction = paeth(left[c], up, upper_left[c]);
                    upper_left[c] = up;
                }
            }
            const T value = wrap<T>(load<T>(res[c] + std::size_t{x} * sizeof(T)) + prediction);
            store<T>(r.line + i, value);
            left[c] = value;
        }
    }
}

// Any channel count: one channel at a time, neighbours read back from the
// target. The row above is only touched by codes 2 and 3, which row 0 never
// has (it is null there).
template <typename T>
void restore_channel(const Row<T>& r, unsigned c, std::uint8_t code) {
    const std::size_t pixel = std::size_t{r.ch} * sizeof(T);
    const std::uint8_t* res = r.res[c];
    for (std::uint32_t x = 0; x < r.w; ++x) {
        const std::size_t i = std::size_t{x} * pixel + c * sizeof(T);
        int prediction = 0;
        if (code == 1 && x > 0) prediction = load<T>(r.line + i - pixel);
        if (code == 2) prediction = load<T>(r.above + i);
        if (code == 3) {
            const int up = load<T>(r.above + i);
            prediction = x == 0 ? up
                                : paeth(load<T>(r.line + i - pixel), up, load<T>(r.above + i - pixel));
        }
        store<T>(r.line + i, wrap<T>(load<T>(res + std::size_t{x} * sizeof(T)) + prediction));
    }
}

template <typename T>
void restore_row(const Row<T>& r, const std::uint8_t* codes) {
    switch (r.ch) {
        case 1: restore_pixels<T, 1>(r, codes); return;
        case 2: restore_pixels<T, 2>(r, codes); return;
        case 3: restore_pixels<T, 3>(r, codes); return;
        case 4: restore_pixels<T, 4>(r, codes); return;
        default:
            for (unsigned c = 0; c < r.ch; ++c) restore_channel(r, c, codes[c]);
    }
}

// In row 0 the row above is zeros: up predicts 0 like code 0, and Paeth
// predicts the left neighbour like code 1.
std::uint8_t effective_code(std::uint8_t code, std::uint32_t y) {
    return y == 0 && code >= 2 ? static_cast<std::uint8_t>(code - 2) : code;
}

// `data` holds exactly ch * h * (1 + w * sizeof(T)) bytes, h and ch are at
// least 1, and every code byte has been checked.
template <typename T>
void decode_rows(const std::uint8_t* data, std::uint32_t w, std::uint32_t h, unsigned ch,
                 const PixelTarget& out) {
    const std::size_t row_bytes = 1 + std::size_t{w} * sizeof(T);
    // The module function accepts any 8-bit channel count.
    const std::uint8_t* res[256];
    std::uint8_t codes[256];
    for (std::uint32_t y = 0; y < h; ++y) {
        for (unsigned c = 0; c < ch; ++c) {
            const std::uint8_t* row = data + (std::size_t{c} * h + y) * row_bytes;
            codes[c] = effective_code(row[0], y);
            res[c] = row + 1;
        }
        std::uint8_t* line = out.data + y * out.stride;
        restore_row(Row<T>{res, line, y ? line - out.stride : nullptr, w, ch}, codes);
    }
}

// 8-bit tiles of 1 to 4 channels, a band of rows at a time, by the band
// kernel (restore_band.hpp). Lane g * ch + k of a band holds channel k of row g,
// starting g steps late: g zeros, then the row's residuals, as the kernel's
// left and up-left neighbours of pixel 0 must be 0. Lanes past a row's end,
// the spare lanes of three-channel bands and the rows past the tile's end
// may hold anything, since no lane that is kept depends on them. The
// kernel reads the rows above from the target, where the previous band
// left them.
template <unsigned Channels>
void decode_bands(const std::uint8_t* data, std::uint32_t w, std::uint32_t h,
                  const PixelTarget& out) {
    constexpr unsigned band = simd::kBandLanes / Channels;  // rows
    const std::size_t row_bytes = 1 + std::size_t{w};
    const std::size_t stride = (std::size_t{w} + band - 1 + 15) / 16 * 16;
    const std::size_t lane_bytes = simd::kBandLanes * stride;
    RowScratch<std::uint8_t> scratch(2 * lane_bytes + std::size_t{w} * Channels);
    simd::Band b{};
    b.res = scratch.data();
    b.out = scratch.data() + lane_bytes;
    std::uint8_t* zeros = b.out + lane_bytes;
    std::fill(zeros, zeros + std::size_t{w} * Channels, std::uint8_t{0});  // the row above row 0
    b.stride = stride;
    b.above = zeros;
    b.above_steps = w;
    b.channels = Channels;
    std::uint8_t* res = scratch.data();
    const simd::RestoreBand& restore_band = simd::kernels<simd::RestoreBand>();
    const simd::ChannelPlanes& channel_planes = simd::kernels<simd::ChannelPlanes>();
    for (std::uint32_t y0 = 0; y0 < h; y0 += band) {
        const unsigned count = std::min<std::uint32_t>(band, h - y0);
        std::fill(b.code, b.code + simd::kBandLanes, std::uint8_t{0});
        for (unsigned g = 0; g < count; ++g) {
            for (unsigned k = 0; k < Channels; ++k) {
                const std::uint8_t* row = data + (std::size_t{k} * h + y0 + g) * row_bytes;
                std::uint8_t* lane = res + (g * Channels + k) * stride;
                b.code[g * Channels + k] = row[0];
                std::fill(lane, lane + g, std::uint8_t{0});
                std::memcpy(lane + g, row + 1, w);
            }
        }
        b.steps = std::size_t{w} + count - 1;
        restore_band.restore_band_u8(b);
        for (unsigned g = 0; g < count; ++g) {
            std::uint8_t* line = out.data + (y0 + g) * out.stride;
            channel_planes.interleave_u8(b.out + g * Channels * stride + g, stride, Channels, w,
                                         line);
        }
        b.above = out.data + (y0 + count - 1) * out.stride;
    }
}

// The band layout pays only with the vector kernel. Its scratch holds 64
// bytes per pixel of a row, so rows far wider than a tile take the row
// decoder rather than a scratch many times the size of the output.
constexpr std::uint32_t kWidestBand = 4096;

bool decode_with_bands(std::uint32_t w, unsigned ch) {
    return ch <= 4 && w <= kWidestBand && simd::use_avx2();
}

void decode_bands(const std::uint8_t* data, std::uint32_t w, std::uint32_t h, unsigned ch,
                  const PixelTarget& out) {
    switch (ch) {
        case 1: decode_bands<1>(data, w, h, out); return;
        case 2: decode_bands<2>(data, w, h, out); return;
        case 3: decode_bands<3>(data, w, h, out); return;
        default: decode_bands<4>(data, w, h, out); return;
    }
}

void check_codes(const std::uint8_t* data, std::size_t rows, std::size_t row_bytes) {
    for (std::size_t i = 0; i < rows; ++i) {
        if (data[i * row_bytes] > kLastPredictor) throw std::runtime_error("invalid predictor");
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
    check_codes(data, std::size_t{ch} * h, 1 + std::size_t{w} * bps);
    if (w == 0) return;  // `out` may be null then
    if (bps == 2) {
        decode_rows<std::uint16_t>(data, w, h, ch, out);
    } else if (decode_with_bands(w, ch)) {
        decode_bands(data, w, h, ch, out);
    } else {
        decode_rows<std::uint8_t>(data, w, h, ch, out);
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
