// SPDX-License-Identifier: MIT
#include "v2_simd/simd.hpp"

namespace quor::v2::simd {
namespace {

bool detect_avx2() {
#if defined(__x86_64__) && defined(QUOR_HAVE_AVX2)
    // The compiler run time checks OSXSAVE and XCR0 (SSE and YMM state) before
    // it reports AVX2, so a CPUID bit alone never enables the wide kernels.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

bool detect_pclmul() {
#if defined(__x86_64__) && defined(QUOR_HAVE_CLMUL)
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("sse4.1") != 0;
#else
    return false;
#endif
}

Features detect_features() {
    Features f;
    f.avx2 = detect_avx2();
    f.hardware_crc32 = false;  // no x86-64 instruction computes this polynomial
    f.pclmul = detect_pclmul();
    return f;
}

}  // namespace

const Features& features() {
    static const Features cached = detect_features();
    return cached;
}

bool has_avx2() { return features().avx2; }

bool has_hardware_crc32() { return features().hardware_crc32; }

}  // namespace quor::v2::simd
