// SPDX-License-Identifier: MIT
// Reading a region of a container that is not held whole: plan_region says
// which byte ranges to fetch after the head, decode_region decodes from the
// head and the fetched pieces.
#include <cstdint>
#include <vector>

#include "../v2_core/v2_core.hpp"
#include "buffers.hpp"
#include "codec_calls.hpp"
#include "register.hpp"
#include "token.hpp"

namespace py = pybind11;

namespace quor::bindings {

namespace {

py::dict plan_region(const py::buffer& head, std::uint64_t container_size, const py::object& roi,
                     std::uint64_t max_gap) {
    const ContainerInput input(head);
    const v2::Region region = region_of(roi);
    v2::RegionPlan plan;
    {
        py::gil_scoped_release release;
        plan = v2::plan_region(input.data(), input.size(), container_size, region, max_gap);
    }
    py::list tiles;
    for (const std::size_t i : plan.tiles) tiles.append(i);
    py::list ranges;
    for (const v2::ByteRange& range : plan.ranges) ranges.append(py::make_tuple(range.offset, range.length));
    py::dict d;
    d["head_size"] = plan.head_size;
    d["tiles"] = tiles;
    d["ranges"] = ranges;
    return d;
}

// Fetched (offset, bytes-like) pairs from any iterable, so a typed caller
// is not held to one list type. Each buffer follows the container rule:
// read in place when it is `bytes`, else copied.
class Pieces {
public:
    explicit Pieces(const py::iterable& items) {
        for (const py::handle item : items) {
            const py::tuple pair = py::isinstance<py::tuple>(item)
                                       ? py::reinterpret_borrow<py::tuple>(item)
                                       : py::tuple(py::reinterpret_borrow<py::object>(item));
            if (pair.size() != 2) throw py::value_error("piece tuple must contain two fields");
            offsets_.push_back(pair[0].cast<std::uint64_t>());
            inputs_.emplace_back(pair[1].cast<py::buffer>());
        }
    }

    // Valid while this object lives: the inputs hold their exporters.
    std::vector<v2::ContainerPiece> pieces() const {
        std::vector<v2::ContainerPiece> out;
        out.reserve(inputs_.size());
        for (std::size_t i = 0; i < inputs_.size(); ++i) {
            out.push_back({offsets_[i], inputs_[i].data(), inputs_[i].size()});
        }
        return out;
    }

private:
    std::vector<std::uint64_t> offsets_;
    std::vector<ContainerInput> inputs_;
};

py::dict decode_region(const py::buffer& head, std::uint64_t container_size, const py::iterable& items,
                       const py::object& roi, std::uint32_t threads, bool synchronous,
                       const py::object& token) {
    const ContainerInput input(head);
    const Pieces fetched(items);
    const std::vector<v2::ContainerPiece> pieces = fetched.pieces();
    v2::DecodeOptions options = decode_options(threads, synchronous);
    const TokenBridge bridge(token);
    options.control = bridge.control();
    set_region(options, region_of(roi));
    return decoded_dict([&](v2::DecodeResult& decoded, const v2::OutputAllocator& allocate) {
        return v2::decode_region(input.data(), input.size(), container_size, pieces, options, decoded,
                                 allocate);
    });
}

}  // namespace

void register_region(py::module_& m) {
    m.def("plan_region", &plan_region, py::arg("head"), py::arg("container_size"), py::arg("roi"),
          py::arg("max_gap") = v2::kDefaultMaxGap);
    m.def("decode_region", &decode_region, py::arg("head"), py::arg("container_size"), py::arg("pieces"),
          py::arg("roi"), py::arg("threads") = 0, py::arg("synchronous") = false,
          py::arg("token") = py::none());
}

}  // namespace quor::bindings
