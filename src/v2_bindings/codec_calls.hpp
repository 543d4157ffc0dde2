// SPDX-License-Identifier: MIT
// What the encode and decode functions share: options taken from their
// arguments, the result bytes written in place, and decode_image's dict.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "v2_core/v2_core.hpp"

namespace quor::bindings {

inline v2::ExecutionPolicy policy_of(bool synchronous) {
    return synchronous ? v2::ExecutionPolicy::Synchronous : v2::ExecutionPolicy::Threaded;
}

inline pybind11::dict stats_dict(const v2::CodecStats& stats) {
    pybind11::dict d;
    d["raw"] = stats.raw_tiles;
    d["predictive"] = stats.predictive_tiles;
    d["palette"] = stats.palette_tiles;
    d["wavelet"] = stats.wavelet_tiles;
    d["effective_threads"] = stats.effective_threads;
    return d;
}

// Results (container bytes, decoded pixels) are written straight into the
// object the caller receives: bytes, or a bytearray for pixels the caller
// may change in place. The core asks for it once, without the interpreter
// lock, so the lock is taken back just to create it.
enum class Output { Bytes, ByteArray };

template <Output kind = Output::Bytes>
class ResultObject {
public:
    std::uint8_t* allocate(std::size_t size) {
        pybind11::gil_scoped_acquire hold;
        const auto length = static_cast<pybind11::ssize_t>(size);
        PyObject* created = kind == Output::Bytes ? PyBytes_FromStringAndSize(nullptr, length)
                                                  : PyByteArray_FromStringAndSize(nullptr, length);
        if (created == nullptr) {
            PyErr_Clear();
            throw std::bad_alloc();
        }
        object_ = pybind11::reinterpret_steal<pybind11::object>(created);
        char* start = kind == Output::Bytes ? PyBytes_AS_STRING(created) : PyByteArray_AS_STRING(created);
        return reinterpret_cast<std::uint8_t*>(start);
    }

    pybind11::object take() { return std::move(object_); }

private:
    pybind11::object object_;
};

using BytesResult = ResultObject<Output::Bytes>;

// x, y, width, height. A tuple is used as it is; anything else is iterated
// into one, and its own Python error (TypeError for a number) passes through.
inline v2::Region region_of(const pybind11::object& roi) {
    const pybind11::tuple values = pybind11::isinstance<pybind11::tuple>(roi)
                                       ? pybind11::reinterpret_borrow<pybind11::tuple>(roi)
                                       : pybind11::tuple(roi);
    if (values.size() != 4) throw pybind11::value_error("ROI must contain four values");
    return v2::Region{values[0].cast<std::uint32_t>(), values[1].cast<std::uint32_t>(),
                      values[2].cast<std::uint32_t>(), values[3].cast<std::uint32_t>()};
}

// Options of a decode without a region yet; the caller adds the region and
// the token's control.
inline v2::DecodeOptions decode_options(std::uint32_t threads, bool synchronous) {
    v2::DecodeOptions options;
    options.use_roi = false;
    options.threads = threads;
    options.execution = policy_of(synchronous);
    options.max_output_bytes = v2::kFrontEndMaxOutputBytes;
    return options;
}

// Runs decode(decoded, allocate), one core call, with the interpreter lock
// released, and returns decode_image's dict, its pixels of the kind asked.
template <Output pixels_kind = Output::Bytes, typename Decode>
pybind11::dict decoded_dict(Decode&& decode) {
    v2::DecodeResult decoded;
    ResultObject<pixels_kind> pixels;
    v2::Status status;
    {
        pybind11::gil_scoped_release release;
        status = decode(decoded, [&pixels](std::size_t n) { return pixels.allocate(n); });
    }
    if (!status) throw pybind11::value_error(status.message);
    pybind11::dict counts = stats_dict(decoded.stats);
    pybind11::dict d;
    d["pixels"] = pixels.take();
    d["width"] = decoded.width;
    d["height"] = decoded.height;
    d["channels"] = decoded.channels;
    d["bit_depth"] = decoded.bit_depth;
    d["metadata"] = pybind11::bytes(decoded.metadata);
    d["stats"] = counts;
    return d;
}

}  // namespace quor::bindings
