// SPDX-License-Identifier: MIT
// The quor_v2_cpp module. Registration order is part of the interface.
#include <pybind11/pybind11.h>

#include "v2_bindings/register.hpp"

// Passes one module object through the register functions in turn, each adding its own names to
// it. Importing the module runs this body, and an exception thrown by a registration makes the
// import fail.
PYBIND11_MODULE(quor_v2_cpp, m) {
    m.doc() = "Portable native kernels for the QUOR v2 codec";
    quor::bindings::register_token(m);
    quor::bindings::register_runtime(m);
    quor::bindings::register_tile_kernels(m);
    quor::bindings::register_wavelet(m);
    quor::bindings::register_checksum(m);
    quor::bindings::register_container(m);
    quor::bindings::register_codec(m);
    quor::bindings::register_compare(m);
    quor::bindings::register_rewrite(m);
    quor::bindings::register_format(m);
    quor::bindings::register_region(m);
}
