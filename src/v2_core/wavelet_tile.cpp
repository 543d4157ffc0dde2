// PLACEHOLDER: replaced by the owner of this file before it is committed.
#include <stdexcept>
#include "internal.hpp"
namespace quor::v2 {
Bytes encode_wavelet_tile(const ImageView&, std::uint8_t, bool, Bytes*, float) { throw std::logic_error("not implemented"); }
Bytes decode_wavelet_tile(const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t, std::uint8_t, std::uint8_t) { throw std::logic_error("not implemented"); }
}  // namespace quor::v2
