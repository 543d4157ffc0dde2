// SPDX-License-Identifier: MIT
// AVX2 twins of color_rows.cpp for 3 and 4 channels. Each output byte of
// channel 0 or 2 is its pixel's byte plus or minus that pixel's channel 1,
// which neither direction changes, so vectors may be read and written in
// place. Four channels: 8 pixels per vector, channel 1 copied onto
// channels 0 and 2 by one byte shuffle. Three channels: 32 pixels in three
// vectors; the row moved one byte down (channel 1 under channel 0) and one
// byte up (channel 1 under channel 2) is built from neighbouring vectors,
// and three masks per direction pick the bytes. Tails take the scalar twin.
// Compiled with -mavx2, run only when features().avx2 holds, and free of
// inline library code (see left_filter_avx2.cpp).
#include <immintrin.h>

#include "v2_simd/color_rows.hpp"

namespace quor::v2::simd::avx2 {

namespace {

template <bool Add>
__m256i apply(__m256i v, __m256i green) {
    return Add ? _mm256_add_epi8(v, green) : _mm256_sub_epi8(v, green);
}

__m256i load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

void store(std::uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

template <bool Add>
std::size_t four(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels) {
    const __m256i spread = _mm256_setr_epi8(1, -128, 1, -128, 5, -128, 5, -128, 9, -128, 9, -128,
                                            13, -128, 13, -128, 1, -128, 1, -128, 5, -128, 5, -128,
                                            9, -128, 9, -128, 13, -128, 13, -128);
    std::size_t i = 0;
    for (; i + 8 <= pixels; i += 8) {
        const __m256i v = load(from + 4 * i);
        store(to + 4 * i, apply<Add>(v, _mm256_shuffle_epi8(v, spread)));
    }
    return i;
}

// Byte i of vector j of a 96-byte block is channel (32 j + i) mod 3.
struct ChannelMasks {
    alignas(32) std::int8_t first[3][32];  // channel 0
    alignas(32) std::int8_t third[3][32];  // channel 2
};

constexpr ChannelMasks make_masks() {
    ChannelMasks m{};
    for (unsigned j = 0; j < 3; ++j) {
        for (unsigned i = 0; i < 32; ++i) {
            m.first[j][i] = static_cast<std::int8_t>((32 * j + i) % 3 == 0 ? -1 : 0);
            m.third[j][i] = static_cast<std::int8_t>((32 * j + i) % 3 == 2 ? -1 : 0);
        }
    }
    return m;
}

constexpr ChannelMasks kMasks = make_masks();

__m256i mask(const std::int8_t* bytes) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

// [v bytes 1-31, next byte 0] and [previous byte 31, v bytes 0-30].
__m256i down(__m256i v, __m256i next) {
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(v, next, 0x21), v, 1);
}

__m256i up(__m256i previous, __m256i v) {
    return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(previous, v, 0x21), 15);
}

// The byte `up` shifts in at the front of a block lands on channel 0, and
// the byte `down` shifts in at its end on channel 2; the masks take the
// other shift there, so zeros stand in for the bytes outside the block.
template <bool Add>
std::size_t three(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels) {
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= pixels; i += 32) {
        const __m256i v[3] = {load(from + 3 * i), load(from + 3 * i + 32), load(from + 3 * i + 64)};
        for (unsigned j = 0; j < 3; ++j) {
            const __m256i next = down(v[j], j < 2 ? v[j + 1] : zero);
            const __m256i previous = up(j > 0 ? v[j - 1] : zero, v[j]);
            const __m256i green = _mm256_or_si256(_mm256_and_si256(next, mask(kMasks.first[j])),
                                                  _mm256_and_si256(previous, mask(kMasks.third[j])));
            store(to + 3 * i + 32 * j, apply<Add>(v[j], green));
        }
    }
    return i;
}

template <bool Add>
void correlate(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels, unsigned channels) {
    std::size_t done = 0;
    if (channels == 3) done = three<Add>(from, to, pixels);
    if (channels == 4) done = four<Add>(from, to, pixels);
    const std::size_t at = done * channels;
    if (Add) {
        ColorRows::kScalar.recorrelate_u8(from + at, to + at, pixels - done, channels);
    } else {
        ColorRows::kScalar.decorrelate_u8(from + at, to + at, pixels - done, channels);
    }
}

void decorrelate_u8(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels,
                    unsigned channels) {
    correlate<false>(from, to, pixels, channels);
}

void recorrelate_u8(const std::uint8_t* from, std::uint8_t* to, std::size_t pixels,
                    unsigned channels) {
    correlate<true>(from, to, pixels, channels);
}

}  // namespace
}  // namespace quor::v2::simd::avx2

namespace quor::v2::simd {

const ColorRows ColorRows::kAvx2 = {avx2::decorrelate_u8, avx2::recorrelate_u8};

}  // namespace quor::v2::simd
