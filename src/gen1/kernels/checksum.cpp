// SPDX-License-Identifier: MIT
// Byte checksum, block XOR and frame difference. The loops are shaped so that
// GCC's cheap -O2 vectoriser takes them: fixed-length inner blocks, no
// reductions across blocks, and no aliasing questions inside a block.
#include "gen1/kernels/kernels.hpp"

namespace quor::gen1 {

namespace {

// 255 * 4096 fits a uint32 lane sum, so a block needs no widening per byte.
constexpr uint64_t kSumBlock = 4096;
constexpr uint64_t kXorBlock = 16;
constexpr uint64_t kDiffBlock = 16;

uint32_t sum_block(const uint8_t* data) {
    uint32_t sum = 0;
    for (uint64_t i = 0; i < kSumBlock; ++i) {
        sum += data[i];
    }
    return sum;
}

// Distance in bytes from a to b, so overlap tests need no comparison of
// pointers into different objects.
uintptr_t distance(const void* a, const void* b) {
    return reinterpret_cast<uintptr_t>(b) - reinterpret_cast<uintptr_t>(a);
}

void xor_block(uint8_t* target, const uint8_t* source) {
    uint8_t t[kXorBlock];
    uint8_t s[kXorBlock];
    std::memcpy(t, target, kXorBlock);
    std::memcpy(s, source, kXorBlock);
    for (uint64_t i = 0; i < kXorBlock; ++i) {
        t[i] ^= s[i];
    }
    std::memcpy(target, t, kXorBlock);
}

void diff_block(const uint8_t* prev, const uint8_t* curr, float* diff) {
    uint8_t p[kDiffBlock];
    uint8_t c[kDiffBlock];
    float d[kDiffBlock];
    std::memcpy(p, prev, kDiffBlock);
    std::memcpy(c, curr, kDiffBlock);
    for (uint64_t i = 0; i < kDiffBlock; ++i) {
        d[i] = static_cast<float>(c[i]) - static_cast<float>(p[i]);
    }
    std::memcpy(diff, d, sizeof d);
}

bool ranges_overlap(const void* a, uint64_t a_bytes, const void* b, uint64_t b_bytes) {
    return distance(a, b) < a_bytes || distance(b, a) < b_bytes;
}

}  // namespace

uint32_t calculate_checksum_raw(const uint8_t* data, uint64_t size) {
    uint64_t sum = 0;
    uint64_t i = 0;
    for (; size - i >= kSumBlock; i += kSumBlock) {
        sum += sum_block(data + i);
    }
    for (; i < size; ++i) {
        sum += data[i];
    }
    return static_cast<uint32_t>(sum % 4294967295u);
}

void block_xor_raw(uint8_t* target, const uint8_t* source, uint64_t size) {
    // A block reads 16 source bytes before it stores; that matches the
    // sequential order unless the source starts less than 16 bytes before the
    // target, where a byte written one step earlier must be read back.
    const uintptr_t lag = distance(source, target);
    const bool blocks = lag == 0 || lag >= kXorBlock;
    uint64_t i = 0;
    if (blocks) {
        for (; size - i >= kXorBlock; i += kXorBlock) {
            xor_block(target + i, source + i);
        }
    }
    for (; i < size; ++i) {
        target[i] ^= source[i];
    }
}

void calculate_frame_diff_raw(const uint8_t* prev, const uint8_t* curr, float* diff,
                              uint64_t size) {
    // Blocks read ahead of their stores; when diff shares memory with an
    // input only the element order keeps the result defined.
    const uint64_t bytes = size * sizeof(float);
    const bool blocks =
        !ranges_overlap(diff, bytes, prev, size) && !ranges_overlap(diff, bytes, curr, size);
    uint64_t i = 0;
    if (blocks) {
        for (; size - i >= kDiffBlock; i += kDiffBlock) {
            diff_block(prev + i, curr + i, diff + i);
        }
    }
    for (; i < size; ++i) {
        diff[i] = static_cast<float>(curr[i]) - static_cast<float>(prev[i]);
    }
}

}  // namespace quor::gen1
