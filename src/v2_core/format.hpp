// SPDX-License-Identifier: MIT
// Every number the QUO2 format defines, and the names the module gives them.
// The byte layout they fit into is drawn at the top of container.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quor::v2 {

constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'U', 'O', '2'};
constexpr std::uint8_t kFormatVersion = 2;

constexpr std::size_t kContainerHeaderBytes = 26;
constexpr std::size_t kIndexEntryBytes = 32;

// Bits of the flags byte (ContainerInfo::flags); bits 2-7 are written 0 and
// ignored when read.
constexpr std::uint8_t kFlagLossless = 0x01;      // informative; the decoder ignores it
constexpr std::uint8_t kFlagDecorrelated = 0x02;  // channels 0 and 2 stored minus channel 1

// A pixel stays within 32 bytes (16 two-byte samples), which the size
// arithmetic of rows, tiles and raw-size bounds counts on.
constexpr std::uint8_t kMinChannels = 1;
constexpr std::uint8_t kMaxChannels = 16;

// Tile positions are 16-bit in the index.
constexpr std::uint32_t kMaxImageSide = 65535;

// The smallest keeps the grid within kMaxTileCount; the largest bounds the
// wavelet coder's padded planes and every tile buffer.
constexpr std::uint16_t kMinTileSize = 16;
constexpr std::uint16_t kMaxTileSize = 256;

// (11 - quality) scales the quantizer step and the distortion weight, so it
// must stay positive.
constexpr std::uint8_t kMinQuality = 1;
constexpr std::uint8_t kMaxQuality = 10;

// The parser copies the block on every parse; 16 MiB is far beyond any
// color profile or XMP packet.
constexpr std::uint32_t kMaxMetadataBytes = 16777216;
// 4096 x 4096: the grid of the largest image in the smallest tiles.
constexpr std::uint32_t kMaxTileCount = 16777216;
static_assert(std::uint64_t{(kMaxImageSide + kMinTileSize - 1) / kMinTileSize} *
                  ((kMaxImageSide + kMinTileSize - 1) / kMinTileSize) ==
              kMaxTileCount);

constexpr std::array<std::uint8_t, 3> kBitDepths = {8, 10, 16};

constexpr bool valid_bit_depth(std::uint8_t bit_depth) {
    for (const std::uint8_t depth : kBitDepths) {
        if (depth == bit_depth) return true;
    }
    return false;
}

// Samples take one byte at bit depth 8 and two (little-endian) otherwise.
constexpr std::uint8_t bytes_per_sample(std::uint8_t bit_depth) { return bit_depth == 8 ? 1 : 2; }

// Stored in the container index, so the numbers are part of the format.
enum class TileMode : std::uint8_t { Raw = 0, Predictive = 1, Palette = 2, Wavelet = 3 };
constexpr std::array<std::string_view, 4> kTileModeNames = {"raw", "predictive", "palette",
                                                            "wavelet"};

// The entropy byte of an index entry.
constexpr std::uint8_t kEntropyStored = 0;  // payload as the tile method produced it
constexpr std::uint8_t kEntropyZstd = 1;    // payload is one Zstandard frame
constexpr std::array<std::string_view, 2> kEntropyNames = {"stored", "zstd"};

// The layers byte of an index entry: every tile is one quality layer.
constexpr std::uint8_t kTileLayers = 1;

// Names of SearchPreset and CodecMode values, indexed by value.
constexpr std::array<std::string_view, 3> kPresetNames = {"Fast", "Balanced", "Extreme"};
constexpr std::array<std::string_view, 5> kCodecNames = {"auto", "raw", "predictive", "palette",
                                                         "wavelet"};

}  // namespace quor::v2
