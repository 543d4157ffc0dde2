// SPDX-License-Identifier: MIT
#include "gen1/bindings/array_args.hpp"
#include "gen1/bindings/register_families.hpp"

namespace quor::gen1 {

namespace {

using Shape4 = std::array<py::ssize_t, 4>;

// Reads four axes, so callers first establish that the array has rank 4.
Shape4 shape_of(const LinearArray<float>& a) {
    return {a.shape(0), a.shape(1), a.shape(2), a.shape(3)};
}

py::tuple haar_level(const LinearArray<float>& b) {
    // The returned accessor is dropped; the call is made for its rank check, which throws unless b
    // has four axes.
    b.unchecked<4>();
    const Shape4 s = shape_of(b);
    // Halves round down as in the kernel, so a 5 x 7 plane gives 2 x 3 quadrants.
    const std::vector<py::ssize_t> half{s[0], s[1], s[2] / 2, s[3] / 2};
    py::array_t<float> ll(half), hl(half), lh(half), hh(half);
    // The two leading axes are flattened into one plane count: a shape of (2, 3, h, w) is
    // processed as 6 planes.
    haar_planes_raw(b.data(), static_cast<uint64_t>(s[0] * s[1]), static_cast<int32_t>(s[2]),
                    static_cast<int32_t>(s[3]), ll.mutable_data(), hl.mutable_data(),
                    lh.mutable_data(), hh.mutable_data());
    return py::make_tuple(ll, hl, lh, hh);
}

py::array_t<float> ihaar_level(const LinearArray<float>& ll, const LinearArray<float>& hl,
                               const LinearArray<float>& lh, const LinearArray<float>& hh) {
    ll.unchecked<4>();
    hl.unchecked<4>();
    lh.unchecked<4>();
    hh.unchecked<4>();
    const Shape4 s = shape_of(ll);
    // The synthesis reads every quadrant with the geometry of LL.
    require(shape_of(hl) == s && shape_of(lh) == s && shape_of(hh) == s,
            "HL, LH and HH must have the shape of LL");
    // Only the last two axes double, which matches the four samples the kernel writes per
    // coefficient.
    py::array_t<float> out(std::vector<py::ssize_t>{s[0], s[1], 2 * s[2], 2 * s[3]});
    ihaar_planes_raw(ll.data(), hl.data(), lh.data(), hh.data(),
                     static_cast<uint64_t>(s[0] * s[1]), static_cast<int32_t>(s[2]),
                     static_cast<int32_t>(s[3]), out.mutable_data());
    return out;
}

}  // namespace

void register_haar(py::module_& m) {
    m.def("haar_level", &haar_level);
    m.def("ihaar_level", &ihaar_level);
}

}  // namespace quor::gen1
