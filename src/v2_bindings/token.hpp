// SPDX-License-Identifier: MIT
// OperationToken: the Python handle through which a caller watches and
// cancels an encode or decode that runs with the interpreter lock released.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "v2_core/v2_core.hpp"

namespace quor::bindings {

// Written by core threads without the interpreter lock, read by Python
// threads with it: only these atomics and `mutex` synchronise the two.
struct PyOperationToken {
    std::atomic<bool> cancelled{false};
    std::atomic<std::uint64_t> completed{0};  // never lowered within one stage
    std::atomic<std::uint64_t> total{0};
    std::mutex mutex;  // guards `stage`
    std::string stage;
};

bool token_cancelled(void* context);
void token_progress(void* context, const char* stage, std::uint64_t completed,
                    std::uint64_t total) noexcept;

// Holds a shared reference to the token and the control that points at it
// for the whole core call, so the record outlives every Python reference.
class TokenBridge {
public:
    // None leaves control() null; any other non-token object raises the
    // binding library's cast error.
    explicit TokenBridge(const pybind11::object& token);
    TokenBridge(const TokenBridge&) = delete;
    TokenBridge& operator=(const TokenBridge&) = delete;

    const v2::OperationControl* control() const { return token_ ? &control_ : nullptr; }

private:
    std::shared_ptr<PyOperationToken> token_;
    v2::OperationControl control_;
};

}  // namespace quor::bindings
