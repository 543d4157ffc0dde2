// SPDX-License-Identifier: MIT
// Per-tile timing of encode_wavelet_tile and decode_wavelet_tile, built and
// run by wavelet_tiles.py against a build directory's static libraries.
//
// Usage: wavelet_tiles_timing REPEATS QUALITY WIDTH HEIGHT CHANNELS BPS FILE...
// Each FILE is one compact tile raster. One line per file, medians in
// microseconds: lossless encode, lossless decode, lossy encode (one trial at
// scale 1.0 with its reconstruction), lossy decode; then both payload sizes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "v2_core/internal.hpp"

namespace {

using quor::v2::Bytes;

template <typename Fn>
double median_us(int repeats, Fn fn) {
    std::vector<double> times;
    fn();  // warm-up
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        const auto stop = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fprintf(stderr, "usage: %s REPEATS QUALITY W H CH BPS FILE...\n", argv[0]);
        return 2;
    }
    const int repeats = std::atoi(argv[1]);
    const auto quality = static_cast<std::uint8_t>(std::atoi(argv[2]));
    const auto w = static_cast<std::uint32_t>(std::atoi(argv[3]));
    const auto h = static_cast<std::uint32_t>(std::atoi(argv[4]));
    const auto ch = static_cast<std::uint8_t>(std::atoi(argv[5]));
    const auto bps = static_cast<std::uint8_t>(std::atoi(argv[6]));
    for (int f = 7; f < argc; ++f) {
        std::ifstream in(argv[f], std::ios::binary);
        const Bytes pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (pixels.size() != std::size_t{w} * h * ch * bps) {
            std::fprintf(stderr, "%s: wrong size\n", argv[f]);
            return 1;
        }
        const quor::v2::ImageView tile{pixels.data(), w, h, ch, bps, std::size_t{w} * ch * bps};
        Bytes reconstructed;
        const Bytes lossless = quor::v2::encode_wavelet_tile(tile, quality, true, nullptr, 1.0f);
        const Bytes lossy = quor::v2::encode_wavelet_tile(tile, quality, false, &reconstructed, 1.0f);
        const auto decode = [&](const Bytes& p) {
            return quor::v2::decode_wavelet_tile(p.data(), p.size(), w, h, ch, bps);
        };
        if (decode(lossless) != pixels || decode(lossy) != reconstructed) {
            std::fprintf(stderr, "%s: round trip mismatch\n", argv[f]);
            return 1;
        }
        const double enc_lossless = median_us(repeats, [&] {
            return quor::v2::encode_wavelet_tile(tile, quality, true, nullptr, 1.0f);
        });
        const double dec_lossless = median_us(repeats, [&] { return decode(lossless); });
        const double enc_lossy = median_us(repeats, [&] {
            return quor::v2::encode_wavelet_tile(tile, quality, false, &reconstructed, 1.0f);
        });
        const double dec_lossy = median_us(repeats, [&] { return decode(lossy); });
        std::printf("%.1f %.1f %.1f %.1f %zu %zu\n", enc_lossless, dec_lossless, enc_lossy,
                    dec_lossy, lossless.size(), lossy.size());
    }
    return 0;
}
