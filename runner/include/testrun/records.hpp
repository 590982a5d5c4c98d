// The runner's shared records: what a test is, what became of it, and what a
// run has counted so far.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testrun {

enum class TestCategory { Unit, Integration, Doc, Unknown };

struct FailureExpectation {
    enum class Kind { NotExpected, Expected, ExpectedWithSubstring };
    Kind kind = Kind::NotExpected;
    std::string_view substring{};  // only for ExpectedWithSubstring

    static constexpr FailureExpectation not_expected() { return {}; }
    static constexpr FailureExpectation expected() { return {Kind::Expected, {}}; }
    static constexpr FailureExpectation expected_with(std::string_view s) {
        return {Kind::ExpectedWithSubstring, s};
    }
};

// A test body returns nothing on success or a failure message; it may also end
// by throwing a FailureNotice (failure.hpp) or any other exception.
using TestBody = std::optional<std::string> (*)();

// Constant data: a registry is a constexpr array of these.
struct TestDescriptor {
    std::string_view name;
    bool ignored = false;
    std::optional<std::string_view> ignore_reason{};
    FailureExpectation expectation{};
    TestCategory category = TestCategory::Unknown;
    std::string_view source_file{};
    std::uint32_t start_line = 0;
    std::uint32_t start_col = 0;
    std::uint32_t end_line = 0;
    std::uint32_t end_col = 0;
    bool compile_fail = false;
    bool no_run = false;
    TestBody body = nullptr;
};

struct TestOutcome {
    enum class Kind { Passed, Failed, FailedWithMessage, Ignored, TimeLimitExceeded };
    Kind kind = Kind::Passed;
    std::string note{};  // FailedWithMessage only

    bool is_failure() const {
        return kind == Kind::Failed || kind == Kind::FailedWithMessage ||
               kind == Kind::TimeLimitExceeded;
    }
};

// One finished test as the run keeps it: its descriptor and captured bytes.
struct CompletedTest {
    const TestDescriptor* descriptor = nullptr;
    std::string output;
};

struct RunState {
    std::size_t total = 0;
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t ignored = 0;
    std::size_t measured = 0;
    std::size_t filtered_out = 0;
    std::optional<std::chrono::nanoseconds> exec_time{};
    std::vector<CompletedTest> failures;
    std::vector<CompletedTest> time_failures;
    std::vector<CompletedTest> ignores;
    std::vector<CompletedTest> successes;
    bool show_output = false;
};

struct ListingCounts {
    std::size_t tests = 0;
    std::size_t benchmarks = 0;
    std::size_t ignored = 0;
};

}  // namespace testrun
