// PLACEHOLDER: replaced by the owner of this file before it is committed.
#include <stdexcept>
#include "internal.hpp"
namespace quor::v2 {
Bytes encode_predictive(const ImageView&) { throw std::logic_error("not implemented"); }
Bytes decode_predictive(const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t, std::uint8_t, std::uint8_t) { throw std::logic_error("not implemented"); }
}  // namespace quor::v2
