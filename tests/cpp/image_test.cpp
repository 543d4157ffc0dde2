// SPDX-License-Identifier: MIT
// Image validation (and the entry points that rely on it), sample access and
// the small shared records.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "thrown_message.hpp"
#include "v2_core/internal.hpp"

namespace {

using namespace quor::v2;
using codec_test::thrown_message;

// Views of every kind validate refuses, plus one it accepts. Several kinds
// come in two shapes, so no rule holds only for a 1 x 1 view.
struct ViewCase {
    const char* name;
    std::uint32_t width, height;
    std::uint8_t channels, bps;
    // Bytes from one row to the next; a valid view needs at least width * channels * bps.
    std::size_t row_stride;
    bool null_data;
    const char* message;  // nullptr: valid
};

// The stride rows are one byte under the need, such as 4 * 3 * 1 = 12 against 11. The other bad
// rows have a stride that is large enough for their own numbers, so the stride rule can't be what
// refuses them.
const ViewCase kViews[] = {
    {"compact_stride", 3, 2, 3, 2, 18, false, nullptr},
    {"stride_one_short", 3, 2, 3, 2, 17, false, "row stride is too small"},
    {"stride_one_short_16bit", 4, 2, 2, 2, 15, false, "row stride is too small"},
    {"stride_one_short_rgb", 4, 2, 3, 1, 11, false, "row stride is too small"},
    {"seventeen_channels", 1, 1, 17, 1, 17, false, "invalid image view"},
    {"seventeen_channels_2x2", 2, 2, 17, 1, 34, false, "invalid image view"},
    {"zero_channels", 1, 1, 0, 1, 0, false, "invalid image view"},
    {"zero_channels_wide_stride", 2, 2, 0, 1, 4, false, "invalid image view"},
    {"three_byte_samples", 1, 1, 1, 3, 3, false, "invalid image view"},
    {"three_byte_samples_2x2", 2, 2, 3, 3, 18, false, "invalid image view"},
    {"zero_byte_samples", 1, 1, 1, 0, 0, false, "invalid image view"},
    {"zero_width", 0, 1, 1, 1, 0, false, "invalid image view"},
    {"zero_width_wide_stride", 0, 2, 3, 1, 11, false, "invalid image view"},
    {"zero_height", 1, 0, 1, 1, 1, false, "invalid image view"},
    {"zero_height_wide_stride", 2, 0, 1, 1, 4, false, "invalid image view"},
    {"null_data_one_pixel", 1, 1, 1, 1, 1, true, "invalid image view"},
};

// validate and every entry point that takes a tile view, which must refuse
// a bad view with validate's own exception and message.
struct EntryPoint {
    const char* name;
    void (*call)(const ImageView&);
};

// Lambdas without captures convert to the plain function pointer in EntryPoint. Results are
// dropped because the test looks at nothing but the exception.
const EntryPoint kEntryPoints[] = {
    {"validate", [](const ImageView& v) { validate(v); }},
    {"classify_tile", [](const ImageView& v) { classify_tile(v); }},
    {"encode_predictive", [](const ImageView& v) { encode_predictive(v); }},
    {"encode_palette", [](const ImageView& v) { encode_palette(v); }},
};

class ViewRules : public ::testing::TestWithParam<std::tuple<EntryPoint, ViewCase>> {};

TEST_P(ViewRules, RefuseBadViews) {
    const auto& [entry, c] = GetParam();
    // Larger than any view in the table, so a view let through reads nothing outside.
    const std::vector<std::uint8_t> pixels(256, 0);
    const ImageView v{c.null_data ? nullptr : pixels.data(), c.width, c.height, c.channels, c.bps,
                      c.row_stride};
    // The valid row has no message and expects "no exception", so each entry point is also shown
    // to accept a good view, not just to refuse bad ones.
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { entry.call(v); }),
              c.message ? c.message : "no exception");
}

INSTANTIATE_TEST_SUITE_P(
    Views, ViewRules,
    ::testing::Combine(::testing::ValuesIn(kEntryPoints), ::testing::ValuesIn(kViews)),
    [](const auto& info) {
        // Joins both names, as in validate_compact_stride. Test names must be unique within the
        // suite and use only letters, digits and underscores, so new table entries have to keep to
        // that.
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

TEST(Sample, ReadsLittleEndianAndStride) {
    // The 0xFF pair is the padding of row 0. A reader that ignored the stride would return 0xFFFF
    // for the second row instead of 0x5678.
    const std::uint8_t bytes[] = {0x34, 0x12, 0xFF, 0xFF, 0x78, 0x56};
    ImageView v{bytes, 1, 2, 1, 2, 4};  // stride 4: two padding bytes per row
    EXPECT_EQ(sample(v, 0, 0, 0), 0x1234u);
    EXPECT_EQ(sample(v, 0, 1, 0), 0x5678u);
    ImageView narrow{bytes, 3, 1, 2, 1, 6};
    // Pixel 2, channel 1 of a two-channel 8-bit row is byte 2 * 2 + 1 = 5.
    EXPECT_EQ(sample(narrow, 2, 0, 1), 0x56u);
}

TEST(Bytes, PutAndReadRoundTrip) {
    Bytes out;
    put16(out, 0xBEEF);
    put32(out, 0xDEADBEEFu);
    put64(out, 0x0123456789ABCDEFull);
    // With a sample size of 1 the high byte is dropped, so 0x1234 is stored as 0x34.
    append_sample(out, 0x1234, 1);
    append_sample(out, 0x1234, 2);
    ASSERT_EQ(out.size(), 2u + 4 + 8 + 1 + 2);
    EXPECT_EQ(out[0], 0xEF);  // low byte first
    EXPECT_EQ(read16(out.data()), 0xBEEF);
    // The fields are packed without padding, at offsets 0, 2, 6, 14 and 15, so the read helpers
    // must cope with addresses that are not multiples of the value's size.
    EXPECT_EQ(read32(out.data() + 2), 0xDEADBEEFu);
    EXPECT_EQ(read64(out.data() + 6), 0x0123456789ABCDEFull);
    EXPECT_EQ(out[14], 0x34);
    EXPECT_EQ(read16(out.data() + 15), 0x1234);
}

TEST(Records, Defaults) {
    CodecStats stats;
    EXPECT_EQ(stats.effective_threads, 1u);
    // 7 is not one of the tile modes; counting it must leave all four counters at zero. The loop
    // below then adds one tile of each mode, so a mode counted in the wrong place would show up as
    // 0 or 2.
    count_mode(stats, static_cast<TileMode>(7));
    EXPECT_EQ(stats.raw_tiles + stats.predictive_tiles + stats.palette_tiles + stats.wavelet_tiles, 0u);
    for (TileMode mode : {TileMode::Raw, TileMode::Predictive, TileMode::Palette, TileMode::Wavelet}) {
        count_mode(stats, mode);
    }
    EXPECT_EQ(stats.raw_tiles, 1u);
    EXPECT_EQ(stats.predictive_tiles, 1u);
    EXPECT_EQ(stats.palette_tiles, 1u);
    EXPECT_EQ(stats.wavelet_tiles, 1u);

    Status ok;
    EXPECT_TRUE(static_cast<bool>(ok));
    // Success depends on the code alone; a message does not turn an Ok status into a failure.
    ok.message = "still fine";
    EXPECT_TRUE(static_cast<bool>(ok));
    const Status bad = failure(ErrorCode::CorruptData, std::runtime_error("broken"));
    EXPECT_FALSE(static_cast<bool>(bad));
    EXPECT_EQ(bad.message, "broken");
}

// What each Status entry point turns a thrown exception into; `other` is the
// entry point's own code for the rest.
struct GuardCase {
    const char* name;
    void (*body)();
    // Passed to status_of as the fallback code for exceptions that have no code of their own.
    ErrorCode other;
    ErrorCode code;
    std::string message;
};

class StatusOf : public ::testing::TestWithParam<GuardCase> {};

TEST_P(StatusOf, MapsWhatTheBodyThrows) {
    const GuardCase& c = GetParam();
    const Status status = status_of(c.other, c.body);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
}

// For the cancelled, invalid_argument and bad_alloc rows the fallback differs from the expected
// code, so a mapping that merely returned the fallback would fail. The two runtime_error rows use
// different fallbacks to show that the code follows it, and overflow_error, which derives from
// runtime_error, takes the same path. The bad_alloc text is read from the exception because it
// varies between standard libraries.
INSTANTIATE_TEST_SUITE_P(
    Bodies, StatusOf,
    ::testing::Values(
        GuardCase{"returns", [] {}, ErrorCode::Internal, ErrorCode::Ok, ""},
        GuardCase{"cancelled", [] { throw OperationCancelled(); }, ErrorCode::CorruptData,
                  ErrorCode::Cancelled, "operation cancelled"},
        GuardCase{"invalid_argument", [] { throw std::invalid_argument("bad option"); },
                  ErrorCode::Internal, ErrorCode::InvalidArgument, "bad option"},
        GuardCase{"bad_alloc", [] { throw std::bad_alloc(); }, ErrorCode::CorruptData,
                  ErrorCode::ResourceLimit, std::bad_alloc().what()},
        GuardCase{"runtime_error_corrupt", [] { throw std::runtime_error("broken"); },
                  ErrorCode::CorruptData, ErrorCode::CorruptData, "broken"},
        GuardCase{"runtime_error_internal", [] { throw std::runtime_error("zstd failed"); },
                  ErrorCode::Internal, ErrorCode::Internal, "zstd failed"},
        GuardCase{"overflow_error", [] { throw std::overflow_error("too large"); },
                  ErrorCode::CorruptData, ErrorCode::CorruptData, "too large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Records, EnumValuesAreFixed) {
    // Checked while compiling, so renumbering one of these enumerators stops the build instead of
    // failing a test run.
    static_assert(static_cast<int>(TileMode::Wavelet) == 3);
    static_assert(static_cast<int>(CodecMode::Wavelet) == 4);
    static_assert(static_cast<int>(SearchPreset::Extreme) == 2);
    static_assert(static_cast<int>(ExecutionPolicy::Threaded) == 1);
    static_assert(static_cast<int>(ErrorCode::Cancelled) == 5);
    static_assert(sizeof(TileMode) == 1 && sizeof(ErrorCode) == 1);
    // Status must convert to bool only explicitly, as the casts in the tests above do. The extra
    // parentheses keep the comma between the template arguments from splitting the macro's
    // argument.
    EXPECT_FALSE((std::is_convertible_v<Status, bool>));
}

}  // namespace
