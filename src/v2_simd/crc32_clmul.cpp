// SPDX-License-Identifier: MIT
// Carry-less-multiply twin of crc32_table: folds 64 bytes per step with
// PCLMULQDQ and reduces with Barrett's method (the constants are powers of x
// modulo the reflected polynomial). Compiled with -mpclmul -msse4.1 and run
// only when features().pclmul holds; same result as the table for every
// input.
#include <immintrin.h>

#include "v2_simd/simd.hpp"

namespace quor::v2::simd::clmul {
namespace {

// Folding uses whole 16-byte blocks and needs at least four of them.
constexpr std::size_t kMinimum = 64;

inline __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m128i fold16(__m128i acc, __m128i next, __m128i k) {
    const __m128i low = _mm_clmulepi64_si128(acc, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x11), next), low);
}

std::uint32_t fold(const std::uint8_t* buf, std::size_t len, std::uint32_t crc) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);

    __m128i x1 = load(buf + 0x00);
    __m128i x2 = load(buf + 0x10);
    __m128i x3 = load(buf + 0x20);
    __m128i x4 = load(buf + 0x30);
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    buf += 64;
    len -= 64;

    while (len >= 64) {
        const __m128i x5 = _mm_clmulepi64_si128(x1, k1k2, 0x00);
        const __m128i x6 = _mm_clmulepi64_si128(x2, k1k2, 0x00);
        const __m128i x7 = _mm_clmulepi64_si128(x3, k1k2, 0x00);
        const __m128i x8 = _mm_clmulepi64_si128(x4, k1k2, 0x00);
        x1 = _mm_clmulepi64_si128(x1, k1k2, 0x11);
        x2 = _mm_clmulepi64_si128(x2, k1k2, 0x11);
        x3 = _mm_clmulepi64_si128(x3, k1k2, 0x11);
        x4 = _mm_clmulepi64_si128(x4, k1k2, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), load(buf + 0x00));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), load(buf + 0x10));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), load(buf + 0x20));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), load(buf + 0x30));
        buf += 64;
        len -= 64;
    }

    // Four lanes into one, then any further 16-byte blocks.
    x1 = fold16(x1, x2, k3k4);
    x1 = fold16(x1, x3, k3k4);
    x1 = fold16(x1, x4, k3k4);
    while (len >= 16) {
        x1 = fold16(x1, load(buf), k3k4);
        buf += 16;
        len -= 16;
    }

    // 128 bits to 64, then Barrett reduction to 32.
    const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i t = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
    t = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5k0, 0x00), t);
    t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    if (size < kMinimum) return crc32_table(data, size);
    const std::size_t folded = size & ~std::size_t{15};
    const std::uint32_t reg = fold(data, folded, 0xFFFFFFFFu);
    return crc32_update(reg, data + folded, size - folded) ^ 0xFFFFFFFFu;
}

}  // namespace
}  // namespace quor::v2::simd::clmul

namespace quor::v2::simd {

const Crc Crc::kClmul = {clmul::crc32};

}  // namespace quor::v2::simd
