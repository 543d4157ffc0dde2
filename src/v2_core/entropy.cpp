// SPDX-License-Identifier: MIT
// The Zstandard stage: every non-raw tile payload is one one-shot frame.
// Contexts are per thread, so tile tasks never share one and take no lock.
#include <zstd.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "v2_core/internal.hpp"

namespace quor::v2 {
namespace {

struct CctxCloser {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

struct DctxCloser {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Created on the thread's first call and freed when the thread ends. A null
// result is kept: creation is tried once per thread.
ZSTD_CCtx* thread_cctx() {
    thread_local const std::unique_ptr<ZSTD_CCtx, CctxCloser> context(ZSTD_createCCtx());
    return context.get();
}

ZSTD_DCtx* thread_dctx() {
    thread_local const std::unique_ptr<ZSTD_DCtx, DctxCloser> context(ZSTD_createDCtx());
    return context.get();
}

int level_for(SearchPreset preset) {
    switch (preset) {
        case SearchPreset::Fast: return 3;
        case SearchPreset::Extreme: return 19;
        default: return 9;
    }
}

}  // namespace

Bytes compress_zstd(const Bytes& input, SearchPreset preset) {
    Bytes output;
    output.resize(compress_zstd_into(input.data(), input.size(), preset, output));
    return output;
}

std::size_t compress_zstd_into(const std::uint8_t* input, std::size_t size, SearchPreset preset,
                               Bytes& output) {
    const int level = level_for(preset);
    ZSTD_CCtx* context = thread_cctx();
    if (context == nullptr) throw std::bad_alloc();
    // Sized by the library's bound so compression never runs out of room.
    const std::size_t bound = ZSTD_compressBound(size);
    if (output.size() < bound) output.resize(bound);
    const std::size_t n = ZSTD_compressCCtx(context, output.data(), bound, input, size, level);
    if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
    return n;
}

// `expected` is the index's raw_size, already bounded by the parser, so a
// hostile frame cannot make this allocate more than that bound.
Bytes decompress_zstd(const std::uint8_t* input, std::size_t size, std::size_t expected) {
    Bytes output(expected);
    decompress_zstd_into(input, size, output.data(), expected);
    return output;
}

void decompress_zstd_into(const std::uint8_t* input, std::size_t size, std::uint8_t* output,
                          std::size_t expected) {
    ZSTD_DCtx* context = thread_dctx();
    if (context == nullptr) throw std::bad_alloc();
    const std::size_t actual = ZSTD_decompressDCtx(context, output, expected, input, size);
    if (ZSTD_isError(actual) || actual != expected) {
        throw std::runtime_error("invalid zstd tile payload");
    }
}

}  // namespace quor::v2
