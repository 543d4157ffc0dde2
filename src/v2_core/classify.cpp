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

// Thresholds are compared in extended precision so that every
// implementation puts borderline tiles on the same side.
struct Stats {
    std::size_t n = 0;
    long double sum = 0, sum2 = 0, edge = 0, cross = 0, first2 = 0, second2 = 0, alpha_edge = 0;
};

struct Grid {
    double scale;
    std::uint8_t c1, c2;
    bool has_alpha;
};

// Addends of up to kChunk grid points. Each long double sum then runs in a
// loop of its own and stays in a register instead of going through memory
// at every point; every sum still receives the same addends in the same
// order as a point-by-point scan, so the results are unchanged.
constexpr std::size_t kChunk = 64;

struct Chunk {
    std::size_t points = 0, edges = 0, alphas = 0;
    double first[kChunk], second[kChunk], gray[kChunk], edge[2 * kChunk], alpha[kChunk];
};

void flush(Chunk& c, Stats& s) {
    long double sum = s.sum, sum2 = s.sum2;
    for (std::size_t i = 0; i < c.points; ++i) {
        sum += c.gray[i];
        sum2 += c.gray[i] * c.gray[i];
    }
    long double cross = s.cross, first2 = s.first2, second2 = s.second2;
    for (std::size_t i = 0; i < c.points; ++i) {
        cross += c.first[i] * c.second[i];
        first2 += c.first[i] * c.first[i];
        second2 += c.second[i] * c.second[i];
    }
    long double edge = s.edge, alpha_edge = s.alpha_edge;
    for (std::size_t i = 0; i < c.edges; ++i) edge += c.edge[i];
    for (std::size_t i = 0; i < c.alphas; ++i) alpha_edge += c.alpha[i];
    s = Stats{s.n + c.points, sum, sum2, edge, cross, first2, second2, alpha_edge};
    c.points = c.edges = c.alphas = 0;
}

// One grid point. `neighbour` is its grey level in the form used when it is
// another point's neighbour: integer sum first, then scaled. For 16-bit
// samples it may differ in the last bit from `gray` (each sample scaled,
// then summed).
struct Point {
    double first, second, gray, neighbour;
    std::uint32_t alpha;
};

double neighbour_gray(std::uint32_t s0, std::uint32_t s1, std::uint32_t s2, double scale) {
    return static_cast<double>(s0 + s1 + s2) * scale / 3;
}

Point read_point(const ImageView& v, const Grid& g, std::uint32_t x, std::uint32_t y) {
    const std::uint32_t s0 = sample(v, x, y, 0), s1 = sample(v, x, y, g.c1),
                        s2 = sample(v, x, y, g.c2);
    Point p;
    p.first = s0 * g.scale;
    p.second = s1 * g.scale;
    p.gray = (p.first + p.second + s2 * g.scale) / 3;
    p.neighbour = neighbour_gray(s0, s1, s2, g.scale);
    p.alpha = g.has_alpha ? sample(v, x, y, static_cast<std::uint8_t>(v.channels - 1)) : 0;
    return p;
}

// Adds point (x, y); `left` is the point visited before it in the same row.
void visit(const ImageView& v, const Grid& g, std::uint32_t step, std::uint32_t x,
           std::uint32_t y, const Point& p, const Point& left, Chunk& c) {
    c.first[c.points] = p.first;
    c.second[c.points] = p.second;
    c.gray[c.points] = p.gray;
    ++c.points;
    if (x >= step) {
        c.edge[c.edges++] = std::fabs(p.gray - left.neighbour);
        if (g.has_alpha) {
            const std::uint32_t step_size = p.alpha > left.alpha ? p.alpha - left.alpha
                                                                  : left.alpha - p.alpha;
            c.alpha[c.alphas++] = step_size * g.scale;
        }
    }
    if (y >= step) {
        const std::uint32_t up = y - step;
        const double gray_up = neighbour_gray(sample(v, x, up, 0), sample(v, x, up, g.c1),
                                              sample(v, x, up, g.c2), g.scale);
        c.edge[c.edges++] = std::fabs(p.gray - gray_up);
    }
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
    Chunk chunk;
    // 64-bit positions: y + step must not wrap near the 32-bit limit.
    for (std::uint64_t y = 0; y < v.height; y += step) {
        const auto* row = reinterpret_cast<const char*>(v.data + y * v.row_stride);
        Point left{};
        for (std::uint64_t x = 0; x < v.width; x += step) {
            if (colors.size() <= kColorLimit) colors.emplace(row + x * pixel_bytes, pixel_bytes);
            const auto px = static_cast<std::uint32_t>(x), py = static_cast<std::uint32_t>(y);
            const Point p = read_point(v, grid, px, py);
            visit(v, grid, step, px, py, p, left, chunk);
            if (chunk.points == kChunk) flush(chunk, stats);
            left = p;
        }
    }
    flush(chunk, stats);
    if (colors.size() <= kColorLimit) return TileMode::Palette;
    return decide(stats);
}

}  // namespace quor::v2
