// SPDX-License-Identifier: MIT
#pragma once

#include <pybind11/pybind11.h>

namespace quor::gen1 {

// Registers the sixteen functions in their fixed order.
void register_all(pybind11::module_& m);

}  // namespace quor::gen1
