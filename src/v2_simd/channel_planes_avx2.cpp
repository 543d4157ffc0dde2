// SPDX-License-Identifier: MIT
// AVX2 twins of channel_planes.cpp for 2, 3 and 4 channels: 32 pixels per
// step, 16 in each 128-bit half. Every byte of a plane vector comes from exactly
// one of the C row vectors, so one byte shuffle per (plane, row vector)
// pair and ORs build it, and the same tables read the other way build the
// row; one channel is placed into rows of 3 or 4 by 16-byte shuffles and
// blends. Other channel counts and the tails take the scalar twin. Compiled
// with -mavx2, run only when features().avx2 holds, and free of inline
// library code (see left_filter_avx2.cpp).
#include <immintrin.h>

#include "v2_simd/channel_planes.hpp"

namespace quor::v2::simd::avx2 {

namespace {

constexpr std::size_t kStep = 16;  // pixels per half

// split[k][v]: byte p is where pixel p's channel k lies in row vector v,
// or -128 (a zero) when it lies in another vector. merge[v][k]: byte p of
// row vector v, taken from plane k, or -128 when it belongs to another
// plane.
template <unsigned C>
struct Shuffles {
    alignas(16) std::int8_t split[C][C][kStep];
    alignas(16) std::int8_t merge[C][C][kStep];
};

template <unsigned C>
constexpr Shuffles<C> make_shuffles() {
    Shuffles<C> s{};
    for (unsigned k = 0; k < C; ++k) {
        for (unsigned v = 0; v < C; ++v) {
            for (unsigned p = 0; p < kStep; ++p) {
                const int at = static_cast<int>(C * p + k) - static_cast<int>(kStep * v);
                s.split[k][v][p] = static_cast<std::int8_t>(at >= 0 && at < 16 ? at : -128);
                const unsigned byte = kStep * v + p;  // in the 16-pixel row
                s.merge[v][k][p] = static_cast<std::int8_t>(byte % C == k ? byte / C : -128);
            }
        }
    }
    return s;
}

template <unsigned C>
constexpr Shuffles<C> kShuffles = make_shuffles<C>();

// A table in both halves: the low half works on pixels x to x + 15, the
// high half on x + 16 to x + 31.
__m256i table(const std::int8_t* bytes) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(bytes)));
}

__m256i load_halves(const std::uint8_t* low, const std::uint8_t* high) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

void store_halves(__m256i v, std::uint8_t* low, std::uint8_t* high) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(low), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(high), _mm256_extracti128_si256(v, 1));
}

template <unsigned C>
void split(const std::uint8_t* pixels, std::size_t width, std::uint8_t* planes,
           std::size_t stride) {
    const Shuffles<C>& s = kShuffles<C>;
    std::size_t x = 0;
    for (; x + 2 * kStep <= width; x += 2 * kStep) {
        const std::uint8_t* low = pixels + C * x;
        const std::uint8_t* high = low + C * kStep;
        __m256i row[C];
        for (unsigned v = 0; v < C; ++v) row[v] = load_halves(low + kStep * v, high + kStep * v);
        for (unsigned k = 0; k < C; ++k) {
            __m256i plane = _mm256_shuffle_epi8(row[0], table(s.split[k][0]));
            for (unsigned v = 1; v < C; ++v) {
                plane = _mm256_or_si256(plane, _mm256_shuffle_epi8(row[v], table(s.split[k][v])));
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes + k * stride + x), plane);
        }
    }
    ChannelPlanes::kScalar.deinterleave_u8(pixels + C * x, C, width - x, planes + x, stride);
}

template <unsigned C>
void merge(const std::uint8_t* planes, std::size_t stride, std::size_t width,
           std::uint8_t* pixels) {
    const Shuffles<C>& s = kShuffles<C>;
    std::size_t x = 0;
    for (; x + 2 * kStep <= width; x += 2 * kStep) {
        __m256i plane[C];
        for (unsigned k = 0; k < C; ++k) {
            plane[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes + k * stride + x));
        }
        std::uint8_t* low = pixels + C * x;
        std::uint8_t* high = low + C * kStep;
        for (unsigned v = 0; v < C; ++v) {
            __m256i row = _mm256_shuffle_epi8(plane[0], table(s.merge[v][0]));
            for (unsigned k = 1; k < C; ++k) {
                row = _mm256_or_si256(row, _mm256_shuffle_epi8(plane[k], table(s.merge[v][k])));
            }
            store_halves(row, low + kStep * v, high + kStep * v);
        }
    }
    ChannelPlanes::kScalar.interleave_u8(planes + x, stride, C, width - x, pixels + C * x);
}

void deinterleave_u8(const std::uint8_t* pixels, unsigned channels, std::size_t width,
                     std::uint8_t* planes, std::size_t plane_stride) {
    switch (channels) {
        case 2: split<2>(pixels, width, planes, plane_stride); return;
        case 3: split<3>(pixels, width, planes, plane_stride); return;
        case 4: split<4>(pixels, width, planes, plane_stride); return;
        default:
            ChannelPlanes::kScalar.deinterleave_u8(pixels, channels, width, planes, plane_stride);
    }
}

void interleave_u8(const std::uint8_t* planes, std::size_t plane_stride, unsigned channels,
                   std::size_t width, std::uint8_t* pixels) {
    switch (channels) {
        case 2: merge<2>(planes, plane_stride, width, pixels); return;
        case 3: merge<3>(planes, plane_stride, width, pixels); return;
        case 4: merge<4>(planes, plane_stride, width, pixels); return;
        default:
            ChannelPlanes::kScalar.interleave_u8(planes, plane_stride, channels, width, pixels);
    }
}

// Sixteen pixels of 3 or 4 channels at a time: the 16 plane bytes spread
// by a shuffle into each 16-byte part of the pixels and blended over the
// other channels' bytes, which are read and written back unchanged. Only
// whole groups inside the row are touched; the rest goes one by one.
void place_channel_u8(const std::uint8_t* plane, std::size_t width, std::size_t height,
                      std::size_t channels, std::size_t c, std::uint8_t* out, std::size_t stride) {
    if (channels != 3 && channels != 4) {
        ChannelPlanes::kScalar.place_channel_u8(plane, width, height, channels, c, out, stride);
        return;
    }
    alignas(16) std::int8_t spread[4][16];
    alignas(16) std::int8_t mine[4][16];
    for (std::size_t part = 0; part < channels; ++part) {
        for (std::size_t b = 0; b < 16; ++b) {
            const std::size_t at = part * 16 + b;
            const bool ours = at % channels == c;
            spread[part][b] = static_cast<std::int8_t>(ours ? at / channels : 0x80);
            mine[part][b] = static_cast<std::int8_t>(ours ? -1 : 0);
        }
    }
    const std::size_t groups = width / 16;
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* from = plane + y * width;
        std::uint8_t* to = out + y * stride;
        for (std::size_t g = 0; g < groups; ++g) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + g * 16));
            for (std::size_t part = 0; part < channels; ++part) {
                __m128i* at = reinterpret_cast<__m128i*>(to + (g * channels + part) * 16);
                const __m128i bytes = _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(spread[part])));
                const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i*>(mine[part]));
                _mm_storeu_si128(at, _mm_blendv_epi8(_mm_loadu_si128(at), bytes, keep));
            }
        }
        for (std::size_t x = groups * 16; x < width; ++x) to[x * channels + c] = from[x];
    }
}

}  // namespace
}  // namespace quor::v2::simd::avx2

namespace quor::v2::simd {

const ChannelPlanes ChannelPlanes::kAvx2 = {
    avx2::deinterleave_u8, avx2::interleave_u8, avx2::place_channel_u8,
};

}  // namespace quor::v2::simd
