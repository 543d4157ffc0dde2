// SPDX-License-Identifier: MIT
#pragma once

#include <pybind11/pybind11.h>

namespace quor::gen1 {

// Registration of each family, called by register_all in the fixed order.
void register_color(pybind11::module_& m);
void register_haar(pybind11::module_& m);
void register_checksum(pybind11::module_& m);
void register_select_best_filters(pybind11::module_& m);
void register_header(pybind11::module_& m);
void register_lossy(pybind11::module_& m);
void register_files(pybind11::module_& m);
void register_paeth_filter(pybind11::module_& m);
void register_tiling(pybind11::module_& m);

}  // namespace quor::gen1
