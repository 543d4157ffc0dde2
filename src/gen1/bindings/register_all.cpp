// SPDX-License-Identifier: MIT
// The order of registration is part of the module's interface.
#include "gen1/bindings/register.hpp"
#include "gen1/bindings/register_families.hpp"

namespace quor::gen1 {

void register_all(pybind11::module_& m) {
    register_color(m);               // ycocg_forward, ycocg_inverse
    register_haar(m);                 // haar_level, ihaar_level
    register_checksum(m);             // calculate_checksum, block_xor, calculate_frame_diff
    register_select_best_filters(m);  // select_best_filters
    register_header(m);               // parse_header
    register_lossy(m);                // c_encode_lossy, c_decode_lossy
    register_files(m);                // c_save_file, c_load_file
    register_paeth_filter(m);         // paeth_filter
    register_tiling(m);               // tile_copy, untile_copy
}

}  // namespace quor::gen1
