// SPDX-License-Identifier: MIT
#include <stdexcept>

#include "gen1/bindings/array_args.hpp"
#include "gen1/bindings/register_families.hpp"

namespace quor::gen1 {

namespace {

// The kernel forms element offsets in 32-bit signed arithmetic.
constexpr py::ssize_t kFilterLimit = py::ssize_t{1} << 31;

// The limit itself is refused: 2^31 - 1 passes, 2^31 throws.
void check_filter_size(py::ssize_t n) {
    if (n >= kFilterLimit) {
        throw std::overflow_error("filter input is too large");
    }
}

py::array_t<uint8_t> select_best_filters(const LinearArray<int16_t>& r0,
                                         const LinearArray<int16_t>& r1,
                                         const LinearArray<int16_t>& r2,
                                         const LinearArray<int16_t>& r3) {
    const py::ssize_t h = r0.shape(0);
    // Each side is checked before the product is formed. Both are then below 2^31, so h * w stays
    // below 2^62 and cannot overflow a 64-bit py::ssize_t, and both fit the int32_t casts below.
    check_filter_size(h);
    const py::ssize_t w = r0.shape(1);
    check_filter_size(w);
    const int16_t* p3 = r3.data(0, 0);
    const int16_t* p2 = r2.data(0, 0);
    const int16_t* p1 = r1.data(0, 0);
    const int16_t* p0 = r0.data(0, 0);
    // Sides that pass alone can still fail together: 65536 rows of 32768 give exactly 2^31.
    check_filter_size(h * w);
    // Element counts are compared, not shapes, because the kernel walks every plane linearly with
    // the row width of r0.
    require(r1.size() >= h * w && r2.size() >= h * w && r3.size() >= h * w,
            "r1, r2 and r3 must hold as many elements as r0");
    // One byte per row, holding the index 0 to 3 of the chosen plane.
    py::array_t<uint8_t> out(h);
    select_best_filters_raw(p0, p1, p2, p3, static_cast<int32_t>(h), static_cast<int32_t>(w),
                            out.mutable_data());
    return out;
}

void paeth_filter(const StridedArray<int16_t>& arr, const StridedArray<int16_t>& left,
                  const StridedArray<int16_t>& above, const StridedArray<int16_t>& above_left,
                  const StridedOut<int16_t>& out_arg) {
    StridedArray<int16_t> out = in_place(out_arg, "out");
    const StridedView<const int16_t> a = view_of<2>(arr);
    const StridedView<const int16_t> l = view_of<2>(left);
    const StridedView<const int16_t> b = view_of<2>(above);
    const StridedView<const int16_t> c = view_of<2>(above_left);
    const StridedView<int16_t> o = mutable_view_of<2>(out);
    // No extents are compared here, since paeth_filter_raw checks them against arr itself and
    // throws before it writes.
    paeth_filter_raw(a, l, b, c, o);
}

}  // namespace

void register_select_best_filters(py::module_& m) {
    m.def("select_best_filters", &select_best_filters);
}

void register_paeth_filter(py::module_& m) {
    m.def("paeth_filter", &paeth_filter);
}

}  // namespace quor::gen1
