// PLACEHOLDER: replaced by the owner of this file before it is committed.
#include <stdexcept>
#include "internal.hpp"
namespace quor::v2 {
std::vector<std::int64_t> wavelet_forward(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint8_t, bool, unsigned, double) { throw std::logic_error("not implemented"); }
Bytes wavelet_inverse(const std::int64_t*, std::size_t, std::uint32_t, std::uint32_t, std::uint8_t, bool, unsigned, double) { throw std::logic_error("not implemented"); }
}  // namespace quor::v2
