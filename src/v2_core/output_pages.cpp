// SPDX-License-Identifier: MIT
// Large decode outputs are fresh memory that the workers touch page by page;
// with 4 KiB pages the first-touch faults of a 40 MB image cost about as much
// as decoding a fifth of it, and the workers queue on the same page tables.
// Asking for huge pages on the aligned interior cuts the faults 512-fold.
// Only a hint: where the system refuses it, nothing changes.
#include "v2_core/internal.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstdint>

namespace quor::v2 {

void prefer_huge_pages(std::uint8_t* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (start + size) & ~(kHuge - 1);
    if (first < end) {
        (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace quor::v2
