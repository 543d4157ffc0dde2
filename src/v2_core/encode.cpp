// PLACEHOLDER: replaced by the owner of this file before it is committed.
#include <stdexcept>
#include "internal.hpp"
namespace quor::v2 {
Status encode_image(const ImageView&, const EncodeOptions&, Bytes&, CodecStats*) { throw std::logic_error("not implemented"); }
}  // namespace quor::v2
