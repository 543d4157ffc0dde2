// SPDX-License-Identifier: MIT
#include <thread>

#include "v2_core/v2_core.hpp"
#include "v2_simd/simd.hpp"

namespace quor::v2 {

// Forwards to the simd module; rewrite_metadata compares its result with each tile's stored
// checksum.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) { return simd::crc32(data, size); }

RuntimeInfo runtime_info() {
    RuntimeInfo info;
#if defined(__x86_64__)
    // Fixed at compile time: this names the build target, not a probe of the host.
    info.architecture = "x86_64";
#elif defined(__aarch64__)
    info.architecture = "aarch64";
#else
    info.architecture = "unknown";
#endif
    info.simd = simd::has_avx2() ? "avx2" : "scalar";
    const unsigned threads = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; reporting 1 keeps the result at
    // least 1.
    info.hardware_threads = threads == 0 ? 1 : threads;
    return info;
}

}  // namespace quor::v2
