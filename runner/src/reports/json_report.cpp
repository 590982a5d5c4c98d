/*
 * Turns each run or listing event into one JSON object on a line of its own. A handler starts the
 * object with open_line, appends members in output order through the add functions, and passes the
 * string to write_line, which closes and flushes it. For a test named sums, on_test_start yields {
 * "type": "test", "event": "started", "name": "sums" }. No handler keeps anything for a later one,
 * so the lines depend only on the arguments of the call.
 */
#include "reports/json_report.hpp"

#include <string>

#include "testrun/utf8.hpp"
#include "text/json_text.hpp"

namespace testrun {
namespace {

// Only the value is escaped. The key is copied as it stands, so it must be text that needs no
// escaping, as the literals passed here are.
void add_string_member(std::string& line, std::string_view key, std::string_view value) {
    line += ", \"";
    line += key;
    line += "\": \"";
    append_json_escaped(line, value);
    line += '"';
}

void add_number_member(std::string& line, std::string_view key, std::uint64_t value) {
    line += ", \"";
    line += key;
    line += "\": ";
    line += std::to_string(value);
}

// Neither quotes nor escapes the value, which must therefore already be a valid JSON token; the
// callers pass true, false or formatted seconds.
void add_raw_member(std::string& line, std::string_view key, std::string_view value) {
    line += ", \"";
    line += key;
    line += "\": ";
    line += value;
}

// Every line starts with its type member; the rest follow with ", ".
std::string open_line(std::string_view type) {
    // The object is left open without a closing brace, so members can be appended until write_line
    // ends it.
    std::string line = "{ \"type\": \"";
    append_json_escaped(line, type);
    line += '"';
    return line;
}

// Three kinds share the event "failed"; on_test_result tells two of them apart with an extra
// message or reason member. Listing every kind without a default lets a compiler warn when a new
// one is not handled.
std::string_view result_event(TestOutcome::Kind kind) {
    switch (kind) {
        case TestOutcome::Kind::Passed: return "ok";
        case TestOutcome::Kind::Ignored: return "ignored";
        case TestOutcome::Kind::Failed:
        case TestOutcome::Kind::FailedWithMessage:
        case TestOutcome::Kind::TimeLimitExceeded: break;
    }
    return "failed";
}

}  // namespace

JsonReport::JsonReport(std::unique_ptr<ReportOutput> output) : output_(std::move(output)) {}

void JsonReport::write_line(std::string line) {
    line += " }\n";
    output_->write(line);
    output_->flush();
}

void JsonReport::on_listing_start() {
    std::string line = open_line("suite");
    add_string_member(line, "event", "discovery");
    write_line(std::move(line));
}

// The kind becomes the type member here, where the other handlers use the fixed "suite" or "test".
void JsonReport::on_test_listed(const TestDescriptor& test, std::string_view kind) {
    std::string line = open_line(kind);
    add_string_member(line, "event", "discovered");
    add_string_member(line, "name", test.name);
    add_raw_member(line, "ignore", test.ignored ? "true" : "false");
    // A listed test without a reason still gets this member, as an empty string, so all discovery
    // lines have the same members. A result line leaves its message out instead.
    add_string_member(line, "ignore_message", test.ignore_reason.value_or(""));
    add_string_member(line, "source_path", test.source_file);
    add_number_member(line, "start_line", test.start_line);
    add_number_member(line, "start_col", test.start_col);
    add_number_member(line, "end_line", test.end_line);
    add_number_member(line, "end_col", test.end_col);
    write_line(std::move(line));
}

void JsonReport::on_listing_finish(const ListingCounts& counts) {
    std::string line = open_line("suite");
    add_string_member(line, "event", "completed");
    add_number_member(line, "tests", counts.tests);
    add_number_member(line, "benchmarks", counts.benchmarks);
    // Ignored tests are not added: 5 tests and 2 benchmarks give a total of 7, whatever the
    // ignored count is.
    add_number_member(line, "total", counts.tests + counts.benchmarks);
    add_number_member(line, "ignored", counts.ignored);
    write_line(std::move(line));
}

void JsonReport::on_run_start(std::size_t total, std::optional<std::uint64_t> shuffle_seed) {
    std::string line = open_line("suite");
    add_string_member(line, "event", "started");
    add_number_member(line, "test_count", total);
    // Without a seed the member is missing altogether, so a reader can tell an unshuffled run from
    // one with seed 0.
    if (shuffle_seed) add_number_member(line, "shuffle_seed", *shuffle_seed);
    write_line(std::move(line));
}

void JsonReport::on_test_start(const TestDescriptor& test) {
    std::string line = open_line("test");
    add_string_member(line, "event", "started");
    add_string_member(line, "name", test.name);
    write_line(std::move(line));
}

void JsonReport::on_test_timeout(const TestDescriptor& test) {
    std::string line = open_line("test");
    add_string_member(line, "event", "timeout");
    add_string_member(line, "name", test.name);
    write_line(std::move(line));
}

void JsonReport::on_test_result(const TestDescriptor& test, const TestOutcome& outcome,
                                std::optional<std::chrono::nanoseconds> run_time,
                                std::string_view captured_output, const RunState& state) {
    // Unlike the other lines, a result names the test before its event.
    std::string line = open_line("test");
    add_string_member(line, "name", test.name);
    add_string_member(line, "event", result_event(outcome.kind));
    if (run_time) add_raw_member(line, "exec_time", format_seconds(*run_time));
    // Output of a passed test appears only when show_output is set; for every other kind it
    // appears whenever there is some.
    if (!captured_output.empty() &&
        (outcome.kind != TestOutcome::Kind::Passed || state.show_output)) {
        add_string_member(line, "stdout", decode_lossy(captured_output));
    }
    // Adds at most one member that explains the outcome. A plain failure has none, and an ignored
    // test has one only if its descriptor carries a reason.
    switch (outcome.kind) {
        case TestOutcome::Kind::FailedWithMessage:
            add_string_member(line, "message", outcome.note);
            break;
        case TestOutcome::Kind::Ignored:
            if (test.ignore_reason) add_string_member(line, "message", *test.ignore_reason);
            break;
        case TestOutcome::Kind::TimeLimitExceeded:
            add_string_member(line, "reason", "time limit exceeded");
            break;
        case TestOutcome::Kind::Passed:
        case TestOutcome::Kind::Failed: break;
    }
    write_line(std::move(line));
}

bool JsonReport::on_run_finish(const RunState& state) {
    // The same test decides both the event and the return value, so the last line and the result
    // handed to the caller cannot disagree.
    const bool success = state.failed == 0;
    std::string line = open_line("suite");
    add_string_member(line, "event", success ? "ok" : "failed");
    add_number_member(line, "passed", state.passed);
    add_number_member(line, "failed", state.failed);
    add_number_member(line, "ignored", state.ignored);
    add_number_member(line, "measured", state.measured);
    add_number_member(line, "filtered_out", state.filtered_out);
    if (state.exec_time) add_raw_member(line, "exec_time", format_seconds(*state.exec_time));
    write_line(std::move(line));
    return success;
}

}  // namespace testrun
