// PLACEHOLDER: replaced by the owner of this file before it is committed.
#include <stdexcept>
#include "internal.hpp"
namespace quor::v2 {
Status decode_image(const std::uint8_t*, std::size_t, const DecodeOptions&, DecodeResult&) { throw std::logic_error("not implemented"); }
}  // namespace quor::v2
