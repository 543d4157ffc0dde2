// SPDX-License-Identifier: MIT
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "v2_bindings/buffers.hpp"
#include "v2_bindings/codec_calls.hpp"
#include "v2_bindings/register.hpp"
#include "v2_bindings/token.hpp"
#include "v2_core/v2_core.hpp"

namespace py = pybind11;

namespace quor::bindings {

namespace {

// The enumerator whose name, spelled exactly, is `name`; the tables are
// indexed by value.
template <typename Enum, std::size_t N>
Enum named(const std::array<std::string_view, N>& names, const std::string& name,
           const char* unknown) {
    // The position found becomes the enumerator's value: a match at index 2 yields the enumerator
    // equal to 2. Reordering a name table without its enum would silently select the wrong option.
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

// Argument errors are raised before the core runs. The core then encodes without the interpreter
// lock into a bytes object, returned together with the tile counts.
py::tuple encode_image(const py::buffer& pixels, std::uint32_t width, std::uint32_t height,
                       std::uint8_t channels, std::uint8_t bit_depth, std::uint8_t quality,
                       bool lossless, const std::string& preset, const std::string& codec,
                       std::uint16_t tile_size, std::uint32_t threads, const py::bytes& metadata,
                       bool synchronous, const py::object& token) {
    const py::buffer_info info = pixels.request();
    // is_c_contiguous accepts a buffer with no axes, so that case needs its own test. Checking
    // here also gives layout errors a different message from the length mismatch below.
    if (info.ndim == 0 || !is_c_contiguous(info)) {
        throw py::value_error("pixels must be a contiguous buffer");
    }
    const std::uint8_t bps = v2::bytes_per_sample(bit_depth);
    // The length must match exactly, so a longer buffer fails too: 640 x 480 with 3 channels and
    // bps 2 needs 1,843,200 bytes.
    const ImageInput input(pixels, image_bytes(width, height, channels, bps),
                           "pixel buffer length does not match image properties");
    v2::EncodeOptions options;
    options.bit_depth = bit_depth;
    options.quality = quality;
    options.lossless = lossless;
    options.tile_size = tile_size;
    options.threads = threads;
    options.execution = policy_of(synchronous);
    options.metadata = metadata;
    // Declared at function scope, so the bridge outlives the core call that is given its control.
    const TokenBridge bridge(token);
    options.control = bridge.control();
    options.preset = preset_of(preset);
    options.codec = codec_of(codec);

    const v2::ImageView view =
        v2::compact_view(input.data(), width, height, channels, bps);

    // Declared outside the unlocked block because encoded owns a Python object: if the core call
    // throws, the lock is taken back before that object is released.
    BytesResult encoded;
    v2::CodecStats stats;
    v2::Status status;
    {
        py::gil_scoped_release release;
        status = v2::encode_image(
            view, options, [&encoded](std::size_t n) { return encoded.allocate(n); }, &stats);
    }
    // Tested once the lock is held again, since raising the error and building the dict both touch
    // Python objects.
    if (!status) throw py::value_error(status.message);
    py::dict counts = stats_dict(stats);
    return py::make_tuple(encoded.take(), counts);
}

py::dict decode_image(const py::buffer& data, const py::object& roi, std::uint8_t target_layer,
                      std::uint32_t threads, bool synchronous, const py::object& token) {
    const ContainerInput input(data);
    v2::DecodeOptions options = decode_options(threads, synchronous);
    options.target_layer = target_layer;
    const TokenBridge bridge(token);
    options.control = bridge.control();
    // With None, use_roi stays false. region_of may iterate an arbitrary Python object, so it must
    // run before decoded_dict releases the lock.
    if (!roi.is_none()) v2::set_region(options, region_of(roi));
    // Capturing by reference is sound because decoded_dict calls this before it returns, while
    // input, options and bridge are still alive.
    return decoded_dict([&](v2::DecodeResult& decoded, const v2::OutputAllocator& allocate) {
        return v2::decode_image(input.data(), input.size(), options, decoded, allocate);
    });
}

}  // namespace

void register_codec(py::module_& m) {
    // Arguments up to tile_size are required. The default metadata object is created once at
    // registration and shared by later calls, which is harmless as bytes cannot change.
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
