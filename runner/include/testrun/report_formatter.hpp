// The one interface every report format implements. The run driver alone
// calls it, from the main thread. A failed write throws OutputError.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "testrun/records.hpp"

namespace testrun {

class ReportFormatter {
public:
    virtual ~ReportFormatter() = default;

    virtual void on_listing_start() = 0;
    virtual void on_test_listed(const TestDescriptor& test, std::string_view kind) = 0;
    virtual void on_listing_finish(const ListingCounts& counts) = 0;
    virtual void on_run_start(std::size_t total, std::optional<std::uint64_t> shuffle_seed) = 0;
    virtual void on_test_start(const TestDescriptor& test) = 0;
    virtual void on_test_timeout(const TestDescriptor& test) = 0;
    // `state` is the run state from before this result is counted.
    virtual void on_test_result(const TestDescriptor& test, const TestOutcome& outcome,
                                std::optional<std::chrono::nanoseconds> run_time,
                                std::string_view captured_output, const RunState& state) = 0;
    // True exactly when state.failed is 0.
    virtual bool on_run_finish(const RunState& state) = 0;
};

}  // namespace testrun
