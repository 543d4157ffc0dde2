// SPDX-License-Identifier: MIT
// Reading a region of a container that is not held whole: plan_region says
// which byte ranges to fetch after the head, decode_region decodes from the
// head and the fetched pieces, and ContainerHead does both from a head
// parsed once; a PlannedRegion of such a head keeps its plan for the
// decode of what the plan names.
#include <cstdint>
#include <memory>
#include <utility>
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

py::list tiles_list(const v2::RegionPlan& plan) {
    py::list tiles;
    for (const std::size_t i : plan.tiles) tiles.append(i);
    return tiles;
}

// (offset, length) pairs.
py::list ranges_list(const v2::RegionPlan& plan) {
    py::list ranges;
    for (const v2::ByteRange& range : plan.ranges) ranges.append(py::make_tuple(range.offset, range.length));
    return ranges;
}

py::dict plan_dict(const v2::RegionPlan& plan) {
    py::list tiles = tiles_list(plan);
    py::list ranges = ranges_list(plan);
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

// What every decode from fetched pieces takes, converted in this order:
// the (offset, bytes-like) pieces, the threads and the token. The region
// comes after, from the caller.
class FetchedCall {
public:
    FetchedCall(const py::iterable& items, std::uint32_t threads, bool synchronous, const py::object& token)
        : fetched_(items), pieces_(fetched_.pieces()), options_(decode_options(threads, synchronous)),
          bridge_(token) {
        options_.control = bridge_.control();
    }

    const std::vector<v2::ContainerPiece>& pieces() const { return pieces_; }
    v2::DecodeOptions& options() { return options_; }

private:
    const Pieces fetched_;
    const std::vector<v2::ContainerPiece> pieces_;
    v2::DecodeOptions options_;
    const TokenBridge bridge_;
};

// The head is parsed by the core's decode, so the region goes in the
// options, whose ROI the core turns back into a region once.
py::dict decode_region(const py::buffer& head, std::uint64_t container_size, const py::iterable& items,
                       const py::object& roi, std::uint32_t threads, bool synchronous,
                       const py::object& token) {
    const ContainerInput input(head);
    FetchedCall call(items, threads, synchronous, token);
    v2::set_region(call.options(), region_of(roi));
    return decoded_dict([&](v2::DecodeResult& decoded, const v2::OutputAllocator& allocate) {
        return v2::decode_region(input.data(), input.size(), container_size, call.pieces(), call.options(),
                                 decoded, allocate);
    });
}

// A head parsed once, shared by its ContainerHead and the plans made from
// it. Nothing changes it after parsing, so any thread may read it.
struct ParsedHead {
    v2::ContainerInfo info;
    std::uint64_t container_size = 0;
};

v2::RegionPlan planned(const ParsedHead& head, const py::object& roi, std::uint64_t max_gap) {
    const v2::Region region = region_of(roi);
    py::gil_scoped_release release;
    return v2::plan_region(head.info, region, max_gap);
}

// A head parsed once for many region reads. Nothing changes it after
// construction, so several threads may plan and decode with one at once.
class ContainerHead {
public:
    ContainerHead(const py::buffer& head, std::uint64_t container_size)
        : head_(parse(head, container_size)) {}

    const v2::ContainerInfo& info() const { return head_->info; }
    std::uint64_t container_size() const { return head_->container_size; }

    std::uint64_t head_size() const { return v2::head_size(info()); }

    // Shared with the plans made from this head, which keep it alive.
    const std::shared_ptr<const ParsedHead>& parsed() const { return head_; }

    py::dict plan(const py::object& roi, std::uint64_t max_gap) const {
        return plan_dict(planned(*head_, roi, max_gap));
    }

    // Planned and decoded in one go: one check, one tile list.
    py::dict decode(const py::iterable& items, const py::object& roi, std::uint32_t threads, bool synchronous,
                    const py::object& token) const {
        FetchedCall call(items, threads, synchronous, token);
        const v2::Region region = region_of(roi);
        return decoded_dict([&](v2::DecodeResult& decoded, const v2::OutputAllocator& allocate) {
            const v2::RegionPlan plan = v2::plan_region(info(), region);
            return v2::decode_region(info(), plan, call.pieces(), call.options(), decoded, allocate);
        });
    }

private:
    static std::shared_ptr<const ParsedHead> parse(const py::buffer& head, std::uint64_t container_size) {
        const ContainerInput input(head);
        auto parsed = std::make_shared<ParsedHead>();
        parsed->container_size = container_size;
        py::gil_scoped_release release;
        parsed->info = v2::parse_container_head(input.data(), input.size(), container_size);
        return parsed;
    }

    const std::shared_ptr<const ParsedHead> head_;
};

// A region planned once: what to fetch, then the decode of what was
// fetched, with no second check of the region and no second tile list. It
// keeps its head alive and never changes, so threads may share it. Its
// pixels come as a bytearray, so that arrays over them are writable
// without a copy.
class PlannedRegion {
public:
    PlannedRegion(const ContainerHead& head, const py::object& roi, std::uint64_t max_gap)
        : head_(head.parsed()), plan_(planned(*head_, roi, max_gap)) {}

    const v2::RegionPlan& plan() const { return plan_; }

    py::tuple roi() const {
        const v2::Region& r = plan_.region;
        return py::make_tuple(r.x, r.y, r.width, r.height);
    }

    py::dict decode(const py::iterable& items, std::uint32_t threads, bool synchronous,
                    const py::object& token) const {
        FetchedCall call(items, threads, synchronous, token);
        return decoded_dict<Output::ByteArray>([&](v2::DecodeResult& decoded, const v2::OutputAllocator& allocate) {
            return v2::decode_region(head_->info, plan_, call.pieces(), call.options(), decoded, allocate);
        });
    }

private:
    std::shared_ptr<const ParsedHead> head_;
    v2::RegionPlan plan_;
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
    py::class_<PlannedRegion>(m, "PlannedRegion")
        .def(py::init<const ContainerHead&, const py::object&, std::uint64_t>(), py::arg("head"), py::arg("roi"),
             py::arg("max_gap") = v2::kDefaultMaxGap)
        .def_property_readonly("roi", &PlannedRegion::roi)
        .def_property_readonly("head_size", [](const PlannedRegion& p) { return p.plan().head_size; })
        .def_property_readonly("tiles", [](const PlannedRegion& p) { return tiles_list(p.plan()); })
        .def_property_readonly("ranges", [](const PlannedRegion& p) { return ranges_list(p.plan()); })
        .def("decode", &PlannedRegion::decode, py::arg("pieces"), py::arg("threads") = 0,
             py::arg("synchronous") = false, py::arg("token") = py::none());
}

}  // namespace quor::bindings
