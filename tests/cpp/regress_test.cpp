// SPDX-License-Identifier: MIT
// Replays every saved fuzz finding, tests/cpp/data/regress/<target>/<file>,
// through the same function the fuzz target runs. A finding that comes back
// aborts this test the way it stopped the fuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace {

namespace fs = std::filesystem;

// Maps folder names to fuzz functions and feeds stored files to them. The table's keys become the
// test parameters through target_names(); a parameter then picks both a folder below kRegressRoot
// and a function from the same table. Regular files in that folder are read whole and passed on
// one at a time. The last test goes the other way, from folders back to table keys, so the two
// sides cannot drift apart unnoticed.
const std::map<std::string, quor::fuzz::Target>& targets() {
    static const std::map<std::string, quor::fuzz::Target> table = {
        {"parse_container", quor::fuzz::parse_container_target},
        {"decode", quor::fuzz::decode_target},
        {"decode_checked", quor::fuzz::decode_checked_target},
        {"decode_roi", quor::fuzz::decode_roi_target},
        {"decode_region", quor::fuzz::decode_region_target},
        {"rewrite_metadata", quor::fuzz::rewrite_metadata_target},
        {"predictive", quor::fuzz::predictive_target},
        {"palette", quor::fuzz::palette_target},
        {"wavelet_tile", quor::fuzz::wavelet_tile_target},
        {"round_trip", quor::fuzz::round_trip_target},
        {"gen1_filters", quor::fuzz::gen1_filters_target},
        {"gen1_tiling", quor::fuzz::gen1_tiling_target},
        {"gen1_header", quor::fuzz::gen1_header_target},
        {"gen1_lossy", quor::fuzz::gen1_lossy_target},
    };
    return table;
}

std::vector<std::string> target_names() {
    std::vector<std::string> names;
    for (const auto& entry : targets()) names.push_back(entry.first);
    return names;
}

const fs::path kRegressRoot = fs::path(QUOR_TEST_DATA) / "regress";

// Stream-buffer iterators copy the raw bytes without skipping whitespace. A file that cannot be
// opened gives an empty vector, not an error, so the caller has to compare sizes.
std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A wrong QUOR_TEST_DATA would otherwise replay nothing and pass.
::testing::AssertionResult root_exists() {
    if (fs::is_directory(kRegressRoot)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << kRegressRoot << " is not a folder";
}

class Replay : public ::testing::TestWithParam<std::string> {};

TEST_P(Replay, SavedInputsRunClean) {
    ASSERT_TRUE(root_exists());
    const fs::path dir = kRegressRoot / GetParam();
    const quor::fuzz::Target target = targets().at(GetParam());
    int replayed = 0;
    // A target without a folder is not an error: the loop is passed over and the test ends as
    // skipped.
    if (fs::is_directory(dir)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            // Subfolders are neither replayed nor descended into.
            if (!entry.is_regular_file()) continue;
            SCOPED_TRACE(entry.path().string());
            const std::vector<std::uint8_t> bytes = read_file(entry.path());
            // Stops a failed open or short read from being replayed as a smaller input and counted
            // as a pass.
            ASSERT_EQ(bytes.size(), entry.file_size());
            target(bytes.data(), bytes.size());
            ++replayed;
        }
    }
    if (replayed == 0) GTEST_SKIP() << "no saved findings in " << dir;
}

// The key itself becomes the test name, so table keys must keep to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(target_names()),
                         [](const auto& info) { return info.param; });

// A folder named after no target would never be replayed.
TEST(Replay, EveryFolderNamesATarget) {
    ASSERT_TRUE(root_exists());
    for (const fs::directory_entry& entry : fs::directory_iterator(kRegressRoot)) {
        if (entry.is_directory()) {
            // EXPECT lets the walk go on, so one run reports every misnamed folder.
            EXPECT_EQ(targets().count(entry.path().filename().string()), 1u) << entry.path();
        }
    }
}

}  // namespace
