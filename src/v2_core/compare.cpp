// PLACEHOLDER: replaced by the owner of this file before it is committed.
#include <stdexcept>
#include "internal.hpp"
namespace quor::v2 {
Status compare_images(const ImageView&, const ImageView&, std::uint8_t, CompareResult&) { throw std::logic_error("not implemented"); }
}  // namespace quor::v2
