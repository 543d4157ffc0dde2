// SPDX-License-Identifier: MIT
// Tile classification: palette for few colours, wavelet for smooth tiles whose
// first two channels move together, predictive otherwise. Statistics come
// from a sparse grid so large tiles cost about as much as 64x64 ones.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "internal.hpp"

namespace quor::v2 {

namespace {

// One member past the palette limit is enough to know the palette is out.
constexpr std::size_t kColorLimit = 256;
// Aim for about 64 grid points along the shorter side.
constexpr std::uint32_t kGridPoints = 64;
// Thresholds are in 8-bit units: mean alpha step, mean grey step (variance
// gate and wavelet gate), grey variance, uncentred channel correlation.
constexpr long double kAlphaEdge = 12;
constexpr double kBusyGradient = 28;
constexpr double kSmoothGradient = 30;
constexpr double kFlatVariance = 5200;
constexpr double kCorrelated = 0.85;

struct Stats {
    std::size_t n = 0;
    // Extended precision keeps every implementation's borderline tiles on
    // the same side of the thresholds.
    long double sum = 0, sum2 = 0, edge = 0, cross = 0, first2 = 0, second2 = 0, alpha_edge = 0;
};

struct Grid {
    double scale;
    std::uint8_t c1, c2;
    bool has_alpha;
};

// Grey level of a neighbour: integer sum first, then scaled. For 16-bit
// samples this may differ in the last bit from the current point's form.
double neighbour_gray(const ImageView& v, const Grid& g, std::uint32_t x, std::uint32_t y) {
    const std::uint32_t total = sample(v, x, y, 0) + sample(v, x, y, g.c1) + sample(v, x, y, g.c2);
    return static_cast<double>(total) * g.scale / 3;
}

void visit(const ImageView& v, const Grid& g, std::uint32_t step, std::uint32_t x,
           std::uint32_t y, Stats& s) {
    const double first = sample(v, x, y, 0) * g.scale;
    const double second = sample(v, x, y, g.c1) * g.scale;
    const double gray = (first + second + sample(v, x, y, g.c2) * g.scale) / 3;
    s.n += 1;
    s.sum += gray;
    s.sum2 += gray * gray;
    s.cross += first * second;
    s.first2 += first * first;
    s.second2 += second * second;
    if (x >= step) {
        s.edge += std::fabs(gray - neighbour_gray(v, g, x - step, y));
        if (g.has_alpha) {
            const std::uint8_t a = static_cast<std::uint8_t>(v.channels - 1);
            const std::uint32_t here = sample(v, x, y, a);
            const std::uint32_t left = sample(v, x - step, y, a);
            s.alpha_edge += (here > left ? here - left : left - here) * g.scale;
        }
    }
    if (y >= step) s.edge += std::fabs(gray - neighbour_gray(v, g, x, y - step));
}

TileMode decide(const Stats& s) {
    const long double n = static_cast<long double>(s.n);
    if (s.alpha_edge / n > kAlphaEdge) return TileMode::Predictive;
    const double gradient = static_cast<double>(s.edge / n);
    if (gradient > kBusyGradient) {
        const double mean = static_cast<double>(s.sum / n);
        const double variance = static_cast<double>(s.sum2 / n) - mean * mean;
        if (std::max(variance, 0.0) < kFlatVariance) return TileMode::Predictive;
    }
    const long double spread = std::max(s.first2 * s.second2, 1.0L);
    const double correlation = static_cast<double>(s.cross / std::sqrt(spread));
    if (correlation > kCorrelated && gradient < kSmoothGradient) return TileMode::Wavelet;
    return TileMode::Predictive;
}

}  // namespace

TileMode classify_tile(const ImageView& v) {
    validate(v);
    const std::uint8_t ch = v.channels;
    const Grid grid{v.bytes_per_sample == 2 ? 255.0 / 65535.0 : 1.0,
                    static_cast<std::uint8_t>(ch > 1 ? 1 : 0),
                    static_cast<std::uint8_t>(std::min(ch - 1, 2)), ch == 2 || ch == 4};
    const std::uint32_t step = std::max<std::uint32_t>(1, std::min(v.width, v.height) / kGridPoints);
    const std::size_t pixel_bytes = std::size_t{ch} * v.bytes_per_sample;

    // Keys point into the caller's pixels, which outlive the call.
    std::unordered_set<std::string_view> colors;
    colors.reserve(kColorLimit + 1);
    Stats stats;
    // 64-bit positions: y + step must not wrap near the 32-bit limit.
    for (std::uint64_t y = 0; y < v.height; y += step) {
        const auto* row = reinterpret_cast<const char*>(v.data + y * v.row_stride);
        for (std::uint64_t x = 0; x < v.width; x += step) {
            if (colors.size() <= kColorLimit) colors.emplace(row + x * pixel_bytes, pixel_bytes);
            visit(v, grid, step, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                  stats);
        }
    }
    if (colors.size() <= kColorLimit) return TileMode::Palette;
    return decide(stats);
}

}  // namespace quor::v2
