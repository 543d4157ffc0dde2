// SPDX-License-Identifier: MIT
// The lossy codec's compression stage is Python's lzma module, reached with
// the interpreter lock held; the band and payload work is in lossy_band.cpp.
#include <string>

#include "gen1/bindings/array_args.hpp"
#include "gen1/bindings/register_families.hpp"

namespace quor::gen1 {

namespace {

using Layers = std::array<py::bytes, 3>;

std::array<std::string_view, 3> views_of(const Layers& layers) {
    return {std::string_view(layers[0]), std::string_view(layers[1]),
            std::string_view(layers[2])};
}

bool has_bit10(const py::dict& meta) {
    return meta.contains("bit10");
}

py::bytes c_encode_lossy(const LinearArray<float>& input, int32_t chans, int32_t quality,
                         const std::string& preset, const py::dict& meta) {
    input.unchecked<3>();
    // The header keeps four bits of quality while the steps use all of it, so
    // a wider value would decode with other steps than it was coded with.
    require(quality >= 0 && quality <= 15, "quality must be between 0 and 15");
    require(chans <= input.shape(0), "chans exceeds the planes of input");
    const QuantSteps steps = quant_steps(quality, has_bit10(meta));
    const std::array<std::string, 3> layers =
        encode_lossy_layers(input.data(), chans, static_cast<int32_t>(input.shape(1)),
                            static_cast<int32_t>(input.shape(2)), steps);

    const py::module_ lzma = py::module_::import("lzma");
    const int level = preset == "Extreme" ? 9 : 2;
    Layers compressed;
    for (size_t k = 0; k < layers.size(); ++k) {
        compressed[k] =
            lzma.attr("compress")(py::bytes(layers[k]), py::arg("preset") = level)
                .cast<py::bytes>();
    }
    return py::bytes(assemble_lossy_payload(quality, views_of(compressed)));
}

py::array_t<uint8_t> c_decode_lossy(const py::bytes& data_bytes, int32_t w, int32_t h,
                                    int32_t chans, const py::dict& meta) {
    const LossyPayload payload = split_lossy_payload(std::string_view(data_bytes));
    const QuantSteps steps = quant_steps(payload.quality, has_bit10(meta));

    const py::module_ lzma = py::module_::import("lzma");
    Layers layers;
    for (size_t k = 0; k < layers.size(); ++k) {
        const std::string_view packed = payload.layers[k];
        layers[k] = lzma.attr("decompress")(py::bytes(packed.data(), packed.size()))
                        .cast<py::bytes>();
    }
    // The layers bound every size that passes, so the array below is never
    // larger than what they back.
    check_lossy_layers(views_of(layers), w, h, chans);
    py::array_t<uint8_t> out(std::vector<py::ssize_t>{h, w, chans});
    decode_lossy_layers(views_of(layers), w, h, chans, steps, out.mutable_data());
    return out;
}

}  // namespace

void register_lossy(py::module_& m) {
    m.def("c_encode_lossy", &c_encode_lossy);
    m.def("c_decode_lossy", &c_decode_lossy);
}

}  // namespace quor::gen1
