/*
 * Turns the way a test body ended into its TestOutcome. judge_outcome first weighs the end against
 * the test's failure expectation, then applies the time limit to a pass. apply_join_check can
 * still turn a pass into a failure once the state of the test's thread is known. Neither later
 * step replaces an outcome that is already a failure.
 */
#include "execution/judge.hpp"

#include "testrun/failure.hpp"

namespace testrun {
namespace {

using Kind = FailureExpectation::Kind;

TestOutcome failed_with(std::string note) {
    return TestOutcome{TestOutcome::Kind::FailedWithMessage, std::move(note)};
}

std::string did_not_fail_note(const TestDescriptor& test) {
    std::string note = "test did not fail as expected";
    // Without a source file the note leaves out the whole position, line and column included.
    if (!test.source_file.empty()) {
        note += " at ";
        note += test.source_file;
        note += ':' + std::to_string(test.start_line) + ':' + std::to_string(test.start_col);
    }
    return note;
}

// The label "error message" is as long as "expected substring" less the
// five extra spaces, so both labels end in the same column.
std::string wrong_message_note(std::string_view message, std::string_view expected) {
    return "failure message did not contain the expected string\n"
           "      error message: " +
           debug_quote(message) + "\n expected substring: " + debug_quote(expected);
}

std::string not_text_note(std::string_view type_name, std::string_view expected) {
    return "expected a failure with a text message\n found non-string value: `" +
           std::string(type_name) + "`\n     expected substring: " + debug_quote(expected);
}

TestOutcome judge_expectation(const TestDescriptor& test, const BodyEnd& end) {
    const bool returned = end.kind == BodyEnd::Kind::Returned;
    switch (test.expectation.kind) {
        case Kind::NotExpected:
            return TestOutcome{returned ? TestOutcome::Kind::Passed : TestOutcome::Kind::Failed};
        case Kind::Expected:
            if (returned) return failed_with(did_not_fail_note(test));
            return TestOutcome{TestOutcome::Kind::Passed};
        case Kind::ExpectedWithSubstring: break;
    }
    const std::string_view expected = test.expectation.substring;
    if (returned) return failed_with(did_not_fail_note(test));
    // Must come before the search: here the detail is used as a type name, and a substring found
    // in that would wrongly count as a match.
    if (end.kind == BodyEnd::Kind::ValueFailure)
        return failed_with(not_text_note(end.detail, expected));
    // The match is case-sensitive and may lie anywhere in the message; an empty expected string
    // matches every message.
    if (end.detail.find(expected) != std::string::npos)
        return TestOutcome{TestOutcome::Kind::Passed};
    return failed_with(wrong_message_note(end.detail, expected));
}

}  // namespace

TestOutcome judge_outcome(const TestDescriptor& test, const BodyEnd& end,
                          std::optional<std::chrono::nanoseconds> run_time,
                          const std::optional<TimingOptions>& timing) {
    TestOutcome outcome = judge_expectation(test, end);
    // The limit needs enforcement switched on and a measured run time. A test that passed by
    // failing as expected is held to it as well.
    if (outcome.kind == TestOutcome::Kind::Passed && timing && timing->enforce && run_time &&
        limit_reached(*run_time, timing->limits_for(test.category).critical)) {
        outcome.kind = TestOutcome::Kind::TimeLimitExceeded;
    }
    return outcome;
}

TestOutcome apply_join_check(TestOutcome outcome, bool ended_abnormally) {
    // Other outcomes pass through unchanged, so the first failure's note survives an abnormal
    // thread end.
    if (ended_abnormally && outcome.kind == TestOutcome::Kind::Passed) {
        return failed_with("test's thread failed after the test had reported success");
    }
    return outcome;
}

}  // namespace testrun
