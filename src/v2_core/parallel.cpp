// PLACEHOLDER: replaced by the owner of this file before it is committed.
#include <stdexcept>
#include "internal.hpp"
namespace quor::v2 {
OperationCancelled::OperationCancelled() : std::runtime_error("operation cancelled") {}
OperationCancelled::~OperationCancelled() = default;
void check_cancelled(const OperationControl*) { throw std::logic_error("not implemented"); }
void report_progress(const OperationControl*, const char*, std::uint64_t, std::uint64_t) { throw std::logic_error("not implemented"); }
unsigned effective_threads(unsigned, ExecutionPolicy, std::size_t) { throw std::logic_error("not implemented"); }
void parallel_for(std::size_t, unsigned, const std::function<void(std::size_t)>&) { throw std::logic_error("not implemented"); }
}  // namespace quor::v2
