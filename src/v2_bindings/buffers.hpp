// SPDX-License-Identifier: MIT
// Buffer rules shared by the register files: image buffers, container
// buffers and kernel buffers.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quor::bindings {

// Axes of extent 0 or 1 never compare strides; no axes is contiguous.
inline bool is_c_contiguous(pybind11::ssize_t item_size, pybind11::ssize_t ndim,
                            const std::vector<pybind11::ssize_t>& shape,
                            const std::vector<pybind11::ssize_t>& strides) {
    pybind11::ssize_t expected = item_size;
    for (pybind11::ssize_t axis = ndim - 1; axis >= 0; --axis) {
        if (shape[axis] > 1 && strides[axis] != expected) return false;
        expected *= shape[axis];
    }
    return true;
}

inline bool is_c_contiguous(const pybind11::buffer_info& info) {
    return is_c_contiguous(info.itemsize, info.ndim, info.shape, info.strides);
}

inline std::uint64_t byte_count(const pybind11::buffer_info& info) {
    return static_cast<std::uint64_t>(info.itemsize) * static_cast<std::uint64_t>(info.size);
}

// height * channels * width * bps. The product can pass 2^64 (2^31 x 2^31 x
// 16 x 2 wraps to 0), so it saturates: no buffer is that long.
inline std::uint64_t image_bytes(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                                 std::uint8_t bps) {
    const std::uint64_t row = std::uint64_t{width} * channels * bps;  // < 2^48
    if (height != 0 && row > UINT64_MAX / height) return UINT64_MAX;
    return row * height;
}

// Image-buffer rule: contiguity first, then exact length; both fail with the
// caller's message. Returns a private copy.
inline std::string copy_image_buffer(const pybind11::buffer_info& info, std::uint64_t expected,
                                     const char* message) {
    if (!is_c_contiguous(info) || byte_count(info) != expected) throw pybind11::value_error(message);
    return std::string(static_cast<const char*>(info.ptr), static_cast<std::size_t>(expected));
}

// Bytes that a core call reads without the interpreter lock. A `bytes`
// object cannot change, so it is read in place; any other buffer (bytearray,
// memoryview, NumPy array) could be changed by another thread meanwhile and
// is copied. Keeps the exporter alive while in use.
class HeldBytes {
public:
    const std::uint8_t* data() const {
        return static_cast<const std::uint8_t*>(in_place_ ? info_.ptr : copy_.data());
    }

    std::size_t size() const { return size_; }

protected:
    explicit HeldBytes(const pybind11::buffer& source)
        : info_(source.request()), in_place_(PyBytes_CheckExact(source.ptr())) {}

    const pybind11::buffer_info& info() const { return info_; }

    // Holds the first `size` bytes, which the caller has checked exist.
    void hold(std::size_t size) {
        size_ = size;
        if (!in_place_) copy_.assign(static_cast<const char*>(info_.ptr), size_);
    }

private:
    pybind11::buffer_info info_;
    std::string copy_;
    std::size_t size_ = 0;
    bool in_place_ = false;
};

// Container-buffer rule: one axis of 1-byte items at stride 1. A caller
// that reads only the first `limit` bytes sees (and copies) no more than
// those.
class ContainerInput : public HeldBytes {
public:
    explicit ContainerInput(const pybind11::buffer& source, std::size_t limit = SIZE_MAX)
        : HeldBytes(source) {
        if (info().ndim != 1 || info().itemsize != 1 || info().strides[0] != 1) {
            throw pybind11::value_error("QUO2 data must be a contiguous byte buffer");
        }
        hold(std::min(static_cast<std::size_t>(info().size), limit));
    }
};

// Image-buffer rule, as copy_image_buffer's, for pixels read by the encoder.
class ImageInput : public HeldBytes {
public:
    ImageInput(const pybind11::buffer& source, std::uint64_t expected, const char* message)
        : HeldBytes(source) {
        if (!is_c_contiguous(info()) || byte_count(info()) != expected) throw pybind11::value_error(message);
        hold(static_cast<std::size_t>(expected));
    }
};

// Kernel buffers are read in place, so they must be packed and long enough
// for the geometry; anything else would read outside the exporter's memory.
inline const std::uint8_t* kernel_buffer(const pybind11::buffer_info& info, std::uint64_t needed) {
    if (!is_c_contiguous(info) || byte_count(info) < needed) {
        throw pybind11::value_error("buffer is not contiguous or too short for the geometry");
    }
    return static_cast<const std::uint8_t*>(info.ptr);
}

inline pybind11::bytes to_bytes(const std::vector<std::uint8_t>& v) {
    return pybind11::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace quor::bindings
