// SPDX-License-Identifier: MIT
// Scalar twin of the predictor-cost kernels: one sample at a time,
// exactly as the predictive coder defines costs and Paeth residuals. The
// AVX2 twin must match it byte for byte.
#include "common/paeth.hpp"
#include "v2_simd/predict_row.hpp"

namespace quor::v2::simd::scalar {
namespace {

// Magnitude of a residual read as a signed value; half the modulus counts in full.
template <unsigned Modulus>
inline std::uint64_t magnitude(unsigned r) {
    return r <= Modulus / 2 ? r : Modulus - r;
}

template <typename T, unsigned Modulus>
void costs(const T* cur, const T* up, std::size_t width, std::uint64_t cost[4],
           std::uint8_t* paeth_out) {
    constexpr unsigned mask = Modulus - 1;
    auto residual = [](int sample, int prediction) {
        return static_cast<unsigned>(sample - prediction) & mask;
    };
    std::uint64_t zero = 0, left_cost = 0, up_cost = 0, paeth_cost = 0;
    int left = 0, upper_left = 0;
    for (std::size_t x = 0; x < width; ++x) {
        const int s = cur[x], above = up[x];
        const unsigned r = residual(s, common::paeth(left, above, upper_left));
        zero += magnitude<Modulus>(residual(s, 0));
        left_cost += magnitude<Modulus>(residual(s, left));
        up_cost += magnitude<Modulus>(residual(s, above));
        paeth_cost += magnitude<Modulus>(r);
        paeth_out[x * sizeof(T)] = static_cast<std::uint8_t>(r);
        if constexpr (sizeof(T) == 2) paeth_out[x * 2 + 1] = static_cast<std::uint8_t>(r >> 8);
        left = s;
        upper_left = above;
    }
    cost[0] = zero;
    cost[1] = left_cost;
    cost[2] = up_cost;
    cost[3] = paeth_cost;
}

void predict_costs_u8(const std::uint8_t* cur, const std::uint8_t* up, std::size_t width,
                      std::uint64_t cost[4], std::uint8_t* paeth) {
    costs<std::uint8_t, 256>(cur, up, width, cost, paeth);
}

void predict_costs_u16(const std::uint16_t* cur, const std::uint16_t* up, std::size_t width,
                       std::uint64_t cost[4], std::uint8_t* paeth) {
    costs<std::uint16_t, 65536>(cur, up, width, cost, paeth);
}

}  // namespace
}  // namespace quor::v2::simd::scalar

namespace quor::v2::simd {

const PredictRow PredictRow::kScalar = {scalar::predict_costs_u8, scalar::predict_costs_u16};

}  // namespace quor::v2::simd
