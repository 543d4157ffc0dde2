// SPDX-License-Identifier: MIT
// The Paeth predictor of both generations (v2 predictive rows, first-generation
// residual planes). Header-only, like little_endian.hpp.
#pragma once

#include <cstdlib>

namespace quor::common {

// Of left a, up b and up-left c, the one nearest p = a + b - c; ties go to a,
// then b. With p - a = b - c, p - b = a - c and p - c = a + b - 2c, int holds
// every term for 16-bit samples, signed or not. Written without && so the
// selection compiles to conditional moves, not branches.
inline int paeth(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int b_or_c = pb <= pc ? b : c;
    return ((pa <= pb) & (pa <= pc)) ? a : b_or_c;
}

}  // namespace quor::common
