// PLACEHOLDER: replaced by the owner of this file before it is committed.
#include <stdexcept>
#include "internal.hpp"
namespace quor::v2 {
Bytes compress_zstd(const Bytes&, SearchPreset) { throw std::logic_error("not implemented"); }
Bytes decompress_zstd(const std::uint8_t*, std::size_t, std::size_t) { throw std::logic_error("not implemented"); }
}  // namespace quor::v2
