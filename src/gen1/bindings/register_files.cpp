// SPDX-License-Identifier: MIT
#include <string>

#include "gen1/bindings/array_args.hpp"
#include "gen1/bindings/register_families.hpp"

namespace quor::gen1 {

namespace {

void c_save_file(const std::string& path, const py::bytes& data) {
    // The view carries the length of the bytes object, so embedded zero bytes are written too, and
    // data outlives the call.
    save_file(path, std::string_view(data));
}

py::bytes c_load_file(const std::string& path) {
    // Building bytes involves no text decoding.
    return py::bytes(load_file(path));
}

}  // namespace

void register_files(py::module_& m) {
    m.def("c_save_file", &c_save_file);
    m.def("c_load_file", &c_load_file);
}

}  // namespace quor::gen1
