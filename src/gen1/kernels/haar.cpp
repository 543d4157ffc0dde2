// SPDX-License-Identifier: MIT
// Single Haar wavelet levels. Quadrants are row-major with row stride ow; the
// sums run strictly left to right before the one multiplication, so results
// do not depend on how the compiler would regroup them.
#include "gen1/kernels/kernels.hpp"

namespace quor::gen1 {

// Each 2 x 2 block yields one coefficient per quadrant. The block 1, 2 over 3, 4 gives ll 2.5, hl
// -0.5, lh -1 and hh 0.
void haar_2d_raw(const float* b, float* ll, float* hl, float* lh, float* hh, int32_t h,
                 int32_t w) {
    if (h <= 1 || w <= 1) {
        return;
    }
    const size_t oh = static_cast<size_t>(h / 2);
    const size_t ow = static_cast<size_t>(w / 2);
    // The input stride is the full w, not 2 * ow. For w = 5 the pairs cover four columns, yet the
    // next row still starts five samples on.
    const size_t stride = static_cast<size_t>(w);
    for (size_t y = 0; y < oh; ++y) {
        const float* top = b + 2 * y * stride;
        const float* bottom = top + stride;
        for (size_t x = 0; x < ow; ++x) {
            const float a = top[2 * x];
            const float b1 = top[2 * x + 1];
            const float c = bottom[2 * x];
            const float d = bottom[2 * x + 1];
            const size_t i = y * ow + x;
            ll[i] = (((a + b1) + c) + d) * 0.25f;
            hl[i] = (((a - b1) + c) - d) * 0.25f;
            lh[i] = (((a + b1) - c) - d) * 0.25f;
            hh[i] = (((a - b1) - c) + d) * 0.25f;
        }
    }
}

// The factor 0.25 was spent in the analysis, so this needs only sums. From 2.5, -0.5, -1, 0 it
// forms s = 2 and e = 3, then 1, 2 over 3, 4 again.
void ihaar_2d_raw(const float* ll, const float* hl, const float* lh, const float* hh, float* b,
                  int32_t oh, int32_t ow) {
    if (oh <= 0 || ow <= 0) {
        return;
    }
    const size_t rows = static_cast<size_t>(oh);
    const size_t cols = static_cast<size_t>(ow);
    const size_t stride = 2 * cols;
    for (size_t y = 0; y < rows; ++y) {
        float* top = b + 2 * y * stride;
        float* bottom = top + stride;
        for (size_t x = 0; x < cols; ++x) {
            const size_t i = y * cols + x;
            const float s = ll[i] + hl[i];
            const float e = ll[i] - hl[i];
            top[2 * x] = (s + lh[i]) + hh[i];
            top[2 * x + 1] = (e + lh[i]) - hh[i];
            bottom[2 * x] = (s - lh[i]) - hh[i];
            bottom[2 * x + 1] = (e - lh[i]) + hh[i];
        }
    }
}

void haar_planes_raw(const float* b, uint64_t planes, int32_t h, int32_t w, float* ll,
                     float* hl, float* lh, float* hh) {
    // This must precede the unsigned casts, where a negative side would turn into a huge plane
    // size.
    if (h <= 1 || w <= 1) {
        return;
    }
    const uint64_t in_size = static_cast<uint64_t>(h) * static_cast<uint64_t>(w);
    // Each side is halved before multiplying. A 5 x 5 plane advances the input by 25 samples but
    // each quadrant by 4, not 25 / 4 = 6.
    const uint64_t out_size = static_cast<uint64_t>(h / 2) * static_cast<uint64_t>(w / 2);
    for (uint64_t p = 0; p < planes; ++p) {
        const uint64_t o = p * out_size;
        haar_2d_raw(b + p * in_size, ll + o, hl + o, lh + o, hh + o, h, w);
    }
}

void ihaar_planes_raw(const float* ll, const float* hl, const float* lh, const float* hh,
                      uint64_t planes, int32_t oh, int32_t ow, float* b) {
    if (oh <= 0 || ow <= 0) {
        return;
    }
    const uint64_t in_size = static_cast<uint64_t>(oh) * static_cast<uint64_t>(ow);
    for (uint64_t p = 0; p < planes; ++p) {
        const uint64_t i = p * in_size;
        // An output plane holds four times the samples of a quadrant. With 2 x 3 quadrants, plane
        // 1 reads from offset 6 and writes from offset 24.
        ihaar_2d_raw(ll + i, hl + i, lh + i, hh + i, b + 4 * i, oh, ow);
    }
}

}  // namespace quor::gen1
