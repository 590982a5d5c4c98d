// Choosing a report format for a run or a listing.
#pragma once

#include <memory>
#include <optional>

#include "testrun/options.hpp"
#include "testrun/report_formatter.hpp"
#include "testrun/report_output.hpp"

namespace testrun {

struct RunReportConfig {
    ReportFormat format = ReportFormat::Pretty;
    bool use_colour = false;
    bool several_workers = false;
    std::optional<TimingOptions> timing{};
};

std::unique_ptr<ReportFormatter> make_run_report(const RunReportConfig& config,
                                                 std::unique_ptr<ReportOutput> output);

// Listings: Terse for Terse, Json for Json, Pretty for Pretty and Junit;
// never coloured.
std::unique_ptr<ReportFormatter> make_listing_report(ReportFormat format,
                                                     std::unique_ptr<ReportOutput> output);

}  // namespace testrun
