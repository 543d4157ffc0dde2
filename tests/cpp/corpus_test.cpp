// SPDX-License-Identifier: MIT
// Every encode of the recorded corpus must reproduce its container, its tile
// payloads and its decoded pixels, with the detected kernels and with the
// scalar twins forced.
#include <gtest/gtest.h>

#include "corpus.hpp"
#include "v2_simd/simd.hpp"

namespace {

namespace corpus = codec_test::corpus;
using quor::v2::CodecMode;

struct CorpusParam {
    bool scalar;
    CodecMode codec;
};

void PrintTo(const CorpusParam& p, std::ostream* os) {
    *os << (p.scalar ? "scalar kernels, " : "detected kernels, ") << corpus::codec_name(p.codec);
}

std::string param_name(const ::testing::TestParamInfo<CorpusParam>& info) {
    return std::string(info.param.scalar ? "scalar_" : "detected_") +
           corpus::codec_name(info.param.codec);
}

class Corpus : public ::testing::TestWithParam<CorpusParam> {
protected:
    void SetUp() override { quor::v2::simd::force_scalar_kernels(GetParam().scalar); }
    void TearDown() override { quor::v2::simd::force_scalar_kernels(false); }
};

// Digests exist for the releases the project has linked; a packager's build
// with another libzstd (QUOR_ZSTD=SYSTEM) has nothing to compare against.
TEST_P(Corpus, ReproducesRecordedBytes) {
    const auto payloads = corpus::read_digests(corpus::payload_file());
    const auto containers = corpus::read_digests(corpus::container_file());
    if (payloads.empty() && containers.empty()) {
        GTEST_SKIP() << "no digests are recorded for libzstd " << ZSTD_versionString();
    }
    ASSERT_FALSE(payloads.empty()) << "no recorded digests in " << corpus::payload_file();
    ASSERT_FALSE(containers.empty()) << "no recorded digests in " << corpus::container_file();
    corpus::Images images;
    for (const corpus::Case& c : corpus::cases_for(images, GetParam().codec)) {
        const corpus::Digests got = corpus::digests_of(c);
        const auto recorded = payloads.find(c.id);
        const auto container = containers.find(c.id);
        ASSERT_NE(recorded, payloads.end()) << c.id << " was never recorded";
        ASSERT_NE(container, containers.end()) << c.id << " has no container digest";
        ASSERT_EQ(recorded->second.size(), 2u) << c.id;
        EXPECT_EQ(got.payloads, recorded->second[0]) << c.id << ": tile payloads changed";
        EXPECT_EQ(got.pixels, recorded->second[1]) << c.id << ": decoded pixels changed";
        EXPECT_EQ(got.container, container->second.at(0)) << c.id << ": container bytes changed";
    }
}

std::vector<CorpusParam> params() {
    std::vector<CorpusParam> out;
    for (bool scalar : {false, true}) {
        for (CodecMode codec : corpus::kCodecs) out.push_back({scalar, codec});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Paths, Corpus, ::testing::ValuesIn(params()), param_name);

// The same encodes on several workers: bytes may not depend on the thread count.
TEST(CorpusThreads, ThreadedMatchesSynchronous) {
    corpus::Images images;
    int compared = 0;
    for (const corpus::Case& c : corpus::cases_for(images, CodecMode::Auto)) {
        if (c.image->width < 256 || c.options.tile_size != 64) continue;
        quor::v2::EncodeOptions threaded = c.options;
        threaded.execution = quor::v2::ExecutionPolicy::Threaded;
        threaded.threads = 3;
        EXPECT_EQ(codec_test::encode(*c.image, threaded), codec_test::encode(*c.image, c.options))
            << c.id;
        ++compared;
    }
    EXPECT_GT(compared, 0) << "no corpus case is wide enough for several workers";
}

}  // namespace
