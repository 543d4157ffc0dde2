// SPDX-License-Identifier: MIT
#include <zstd.h>

#include "v2_bindings/register.hpp"
#include "v2_core/v2_core.hpp"

namespace py = pybind11;

namespace quor::bindings {

// Registers one function that returns a fresh dict on each call, joining what the core reports
// about the machine with the codec version, the supported execution policies and the version of
// the Zstandard library in use.
void register_runtime(py::module_& m) {
    m.def("runtime_info", []() {
        const v2::RuntimeInfo info = v2::runtime_info();
        py::dict d;
        d["architecture"] = info.architecture;
        d["simd"] = info.simd;
        d["hardware_threads"] = info.hardware_threads;
        d["codec_version"] = "2.2";
        d["native_orchestration"] = true;
        d["execution_policies"] = py::make_tuple("synchronous", "threaded");
        // The library actually linked, not a hard-coded release.
        d["zstandard_version"] = ZSTD_versionString();
        return d;
    });
}

}  // namespace quor::bindings
