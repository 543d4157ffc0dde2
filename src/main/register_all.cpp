// PLACEHOLDER: replaced by the owner of src/main before it is committed.
#include "register.hpp"
namespace quor::gen1 {
void register_all(pybind11::module_&) {}
}  // namespace quor::gen1
