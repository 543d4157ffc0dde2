// SPDX-License-Identifier: MIT
// Processor layer: feature detection, how a kernel twin is chosen, the CRC-32
// and the Left-filter kernels of the predictive coder. Every other kernel
// family has a header of its own named like its sources (predict_row.hpp,
// restore_band.hpp, grid_sums.hpp, wavelet_lift.hpp, wavelet_records.hpp,
// channel_planes.hpp, color_rows.hpp). Every twin gives identical results.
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

// What the families run: the detected twins, unless scalar ones are forced.
// Only tests and benchmarks force them: to prove that both sets write the
// same bytes, and to time the scalar set.
void force_scalar_kernels(bool on);
bool use_avx2();
bool use_clmul();

// A kernel family is a struct of function pointers with two constant tables
// as static members, each defined in its own source: `kScalar` and, in
// builds with the twins, `kAvx2` (`kClmul` for the CRC). Both are filled by
// the compiler, so nothing runs at load time. kernels<Family>(set) returns
// the table of `set`, by default the set in use now; a set the build lacks
// gives kScalar. Callers take the table once per row or tile, never per
// sample. The AVX2 sources reach their scalar twins through Family::kScalar
// and never instantiate kernels<>, so every instance of it is generic code.
enum class KernelSet { Scalar, Avx2, Clmul };

// Avx2 when use_avx2(), else Scalar.
KernelSet current_set();

template <typename Family>
const Family& kernels([[maybe_unused]] KernelSet set = current_set()) {
#ifdef QUOR_HAVE_AVX2
    if (set == KernelSet::Avx2) return Family::kAvx2;
#endif
    return Family::kScalar;
}

// --- CRC-32 (crc32.cpp, crc32_clmul.cpp) --------------------------------------
// `crc` is the running register (pre- and post-inversion left to the caller).
std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t size);
std::uint32_t crc32_table(const std::uint8_t* data, std::size_t size);
// The CRC of the set in use: the table's, or its carry-less-multiply twin's.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

struct Crc {
    std::uint32_t (*crc32)(const std::uint8_t* data, std::size_t size);

    static const Crc kScalar;  // crc32_table
    static const Crc kClmul;   // only in builds with the twins
};

// The CRC's twin needs carry-less multiply rather than AVX2.
const Crc& crc(KernelSet set = use_clmul() ? KernelSet::Clmul : KernelSet::Scalar);

// --- Left filter (left_filter.cpp, left_filter_avx2.cpp) ----------------------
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

struct LeftFilter {
    std::uint64_t (*left_filter_cost)(const std::uint8_t* row, std::size_t width);
    void (*left_filter_emit)(const std::uint8_t* row, std::uint8_t* out, std::size_t width);

    static const LeftFilter kScalar;
    static const LeftFilter kAvx2;  // only in builds with the AVX2 twins
};

}  // namespace quor::v2::simd
