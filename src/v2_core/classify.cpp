// PLACEHOLDER: replaced by the owner of this file before it is committed.
#include <stdexcept>
#include "internal.hpp"
namespace quor::v2 {
TileMode classify_tile(const ImageView&) { throw std::logic_error("not implemented"); }
}  // namespace quor::v2
