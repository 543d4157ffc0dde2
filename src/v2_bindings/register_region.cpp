// SPDX-License-Identifier: MIT
// Reading a region of a container that is not held whole: plan_region says
// which byte ranges to fetch after the head, decode_region decodes from the
// head and the fetched pieces, and ContainerHead does both from a head
// parsed once.
#include <cstdint>
#include <vector>

#include "v2_bindings/buffers.hpp"
#include "v2_bindings/codec_calls.hpp"
#include "v2_bindings/entries.hpp"
#include "v2_bindings/register.hpp"
#include "v2_bindings/token.hpp"
#include "v2_core/v2_core.hpp"

namespace py = pybind11;

namespace quor::bindings {

namespace {

py::dict plan_dict(const v2::RegionPlan& plan) {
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

py::dict plan_region(const py::buffer& head, std::uint64_t container_size, const py::object& roi,
                     std::uint64_t max_gap) {
    const ContainerInput input(head);
    const v2::Region region = region_of(roi);
    v2::RegionPlan plan;
    {
        py::gil_scoped_release release;
        plan = v2::plan_region(input.data(), input.size(), container_size, region, max_gap);
    }
    return plan_dict(plan);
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

// Runs decode(pieces, options, decoded, allocate) for fetched `items` and
// the caller's region, threads and token, as decode_image's dict.
template <typename Decode>
py::dict decode_pieces(const py::iterable& items, const py::object& roi, std::uint32_t threads,
                       bool synchronous, const py::object& token, Decode&& decode) {
    const Pieces fetched(items);
    const std::vector<v2::ContainerPiece> pieces = fetched.pieces();
    v2::DecodeOptions options = decode_options(threads, synchronous);
    const TokenBridge bridge(token);
    options.control = bridge.control();
    v2::set_region(options, region_of(roi));
    return decoded_dict([&](v2::DecodeResult& decoded, const v2::OutputAllocator& allocate) {
        return decode(pieces, options, decoded, allocate);
    });
}

py::dict decode_region(const py::buffer& head, std::uint64_t container_size, const py::iterable& items,
                       const py::object& roi, std::uint32_t threads, bool synchronous,
                       const py::object& token) {
    const ContainerInput input(head);
    return decode_pieces(items, roi, threads, synchronous, token,
                         [&](const auto& pieces, const auto& options, auto& decoded, const auto& allocate) {
                             return v2::decode_region(input.data(), input.size(), container_size, pieces,
                                                      options, decoded, allocate);
                         });
}

// A head parsed once for many region reads. Nothing changes it after
// construction, so several threads may plan and decode with one at once.
class ContainerHead {
public:
    ContainerHead(const py::buffer& head, std::uint64_t container_size)
        : info_(parsed(head, container_size)), container_size_(container_size) {}

    const v2::ContainerInfo& info() const { return info_; }
    std::uint64_t container_size() const { return container_size_; }

    std::uint64_t head_size() const { return v2::head_size(info_); }

    py::dict plan(const py::object& roi, std::uint64_t max_gap) const {
        const v2::Region region = region_of(roi);
        v2::RegionPlan plan;
        {
            py::gil_scoped_release release;
            plan = v2::plan_region(info_, region, max_gap);
        }
        return plan_dict(plan);
    }

    py::dict decode(const py::iterable& items, const py::object& roi, std::uint32_t threads, bool synchronous,
                    const py::object& token) const {
        return decode_pieces(items, roi, threads, synchronous, token,
                             [this](const auto& pieces, const auto& options, auto& decoded, const auto& allocate) {
                                 return v2::decode_region(info_, pieces, options, decoded, allocate);
                             });
    }

private:
    static v2::ContainerInfo parsed(const py::buffer& head, std::uint64_t container_size) {
        const ContainerInput input(head);
        py::gil_scoped_release release;
        return v2::parse_container_head(input.data(), input.size(), container_size);
    }

    const v2::ContainerInfo info_;
    const std::uint64_t container_size_;
};

}  // namespace

void register_region(py::module_& m) {
    m.def("plan_region", &plan_region, py::arg("head"), py::arg("container_size"), py::arg("roi"),
          py::arg("max_gap") = v2::kDefaultMaxGap);
    m.def("decode_region", &decode_region, py::arg("head"), py::arg("container_size"), py::arg("pieces"),
          py::arg("roi"), py::arg("threads") = 0, py::arg("synchronous") = false,
          py::arg("token") = py::none());
    py::class_<ContainerHead>(m, "ContainerHead")
        .def(py::init<const py::buffer&, std::uint64_t>(), py::arg("head"), py::arg("container_size"))
        .def_property_readonly("flags", [](const ContainerHead& h) { return h.info().flags; })
        .def_property_readonly("bit_depth", [](const ContainerHead& h) { return h.info().bit_depth; })
        .def_property_readonly("channels", [](const ContainerHead& h) { return h.info().channels; })
        .def_property_readonly("width", [](const ContainerHead& h) { return h.info().width; })
        .def_property_readonly("height", [](const ContainerHead& h) { return h.info().height; })
        .def_property_readonly("tile_size", [](const ContainerHead& h) { return h.info().tile_size; })
        .def_property_readonly("metadata", [](const ContainerHead& h) { return py::bytes(h.info().metadata); })
        .def_property_readonly("tile_count", [](const ContainerHead& h) { return h.info().tiles.size(); })
        .def_property_readonly("head_size", &ContainerHead::head_size)
        .def_property_readonly("container_size", &ContainerHead::container_size)
        .def_property_readonly("entries", [](const ContainerHead& h) { return entries_of(h.info()); })
        .def("plan", &ContainerHead::plan, py::arg("roi"), py::arg("max_gap") = v2::kDefaultMaxGap)
        .def("decode", &ContainerHead::decode, py::arg("pieces"), py::arg("roi"), py::arg("threads") = 0,
             py::arg("synchronous") = false, py::arg("token") = py::none());
}

}  // namespace quor::bindings
