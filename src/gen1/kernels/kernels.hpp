// SPDX-License-Identifier: MIT
// Plain first-generation kernels, free of Python. Kernels trust the sizes they
// are given; the module bindings check arrays against them first. Functions
// that validate their own arguments say so and throw before touching memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quor::gen1 {

// --- color (color.cpp) ----------------------------------------------------

// YCoCg-R of w*h consecutive (R, G, B) triples, in place.
void ycocg_forward_raw(int32_t* d, uint64_t w, uint64_t h);

// Inverse of ycocg_forward_raw on n consecutive (Y, Co, Cg) triples, in place;
// exact for integers that float32 represents.
void ycocg_inverse_raw(float* d, uint64_t n);

// --- Haar (haar.cpp) --------------------------------------------------------

// One analysis level of an h x w plane into four (h/2) x (w/2) quadrants.
// Writes nothing when h <= 1 or w <= 1; an odd last row or column is ignored.
void haar_2d_raw(const float* b, float* ll, float* hl, float* lh, float* hh, int32_t h,
                 int32_t w);

// One synthesis level of four oh x ow quadrants into a 2oh x 2ow plane.
void ihaar_2d_raw(const float* ll, const float* hl, const float* lh, const float* hh, float* b,
                  int32_t oh, int32_t ow);

// haar_2d_raw over `planes` consecutive h x w planes and their quadrants.
void haar_planes_raw(const float* b, uint64_t planes, int32_t h, int32_t w, float* ll,
                     float* hl, float* lh, float* hh);

// ihaar_2d_raw over `planes` consecutive oh x ow quadrant planes.
void ihaar_planes_raw(const float* ll, const float* hl, const float* lh, const float* hh,
                      uint64_t planes, int32_t oh, int32_t ow, float* b);

// --- byte kernels (checksum.cpp) --------------------------------------------

// Sum of the bytes modulo 2^32 - 1.
uint32_t calculate_checksum_raw(const uint8_t* data, uint64_t size);

// target[i] ^= source[i] in increasing i, also when the runs overlap.
void block_xor_raw(uint8_t* target, const uint8_t* source, uint64_t size);

// diff[i] = curr[i] - prev[i] as float32.
void calculate_frame_diff_raw(const uint8_t* prev, const uint8_t* curr, float* diff,
                              uint64_t size);

// --- strided views ------------------------------------------------------------

// Element access through byte strides, as NumPy lays out a view; negative or
// unaligned strides are allowed, hence memcpy for every element.
template <typename T>
struct StridedView {
    using Byte = std::conditional_t<std::is_const_v<T>, const unsigned char, unsigned char>;

    T* data = nullptr;
    std::array<ptrdiff_t, 4> shape{};
    std::array<ptrdiff_t, 4> strides{};  // in bytes

    Byte* address(ptrdiff_t i0, ptrdiff_t i1, ptrdiff_t i2 = 0, ptrdiff_t i3 = 0) const {
        return reinterpret_cast<Byte*>(data) + i0 * strides[0] + i1 * strides[1] +
               i2 * strides[2] + i3 * strides[3];
    }
    std::remove_const_t<T> get(ptrdiff_t i0, ptrdiff_t i1, ptrdiff_t i2 = 0,
                               ptrdiff_t i3 = 0) const {
        std::remove_const_t<T> v;
        std::memcpy(&v, address(i0, i1, i2, i3), sizeof v);
        return v;
    }
    void put(std::remove_const_t<T> v, ptrdiff_t i0, ptrdiff_t i1, ptrdiff_t i2 = 0,
             ptrdiff_t i3 = 0) const {
        std::memcpy(address(i0, i1, i2, i3), &v, sizeof v);
    }
};

// --- filters (filters.cpp) --------------------------------------------------

// For each of h rows of w residuals, the index 0..3 of the plane whose row
// costs least (sum of |low byte as int8|), ties to the lower index. The
// planes hold h*w elements each and h*w < 2^31.
void select_best_filters_raw(const int16_t* r0, const int16_t* r1, const int16_t* r2,
                             const int16_t* r3, int32_t h, int32_t w, uint8_t* out);

// out = arr - Paeth(left, above, above_left), wrapped to 16 bits, over the
// rows and columns of arr. Throws std::invalid_argument, before writing, when
// a neighbour plane or out has fewer rows or columns than arr.
void paeth_filter_raw(const StridedView<const int16_t>& arr,
                      const StridedView<const int16_t>& left,
                      const StridedView<const int16_t>& above,
                      const StridedView<const int16_t>& above_left,
                      const StridedView<int16_t>& out);

// --- tiling (tiling.cpp) ----------------------------------------------------

// Where a tile sits in a grid of gh x gw blocks of 16 x 16 samples.
struct TilePlace {
    int32_t ty = 0;
    int32_t tx = 0;
    int32_t tile_size = 0;
    int32_t gh = 0;
    int32_t gw = 0;
};

// Copies the blocks of a tile that lie inside the grid, grid to tile or tile
// to grid. Views are (block row, row, block column, column). Throws
// std::invalid_argument, before writing, when the copy would address outside
// either view.
void tile_copy_raw(const StridedView<const float>& grid, const StridedView<float>& tile,
                   const TilePlace& place);
void untile_copy_raw(const StridedView<const float>& tile, const StridedView<float>& grid,
                     const TilePlace& place);

// --- header (header.cpp) ----------------------------------------------------

struct HeaderFields {
    uint32_t w = 0;
    uint32_t h = 0;
    uint32_t channels = 0;
    uint32_t m_len = 0;
};

// Reads the numeric fields of the 17-byte file header; throws
// std::invalid_argument when fewer than 17 bytes are given.
HeaderFields parse_header_bytes(const uint8_t* d, uint64_t size);

// --- lossy band codec (lossy_band.cpp) --------------------------------------

struct QuantSteps {
    float q1 = 1.0f;  // level-1 detail step
    float q2 = 1.0f;  // level-2 detail step
    float nf = 0.0f;  // dead zone of all detail bands, encoder only
};

QuantSteps quant_steps(int32_t quality, bool bit10);

// Bands 0..6: level-2 LL (rounded), level-2 HL, LH, HH (step q2), level-1
// HL, LH, HH (step q1).
struct ChannelBands {
    std::array<std::vector<int16_t>, 7> bands;
};

void process_channel_to_bands(const float* input, int32_t h, int32_t w, ChannelBands& out,
                              float q1, float q2, float nf);

// The three layers of `chans` consecutive h x w planes as little-endian int16
// bytes: l0 = band 0, l1 = bands 1-3, l2 = bands 4-6 of every plane.
std::array<std::string, 3> encode_lossy_layers(const float* planes, int32_t chans, int32_t h,
                                               int32_t w, const QuantSteps& steps);

// Header byte, then each compressed layer as uint32 length and bytes. Throws
// std::overflow_error when a layer does not fit its length field.
std::string assemble_lossy_payload(int32_t quality,
                                   const std::array<std::string_view, 3>& compressed);

struct LossyPayload {
    int32_t quality = 0;
    std::array<std::string_view, 3> layers;  // compressed, inside the payload
};

// Throws std::invalid_argument when a length field or the bytes it announces
// run past the payload.
LossyPayload split_lossy_payload(std::string_view payload);

// Throws std::invalid_argument when w, h or chans is negative or a layer
// holds fewer values than the padded geometry needs. Run before allocating
// the output, so that no size the layers do not back is ever allocated.
void check_lossy_layers(const std::array<std::string_view, 3>& layers, int32_t w, int32_t h,
                        int32_t chans);

// Rebuilds an h x w x chans uint8 image from decompressed layers, after
// check_lossy_layers.
void decode_lossy_layers(const std::array<std::string_view, 3>& layers, int32_t w, int32_t h,
                         int32_t chans, const QuantSteps& steps, uint8_t* out);

// --- files (files.cpp) ------------------------------------------------------

// Writes data to path, truncating an existing file. Throws std::runtime_error
// when the file cannot be opened, written or closed.
void save_file(const std::string& path, std::string_view data);

// Reads the whole file; throws std::runtime_error when it cannot be opened or read.
std::string load_file(const std::string& path);

}  // namespace quor::gen1
