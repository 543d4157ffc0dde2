// SPDX-License-Identifier: MIT
// Distinct pixel values of a tile in order of first appearance, at most 256:
// the palette coder's entries and the classifier's color count. Open
// addressing over a fixed table, so a tile allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quor::v2 {

// Up to 8 bytes as one integer; equal bytes, equal integers. Short keys are
// built in registers: copying them into a zeroed word that is read back at
// once stalls the load.
inline std::uint64_t pack(const std::uint8_t* p, std::size_t n) {
    std::uint64_t value = 0;
    if (n == 8) {
        std::memcpy(&value, p, 8);
        return value;
    }
    for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t{p[i]} << (8 * i);
    return value;
}

// Pixels of N <= 8 bytes packed into one integer: equal keys, equal pixels.
template <std::size_t N>
struct PackedPixels {
    struct Key {
        std::uint64_t value;
    };
    Key key(const std::uint8_t* p) const { return {pack(p, N)}; }
    bool same(Key a, Key b, const std::uint8_t*, const std::uint8_t*) const {
        return a.value == b.value;
    }
};

// Longer pixels: a hash of the bytes, confirmed by comparing them.
struct WidePixels {
    std::size_t bytes;
    struct Key {
        std::uint64_t value;
    };
    Key key(const std::uint8_t* p) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; i += 8) {
            const std::uint64_t word = pack(p + i, bytes - i < 8 ? bytes - i : 8);
            value = (value ^ word) * 0x100000001B3ull + (value >> 29);
        }
        return {value};
    }
    bool same(Key a, Key b, const std::uint8_t* p, const std::uint8_t* q) const {
        return a.value == b.value && std::memcmp(p, q, bytes) == 0;
    }
};

template <typename Pixels>
class PixelTable {
public:
    using Key = typename Pixels::Key;
    static constexpr std::size_t kCapacity = 256;

    explicit PixelTable(Pixels pixels) : pixels_(pixels) {}

    Key key(const std::uint8_t* p) const { return pixels_.key(p); }

    // Index of the value at `p` (whose key is `k`), adding it when new; -1
    // when it is new and the table is full. `p` must stay valid while the
    // table is in use.
    int find_or_add(Key k, const std::uint8_t* p) {
        // Fibonacci hashing spreads keys that differ only in their high bytes.
        std::size_t slot = static_cast<std::size_t>((k.value * kGolden) >> (64 - kSlotBits));
        for (;; slot = (slot + 1) & (kSlots - 1)) {
            const std::uint16_t s = slots_[slot];
            if (s == 0) break;
            if (pixels_.same(k, keys_[s - 1], p, first_[s - 1])) return s - 1;
        }
        if (count_ == kCapacity) return -1;
        keys_[count_] = k;
        first_[count_] = p;
        slots_[slot] = static_cast<std::uint16_t>(++count_);
        return static_cast<int>(count_ - 1);
    }

    std::size_t size() const { return count_; }
    // The first pixel seen with value i.
    const std::uint8_t* first(std::size_t i) const { return first_[i]; }

private:
    // Four slots per entry keep probe runs short.
    static constexpr unsigned kSlotBits = 10;
    static constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;  // 2^64 / golden ratio
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
    Pixels pixels_;
    std::uint16_t slots_[kSlots] = {};  // entry index + 1, 0 when free
    Key keys_[kCapacity];
    const std::uint8_t* first_[kCapacity];
    std::size_t count_ = 0;
};

// Calls f(pixels) with the key maker for pixels of `bytes` bytes, so that
// the caller's loop is compiled once per packed size.
template <typename F>
decltype(auto) with_pixels(std::size_t bytes, F&& f) {
    switch (bytes) {
        case 1: return f(PackedPixels<1>{});
        case 2: return f(PackedPixels<2>{});
        case 3: return f(PackedPixels<3>{});
        case 4: return f(PackedPixels<4>{});
        case 5: return f(PackedPixels<5>{});
        case 6: return f(PackedPixels<6>{});
        case 7: return f(PackedPixels<7>{});
        case 8: return f(PackedPixels<8>{});
        default: return f(WidePixels{bytes});
    }
}

}  // namespace quor::v2
