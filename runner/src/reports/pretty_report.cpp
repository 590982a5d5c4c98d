/*
 * Prints a test as "test NAME ... RESULT", with the mode and the run time added where they apply.
 * The line is built across calls: the prefix comes from on_test_start with one worker and from
 * on_test_result with several, and on_test_result adds the verdict and ends the line.
 * on_run_finish then writes the collected sections and the summary, using the lists gathered in
 * RunState.
 */
#include "reports/pretty_report.hpp"

#include <string>

#include "reports/console_text.hpp"

namespace testrun {
namespace {

// The mode shown between name and " ... "; ignored tests show none.
std::string_view mode_of(const TestDescriptor& test) {
    // The order sets the priority: being ignored hides every other mode, and an expected failure
    // wins over compile_fail, which wins over no_run.
    if (test.ignored) return {};
    if (test.expectation.kind != FailureExpectation::Kind::NotExpected) return "should fail";
    if (test.compile_fail) return "compile fail";
    if (test.no_run) return "compile";
    return {};
}

std::string count_text(std::size_t count, std::string_view noun) {
    std::string text = std::to_string(count) + " ";
    text += noun;
    // Zero takes the plural too: "0 tests", "1 test", "2 tests".
    if (count != 1) text += "s";
    return text;
}

}  // namespace

PrettyReport::PrettyReport(std::unique_ptr<ReportOutput> output, bool use_colour,
                           bool several_workers, std::optional<TimingOptions> timing)
    : output_(std::move(output)),
      use_colour_(use_colour),
      several_workers_(several_workers),
      timing_(timing) {}

void PrettyReport::on_listing_start() {}

void PrettyReport::on_test_listed(const TestDescriptor& test, std::string_view kind) {
    write_listing_line(*output_, test, kind);
}

void PrettyReport::on_listing_finish(const ListingCounts& counts) {
    // The blank line separates the totals from the entries above, so an empty listing prints just
    // "0 tests, 0 benchmarks".
    std::string text = counts.tests == 0 && counts.benchmarks == 0 ? "" : "\n";
    text += count_text(counts.tests, "test") + ", " + count_text(counts.benchmarks, "benchmark");
    text += "\n";
    emit_plain(*output_, text);
}

void PrettyReport::on_run_start(std::size_t total, std::optional<std::uint64_t> shuffle_seed) {
    write_run_header(*output_, total, shuffle_seed);
}

void PrettyReport::on_test_start(const TestDescriptor& test) {
    // With several workers the prefix waits for the result, so that lines of
    // tests running at once do not mix.
    if (!several_workers_) write_name_prefix(test);
}

void PrettyReport::on_test_timeout(const TestDescriptor& test) {
    write_timeout_notice(*output_, test);
}

void PrettyReport::on_test_result(const TestDescriptor& test, const TestOutcome& outcome,
                                  std::optional<std::chrono::nanoseconds> run_time,
                                  std::string_view /*captured_output*/, const RunState& /*state*/) {
    // With one worker on_test_start has already written the prefix; the two opposite conditions
    // keep it from appearing twice.
    if (several_workers_) write_name_prefix(test);
    switch (outcome.kind) {
        case TestOutcome::Kind::Passed:
            emit_colored(*output_, use_colour_, "ok", COLOUR_GREEN);
            break;
        case TestOutcome::Kind::Failed:
        case TestOutcome::Kind::FailedWithMessage:
            emit_colored(*output_, use_colour_, "FAILED", COLOUR_RED);
            break;
        case TestOutcome::Kind::TimeLimitExceeded:
            emit_colored(*output_, use_colour_, "FAILED (time limit exceeded)", COLOUR_RED);
            break;
        case TestOutcome::Kind::Ignored:
            if (test.ignore_reason) {
                std::string word = "ignored, ";
                word += *test.ignore_reason;
                emit_colored(*output_, use_colour_, word, COLOUR_YELLOW);
            } else {
                emit_colored(*output_, use_colour_, "ignored", COLOUR_YELLOW);
            }
            break;
    }
    // Needs both the timing options and a measured time. The line feed comes last, so the
    // annotation stays on the test's own line.
    if (timing_ && run_time) write_time_annotation(test, *run_time);
    emit_plain(*output_, "\n");
}

bool PrettyReport::on_run_finish(const RunState& state) {
    // This section depends on the option alone and prints its headings even with no successes,
    // whereas the failure sections are skipped when their lists are empty.
    if (state.show_output) write_result_section(*output_, "successes", state.successes);
    if (state.failed > 0) {
        if (!state.failures.empty()) write_result_section(*output_, "failures", state.failures);
        if (!state.time_failures.empty()) {
            write_result_section(*output_, "failures (time limit exceeded)", state.time_failures);
        }
    }
    write_summary_line(*output_, use_colour_, state);
    return state.failed == 0;
}

void PrettyReport::write_name_prefix(const TestDescriptor& test) {
    std::string text = "test ";
    text += test.name;
    if (std::string_view mode = mode_of(test); !mode.empty()) {
        text += " - ";
        text += mode;
    }
    text += " ... ";
    emit_plain(*output_, text);
}

void PrettyReport::write_time_annotation(const TestDescriptor& test,
                                         std::chrono::nanoseconds run_time) {
    // Three decimals, rounded: 1,234,567,890 ns gives " <1.235s>".
    const std::string text = " <" + format_seconds(run_time, 3) + "s>";
    // Reads timing_ without a check, so it may be called only when that holds a value, as
    // on_test_result makes sure.
    const TimeLimits limits = timing_->limits_for(test.category);
    // The critical limit is looked at only after the warn limit is reached: below warn the text is
    // plain, from there yellow, and red once critical is reached as well.
    if (!use_colour_ || !limit_reached(run_time, limits.warn)) {
        emit_plain(*output_, text);
    } else {
        emit_colored(*output_, use_colour_, text,
                     limit_reached(run_time, limits.critical) ? COLOUR_RED : COLOUR_YELLOW);
    }
}

}  // namespace testrun
