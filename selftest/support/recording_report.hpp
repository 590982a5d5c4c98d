// A report format for our own tests of the run driver: it writes nothing and
// records every call it gets, in order, as one line of text each.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run/run_internal.hpp"
#include "testrun/report_formatter.hpp"

namespace selftest {

// One on_test_result call, with the name and output copied into strings so that they stay readable
// after the call.
struct RecordedResult {
    std::string name;
    testrun::TestOutcome outcome;
    std::optional<std::chrono::nanoseconds> run_time;
    std::string output;
    // Both counts are taken from the run state exactly as it was passed along with this result.
    std::size_t passed_before = 0;
    std::size_t failed_before = 0;
};

// Shared by the test and the reports made from it, so it can be read after the driver has dropped
// its report. Copying it is unsuitable once `finished` is set: the copy's descriptor pointers
// would still lead into the original's `descriptors`.
struct Recording {
    std::vector<std::string> events;
    std::vector<RecordedResult> results;
    // The state on_run_finish got; its descriptors point into `descriptors`,
    // since the driver's own copies end with the run.
    std::optional<testrun::RunState> finished;
    // A deque because emplace_back leaves its existing elements in place; a growing vector would
    // move them and break pointers already stored in `finished`.
    std::deque<testrun::TestDescriptor> descriptors;
    std::optional<testrun::RunReportConfig> config;
    // Called on the driver's thread after each event is recorded; may throw
    // (an OutputError stands for a failed write).
    std::function<void(const std::string& event)> on_event;
};

inline std::string outcome_word(const testrun::TestOutcome& outcome) {
    using Kind = testrun::TestOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Passed: return "ok";
        case Kind::Failed: return "failed";
        case Kind::FailedWithMessage: return "failed with note";
        case Kind::Ignored: return "ignored";
        case Kind::TimeLimitExceeded: return "time limit exceeded";
    }
    // Reached only by a value outside the listed kinds.
    return "?";
}

// Turns each callback into one line of text in the shared Recording. Callbacks that also keep
// structured data store it before calling record, so on_event can already look at it and a throw
// from there does not lose it.
class RecordingReport final : public testrun::ReportFormatter {
public:
    explicit RecordingReport(std::shared_ptr<Recording> recording)
        : recording_(std::move(recording)) {}

    void on_listing_start() override { record("listing start"); }
    void on_test_listed(const testrun::TestDescriptor& test, std::string_view kind) override {
        // Gives, for example, "listed a::b test (ignored)" for an ignored test named a::b whose
        // kind is "test".
        record("listed " + std::string(test.name) + " " + std::string(kind) +
               (test.ignored ? " (ignored)" : ""));
    }
    void on_listing_finish(const testrun::ListingCounts& counts) override {
        record("listing finish " + std::to_string(counts.tests) + " tests " +
               std::to_string(counts.benchmarks) + " benchmarks " + std::to_string(counts.ignored) +
               " ignored");
    }
    void on_run_start(std::size_t total, std::optional<std::uint64_t> seed) override {
        // A total of 3 with seed 42 gives "run start 3 seed 42"; without a seed the line ends
        // after the total.
        record("run start " + std::to_string(total) +
               (seed ? " seed " + std::to_string(*seed) : std::string()));
    }
    void on_test_start(const testrun::TestDescriptor& test) override {
        record("start " + std::string(test.name));
    }
    void on_test_timeout(const testrun::TestDescriptor& test) override {
        record("timeout " + std::string(test.name));
    }
    void on_test_result(const testrun::TestDescriptor& test, const testrun::TestOutcome& outcome,
                        std::optional<std::chrono::nanoseconds> run_time,
                        std::string_view captured_output, const testrun::RunState& state) override {
        recording_->results.push_back(RecordedResult{std::string(test.name), outcome, run_time,
                                                     std::string(captured_output), state.passed,
                                                     state.failed});
        record("result " + std::string(test.name) + " " + outcome_word(outcome));
    }
    bool on_run_finish(const testrun::RunState& state) override {
        // The copied state still points to the driver's descriptors. The loop copies each of them
        // while it is alive and redirects the entry to that copy, for all four lists.
        recording_->finished = state;
        for (auto* list : {&recording_->finished->failures, &recording_->finished->time_failures,
                           &recording_->finished->ignores, &recording_->finished->successes}) {
            for (testrun::CompletedTest& entry : *list) {
                entry.descriptor = &recording_->descriptors.emplace_back(*entry.descriptor);
            }
        }
        record("finish");
        // Only the failed count decides the returned value; the other lists have no say in it.
        return state.failed == 0;
    }

private:
    void record(std::string event) {
        // Stored before the callback runs, so an event whose callback throws is still in the list.
        recording_->events.push_back(event);
        if (recording_->on_event) recording_->on_event(event);
    }
    std::shared_ptr<Recording> recording_;
};

// The returned maker holds a share of the recording. The config is stored when the maker is
// called, so `config` stays empty if no run report was ever requested. The output it is handed
// goes unused and is destroyed with the parameter.
inline testrun::RunReportMaker recording_run_report(std::shared_ptr<Recording> recording) {
    return [recording](const testrun::RunReportConfig& config,
                       std::unique_ptr<testrun::ReportOutput>) {
        recording->config = config;
        return std::make_unique<RecordingReport>(recording);
    };
}

// Like the run maker, but the format is ignored and nothing is stored until the first event.
inline testrun::ListingReportMaker recording_listing_report(std::shared_ptr<Recording> recording) {
    return [recording](testrun::ReportFormat, std::unique_ptr<testrun::ReportOutput>) {
        return std::make_unique<RecordingReport>(recording);
    };
}

}  // namespace selftest
