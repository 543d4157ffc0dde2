// SPDX-License-Identifier: MIT
#pragma once

#include <pybind11/pybind11.h>

namespace quor::bindings {

void register_token(pybind11::module_& m);          // OperationToken
void register_runtime(pybind11::module_& m);        // runtime_info
void register_tile_kernels(pybind11::module_& m);   // classify .. decode_palette
void register_wavelet(pybind11::module_& m);        // wavelet_forward, wavelet_inverse
void register_checksum(pybind11::module_& m);       // crc32
void register_container(pybind11::module_& m);      // write_container, inspect_container
void register_codec(pybind11::module_& m);          // encode_image, decode_image
void register_compare(pybind11::module_& m);        // compare_images
void register_rewrite(pybind11::module_& m);        // rewrite_metadata
void register_format(pybind11::module_& m);         // format constants, inspect_header
void register_region(pybind11::module_& m);         // plan_region, decode_region, ContainerHead

}  // namespace quor::bindings
