// SPDX-License-Identifier: MIT
// The Zstandard-only floor of a container: the library calls that any
// encoder or decoder of the format must make, timed alone with the libzstd
// the module links. bench/floor.py loads this with ctypes.
//   compress:   one ZSTD_compressCCtx of each stored payload at `level`
//   decompress: one ZSTD_decompressDCtx of each stored frame
// Each pass reuses one context, as a worker thread of the codec does.
#include <zstd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "v2_core/internal.hpp"
#include "v2_simd/simd.hpp"

namespace {

using quor::v2::Bytes;
using Clock = std::chrono::steady_clock;

struct Frames {
    std::vector<Bytes> payloads;  // before Zstandard
    std::vector<const quor::v2::TileRecord*> tiles;
    quor::v2::ContainerInfo info;
};

Frames frames_of(const std::uint8_t* data, std::size_t size) {
    Frames f;
    f.info = quor::v2::parse_container(data, size);
    for (const quor::v2::TileRecord& tile : f.info.tiles) {
        if (tile.entropy != 1) continue;
        f.payloads.push_back(quor::v2::decompress_zstd(data + tile.offset, tile.size, tile.raw_size));
        f.tiles.push_back(&tile);
    }
    return f;
}

template <typename Pass>
int time_passes(int repeats, double* seconds, Pass pass) {
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        if (!pass()) return 1;
        seconds[r] = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return 0;
}

}  // namespace

// Fills seconds[0 .. repeats) with the time of each pass; returns 0, or 1 when
// the container is not valid or a call fails.
extern "C" int quor_floor_compress(const std::uint8_t* data, std::size_t size, int level,
                                   int repeats, double* seconds) {
    try {
        const Frames f = frames_of(data, size);
        ZSTD_CCtx* context = ZSTD_createCCtx();
        Bytes out;
        const int failed = time_passes(repeats, seconds, [&] {
            for (const Bytes& payload : f.payloads) {
                out.resize(ZSTD_compressBound(payload.size()));
                const std::size_t n = ZSTD_compressCCtx(context, out.data(), out.size(), payload.data(),
                                                        payload.size(), level);
                if (ZSTD_isError(n)) return false;
            }
            return true;
        });
        ZSTD_freeCCtx(context);
        return failed;
    } catch (const std::exception&) {
        return 1;
    }
}

extern "C" int quor_floor_decompress(const std::uint8_t* data, std::size_t size, int repeats,
                                     double* seconds) {
    try {
        const Frames f = frames_of(data, size);
        ZSTD_DCtx* context = ZSTD_createDCtx();
        Bytes out;
        const int failed = time_passes(repeats, seconds, [&] {
            for (const quor::v2::TileRecord* tile : f.tiles) {
                out.resize(tile->raw_size);
                const std::size_t n = ZSTD_decompressDCtx(context, out.data(), out.size(),
                                                          data + tile->offset, tile->size);
                if (ZSTD_isError(n)) return false;
            }
            return true;
        });
        ZSTD_freeDCtx(context);
        return failed;
    } catch (const std::exception&) {
        return 1;
    }
}

// The codec's own decode of the whole container on the calling thread, with
// the detected kernels or (scalar != 0) the scalar twins, for comparisons
// with other builds of the same decoder.
extern "C" int quor_floor_decode(const std::uint8_t* data, std::size_t size, int scalar, int repeats,
                                 double* seconds) {
    quor::v2::DecodeOptions options;
    options.threads = 1;
    options.max_output_bytes = quor::v2::kFrontEndMaxOutputBytes;
    quor::v2::simd::force_scalar_kernels(scalar != 0);
    const int failed = time_passes(repeats, seconds, [&] {
        quor::v2::DecodeResult decoded;
        return static_cast<bool>(quor::v2::decode_image(data, size, options, decoded));
    });
    quor::v2::simd::force_scalar_kernels(false);
    return failed;
}
