// SPDX-License-Identifier: MIT
// The text a call throws, for comparing messages with EXPECT_EQ.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace codec_test {

// what() of the E that `call` throws, or "no exception". Any other exception
// type escapes, so the test fails on it instead of comparing its text.
template <typename E = std::exception, typename Call>
std::string thrown_message(Call&& call) {
    try {
        std::forward<Call>(call)();
    } catch (const E& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace codec_test
