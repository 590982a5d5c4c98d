// A JSON event stream, one object per line.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "testrun/options.hpp"
#include "testrun/report_formatter.hpp"
#include "testrun/report_output.hpp"

namespace testrun {

class JsonReport final : public ReportFormatter {
public:
    explicit JsonReport(std::unique_ptr<ReportOutput> output);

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
    // Closes `line` and hands it to the output in one write, so a reader never
    // sees part of a line.
    void write_line(std::string line);

    std::unique_ptr<ReportOutput> output_;
};

}  // namespace testrun
