// SPDX-License-Identifier: MIT
// First-generation lossy band codec, without the compression stage.
//
// Each plane (H x W, both multiples of 16) gets two Haar levels. Seven int16
// bands are kept per plane: level-2 LL rounded, level-2 HL/LH/HH quantized
// with step q2, level-1 HL/LH/HH with step q1; level-1 LL is rebuilt from
// level 2. All planes' bands are gathered into three layers:
//   l0 = band 0, l1 = bands 1-3, l2 = bands 4-6 (plane by plane),
// each serialised as little-endian int16 and compressed by the caller.
//
// Payload, little-endian:
//   0            1      header: (quality mod 16) << 4 | 9
//   1            4      size0, then size0 bytes of compressed l0
//   5 + size0    4      size1, then compressed l1
//   9 + s0 + s1  4      size2, then compressed l2
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/little_endian.hpp"
#include "gen1/kernels/kernels.hpp"

namespace quor::gen1 {

namespace {

constexpr uint8_t kHeaderLowNibble = 9;
constexpr uint64_t kMaxLayerBytes = 0xffffffffu;  // a uint32 length field

// Keeps the low 16 bits of the int32 conversion. Values outside int32 (and
// NaN) take the x86 conversion's 0x80000000, whose low bits are 0, instead of
// undefined behaviour.
int16_t low16(float rounded) {
    if (!(rounded >= -2147483648.0f && rounded < 2147483648.0f)) {
        return 0;
    }
    const auto bits = static_cast<uint32_t>(static_cast<int32_t>(rounded));
    return static_cast<int16_t>(static_cast<uint16_t>(bits));
}

// The dead zone test is strict: |v| equal to nf is still coded.
int16_t quantize(float v, float step, float nf) {
    if (nf > std::fabs(v)) {
        return 0;
    }
    return low16(std::roundf(v / step));
}

void append_le16(std::string& out, const std::vector<int16_t>& values) {
    for (const int16_t v : values) {
        const auto u = static_cast<uint16_t>(v);
        out.push_back(static_cast<char>(u & 0xff));
        out.push_back(static_cast<char>(u >> 8));
    }
}

const uint8_t* bytes_at(std::string_view data, uint64_t offset) {
    return reinterpret_cast<const uint8_t*>(data.data()) + offset;
}

int16_t value_at(std::string_view layer, uint64_t k) {
    return static_cast<int16_t>(common::read16(bytes_at(layer, 2 * k)));
}

void dequantize(std::string_view layer, uint64_t first, float step, std::vector<float>& band) {
    for (uint64_t i = 0; i < band.size(); ++i) {
        band[i] = static_cast<float>(value_at(layer, first + i)) * step;
    }
}

// Checked by division, since chans * 192 * gh * gw may not fit 64 bits.
void check_layer(std::string_view layer, uint64_t per_channel, int32_t chans) {
    const uint64_t values = layer.size() / 2;
    if (per_channel != 0 && values / per_channel < static_cast<uint64_t>(chans)) {
        throw std::invalid_argument("lossy layer holds too few values for the image");
    }
}

// The padded planes of a w x h image are 16 gh x 16 gw; w, h not negative.
struct Grid {
    uint64_t gh, gw;
    uint64_t level2_values() const { return 16 * gh * gw; }  // of one band
};

Grid grid_of(int32_t w, int32_t h) {
    return Grid{static_cast<uint64_t>((int64_t{h} + 15) / 16),
                static_cast<uint64_t>((int64_t{w} + 15) / 16)};
}

uint8_t clamp_pixel(float v) {
    if (v < 0.0f) {
        return 0;
    }
    if (v > 255.0f) {
        return 255;
    }
    return static_cast<uint8_t>(v);
}

// Work buffers of one channel's decode, sized once per call.
struct DecodePlanes {
    std::vector<float> ll2, hl2, lh2, hh2;  // level 2
    std::vector<float> ll1, hl1, lh1, hh1;  // level 1
    std::vector<float> plane;

    explicit DecodePlanes(uint64_t n2)
        : ll2(n2), hl2(n2), lh2(n2), hh2(n2), ll1(4 * n2), hl1(4 * n2), lh1(4 * n2),
          hh1(4 * n2), plane(16 * n2) {}
};

}  // namespace

QuantSteps quant_steps(int32_t quality, bool bit10) {
    const auto q = static_cast<float>(quality);
    const float ds = bit10 ? 32.0f : 8.0f;
    QuantSteps steps;
    steps.q1 = std::max(2.0f * ds - 1.5f * q, 1.0f);
    steps.q2 = std::max(ds - 0.75f * q, 1.0f);
    steps.nf = std::max(ds / 4.0f - 0.2f * q, 0.0f);
    return steps;
}

void process_channel_to_bands(const float* input, int32_t h, int32_t w, ChannelBands& out,
                              float q1, float q2, float nf) {
    const auto n1 = static_cast<size_t>(int64_t{h / 2} * int64_t{w / 2});
    const auto n2 = static_cast<size_t>(int64_t{h / 4} * int64_t{w / 4});
    std::vector<float> ll1(n1), hl1(n1), lh1(n1), hh1(n1);
    std::vector<float> ll2(n2), hl2(n2), lh2(n2), hh2(n2);
    haar_2d_raw(input, ll1.data(), hl1.data(), lh1.data(), hh1.data(), h, w);
    haar_2d_raw(ll1.data(), ll2.data(), hl2.data(), lh2.data(), hh2.data(), h / 2, w / 2);

    auto& bands = out.bands;
    bands[0].resize(n2);
    std::transform(ll2.begin(), ll2.end(), bands[0].begin(),
                   [](float v) { return low16(std::roundf(v)); });
    const std::vector<float>* details[6] = {&hl2, &lh2, &hh2, &hl1, &lh1, &hh1};
    for (int k = 0; k < 6; ++k) {
        const float step = k < 3 ? q2 : q1;
        const std::vector<float>& src = *details[k];
        bands[k + 1].resize(src.size());
        std::transform(src.begin(), src.end(), bands[k + 1].begin(),
                       [step, nf](float v) { return quantize(v, step, nf); });
    }
}

std::array<std::string, 3> encode_lossy_layers(const float* planes, int32_t chans, int32_t h,
                                               int32_t w, const QuantSteps& steps) {
    std::array<std::string, 3> layers;
    // Planes smaller than 2 x 2 give no band values; looping over chans of
    // them would only spend time.
    if (h < 2 || w < 2) {
        return layers;
    }
    const uint64_t plane_size = static_cast<uint64_t>(int64_t{h} * int64_t{w});
    ChannelBands bands;
    for (int32_t c = 0; c < chans; ++c) {
        process_channel_to_bands(planes + c * plane_size, h, w, bands, steps.q1, steps.q2,
                                 steps.nf);
        append_le16(layers[0], bands.bands[0]);
        for (int k = 1; k < 7; ++k) {
            append_le16(layers[k < 4 ? 1 : 2], bands.bands[k]);
        }
    }
    return layers;
}

std::string assemble_lossy_payload(int32_t quality,
                                   const std::array<std::string_view, 3>& compressed) {
    std::string payload(1, static_cast<char>((quality & 15) << 4 | kHeaderLowNibble));
    for (const std::string_view layer : compressed) {
        if (layer.size() > kMaxLayerBytes) {
            throw std::overflow_error("compressed layer is too large");
        }
        const auto size = static_cast<uint32_t>(layer.size());
        for (int i = 0; i < 4; ++i) {
            payload.push_back(static_cast<char>(size >> (8 * i) & 0xff));
        }
        payload.append(layer);
    }
    return payload;
}

LossyPayload split_lossy_payload(std::string_view payload) {
    if (payload.empty()) {
        throw std::invalid_argument("lossy payload is empty");
    }
    LossyPayload split;
    split.quality = static_cast<uint8_t>(payload[0]) >> 4;
    uint64_t offset = 1;
    for (std::string_view& layer : split.layers) {
        if (payload.size() - offset < 4) {
            throw std::invalid_argument("lossy payload is truncated");
        }
        const uint32_t size = common::read32(bytes_at(payload, offset));
        offset += 4;
        if (payload.size() - offset < size) {
            throw std::invalid_argument("lossy payload is truncated");
        }
        layer = payload.substr(offset, size);
        offset += size;
    }
    return split;
}

void check_lossy_layers(const std::array<std::string_view, 3>& layers, int32_t w, int32_t h,
                        int32_t chans) {
    if (w < 0 || h < 0 || chans < 0) {
        throw std::invalid_argument("image size must not be negative");
    }
    const uint64_t n2 = grid_of(w, h).level2_values();
    check_layer(layers[0], n2, chans);
    check_layer(layers[1], 3 * n2, chans);
    check_layer(layers[2], 12 * n2, chans);
}

void decode_lossy_layers(const std::array<std::string_view, 3>& layers, int32_t w, int32_t h,
                         int32_t chans, const QuantSteps& steps, uint8_t* out) {
    check_lossy_layers(layers, w, h, chans);
    const Grid grid = grid_of(w, h);
    const auto [gh, gw] = grid;
    const uint64_t n2 = grid.level2_values();
    // An image without pixels bounds no layer, so chans must not bound the
    // loop either: nothing is read or written.
    if (chans == 0 || n2 == 0) {
        return;
    }

    DecodePlanes p(n2);
    const auto oh2 = static_cast<int32_t>(4 * gh);
    const auto ow2 = static_cast<int32_t>(4 * gw);
    const uint64_t row = 16 * gw;
    const auto channels = static_cast<uint64_t>(chans);
    for (uint64_t c = 0; c < channels; ++c) {
        dequantize(layers[0], c * n2, 1.0f, p.ll2);
        dequantize(layers[1], (3 * c + 0) * n2, steps.q2, p.hl2);
        dequantize(layers[1], (3 * c + 1) * n2, steps.q2, p.lh2);
        dequantize(layers[1], (3 * c + 2) * n2, steps.q2, p.hh2);
        ihaar_2d_raw(p.ll2.data(), p.hl2.data(), p.lh2.data(), p.hh2.data(), p.ll1.data(), oh2,
                     ow2);
        dequantize(layers[2], (3 * c + 0) * 4 * n2, steps.q1, p.hl1);
        dequantize(layers[2], (3 * c + 1) * 4 * n2, steps.q1, p.lh1);
        dequantize(layers[2], (3 * c + 2) * 4 * n2, steps.q1, p.hh1);
        ihaar_2d_raw(p.ll1.data(), p.hl1.data(), p.lh1.data(), p.hh1.data(), p.plane.data(),
                     2 * oh2, 2 * ow2);
        for (uint64_t y = 0; y < static_cast<uint64_t>(h); ++y) {
            for (uint64_t x = 0; x < static_cast<uint64_t>(w); ++x) {
                out[(y * w + x) * channels + c] = clamp_pixel(p.plane[y * row + x]);
            }
        }
    }
}

}  // namespace quor::gen1
