// SPDX-License-Identifier: MIT
// Reversible YCoCg-R color transform.
#include <cmath>

#include "gen1/kernels/kernels.hpp"

namespace quor::gen1 {

namespace {

// Two's complement wrap instead of signed overflow, which would be undefined
// for extreme inputs.
int32_t add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace

void ycocg_forward_raw(int32_t* d, uint64_t w, uint64_t h) {
    const uint64_t n = w * h;
    for (uint64_t i = 0; i < n; ++i) {
        int32_t* p = d + 3 * i;
        const int32_t co = sub(p[0], p[2]);
        const int32_t t = add(p[2], co >> 1);  // >> floors, also for negatives
        const int32_t cg = sub(p[1], t);
        p[0] = add(t, cg >> 1);
        p[1] = co;
        p[2] = cg;
    }
}

void ycocg_inverse_raw(float* d, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        float* p = d + 3 * i;
        const float y = p[0];
        const float co = p[1];
        const float cg = p[2];
        const float t = y - std::floor(cg * 0.5f);
        const float g = cg + t;
        const float b = t - std::floor(co * 0.5f);
        p[0] = b + co;
        p[1] = g;
        p[2] = b;
    }
}

}  // namespace quor::gen1
