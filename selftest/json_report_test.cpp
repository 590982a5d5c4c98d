// The JSON event stream, line by line: each event kind and each combination of
// optional members as golden text, the escaping and number forms, and that
// every line reaches the output in one write.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "reports/json_report.hpp"
#include "support/golden.hpp"
#include "testrun/os_error.hpp"
#include "testrun/report_output.hpp"
#include "text/json_text.hpp"

namespace {

using namespace std::chrono_literals;
using testrun::JsonReport;
using testrun::RunState;
using testrun::TestCategory;
using testrun::TestDescriptor;
using testrun::TestOutcome;
using Kind = TestOutcome::Kind;

// A report writing into `text`; the string outlives the report.
struct JsonCapture {
    // Members are built in declaration order and destroyed in reverse, so `text` must stay above
    // `report`: it exists before `string_output` takes it and is still there when the report goes
    // away.
    std::string text;
    JsonReport report{testrun::string_output(text)};
};

// Shared by most cases. The expected result lines contain its name but neither its category nor
// its source file, so a result line that starts to carry either will break them.
constexpr TestDescriptor SCENARIO{.name = "echo_five",
                                  .category = TestCategory::Integration,
                                  .source_file = "tests/primer_first_run.cpp"};
// The reason given here comes back as the "message" member of the "ignored" result line.
constexpr TestDescriptor IGNORED_WITH_REASON{.name = "slow_case",
                                             .ignored = true,
                                             .ignore_reason = "needs network",
                                             .category = TestCategory::Integration};
// No reason is set, and the expected "ignored" line then has no "message" member at all, rather
// than an empty one.
constexpr TestDescriptor IGNORED_PLAIN{.name = "later", .ignored = true};
// Holds a quote and a backslash, which must be escaped, and a solidus, which must come through as
// it is.
constexpr TestDescriptor ODD_NAME{.name = "quote\"back\\slash/solidus"};

// What a failing scenario leaves in its captured output.
constexpr std::string_view NOTICE =
    "\nthread 'echo_five' (4242) stopped at tests/primer_first_run.cpp:88:5:\n"
    "hook printed an envelope although the sentinel exists; got: {\"a\":1}\n";

// One call of `on_test_result` and the exact bytes it must write, closing newline included. The
// cases fill the fields by position, so reordering them means reordering each case. The views and
// pointers refer to string literals and namespace-scope constants, which stay valid for as long as
// the framework keeps the parameters.
struct ResultCase {
    const char* label;
    const TestDescriptor* test;
    TestOutcome outcome;
    // Empty means the time is not known and leaves "exec_time" out; a zero duration is a known
    // time and is written as 0.
    std::optional<std::chrono::nanoseconds> run_time;
    std::string_view output;
    // Decides whether a passing test's output is written. The failing and time-limit cases leave
    // it false and still expect their output in "stdout".
    bool show_output;
    std::string_view expected;
};

// Its label, not its bytes, names the case in test lists (ctest -N).
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.label; }

// Needs no members: the test body builds a fresh capture for each case, so no text carries over
// from one to the next.
class JsonResultLine : public testing::TestWithParam<ResultCase> {};

TEST_P(JsonResultLine, MatchesGoldenLine) {
    const ResultCase& c = GetParam();
    JsonCapture capture;
    // Only `show_output` is set, since the expected line depends on no counter.
    RunState state;
    state.show_output = c.show_output;
    capture.report.on_test_result(*c.test, c.outcome, c.run_time, c.output, state);
    EXPECT_EQ(capture.text, c.expected);
}

// The cases pin the member order: name, event, "exec_time", "stdout", then "message" or "reason".
// For instance 1500ms with output "slow\n" gives 1.5, then the output, then the time limit reason.
// In the invalid UTF-8 case the lone byte ff and the cut-off sequence e2 82 each become one U+FFFD
// (ef bf bd). The literals there are split because a following "b" or "c" is a hex digit and would
// be read as part of the \x escape.
INSTANTIATE_TEST_SUITE_P(
    EveryOutcomeAndOptionalMember, JsonResultLine,
    testing::Values(
        ResultCase{"passed_bare",
                   &SCENARIO,
                   {Kind::Passed},
                   {},
                   "",
                   false,
                   "{ \"type\": \"test\", \"name\": \"echo_five\", \"event\": \"ok\" }\n"},
        ResultCase{"passed_output_hidden_without_show_output",
                   &SCENARIO,
                   {Kind::Passed},
                   {},
                   "chatter\n",
                   false,
                   "{ \"type\": \"test\", \"name\": \"echo_five\", \"event\": \"ok\" }\n"},
        ResultCase{"passed_output_shown_with_show_output",
                   &SCENARIO,
                   {Kind::Passed},
                   {},
                   "chatter\n",
                   true,
                   "{ \"type\": \"test\", \"name\": \"echo_five\", \"event\": \"ok\", "
                   "\"stdout\": \"chatter\\n\" }\n"},
        ResultCase{"show_output_with_empty_output_adds_nothing",
                   &SCENARIO,
                   {Kind::Passed},
                   {},
                   "",
                   true,
                   "{ \"type\": \"test\", \"name\": \"echo_five\", \"event\": \"ok\" }\n"},
        ResultCase{"passed_timed",
                   &SCENARIO,
                   {Kind::Passed},
                   42ms,
                   "",
                   false,
                   "{ \"type\": \"test\", \"name\": \"echo_five\", \"event\": \"ok\", "
                   "\"exec_time\": 0.042 }\n"},
        ResultCase{"timed_zero_is_still_written",
                   &SCENARIO,
                   {Kind::Passed},
                   0ns,
                   "",
                   false,
                   "{ \"type\": \"test\", \"name\": \"echo_five\", \"event\": \"ok\", "
                   "\"exec_time\": 0 }\n"},
        ResultCase{"failed_notice_timed_time_before_stdout",
                   &SCENARIO,
                   {Kind::Failed},
                   2s,
                   NOTICE,
                   false,
                   "{ \"type\": \"test\", \"name\": \"echo_five\", \"event\": \"failed\", "
                   "\"exec_time\": 2, \"stdout\": \"\\nthread 'echo_five' (4242) stopped "
                   "at tests/primer_first_run.cpp:88:5:\\nhook printed an envelope although the "
                   "sentinel exists; got: {\\\"a\\\":1}\\n\" }\n"},
        ResultCase{"failed_without_output",
                   &SCENARIO,
                   {Kind::Failed},
                   {},
                   "",
                   false,
                   "{ \"type\": \"test\", \"name\": \"echo_five\", \"event\": \"failed\" }\n"},
        ResultCase{"failed_with_message_after_stdout",
                   &SCENARIO,
                   {Kind::FailedWithMessage, "test did not fail as expected"},
                   {},
                   "out",
                   false,
                   "{ \"type\": \"test\", \"name\": \"echo_five\", \"event\": \"failed\", "
                   "\"stdout\": \"out\", \"message\": \"test did not fail as expected\" }\n"},
        ResultCase{"failed_with_message_no_output",
                   &SCENARIO,
                   {Kind::FailedWithMessage, "line\none"},
                   {},
                   "",
                   false,
                   "{ \"type\": \"test\", \"name\": \"echo_five\", \"event\": \"failed\", "
                   "\"message\": \"line\\none\" }\n"},
        ResultCase{"time_limit",
                   &SCENARIO,
                   {Kind::TimeLimitExceeded},
                   {},
                   "",
                   false,
                   "{ \"type\": \"test\", \"name\": \"echo_five\", \"event\": \"failed\", "
                   "\"reason\": \"time limit exceeded\" }\n"},
        ResultCase{
            "time_limit_all_three_members",
            &SCENARIO,
            {Kind::TimeLimitExceeded},
            1500ms,
            "slow\n",
            false,
            "{ \"type\": \"test\", \"name\": \"echo_five\", \"event\": \"failed\", "
            "\"exec_time\": 1.5, \"stdout\": \"slow\\n\", \"reason\": \"time limit exceeded\" }\n"},
        ResultCase{"ignored_with_reason",
                   &IGNORED_WITH_REASON,
                   {Kind::Ignored},
                   {},
                   "",
                   false,
                   "{ \"type\": \"test\", \"name\": \"slow_case\", \"event\": \"ignored\", "
                   "\"message\": \"needs network\" }\n"},
        ResultCase{"ignored_without_reason",
                   &IGNORED_PLAIN,
                   {Kind::Ignored},
                   {},
                   "",
                   false,
                   "{ \"type\": \"test\", \"name\": \"later\", \"event\": \"ignored\" }\n"},
        ResultCase{"invalid_utf8_output_repaired",
                   &SCENARIO,
                   {Kind::Failed},
                   {},
                   "a\xff"
                   "b\xe2\x82"
                   "c\x1b[0m",
                   false,
                   "{ \"type\": \"test\", \"name\": \"echo_five\", \"event\": \"failed\", "
                   "\"stdout\": \"a\xef\xbf\xbd"
                   "b\xef\xbf\xbd"
                   "c\\u001b[0m\" }\n"},
        ResultCase{"name_escaped",
                   &ODD_NAME,
                   {Kind::Passed},
                   {},
                   "",
                   false,
                   "{ \"type\": \"test\", \"name\": \"quote\\\"back\\\\slash/solidus\", "
                   "\"event\": \"ok\" }\n"}),
    [](const testing::TestParamInfo<ResultCase>& param_info) {
        // The label becomes part of the test's name, so labels must be unique within the table and
        // use only letters, digits and underscores.
        return std::string(param_info.param.label);
    });

// All four calls go to one report, so this also shows that lines simply follow each other. Start
// and timeout lines put "event" before "name", the reverse of result lines.
TEST(JsonSuiteLines, StartedTestStartedTimeoutMatchGolden) {
    JsonCapture capture;
    capture.report.on_run_start(7, std::nullopt);
    // The largest unsigned 64-bit value. A signed type would turn it into -1 and a double would
    // round it up to 18446744073709551616, so the seed must be printed as an unsigned integer.
    capture.report.on_run_start(3, 18446744073709551615ULL);
    capture.report.on_test_start(SCENARIO);
    // Uses the awkward name because a timeout line must escape names just as a result line does.
    capture.report.on_test_timeout(ODD_NAME);
    EXPECT_EQ(capture.text,
              "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 7 }\n"
              "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 3, "
              "\"shuffle_seed\": 18446744073709551615 }\n"
              "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"echo_five\" }\n"
              "{ \"type\": \"test\", \"event\": \"timeout\", "
              "\"name\": \"quote\\\"back\\\\slash/solidus\" }\n");
}

// The counters of a finished run, with both results of `on_run_finish`: the line it writes and the
// success it returns.
struct FinishCase {
    const char* label;
    std::size_t passed, failed, ignored, filtered_out;
    std::optional<std::chrono::nanoseconds> exec_time;
    std::string_view expected;
    bool expected_success;
};

// Its label, not its bytes, names the case in test lists (ctest -N).
void PrintTo(const FinishCase& c, std::ostream* os) { *os << c.label; }

class JsonSuiteFinished : public testing::TestWithParam<FinishCase> {};

TEST_P(JsonSuiteFinished, MatchesGoldenLineAndAnswersSuccess) {
    const FinishCase& c = GetParam();
    JsonCapture capture;
    RunState state;
    state.passed = c.passed;
    state.failed = c.failed;
    state.ignored = c.ignored;
    state.filtered_out = c.filtered_out;
    // Filtered tests stay out of the total: the "failed" case has 6 + 1 + 0 = 7, with its 2
    // filtered tests counted apart.
    state.total = c.passed + c.failed + c.ignored;
    state.exec_time = c.exec_time;
    // This call also writes the line, so it has to come before the text is compared.
    EXPECT_EQ(capture.report.on_run_finish(state), c.expected_success);
    EXPECT_EQ(capture.text, c.expected);
}

// One failed test turns the event to "failed" and the answer to false; an ignored test does not,
// as the "ok" case shows. 1234567891ns keeps all nine decimals as 1.234567891, while an unknown
// time drops the member. "measured" is expected as 0 throughout and has no field in the case.
INSTANTIATE_TEST_SUITE_P(
    OkFailedTimedUntimed, JsonSuiteFinished,
    testing::Values(
        FinishCase{
            "ok", 6, 0, 1, 0, 1234567891ns,
            "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 6, \"failed\": 0, "
            "\"ignored\": 1, \"measured\": 0, \"filtered_out\": 0, \"exec_time\": 1.234567891 }\n",
            true},
        FinishCase{"failed", 6, 1, 0, 2, 2s,
                   "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 6, \"failed\": 1, "
                   "\"ignored\": 0, \"measured\": 0, \"filtered_out\": 2, \"exec_time\": 2 }\n",
                   false},
        FinishCase{"time_unknown", 1, 0, 0, 0, std::nullopt,
                   "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 1, \"failed\": 0, "
                   "\"ignored\": 0, \"measured\": 0, \"filtered_out\": 0 }\n",
                   true}),
    [](const testing::TestParamInfo<FinishCase>& param_info) {
        return std::string(param_info.param.label);
    });

// A run in which the filter leaves nothing still writes both suite lines and counts as a success,
// even with 7 tests filtered out. The time is set to zero rather than left empty, so "exec_time"
// must appear.
TEST(JsonRun, EmptySelectionGivesStartedZeroAndFinishedOk) {
    JsonCapture capture;
    RunState state;
    state.filtered_out = 7;
    state.exec_time = 0ns;
    capture.report.on_run_start(0, std::nullopt);
    EXPECT_TRUE(capture.report.on_run_finish(state));
    EXPECT_EQ(capture.text,
              "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 0 }\n"
              "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 0, \"failed\": 0, "
              "\"ignored\": 0, \"measured\": 0, \"filtered_out\": 7, \"exec_time\": 0 }\n");
}

// A whole run with one failure, in the order the driver calls the report.
TEST(JsonRun, RunWithOneFailureMatchesGoldenStream) {
    // Both tests start before either one finishes, so a reader of the stream has to pair starts
    // with results by name and not by position.
    static constexpr TestDescriptor FIRST{.name = "alpha_one",
                                          .category = TestCategory::Integration};
    JsonCapture capture;
    RunState state;
    state.total = 2;
    capture.report.on_run_start(2, std::nullopt);
    capture.report.on_test_start(FIRST);
    capture.report.on_test_start(SCENARIO);
    capture.report.on_test_result(FIRST, {Kind::Passed}, 310ms, "hook said hi\n", state);
    // Each counter is raised after the matching result call, so the report sees the tally as it
    // stood before that test.
    state.passed = 1;
    capture.report.on_test_result(SCENARIO, {Kind::Failed}, 125ms, NOTICE, state);
    state.failed = 1;
    // Deliberately not the sum of the two test times, which is 435ms: the run's time is a value of
    // its own. The last nanosecond also needs all nine decimals, 0.437000001.
    state.exec_time = 437'000'001ns;
    EXPECT_FALSE(capture.report.on_run_finish(state));
    selftest::expect_golden("machine/run_one_failure.jsonl", capture.text);
}

TEST(JsonListing, RegistryWithSourcePositionsMatchesGolden) {
    // Three kinds of entry: a plain test, one ignored with a reason and one ignored without. The
    // second has quotes in its reason and a backslash in its path, so escaping is exercised in
    // both members.
    static constexpr TestDescriptor LISTED[] = {
        {.name = "alpha_one",
         .category = TestCategory::Integration,
         .source_file = "tests/primer_first_run.cpp",
         .start_line = 41,
         .start_col = 6,
         .end_line = 41,
         .end_col = 53},
        {.name = "on_windows",
         .ignored = true,
         .ignore_reason = "needs \"cmd.exe\"",
         .category = TestCategory::Unit,
         .source_file = "tests\\primer_first_run.cpp",
         .start_line = 120,
         .start_col = 10,
         .end_line = 120,
         .end_col = 20},
        {.name = "echo_five",
         .ignored = true,
         .source_file = "tests/primer_first_run.cpp",
         .start_line = 1,
         .start_col = 1,
         .end_line = 1,
         .end_col = 25},
    };
    JsonCapture capture;
    capture.report.on_listing_start();
    for (const TestDescriptor& test : LISTED) capture.report.on_test_listed(test, "test");
    // The counts are handed in by the caller, so they must be kept in step with the table: three
    // entries, two of them ignored. An ignored test still counts as a test.
    capture.report.on_listing_finish({.tests = 3, .benchmarks = 0, .ignored = 2});
    selftest::expect_golden("machine/listing.jsonl", capture.text);
}

// Even with nothing listed, the opening and closing lines are both written and the counts appear
// as zeros instead of being left out.
TEST(JsonListing, EmptyListing) {
    JsonCapture capture;
    capture.report.on_listing_start();
    capture.report.on_listing_finish({});
    EXPECT_EQ(capture.text,
              "{ \"type\": \"suite\", \"event\": \"discovery\" }\n"
              "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 0, \"benchmarks\": 0, "
              "\"total\": 0, \"ignored\": 0 }\n");
}

// Records every call, so a test sees how lines are cut into writes.
class RecordingOutput final : public testrun::ReportOutput {
public:
    // The report takes ownership of this output, so the record lives in a vector owned by the
    // test, which can still read it afterwards.
    explicit RecordingOutput(std::vector<std::string>& calls) : calls_(calls) {}
    // Copies the bytes, because the view need not stay valid once the call returns. The prefix
    // tells a write from a flush in the single list, which keeps their relative order.
    void write(std::string_view bytes) override { calls_.push_back("write:" + std::string(bytes)); }
    void flush() override { calls_.push_back("flush"); }

private:
    std::vector<std::string>& calls_;
};

TEST(JsonOutput, EachLineIsOneWriteFollowedByFlush) {
    // Declared before the report, so that it outlives the output holding a reference to it.
    std::vector<std::string> calls;
    JsonReport report(std::make_unique<RecordingOutput>(calls));
    RunState state;
    state.exec_time = 1s;
    report.on_run_start(1, std::nullopt);
    report.on_test_start(SCENARIO);
    // The notice contains raw line breaks, which makes it a good probe: unescaped, they would
    // split this event over several lines.
    report.on_test_result(SCENARIO, {Kind::Failed}, std::nullopt, NOTICE, state);
    state.failed = 1;
    report.on_run_finish(state);
    // Four events, each one write and one flush, make 8 calls. This has to be an ASSERT, because
    // the loop reads `calls[i + 1]` and would run past the end of an odd-sized list.
    ASSERT_EQ(calls.size(), 8U);
    for (std::size_t i = 0; i < calls.size(); i += 2) {
        EXPECT_TRUE(calls[i].starts_with("write:{ ")) << calls[i];
        EXPECT_TRUE(calls[i].ends_with(" }\n")) << calls[i];
        // The first line break must also be the last byte, so there is exactly one per write and a
        // reader can take the stream line by line.
        EXPECT_EQ(calls[i].find('\n'), calls[i].size() - 1) << "a line break inside a line";
        EXPECT_EQ(calls[i + 1], "flush");
    }
}

class FailingOutput final : public testrun::ReportOutput {
public:
    // Fails on the first write, so the error arises inside whichever report call produces a line.
    void write(std::string_view) override { throw testrun::OutputError(EPIPE); }
    void flush() override {}
};

// An output error must pass through the report unchanged, error number included, rather than be
// swallowed or wrapped.
TEST(JsonOutput, FailedWriteEndsTheOperationWithTheError) {
    JsonReport report(std::make_unique<FailingOutput>());
    try {
        report.on_run_start(1, std::nullopt);
        // Reached only when nothing was thrown; without it a swallowed error would let the test
        // pass.
        FAIL() << "no error";
    } catch (const testrun::OutputError& error) {
        EXPECT_EQ(error.error_number(), EPIPE);
    }
}

// Views rather than C strings, so an input can contain a NUL byte.
struct EscapeCase {
    std::string_view input;
    std::string_view expected;
};

TEST(JsonEscape, EscapesEachByteByTheFixedTable) {
    // The NUL case gives its length explicitly, since a view built from the bare literal would
    // stop at the NUL and be empty.
    const EscapeCase cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"tests\\primer_first_run", "tests\\\\primer_first_run"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string_view("\x00", 1), "\\u0000"},
        {"\x01\x0b\x0e\x1f", "\\u0001\\u000b\\u000e\\u001f"},
        {"\x1b[31m", "\\u001b[31m"},
        {"\x7f", "\\u007f"},
        {" ~", " ~"},
        {"/a/b/", "/a/b/"},
        {"\xc3\xa9\xe2\x90\x9b\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x90\x9b\xf0\x9f\x98\x80"},
        {"\xff\x80", "\xff\x80"},
        {"'single'", "'single'"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(testrun::json_escape(c.input), c.expected) << testing::PrintToString(c.input);
    }
}

struct SecondsCase {
    std::chrono::nanoseconds duration;
    std::string_view expected;
};

// Trailing zeros and a bare decimal point are dropped, so 1'500'000'000ns is "1.5" and 2s is "2".
// The largest duration is 9223372036.854775807 seconds, yet ".854776" is expected: doubles of that
// size lie about 0.0000019 apart, so the shortest form that identifies the value ends there.
TEST(JsonNumbers, DurationsAreShortestDecimalWithoutExponent) {
    const SecondsCase cases[] = {
        {0ns, "0"},
        {2s, "2"},
        {42ms, "0.042"},
        {1ns, "0.000000001"},
        {10ns, "0.00000001"},
        {123'456'789'000ns, "123.456789"},
        {1'500'000'000ns, "1.5"},
        {3600s, "3600"},
        {1'000'000'000s, "1000000000"},
        {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "9223372036.854776"},
    };
    for (const SecondsCase& c : cases) {
        EXPECT_EQ(testrun::format_seconds(c.duration), c.expected) << c.duration.count() << "ns";
    }
}

TEST(JsonNumbers, LargeAndTinyDoublesStayOutOfExponentNotation) {
    const std::pair<double, std::string_view> cases[] = {
        {1e21, "1000000000000000000000"},
        {1.5e22, "15000000000000000000000"},
        {1e-7, "0.0000001"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(testrun::format_shortest_decimal(value), expected);
    }
}

}  // namespace
