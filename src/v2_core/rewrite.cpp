// PLACEHOLDER: replaced by the owner of this file before it is committed.
#include <stdexcept>
#include "internal.hpp"
namespace quor::v2 {
Status rewrite_metadata(const std::uint8_t*, std::size_t, const std::string&, Bytes&) { throw std::logic_error("not implemented"); }
}  // namespace quor::v2
