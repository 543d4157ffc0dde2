// SPDX-License-Identifier: MIT
#include "gen1/bindings/array_args.hpp"
#include "gen1/bindings/register_families.hpp"

namespace quor::gen1 {

namespace {

// The binding only unpacks the array; calculate_checksum_raw does the summing. A size of d.size()
// counts every element, so an array of any rank is summed as one run.
uint32_t calculate_checksum(const LinearArray<uint8_t>& d) {
    const uint8_t* data = d.data(0);
    return calculate_checksum_raw(data, static_cast<uint64_t>(d.size()));
}

void block_xor(const LinearOut<uint8_t>& t_arg, const LinearArray<uint8_t>& s) {
    LinearArray<uint8_t> t = in_place(t_arg, "t");
    const uint8_t* source = s.data(0);
    uint8_t* target = t.mutable_data(0);
    // The kernel cannot check the source length and reads t.size() bytes from it, so this must
    // come before the call. A longer s is fine: with 8 bytes in s and 5 in t, the last 3 are
    // ignored.
    require(s.size() >= t.size(), "s has fewer elements than t");
    block_xor_raw(target, source, static_cast<uint64_t>(t.size()));
}

void calculate_frame_diff(const LinearArray<uint8_t>& p, const LinearArray<uint8_t>& c,
                          const LinearOut<float>& d_arg) {
    LinearArray<float> d = in_place(d_arg, "d");
    float* diff = d.mutable_data(0);
    const uint8_t* curr = c.data(0);
    const uint8_t* prev = p.data(0);
    require(c.size() >= p.size(), "c has fewer elements than p");
    require(d.size() >= p.size(), "d has fewer elements than p");
    // The size of p sets the run; surplus elements of c and d are left alone.
    calculate_frame_diff_raw(prev, curr, diff, static_cast<uint64_t>(p.size()));
}

}  // namespace

void register_checksum(py::module_& m) {
    m.def("calculate_checksum", &calculate_checksum);
    m.def("block_xor", &block_xor);
    m.def("calculate_frame_diff", &calculate_frame_diff);
}

}  // namespace quor::gen1
