// SPDX-License-Identifier: MIT
// Shared by wavelet.cpp and wavelet_tile.cpp.
#pragma once

#include <cstdint>

namespace quor::v2 {

// The deepest transform either direction accepts, and so the most levels a
// wavelet tile may claim; 8 levels already reduce the largest tile side (256)
// to a 2-value band.
constexpr unsigned kMaxLevels = 8;

// True when every level of a `levels`-deep transform of a w x h plane lifts
// lines of at least two values: both filters need a neighbour on each line.
bool levels_fit(std::uint32_t w, std::uint32_t h, unsigned levels);

}  // namespace quor::v2
