// SPDX-License-Identifier: MIT
// First-generation lossy band decode with the layer decompression replaced by
// a stand-in that passes bytes through, so the fuzzer controls the layers
// directly. Geometry is carved from the front; the rest is the payload, or
// planes to encode first. Short layers must be refused before any read.
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "gen1/kernels/kernels.hpp"

namespace quor::fuzz {
namespace {

struct Geometry {
    std::int32_t w = 0;
    std::int32_t h = 0;
    std::int32_t chans = 0;
};

bool decode(std::string_view payload, const Geometry& g, bool bit10) {
    gen1::LossyPayload split;
    try {
        split = gen1::split_lossy_payload(payload);
    } catch (const std::invalid_argument&) {
        return false;
    }
    // Sized exactly, so a write past the image is an AddressSanitizer report.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(g.w) * g.h * g.chans);
    try {
        gen1::decode_lossy_layers(split.layers, g.w, g.h, g.chans,
                                  gen1::quant_steps(split.quality, bit10), out.data());
    } catch (const std::invalid_argument&) {
        return false;
    }
    return true;
}

// Padded planes from the input bytes, encoded, then decoded as the image.
std::string encode(FuzzInput& in, const Geometry& g, bool bit10) {
    const std::int32_t ph = (g.h + 15) / 16 * 16;
    const std::int32_t pw = (g.w + 15) / 16 * 16;
    std::vector<float> planes(static_cast<std::size_t>(ph) * pw * g.chans);
    for (float& value : planes) value = in.u8();
    const std::int32_t quality = in.u8() % 16;
    const auto layers = gen1::encode_lossy_layers(planes.data(), g.chans, ph, pw,
                                                  gen1::quant_steps(quality, bit10));
    return gen1::assemble_lossy_payload(quality, {layers[0], layers[1], layers[2]});
}

}  // namespace

void gen1_lossy_target(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    Geometry g;
    g.w = static_cast<std::int32_t>(in.range(0, 80));
    g.h = static_cast<std::int32_t>(in.range(0, 80));
    g.chans = in.u8() % 5;
    const std::uint8_t mode = in.u8();
    const bool bit10 = (mode & 1) != 0;
    if (mode & 2) {
        const std::string payload = encode(in, g, bit10);
        QUOR_FUZZ_CHECK(decode(payload, g, bit10));
        return;
    }
    // A private copy makes the allocation end where the payload ends.
    const std::vector<char> payload(in.rest(), in.rest() + in.rest_size());
    decode({payload.data(), payload.size()}, g, bit10);
}

}  // namespace quor::fuzz

QUOR_FUZZ_ENTRY(quor::fuzz::gen1_lossy_target)
