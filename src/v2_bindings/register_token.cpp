// SPDX-License-Identifier: MIT
#include <memory>

#include "v2_bindings/register.hpp"
#include "v2_bindings/token.hpp"

namespace py = pybind11;

namespace quor::bindings {

// Connects a Python operation token to the callbacks through which the core asks about
// cancellation and reports progress. The bridge puts the token's address and both callbacks into a
// control record, and holds a shared reference so that the address stays valid. Python sets the
// flag and reads the counters while core threads update them, so the two sides meet in atomics and
// in a mutex that guards the stage name.
bool token_cancelled(void* context) {
    return static_cast<PyOperationToken*>(context)->cancelled.load();
}

// Reports come from several core threads at once and out of numeric order;
// within one stage the count only grows. A report that cannot be recorded
// is dropped: nothing may be thrown into the core's threads.
void token_progress(void* context, const char* stage, std::uint64_t completed,
                    std::uint64_t total) noexcept {
    auto* token = static_cast<PyOperationToken*>(context);
    try {
        std::lock_guard<std::mutex> lock(token->mutex);
        // Compares the text, not the pointer. A new stage restarts the count, even at a lower
        // value.
        if (token->stage != stage) {
            token->stage = stage;
            token->completed.store(completed);
        } else {
            std::uint64_t current = token->completed.load();
            // A failed exchange reloads current, so the loop ends once the stored count is high
            // enough. With 7 stored, a late report of 5 changes nothing, while 9 replaces it.
            while (current < completed && !token->completed.compare_exchange_weak(current, completed)) {
            }
        }
        token->total.store(total);
    } catch (...) {
    }
}

TokenBridge::TokenBridge(const py::object& token) {
    if (token.is_none()) return;
    token_ = token.cast<std::shared_ptr<PyOperationToken>>();
    control_.context = token_.get();
    control_.is_cancelled = token_cancelled;
    control_.on_progress = token_progress;
}

void register_token(py::module_& m) {
    py::class_<PyOperationToken, std::shared_ptr<PyOperationToken>>(m, "OperationToken")
        .def(py::init<>())
        .def("cancel", [](PyOperationToken& t) { t.cancelled.store(true); })
        .def("reset",
             [](PyOperationToken& t) {
                 t.cancelled.store(false);
                 t.completed.store(0);
                 t.total.store(0);
                 std::lock_guard<std::mutex> lock(t.mutex);
                 t.stage.clear();
             })
        .def_property_readonly("cancelled", [](const PyOperationToken& t) { return t.cancelled.load(); })
        .def_property_readonly("completed", [](const PyOperationToken& t) { return t.completed.load(); })
        .def_property_readonly("total", [](const PyOperationToken& t) { return t.total.load(); })
        .def_property_readonly("stage", [](PyOperationToken& t) {
            // The name is copied out under the mutex, since a core thread may be assigning it.
            std::lock_guard<std::mutex> lock(t.mutex);
            return t.stage;
        });
}

}  // namespace quor::bindings
