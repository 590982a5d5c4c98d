// The default console style: one line per test.
#pragma once

#include <memory>
#include <optional>

#include "testrun/options.hpp"
#include "testrun/report_formatter.hpp"
#include "testrun/report_output.hpp"

namespace testrun {

// Receives the events of a listing or a run and writes them to the output it owns, as they happen.
// The style is fixed at construction, and between calls the object keeps no record of the tests it
// has seen. With one worker, on_test_start must therefore come before on_test_result for the same
// test, since the first call begins the line that the second one ends.
class PrettyReport final : public ReportFormatter {
public:
    PrettyReport(std::unique_ptr<ReportOutput> output, bool use_colour, bool several_workers,
                 std::optional<TimingOptions> timing);

    void on_listing_start() override;
    void on_test_listed(const TestDescriptor& test, std::string_view kind) override;
    void on_listing_finish(const ListingCounts& counts) override;
    void on_run_start(std::size_t total, std::optional<std::uint64_t> shuffle_seed) override;
    void on_test_start(const TestDescriptor& test) override;
    void on_test_timeout(const TestDescriptor& test) override;
    void on_test_result(const TestDescriptor& test, const TestOutcome& outcome,
                        std::optional<std::chrono::nanoseconds> run_time,
                        std::string_view captured_output, const RunState& state) override;
    bool on_run_finish(const RunState& state) override;

private:
    void write_name_prefix(const TestDescriptor& test);
    void write_time_annotation(const TestDescriptor& test, std::chrono::nanoseconds run_time);

    std::unique_ptr<ReportOutput> output_;
    bool use_colour_;
    // Decides which of the two handlers writes the name prefix.
    bool several_workers_;
    // Empty means that no run times are printed, even when they were measured.
    std::optional<TimingOptions> timing_;
};

}  // namespace testrun
