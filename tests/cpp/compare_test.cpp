// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "v2_core/v2_core.hpp"

namespace {

using quor::v2::CompareResult;
using quor::v2::ErrorCode;
using quor::v2::ImageView;
using quor::v2::Status;
using Bytes = std::vector<std::uint8_t>;

// Pins what compare_images reports for pairs it accepts (difference raster, mean squared error,
// maximum error, PSNR) and that a refused pair gets a code and message with the result left alone.
// Accepted pairs go through compare_ok on small byte buffers wrapped by view; refused pairs come
// from a table run by CompareRefuses. An ImageView only points at samples, so each buffer has to
// outlive the views made from it.
ImageView view(const Bytes& data, std::uint32_t width, std::uint32_t height,
               std::uint8_t channels, std::uint8_t bps) {
    return quor::v2::compact_view(data.data(), width, height, channels, bps);
}

// Steps by 7 modulo 256, so no value repeats within 256 samples and a sample read from the wrong
// place shows up as a difference.
Bytes ramp(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

// Uses EXPECT, so after a refused comparison the test goes on with whatever r holds, and its later
// checks may fail too.
CompareResult compare_ok(const ImageView& a, const ImageView& b, std::uint8_t depth) {
    CompareResult r;
    const Status status = quor::v2::compare_images(a, b, depth, r);
    EXPECT_TRUE(status) << status.message;
    return r;
}

TEST(Compare, IdenticalImages) {
    const Bytes pixels = ramp(5 * 3 * 4);
    const CompareResult r = compare_ok(view(pixels, 5, 3, 4, 1), view(pixels, 5, 3, 4, 1), 8);
    EXPECT_EQ(r.difference, Bytes(pixels.size(), 0));
    EXPECT_EQ(r.mse, 0.0);
    EXPECT_EQ(r.maximum_error, 0u);
    EXPECT_EQ(r.psnr, std::numeric_limits<double>::infinity());
}

TEST(Compare, OneApartEverywhere) {
    const Bytes a = ramp(7 * 2 * 3);
    Bytes b = a;
    // No sample wraps here: of the 42 values only index 36 is 255, and being even it goes down to
    // 254, while none is 0. A wrap would make that difference 255 instead of 1.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i % 2 ? a[i] + 1 : a[i] - 1);
    const CompareResult r = compare_ok(view(a, 7, 2, 3, 1), view(b, 7, 2, 3, 1), 8);
    EXPECT_EQ(r.difference, Bytes(a.size(), 1));
    EXPECT_EQ(r.mse, 1.0);
    EXPECT_EQ(r.maximum_error, 1u);
    EXPECT_DOUBLE_EQ(r.psnr, 10.0 * std::log10(65025.0));
    EXPECT_NEAR(r.psnr, 48.13, 0.005);
}

TEST(Compare, SixteenBitExtremes) {
    const Bytes zeros(2 * 2, 0x00);
    const Bytes full(2 * 2, 0xFF);
    // Each error is the full 16-bit range, so the mean squared error equals the squared peak, the
    // ratio is 1 and PSNR is exactly 0. One square, 4294836225, still fits 32 unsigned bits, but
    // the sum of the two does not.
    const CompareResult r = compare_ok(view(zeros, 2, 1, 1, 2), view(full, 2, 1, 1, 2), 16);
    EXPECT_EQ(r.difference, full);
    EXPECT_EQ(r.maximum_error, 65535u);
    EXPECT_EQ(r.mse, 65535.0 * 65535.0);
    EXPECT_EQ(r.psnr, 0.0);
}

TEST(Compare, DifferenceIsAbsoluteAndLittleEndian) {
    // Samples 0x1234 vs 0x0034 and 0x0001 vs 0x0301: both orders of a and b.
    const Bytes a = {0x34, 0x12, 0x01, 0x00};
    const Bytes b = {0x34, 0x00, 0x01, 0x03};
    // Depth 10 sets only the peak, 1023: samples above it are compared as stored, giving errors
    // 0x1200 and 0x0300. The mean squared error, 10911744, then exceeds 1023 squared and PSNR is
    // negative, about -10.2.
    const CompareResult r = compare_ok(view(a, 1, 1, 2, 2), view(b, 1, 1, 2, 2), 10);
    EXPECT_EQ(r.difference, (Bytes{0x00, 0x12, 0x00, 0x03}));
    EXPECT_EQ(r.maximum_error, 0x1200u);
    const double mse = (0x1200 * 0x1200 + 0x300 * 0x300) / 2.0;
    EXPECT_EQ(r.mse, mse);
    EXPECT_DOUBLE_EQ(r.psnr, 10.0 * std::log10(1023.0 * 1023.0 / mse));
}

TEST(Compare, MeanIsNotRoundedToIntegers) {
    const Bytes a = {10, 10, 10};
    const Bytes b = {11, 10, 12};
    const CompareResult r = compare_ok(view(a, 3, 1, 1, 1), view(b, 3, 1, 1, 1), 8);
    // Errors 1, 0 and 2 give squares summing to 5 over three samples; integer division would give
    // 1.
    EXPECT_DOUBLE_EQ(r.mse, 5.0 / 3.0);
    EXPECT_EQ(r.maximum_error, 2u);
}

TEST(Compare, RowStridesMayDiffer) {
    const std::uint32_t width = 3, height = 4;
    const Bytes packed = ramp(width * height * 2);
    // Rows of 6 bytes sit 11 bytes apart. The filler 0xEE (238) is above the largest packed
    // sample, 23 * 7 + 3 = 164, so reading any padding as pixels gives a nonzero difference.
    const std::size_t stride = width * 2 + 5;
    Bytes padded(stride * height, 0xEE);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::copy(packed.begin() + y * width * 2, packed.begin() + (y + 1) * width * 2,
                  padded.begin() + y * stride);
    }
    ImageView wide = view(padded, width, height, 2, 1);
    wide.row_stride = stride;
    const CompareResult r = compare_ok(view(packed, width, height, 2, 1), wide, 8);
    EXPECT_EQ(r.difference, Bytes(packed.size(), 0));
    EXPECT_EQ(r.maximum_error, 0u);
    EXPECT_EQ(r.psnr, std::numeric_limits<double>::infinity());
}

struct RefusedCase {
    const char* name;
    ImageView first;
    ImageView second;
    std::uint8_t bit_depth;
    ErrorCode code;
    const char* message;
};

// Has to stay alive for the whole run, because the views in the case table point into it. Its 128
// bytes hold a 4 x 4 image of four two-byte channels.
const Bytes kPixels = ramp(4 * 4 * 4 * 2);

ImageView with_stride(ImageView v, std::size_t stride) {
    v.row_stride = stride;
    return v;
}

ImageView with_data(ImageView v, const std::uint8_t* data) {
    v.data = data;
    return v;
}

class CompareRefuses : public ::testing::TestWithParam<RefusedCase> {};

// The result starts with recognizable values, so a refused call that clears or partly fills it is
// caught.
TEST_P(CompareRefuses, ResultUntouched) {
    const RefusedCase& k = GetParam();
    CompareResult r;
    r.difference = {9};
    r.mse = 2.5;
    r.maximum_error = 7;
    r.psnr = 3.5;
    const Status status = quor::v2::compare_images(k.first, k.second, k.bit_depth, r);
    EXPECT_EQ(status.code, k.code);
    EXPECT_EQ(status.message, k.message);
    EXPECT_EQ(r.difference, Bytes{9});
    EXPECT_EQ(r.mse, 2.5);
    EXPECT_EQ(r.maximum_error, 7u);
    EXPECT_EQ(r.psnr, 3.5);
}

constexpr const char* kNotComparable = "images are not comparable";

// Both dimensions near 2^32 with 16 two-byte channels: the byte count
// overflows 64 bits and must be refused before anything is read.
ImageView overflowing() { return view(kPixels, 0xFFFFFFFFu, 0xFFFFFFFFu, 16, 2); }

// Case names become test name suffixes, so they keep to letters, digits and underscores. Depth 8
// goes with one-byte samples, 10 and 16 with two. The short stride is 7 where a row needs 4 * 2 =
// 8 bytes. The overflow row takes its text from std::bad_alloc itself, since the standard leaves
// that wording to the implementation.
INSTANTIATE_TEST_SUITE_P(
    Compare, CompareRefuses,
    ::testing::Values(
        RefusedCase{"widths", view(kPixels, 4, 4, 1, 1), view(kPixels, 3, 4, 1, 1), 8,
                    ErrorCode::InvalidArgument, kNotComparable},
        RefusedCase{"heights", view(kPixels, 4, 4, 1, 1), view(kPixels, 4, 3, 1, 1), 8,
                    ErrorCode::InvalidArgument, kNotComparable},
        RefusedCase{"channels_3_4", view(kPixels, 4, 4, 3, 1), view(kPixels, 4, 4, 4, 1), 8,
                    ErrorCode::InvalidArgument, kNotComparable},
        RefusedCase{"sample_sizes", view(kPixels, 4, 4, 1, 1), view(kPixels, 4, 4, 1, 2), 16,
                    ErrorCode::InvalidArgument, kNotComparable},
        RefusedCase{"depth_10_one_byte", view(kPixels, 4, 4, 1, 1), view(kPixels, 4, 4, 1, 1),
                    10, ErrorCode::InvalidArgument, kNotComparable},
        RefusedCase{"depth_8_two_bytes", view(kPixels, 4, 4, 1, 2), view(kPixels, 4, 4, 1, 2),
                    8, ErrorCode::InvalidArgument, kNotComparable},
        RefusedCase{"depth_12", view(kPixels, 4, 4, 1, 2), view(kPixels, 4, 4, 1, 2), 12,
                    ErrorCode::InvalidArgument, kNotComparable},
        RefusedCase{"first_null", with_data(view(kPixels, 1, 1, 1, 1), nullptr),
                    view(kPixels, 1, 1, 1, 1), 8, ErrorCode::InvalidArgument,
                    "invalid image view"},
        RefusedCase{"second_17_channels", view(kPixels, 1, 1, 1, 1), view(kPixels, 1, 1, 17, 1),
                    8, ErrorCode::InvalidArgument, "invalid image view"},
        RefusedCase{"second_stride_short", view(kPixels, 4, 4, 2, 1),
                    with_stride(view(kPixels, 4, 4, 2, 1), 7), 8, ErrorCode::InvalidArgument,
                    "row stride is too small"},
        RefusedCase{"size_overflow", overflowing(), overflowing(), 16, ErrorCode::ResourceLimit,
                    std::bad_alloc().what()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
