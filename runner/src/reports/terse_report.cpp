/*
 * Reports a run as one character per passed or ignored test, with failures spelled out on lines of
 * their own. Two counters drive the layout: one counts the results printed so far, the other the
 * characters on the current line. The run's start must come first, because it stores the total
 * that the line ends and the closing ignore message rely on. Listing calls use none of this state.
 */
#include "reports/terse_report.hpp"

#include <string>

#include "reports/console_text.hpp"

namespace testrun {
namespace {

// A progress line holds 87 characters before its count.
constexpr std::size_t PROGRESS_LINE_WIDTH = 88;

}  // namespace

TerseReport::TerseReport(std::unique_ptr<ReportOutput> output, bool use_colour,
                         bool several_workers)
    : output_(std::move(output)), use_colour_(use_colour), several_workers_(several_workers) {}

void TerseReport::on_listing_start() {}

void TerseReport::on_test_listed(const TestDescriptor& test, std::string_view kind) {
    write_listing_line(*output_, test, kind);
}

void TerseReport::on_listing_finish(const ListingCounts& /*counts*/) {}

void TerseReport::on_run_start(std::size_t total, std::optional<std::uint64_t> shuffle_seed) {
    total_count_ = total;
    write_run_header(*output_, total, shuffle_seed);
}

void TerseReport::on_test_start(const TestDescriptor& /*test*/) {}

void TerseReport::on_test_timeout(const TestDescriptor& test) {
    write_timeout_notice(*output_, test);
}

void TerseReport::on_test_result(const TestDescriptor& test, const TestOutcome& outcome,
                                 std::optional<std::chrono::nanoseconds> /*run_time*/,
                                 std::string_view /*captured_output*/, const RunState& /*state*/) {
    switch (outcome.kind) {
        case TestOutcome::Kind::Passed: write_progress_character(".", COLOUR_GREEN); return;
        case TestOutcome::Kind::Ignored: write_progress_character("i", COLOUR_YELLOW); return;
        case TestOutcome::Kind::Failed:
        case TestOutcome::Kind::FailedWithMessage:
        case TestOutcome::Kind::TimeLimitExceeded: break;
    }
    // A failure stands on a line of its own, at once, with the test's name.
    if (column_ != 0) write_progress_line_end();
    ++printed_count_;
    std::string text(test.name);
    text += " --- ";
    emit_plain(*output_, text);
    emit_colored(*output_, use_colour_, "FAILED", COLOUR_RED);
    emit_plain(*output_, "\n");
}

bool TerseReport::on_run_finish(const RunState& state) {
    // An unfinished progress line needs no closing here, because the section and the summary both
    // begin with a line feed.
    if (state.show_output) write_result_section(*output_, "successes", state.successes);
    // Time-limit failures have no section of their own in this style.
    if (state.failed > 0) write_result_section(*output_, "failures", state.failures);
    write_summary_line(*output_, use_colour_, state);
    // Only a run of exactly one test, ignored with a reason, gets this extra line after the
    // summary.
    if (total_count_ == 1 && state.ignores.size() == 1 &&
        state.ignores.front().descriptor->ignore_reason) {
        const TestDescriptor& test = *state.ignores.front().descriptor;
        std::string text = "test: ";
        text += test.name;
        text += ", ignore_message: ";
        text += *test.ignore_reason;
        text += "\n\n";
        emit_plain(*output_, text);
    }
    return state.failed == 0;
}

void TerseReport::write_progress_character(std::string_view character, unsigned colour) {
    emit_colored(*output_, use_colour_, character, colour);
    ++printed_count_;
    ++column_;
    // The column is already advanced, so the 87th character ends the line. In a run of 200 with no
    // failures, the first line ends in " 87/200".
    if (column_ % PROGRESS_LINE_WIDTH == PROGRESS_LINE_WIDTH - 1) write_progress_line_end();
}

void TerseReport::write_progress_line_end() {
    emit_plain(*output_,
               " " + std::to_string(printed_count_) + "/" + std::to_string(total_count_) + "\n");
    // The column restarts at zero while the printed count carries on, so the next count is
    // cumulative.
    column_ = 0;
}

}  // namespace testrun
