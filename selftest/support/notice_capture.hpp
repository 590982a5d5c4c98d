// Running a piece of the suite that may end with a failure notice, and keeping
// the notice's message for comparison.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "testrun/failure.hpp"

namespace selftest {

// The message of the failure notice `body` ends with; nothing when it returns.
template <class F>
std::optional<std::string> failure_message_of(F&& body) {
    try {
        std::forward<F>(body)();
    } catch (const testrun::FailureNotice& notice) {
        return notice.message();
    }
    return std::nullopt;
}

}  // namespace selftest
