// SPDX-License-Identifier: MIT
#include "gen1/bindings/array_args.hpp"
#include "gen1/bindings/register_families.hpp"

namespace quor::gen1 {

namespace {

py::tuple parse_header(const LinearArray<uint8_t>& d) {
    const uint8_t* data = d.data(0);
    // Short input is rejected inside parse_header_bytes, so the tuple is built only from fully
    // read fields, in the order w, h, channels, m_len.
    const HeaderFields f = parse_header_bytes(data, static_cast<uint64_t>(d.size()));
    return py::make_tuple(f.w, f.h, f.channels, f.m_len);
}

}  // namespace

void register_header(py::module_& m) {
    m.def("parse_header", &parse_header);
}

}  // namespace quor::gen1
