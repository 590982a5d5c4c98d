// Judging a finished test: from how its body ended to its TestOutcome, and the
// notes that explain an outcome of FailedWithMessage.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "testrun/options.hpp"
#include "testrun/records.hpp"

namespace testrun {

// How a test body ended.
struct BodyEnd {
    enum class Kind {
        Returned,      // normally
        TextFailure,   // a failure notice, a returned message or another text
        ValueFailure,  // a thrown value that is not text
    };
    Kind kind = Kind::Returned;
    // The failure message for TextFailure; the type's name for ValueFailure.
    std::string detail{};
};

TestOutcome judge_outcome(const TestDescriptor& test, const BodyEnd& end,
                          std::optional<std::chrono::nanoseconds> run_time,
                          const std::optional<TimingOptions>& timing);

// A test whose thread ended abnormally after it reported Passed has failed.
TestOutcome apply_join_check(TestOutcome outcome, bool ended_abnormally);

}  // namespace testrun
