// SPDX-License-Identifier: MIT
// Shared by the kernel twin tests: a fixture for tests that compare a
// family's scalar table with its AVX2 table, and the sets that run here.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "v2_simd/simd.hpp"

namespace kernel_test {

namespace simd = quor::v2::simd;

// Skips where there is no AVX2 table to compare: a build without the twins
// reports no AVX2, like a CPU or OS without it.
class Avx2Twins : public ::testing::Test {
protected:
    void SetUp() override {
        if (!simd::has_avx2()) GTEST_SKIP() << "no AVX2 twins: not built, or not offered here";
    }
};

template <typename Param>
class Avx2TwinsWith : public Avx2Twins, public ::testing::WithParamInterface<Param> {};

// For tests that hold every table to a definition: the scalar set, and the
// AVX2 set where it runs.
inline std::vector<simd::KernelSet> runnable_sets() {
    if (simd::has_avx2()) return {simd::KernelSet::Scalar, simd::KernelSet::Avx2};
    return {simd::KernelSet::Scalar};
}

}  // namespace kernel_test
