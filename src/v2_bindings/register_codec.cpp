// SPDX-License-Identifier: MIT
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../v2_core/v2_core.hpp"
#include "buffers.hpp"
#include "register.hpp"
#include "token.hpp"

namespace py = pybind11;

namespace quor::bindings {

namespace {

// The binding offers no way to raise it.
constexpr std::uint64_t kMaxOutputBytes = std::uint64_t{1} << 30;

// The enumerator whose name, spelled exactly, is `name`; the tables are
// indexed by value.
template <typename Enum, std::size_t N>
Enum named(const std::array<std::string_view, N>& names, const std::string& name,
           const char* unknown) {
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) throw py::value_error(unknown);
    return static_cast<Enum>(found - names.begin());
}

v2::SearchPreset preset_of(const std::string& name) {
    return named<v2::SearchPreset>(v2::kPresetNames, name, "unknown preset");
}

v2::CodecMode codec_of(const std::string& name) {
    return named<v2::CodecMode>(v2::kCodecNames, name, "unknown codec");
}

v2::ExecutionPolicy policy_of(bool synchronous) {
    return synchronous ? v2::ExecutionPolicy::Synchronous : v2::ExecutionPolicy::Threaded;
}

py::dict stats_dict(const v2::CodecStats& stats) {
    py::dict d;
    d["raw"] = stats.raw_tiles;
    d["predictive"] = stats.predictive_tiles;
    d["palette"] = stats.palette_tiles;
    d["wavelet"] = stats.wavelet_tiles;
    d["effective_threads"] = stats.effective_threads;
    return d;
}

// Results (container bytes, decoded pixels) are written straight into the
// bytes object the caller receives. The core asks for it once, without the
// interpreter lock, so the lock is taken back just to create it.
class BytesResult {
public:
    std::uint8_t* allocate(std::size_t size) {
        py::gil_scoped_acquire hold;
        PyObject* created = PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(size));
        if (created == nullptr) {
            PyErr_Clear();
            throw std::bad_alloc();
        }
        bytes_ = py::reinterpret_steal<py::bytes>(created);
        return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(created));
    }

    py::bytes take() { return std::move(bytes_); }

private:
    py::bytes bytes_;
};

py::tuple encode_image(const py::buffer& pixels, std::uint32_t width, std::uint32_t height,
                       std::uint8_t channels, std::uint8_t bit_depth, std::uint8_t quality,
                       bool lossless, const std::string& preset, const std::string& codec,
                       std::uint16_t tile_size, std::uint32_t threads, const py::bytes& metadata,
                       bool synchronous, const py::object& token) {
    const py::buffer_info info = pixels.request();
    if (info.ndim == 0 || !is_c_contiguous(info)) {
        throw py::value_error("pixels must be a contiguous buffer");
    }
    const std::uint8_t bps = v2::bytes_per_sample(bit_depth);
    const std::string copy = copy_image_buffer(info, image_bytes(width, height, channels, bps),
                                               "pixel buffer length does not match image properties");
    v2::EncodeOptions options;
    options.bit_depth = bit_depth;
    options.quality = quality;
    options.lossless = lossless;
    options.tile_size = tile_size;
    options.threads = threads;
    options.execution = policy_of(synchronous);
    options.metadata = metadata;
    const TokenBridge bridge(token);
    options.control = bridge.control();
    options.preset = preset_of(preset);
    options.codec = codec_of(codec);

    const v2::ImageView view =
        v2::compact_view(reinterpret_cast<const std::uint8_t*>(copy.data()), width, height, channels, bps);

    BytesResult encoded;
    v2::CodecStats stats;
    v2::Status status;
    {
        py::gil_scoped_release release;
        status = v2::encode_image(
            view, options, [&encoded](std::size_t n) { return encoded.allocate(n); }, &stats);
    }
    if (!status) throw py::value_error(status.message);
    py::dict counts = stats_dict(stats);
    return py::make_tuple(encoded.take(), counts);
}

// A tuple is used as it is; anything else is iterated into one, and its
// own Python error (TypeError for a number) passes through.
void set_roi(const py::object& roi, v2::DecodeOptions& options) {
    const py::tuple values = py::isinstance<py::tuple>(roi) ? py::reinterpret_borrow<py::tuple>(roi)
                                                            : py::tuple(roi);
    if (values.size() != 4) throw py::value_error("ROI must contain four values");
    options.use_roi = true;
    options.roi_x = values[0].cast<std::uint32_t>();
    options.roi_y = values[1].cast<std::uint32_t>();
    options.roi_width = values[2].cast<std::uint32_t>();
    options.roi_height = values[3].cast<std::uint32_t>();
}

py::dict decode_image(const py::buffer& data, const py::object& roi, std::uint8_t target_layer,
                      std::uint32_t threads, bool synchronous, const py::object& token) {
    const ContainerInput input(data);
    v2::DecodeOptions options;
    options.use_roi = false;
    options.target_layer = target_layer;
    options.threads = threads;
    options.execution = policy_of(synchronous);
    options.max_output_bytes = kMaxOutputBytes;
    const TokenBridge bridge(token);
    options.control = bridge.control();
    if (!roi.is_none()) set_roi(roi, options);

    v2::DecodeResult decoded;
    BytesResult pixels;
    v2::Status status;
    {
        py::gil_scoped_release release;
        status = v2::decode_image(input.data(), input.size(), options, decoded,
                                  [&pixels](std::size_t n) { return pixels.allocate(n); });
    }
    if (!status) throw py::value_error(status.message);
    py::dict counts = stats_dict(decoded.stats);
    py::dict d;
    d["pixels"] = pixels.take();
    d["width"] = decoded.width;
    d["height"] = decoded.height;
    d["channels"] = decoded.channels;
    d["bit_depth"] = decoded.bit_depth;
    d["metadata"] = py::bytes(decoded.metadata);
    d["stats"] = counts;
    return d;
}

}  // namespace

void register_codec(py::module_& m) {
    m.def("encode_image", &encode_image, py::arg("pixels"), py::arg("width"), py::arg("height"),
          py::arg("channels"), py::arg("bit_depth"), py::arg("quality"), py::arg("lossless"),
          py::arg("preset"), py::arg("codec"), py::arg("tile_size"), py::arg("threads") = 0,
          py::arg("metadata") = py::bytes(), py::arg("synchronous") = false,
          py::arg("token") = py::none());
    m.def("decode_image", &decode_image, py::arg("data"), py::arg("roi") = py::none(),
          py::arg("target_layer") = 2, py::arg("threads") = 0, py::arg("synchronous") = false,
          py::arg("token") = py::none());
}

}  // namespace quor::bindings
