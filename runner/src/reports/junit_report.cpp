/*
 * Collects test results during the run and writes them as JUnit XML at its end. on_run_start sends
 * the XML declaration at once, on_test_result only stores, and on_run_finish writes the suite
 * element with its totals followed by the test cases in order of arrival. The totals come from
 * RunState, not from the stored results, and the attributes they fill precede the test cases,
 * which is why the body waits for the end.
 */
#include "reports/junit_report.hpp"

#include "text/json_text.hpp"
#include "text/xml_text.hpp"

namespace testrun {
namespace {

constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(WHITE_SPACE);
    // Text that is empty or all white space ends here; the subtraction below needs both positions
    // to be valid.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(WHITE_SPACE);
    return text.substr(first, last - first + 1);
}

// Leaves the start tag open so that testcase_element can end it with "/>" for an empty element or
// ">" when children follow.
std::string testcase_head(const TestDescriptor& test, std::chrono::nanoseconds run_time) {
    const auto [class_name, name] = junit_class_and_name(test.name, test.category);
    return "<testcase classname=\"" + xml_attribute_value(class_name) + "\" name=\"" +
           xml_attribute_value(name) + "\" time=\"" + format_seconds(run_time) + "\"";
}

std::string system_out(std::string_view output) {
    // No captured output means no element at all, so callers can append the result without
    // checking.
    if (output.empty()) return {};
    return "<system-out>" + to_cdata(output) + "</system-out>";
}

// The element of one stored result; Ignored results have none.
std::string testcase_element(const TestDescriptor& test, const TestOutcome& outcome,
                             std::chrono::nanoseconds run_time, std::string_view output,
                             bool show_output) {
    // Captured output accompanies both ordinary failure kinds regardless of show_output, which
    // matters only for passed tests. A time limit failure is written without its output.
    switch (outcome.kind) {
        case TestOutcome::Kind::Passed:
            if (!show_output || output.empty()) return testcase_head(test, run_time) + "/>";
            return testcase_head(test, run_time) + ">" + system_out(output) + "</testcase>";
        case TestOutcome::Kind::Failed:
            return testcase_head(test, run_time) + "><failure type=\"assert\"/>" +
                   system_out(output) + "</testcase>";
        case TestOutcome::Kind::FailedWithMessage:
            return testcase_head(test, run_time) + "><failure message=\"" +
                   xml_attribute_value(outcome.note) + "\" type=\"assert\"/>" + system_out(output) +
                   "</testcase>";
        case TestOutcome::Kind::TimeLimitExceeded:
            return testcase_head(test, run_time) + "><failure type=\"timeout\"/></testcase>";
        case TestOutcome::Kind::Ignored: break;
    }
    return {};
}

}  // namespace

std::pair<std::string, std::string> junit_class_and_name(std::string_view name,
                                                         TestCategory category) {
    switch (category) {
        case TestCategory::Integration: return {"integration", std::string(name)};
        case TestCategory::Unit: {
            // Splitting at the last separator keeps nested scopes in the class: "a::b::c" becomes
            // class "a::b" and name "c". The 2 below skips the separator itself.
            const auto split = name.rfind("::");
            if (split == std::string_view::npos) {
                return {std::string(UNIT_TOP_LEVEL_CLASS), std::string(name)};
            }
            return {std::string(name.substr(0, split)), std::string(name.substr(split + 2))};
        }
        case TestCategory::Doc: {
            // The first separator counts here, unlike for unit names: "guide - intro - part two"
            // gives class "guide" and name "intro - part two".
            const auto split = name.find(" - ");
            // A doc name always has one " - "; without it the whole name is the
            // test and the category names its class.
            if (split == std::string_view::npos) return {"doc", std::string(trim(name))};
            return {std::string(trim(name.substr(0, split))),
                    std::string(trim(name.substr(split + 3)))};
        }
        case TestCategory::Unknown: break;
    }
    return {"unknown", std::string(name)};
}

JunitReport::JunitReport(std::unique_ptr<ReportOutput> output) : output_(std::move(output)) {}

void JunitReport::write_piece(std::string_view piece) { output_->write(piece); }

// Listings in this format are printed in the pretty style, so these three are
// never called.
void JunitReport::on_listing_start() {}
void JunitReport::on_test_listed(const TestDescriptor&, std::string_view) {}
void JunitReport::on_listing_finish(const ListingCounts&) {}

void JunitReport::on_run_start(std::size_t, std::optional<std::uint64_t>) {
    // No line feed follows, because the whole document is to be one line; the single "\n" comes at
    // the end of on_run_finish.
    write_piece("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    output_->flush();
}

void JunitReport::on_test_start(const TestDescriptor&) {}
void JunitReport::on_test_timeout(const TestDescriptor&) {}

void JunitReport::on_test_result(const TestDescriptor& test, const TestOutcome& outcome,
                                 std::optional<std::chrono::nanoseconds> run_time,
                                 std::string_view captured_output, const RunState&) {
    // The descriptor is kept by address, so it must stay alive and in place until on_run_finish
    // has run. The captured output is only a view and is copied for that reason. A missing run
    // time is stored as zero and printed as such.
    stored_results_.push_back(StoredResult{&test, outcome,
                                           run_time.value_or(std::chrono::nanoseconds::zero()),
                                           std::string(captured_output)});
}

bool JunitReport::on_run_finish(const RunState& state) {
    // Emptied before writing, so a failed write leaves nothing behind either.
    const std::vector<StoredResult> results = std::exchange(stored_results_, {});
    write_piece("<testsuites>");
    write_piece("<testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"" +
                std::to_string(state.failed) + "\" tests=\"" + std::to_string(state.total) +
                "\" skipped=\"" + std::to_string(state.ignored) + "\" >");
    for (const StoredResult& result : results) {
        const std::string element = testcase_element(*result.test, result.outcome, result.run_time,
                                                     result.output, state.show_output);
        // Ignored results give an empty string and so no test case; they show up only in the
        // skipped count above.
        if (!element.empty()) write_piece(element);
    }
    write_piece("<system-out/>");
    write_piece("<system-err/>");
    write_piece("</testsuite>");
    write_piece("</testsuites>");
    write_piece("\n");
    output_->flush();
    return state.failed == 0;
}

}  // namespace testrun
