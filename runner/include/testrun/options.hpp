// The parsed command line, and the parser that makes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "testrun/environment.hpp"
#include "testrun/records.hpp"

namespace testrun {

enum class IgnoredPolicy { Exclude, Include, Only };
enum class ColorMode { Auto, Always, Never };
enum class ReportFormat { Pretty, Terse, Json, Junit };

struct TimeLimits {
    std::chrono::milliseconds warn;
    std::chrono::milliseconds critical;
};

// Whether a test that ran for `run_time` has reached `limit`. A limit beyond
// the longest run time that can be measured is never reached; compared
// directly, its conversion to nanoseconds would wrap.
bool limit_reached(std::chrono::nanoseconds run_time, std::chrono::milliseconds limit);

struct TimingOptions {
    bool enforce = false;
    TimeLimits unit{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
    TimeLimits integration{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
    TimeLimits doc{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

    // Unknown is fixed at 60 s / 120 s.
    TimeLimits limits_for(TestCategory category) const;
};

struct RunOptions {
    bool list = false;
    std::vector<std::string> filters;
    bool exact = false;
    std::vector<std::string> skip;
    IgnoredPolicy ignored_policy = IgnoredPolicy::Exclude;
    bool exclude_expected_failures = false;
    bool run_tests = true;
    bool run_benchmarks = false;
    bool fail_fast = false;
    bool force_run_in_process = false;
    bool no_capture = false;
    bool show_output = false;
    std::optional<std::size_t> test_threads;
    ColorMode color = ColorMode::Auto;
    ReportFormat format = ReportFormat::Pretty;
    std::optional<std::string> logfile;
    bool shuffle = false;
    std::optional<std::uint64_t> shuffle_seed;
    std::optional<TimingOptions> timing;
};

struct HelpRequested {
    std::string text;  // the whole help text, ending in one line feed
};

struct OptionsError {
    std::string message;  // printed as "error: " + message + "\n"
};

struct ParseResult {
    std::variant<RunOptions, HelpRequested, OptionsError> result;
    // Set with RunOptions when --logfile was given: printed before the run,
    // with no line break on standard output for the console formats, as a
    // line on standard error for JSON and JUnit.
    std::string warning;
};

// Pure: reads only `args` (args[0] is the program path) and `env`. Bad
// environment values are fatal: they throw FailureNotice.
ParseResult parse_options(std::span<const std::string> args, const Environment& env);

// Reads "+"? digits into an unsigned 64-bit number; on failure returns the
// reason ("cannot parse integer from empty string", ...).
std::variant<std::uint64_t, std::string> parse_number(std::string_view text);

// Colour is used with Always; with Auto only when capture is on and standard
// output is a terminal.
bool decide_colour(ColorMode mode, bool no_capture, bool stdout_is_terminal);

}  // namespace testrun
