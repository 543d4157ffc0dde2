// SPDX-License-Identifier: MIT
// Tile classification: palette for few colors, wavelet for smooth tiles whose
// first two channels move together, predictive otherwise. Statistics come
// from a sparse grid so large tiles cost about as much as 64x64 ones.
//
// The decision is defined by long double sums of double addends, taken point
// by point (classify_tile_plain). Every addend is a rounded multiple of an
// integer statistic of the samples, so classify_tile sums those integers
// exactly, bounds how far the defined sums can lie from them, and decides
// alone whenever every threshold it meets is farther away than that bound.
// Otherwise (in practice only tiles built to sit on a threshold) it runs
// the plain computation.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "v2_core/internal.hpp"
#include "v2_core/pixel_table.hpp"
#include "v2_simd/grid_sums.hpp"

namespace quor::v2 {

namespace {

// Aim for about 64 grid points along the shorter side.
constexpr std::uint32_t kGridPoints = 64;
// Thresholds are in 8-bit units: mean alpha step, mean gray step (variance
// gate and wavelet gate), gray variance, uncentred channel correlation.
constexpr long double kAlphaEdge = 12;
constexpr double kBusyGradient = 28;
constexpr double kSmoothGradient = 30;
constexpr double kFlatVariance = 5200;
constexpr double kCorrelated = 0.85;

struct Grid {
    double scale;
    std::uint8_t c1, c2;
    bool has_alpha;
    std::uint32_t step;
};

Grid grid_of(const ImageView& v) {
    const std::uint8_t ch = v.channels;
    return Grid{v.bytes_per_sample == 2 ? 255.0 / 65535.0 : 1.0,
                static_cast<std::uint8_t>(ch > 1 ? 1 : 0),
                static_cast<std::uint8_t>(std::min(ch - 1, 2)), ch == 2 || ch == 4,
                std::max<std::uint32_t>(1, std::min(v.width, v.height) / kGridPoints)};
}

// Grid positions are 64-bit: y + step must not wrap near the 32-bit limit.
std::uint64_t grid_count(std::uint32_t size, std::uint32_t step) {
    return (std::uint64_t{size} + step - 1) / step;
}

// --- the defined computation ----------------------------------------------------

// Thresholds are compared in extended precision so that every
// implementation puts borderline tiles on the same side.
struct Stats {
    std::size_t n = 0;
    long double sum = 0, sum2 = 0, edge = 0, cross = 0, first2 = 0, second2 = 0, alpha_edge = 0;
};

// A grid point's gray level in the form used when it is another point's
// neighbour: integer sum first, then scaled. For 16-bit samples it may
// differ in the last bit from the point's own gray level (each sample
// scaled, then summed).
double neighbour_gray(const ImageView& v, const Grid& g, std::uint32_t x, std::uint32_t y) {
    const std::uint32_t total = sample(v, x, y, 0) + sample(v, x, y, g.c1) + sample(v, x, y, g.c2);
    return static_cast<double>(total) * g.scale / 3;
}

void add_point(const ImageView& v, const Grid& g, std::uint32_t x, std::uint32_t y, Stats& s) {
    const double first = sample(v, x, y, 0) * g.scale;
    const double second = sample(v, x, y, g.c1) * g.scale;
    const double gray = (first + second + sample(v, x, y, g.c2) * g.scale) / 3;
    s.n += 1;
    s.sum += gray;
    s.sum2 += gray * gray;
    s.cross += first * second;
    s.first2 += first * first;
    s.second2 += second * second;
    if (x >= g.step) {
        s.edge += std::fabs(gray - neighbour_gray(v, g, x - g.step, y));
        if (g.has_alpha) {
            const std::uint8_t a = static_cast<std::uint8_t>(v.channels - 1);
            const std::uint32_t here = sample(v, x, y, a), left = sample(v, x - g.step, y, a);
            s.alpha_edge += (here > left ? here - left : left - here) * g.scale;
        }
    }
    if (y >= g.step) s.edge += std::fabs(gray - neighbour_gray(v, g, x, y - g.step));
}

Stats plain_stats(const ImageView& v, const Grid& g) {
    Stats s;
    for (std::uint64_t y = 0; y < v.height; y += g.step) {
        for (std::uint64_t x = 0; x < v.width; x += g.step) {
            add_point(v, g, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), s);
        }
    }
    return s;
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

// Every grid point, colors first: at most 256 distinct values make a palette.
bool few_colors(const ImageView& v, std::uint32_t step) {
    const std::size_t pixel_bytes = std::size_t{v.channels} * v.bytes_per_sample;
    return with_pixels(pixel_bytes, [&](auto pixels) {
        PixelTable<decltype(pixels)> colors(pixels);
        for (std::uint64_t y = 0; y < v.height; y += step) {
            const std::uint8_t* row = v.data + y * v.row_stride;
            for (std::uint64_t x = 0; x < v.width; x += step) {
                const std::uint8_t* p = row + x * pixel_bytes;
                if (colors.find_or_add(colors.key(p), p) < 0) return false;
            }
        }
        return true;
    });
}

// --- exact integer sums and their bounds -------------------------------------

// With G = s0 + s(c1) + s(c2) at a point and k the sample scale, the defined
// addends are rounded forms of G k/3, (G k/3)^2, s0 s1 k^2, s0^2 k^2,
// s1^2 k^2, |G - G'| k/3 and |alpha - alpha'| k. These are their integer parts.
struct Sums {
    std::uint64_t n = 0, edges = 0, alphas = 0;
    std::uint64_t gray = 0, gray2 = 0, cross = 0, first2 = 0, second2 = 0, edge = 0, alpha = 0;
};

// Below this many points no integer sum can overflow: G^2 < 2^35.2 for
// 16-bit samples, and the rounding bounds stay far below 2^-30.
constexpr std::uint64_t kMaxExactPoints = std::uint64_t{1} << 26;

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// How many points, edge steps and alpha steps the grid has.
void count_terms(const ImageView& v, const Grid& g, Sums& s) {
    const std::uint64_t columns = grid_count(v.width, g.step), rows = grid_count(v.height, g.step);
    s.n = columns * rows;
    s.edges = (columns - 1) * rows + columns * (rows - 1);
    s.alphas = g.has_alpha ? (columns - 1) * rows : 0;
}

// 16-bit samples, whose sums need 64-bit terms: one point at a time.
Sums integer_sums_u16(const ImageView& v, const Grid& g) {
    const std::size_t advance = g.step * std::size_t{v.channels} * 2;
    const std::size_t rise = g.step * v.row_stride;
    const unsigned alpha = v.channels - 1u;
    auto at = [](const std::uint8_t* p, unsigned c) -> std::uint64_t { return read16(p + 2 * c); };
    auto gray_at = [&](const std::uint8_t* p) { return at(p, 0) + at(p, g.c1) + at(p, g.c2); };
    Sums s;
    for (std::uint64_t y = 0; y < v.height; y += g.step) {
        const std::uint8_t* p = v.data + y * v.row_stride;
        for (std::uint64_t x = 0; x < v.width; x += g.step, p += advance) {
            const std::uint64_t s0 = at(p, 0), s1 = at(p, g.c1), gray = gray_at(p);
            s.gray += gray;
            s.gray2 += gray * gray;
            s.cross += s0 * s1;
            s.first2 += s0 * s0;
            s.second2 += s1 * s1;
            if (x > 0) {
                s.edge += distance(gray, gray_at(p - advance));
                if (g.has_alpha) s.alpha += distance(at(p, alpha), at(p - advance, alpha));
            }
            if (y > 0) s.edge += distance(gray, gray_at(p - rise));
        }
    }
    count_terms(v, g, s);
    return s;
}

// 8-bit samples: each run's values gathered as 16-bit rows for the sums
// kernel (grid_sums.hpp).
Sums integer_sums_u8(const ImageView& v, const Grid& g) {
    constexpr std::size_t kRunPoints = simd::kGridRun;
    const std::size_t advance = g.step * std::size_t{v.channels};
    const std::size_t rise = g.step * v.row_stride;
    const unsigned alpha_channel = v.channels - 1u;
    const std::uint64_t columns = grid_count(v.width, g.step);
    // When a row is one run, its grays serve as the next row's upper ones.
    const bool one_run = columns <= kRunPoints;
    std::uint16_t buffers[2][kRunPoints], first[kRunPoints], second[kRunPoints], alpha[kRunPoints];
    std::uint16_t* gray = buffers[0];
    std::uint16_t* upper = buffers[1];
    std::uint64_t sums[simd::kGridSums] = {};
    const simd::GridSums& grid_sums = simd::kernels<simd::GridSums>();
    std::uint64_t seams = 0, alpha_seams = 0;  // steps from one run into the next
    for (std::uint64_t y = 0; y < v.height; y += g.step) {
        const std::uint8_t* row = v.data + y * v.row_stride;
        std::uint16_t left_gray = 0, left_alpha = 0;
        for (std::uint64_t x = 0; x < columns; x += kRunPoints) {
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(kRunPoints, columns - x));
            const std::uint8_t* p = row + x * advance;
            for (std::size_t i = 0; i < count; ++i, p += advance) {
                first[i] = p[0];
                second[i] = p[g.c1];
                gray[i] = static_cast<std::uint16_t>(first[i] + second[i] + p[g.c2]);
                if (g.has_alpha) alpha[i] = p[alpha_channel];
            }
            if (y > 0 && !one_run) {
                const std::uint8_t* q = row + x * advance - rise;
                for (std::size_t i = 0; i < count; ++i, q += advance) {
                    upper[i] = static_cast<std::uint16_t>(q[0] + q[g.c1] + q[g.c2]);
                }
            }
            grid_sums.grid_sums_u8(simd::GridRun{gray, first, second, y > 0 ? upper : nullptr,
                                                 g.has_alpha ? alpha : nullptr},
                                   count, sums);
            if (x > 0) {
                seams += distance(gray[0], left_gray);
                if (g.has_alpha) alpha_seams += distance(alpha[0], left_alpha);
            }
            left_gray = gray[count - 1];
            left_alpha = alpha[count - 1];
        }
        if (one_run) std::swap(gray, upper);
    }
    Sums s;
    s.gray = sums[0];
    s.gray2 = sums[1];
    s.cross = sums[2];
    s.first2 = sums[3];
    s.second2 = sums[4];
    s.edge = sums[5] + sums[6] + seams;
    s.alpha = sums[7] + alpha_seams;
    count_terms(v, g, s);
    return s;
}

// A defined sum as its exact value and a bound on its distance from it.
struct Estimate {
    long double value, error;
};

constexpr long double kDoubleUnit = 0x1p-53L;  // double rounding, relative
constexpr long double kLongUnit = 0x1p-64L;    // long double rounding, relative

// Each of the `terms` addends carries at most 16 double roundings relative
// to its exact value (a handful suffice: scale, products, sums, the
// division by 3) plus `absolute` units of 2^-53; summing nonnegative
// addends in long double adds at most terms * 2^-63 relative. Both are
// doubled for what converting the integer sum adds.
Estimate estimate(std::uint64_t sum, long double factor, std::uint64_t terms,
                  long double absolute) {
    const long double value = static_cast<long double>(sum) * factor;
    const long double t = static_cast<long double>(terms);
    const long double relative = 16 * kDoubleUnit + 2 * t * kLongUnit;
    return {value, 2 * (value * relative + t * absolute * kDoubleUnit)};
}

enum class Side { Below, Above, Unsure };

// Where the defined statistic lies relative to `threshold`, given an
// estimate within `error` of it. The margin also covers the few double and
// long double roundings between the sums and the comparison.
Side side(long double value, long double error, long double threshold) {
    const long double margin = error + (std::fabs(value) + threshold) * 0x1p-45L;
    if (value - margin > threshold) return Side::Above;
    if (value + margin < threshold) return Side::Below;
    return Side::Unsure;
}

long double relative(const Estimate& e) { return e.value > 0 ? e.error / e.value : 0; }

std::optional<TileMode> decide_by_bounds(const Sums& s, double scale) {
    const long double n = static_cast<long double>(s.n);
    const long double k = scale == 1.0 ? 1.0L : 1.0L / 257;  // 255 / 65535 = 1 / 257
    if (s.alphas > 0) {
        const Estimate alpha = estimate(s.alpha, k, s.alphas, 0);
        const Side above = side(alpha.value / n, alpha.error / n, kAlphaEdge);
        if (above == Side::Above) return TileMode::Predictive;
        if (above == Side::Unsure) return std::nullopt;
    }
    // An edge addend is the difference of two gray levels of at most 255,
    // each within 16 roundings of its exact value: 4096 units absolute.
    const Estimate edge = estimate(s.edge, k / 3, s.edges, 4096);
    const long double gradient = edge.value / n, gradient_error = edge.error / n;
    const Side busy = side(gradient, gradient_error, kBusyGradient);
    if (busy == Side::Unsure) return std::nullopt;
    if (busy == Side::Above) {
        const Estimate gray = estimate(s.gray, k / 3, s.n, 0);
        const Estimate gray2 = estimate(s.gray2, k * k / 9, s.n, 0);
        const long double mean = gray.value / n, mean_error = gray.error / n;
        const long double square = gray2.value / n, square_error = gray2.error / n;
        const long double variance = square - mean * mean;
        const long double variance_error = square_error + (2 * mean + mean_error) * mean_error +
                                           (square + mean * mean) * 0x1p-50L;
        const Side flat = side(variance, variance_error, kFlatVariance);
        if (flat == Side::Below) return TileMode::Predictive;
        if (flat == Side::Unsure) return std::nullopt;
    }
    const Estimate cross = estimate(s.cross, k * k, s.n, 0);
    const Estimate first2 = estimate(s.first2, k * k, s.n, 0);
    const Estimate second2 = estimate(s.second2, k * k, s.n, 0);
    const long double correlation =
        cross.value / std::sqrt(std::max(first2.value * second2.value, 1.0L));
    const long double correlation_error =
        correlation * (relative(cross) + relative(first2) + relative(second2));
    const Side correlated = side(correlation, correlation_error, kCorrelated);
    const Side smooth = side(gradient, gradient_error, kSmoothGradient);
    if (correlated == Side::Below || smooth == Side::Above) return TileMode::Predictive;
    if (correlated == Side::Above && smooth == Side::Below) return TileMode::Wavelet;
    return std::nullopt;
}

}  // namespace

std::optional<TileMode> classify_by_bounds(const ImageView& v) {
    validate(v);
    const Grid g = grid_of(v);
    if (grid_count(v.width, g.step) * grid_count(v.height, g.step) > kMaxExactPoints) {
        return std::nullopt;
    }
    const Sums sums = v.bytes_per_sample == 2 ? integer_sums_u16(v, g) : integer_sums_u8(v, g);
    return decide_by_bounds(sums, g.scale);
}

TileMode classify_tile_plain(const ImageView& v) {
    validate(v);
    const Grid g = grid_of(v);
    const std::size_t pixel_bytes = std::size_t{v.channels} * v.bytes_per_sample;
    // Keys point into the caller's pixels, which outlive the call. The set
    // stops growing past 256 members: one more proves the palette out.
    std::unordered_set<std::string_view> colors;
    for (std::uint64_t y = 0; y < v.height; y += g.step) {
        const auto* row = reinterpret_cast<const char*>(v.data + y * v.row_stride);
        for (std::uint64_t x = 0; x < v.width; x += g.step) {
            if (colors.size() <= 256) colors.emplace(row + x * pixel_bytes, pixel_bytes);
        }
    }
    if (colors.size() <= 256) return TileMode::Palette;
    return decide(plain_stats(v, g));
}

namespace {

// The decision once the colors are known to be more than 256.
TileMode classify_busy(const ImageView& v, const Grid& g) {
    if (const std::optional<TileMode> mode = classify_by_bounds(v)) return *mode;
    return decide(plain_stats(v, g));
}

}  // namespace

TileMode classify_tile(const ImageView& v) {
    validate(v);
    const Grid g = grid_of(v);
    if (few_colors(v, g.step)) return TileMode::Palette;
    return classify_busy(v, g);
}

// With a step of 1 the grid is every pixel in raster order, the palette
// coder's own scan: counting the colors and coding the palette are one pass.
TileMode classify_tile(const ImageView& v, Bytes& palette) {
    validate(v);
    const Grid g = grid_of(v);
    palette.clear();
    if (g.step == 1) {
        palette = encode_palette(v);
        if (!palette.empty()) return TileMode::Palette;
    } else if (few_colors(v, g.step)) {
        return TileMode::Palette;
    }
    return classify_busy(v, g);
}

}  // namespace quor::v2
