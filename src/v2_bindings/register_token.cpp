// PLACEHOLDER: replaced by the owner of this file before it is committed.
#include "register.hpp"
namespace py = pybind11;
namespace quor::bindings {
void register_token(py::module_&) {}
}  // namespace quor::bindings
