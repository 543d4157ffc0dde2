// SPDX-License-Identifier: MIT
// Which twin set the kernel families run: the cached feature record and the
// test switch, two relaxed loads per table taken, no per-call detection.
#include <atomic>

#include "v2_simd/simd.hpp"

namespace quor::v2::simd {
namespace {

std::atomic<bool> forced_scalar{false};

}  // namespace

void force_scalar_kernels(bool on) { forced_scalar.store(on, std::memory_order_relaxed); }

bool use_avx2() { return features().avx2 && !forced_scalar.load(std::memory_order_relaxed); }

bool use_clmul() { return features().pclmul && !forced_scalar.load(std::memory_order_relaxed); }

KernelSet current_set() { return use_avx2() ? KernelSet::Avx2 : KernelSet::Scalar; }

}  // namespace quor::v2::simd
