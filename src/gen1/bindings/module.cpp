// SPDX-License-Identifier: MIT
// The quor_cpp module: first-generation kernels. Registration order is part
// of the interface.
#include <pybind11/pybind11.h>

#include "gen1/bindings/register.hpp"

PYBIND11_MODULE(quor_cpp, m) {
    quor::gen1::register_all(m);
}
