// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "v2_core/internal.hpp"

namespace quor::v2 {

namespace {

// Sample size has to agree twice: between the two views, and with the width that bit_depth
// implies. Two matching 1-byte views compared at depth 16 are therefore refused.
bool comparable(const ImageView& a, const ImageView& b, std::uint8_t bit_depth) {
    if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
        a.bytes_per_sample != b.bytes_per_sample) {
        return false;
    }
    return valid_bit_depth(bit_depth) && a.bytes_per_sample == bytes_per_sample(bit_depth);
}

// width * height * channels * bps, tested by division so no product wraps.
std::size_t difference_bytes(const ImageView& v) {
    // Each factor divides limit, so none of them may be zero here.
    const std::uint64_t limit = Bytes().max_size();
    std::uint64_t bytes = v.width;
    for (const std::uint64_t factor :
         {std::uint64_t{v.height}, std::uint64_t{v.channels}, std::uint64_t{v.bytes_per_sample}}) {
        if (bytes > limit / factor) throw std::bad_alloc();
        bytes *= factor;
    }
    return static_cast<std::size_t>(bytes);
}

}  // namespace

Status compare_images(const ImageView& first, const ImageView& second, std::uint8_t bit_depth,
                      CompareResult& compared) {
    return status_of(ErrorCode::Internal, [&] {
        validate(first);
        validate(second);
        if (!comparable(first, second, bit_depth)) {
            throw std::invalid_argument("images are not comparable");
        }
        // Measuring one view is enough, since comparable() has already matched both shapes.
        const std::size_t bytes = difference_bytes(first);
        const std::uint8_t bps = first.bytes_per_sample;

        // Results are reset only after the checks above, so rejected images leave the caller's
        // earlier values untouched.
        compared.difference.assign(bytes, 0);
        compared.mse = 0.0;
        compared.maximum_error = 0;
        compared.psnr = 0.0;

        // A 16-bit squared error needs 32 bits, so a double sum over a large
        // image drops low bits that the extended accumulator still holds.
        long double squared = 0.0L;
        // Advances bps bytes per sample in row, pixel, channel order, so the loops fill exactly
        // the bytes assigned above.
        std::uint8_t* out = compared.difference.data();
        for (std::uint32_t y = 0; y < first.height; ++y) {
            for (std::uint32_t x = 0; x < first.width; ++x) {
                for (std::uint8_t c = 0; c < first.channels; ++c) {
                    const std::uint32_t a = sample(first, x, y, c);
                    const std::uint32_t b = sample(second, x, y, c);
                    // Subtracting the smaller from the larger keeps the unsigned result from
                    // wrapping: 3 and 5 give 2.
                    const std::uint32_t delta = a > b ? a - b : b - a;
                    compared.maximum_error = std::max(compared.maximum_error, delta);
                    *out++ = static_cast<std::uint8_t>(delta);
                    // Two-byte differences are stored low byte first: 300 becomes 0x2C, 0x01.
                    if (bps == 2) *out++ = static_cast<std::uint8_t>(delta >> 8);
                    squared += static_cast<long double>(std::uint64_t{delta} * delta);
                }
            }
        }
        // Counts samples, not pixels, so the mean runs over all channels: 2x2 with 3 channels at 2
        // bytes is 24 / 2 = 12.
        const long double sample_count = static_cast<long double>(bytes / bps);
        compared.mse = static_cast<double>(squared / sample_count);
        // Peak follows bit_depth rather than storage size: 10 bits give 1023, although samples
        // take two bytes.
        const double peak = std::ldexp(1.0, bit_depth) - 1.0;
        // Identical images would divide by zero, so they report infinity. At 8 bits an mse of 1
        // gives 10 * log10(65025), about 48.13 dB.
        compared.psnr = compared.mse == 0.0 ? std::numeric_limits<double>::infinity()
                                            : 10.0 * std::log10(peak * peak / compared.mse);
    });
}

}  // namespace quor::v2
