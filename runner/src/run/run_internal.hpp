// The run and the listing with the report's maker as a parameter, so our own
// tests can watch every report call; execute_run and execute_listing pass
// the real makers.
#pragma once

#include <functional>
#include <memory>

#include "testrun/report_formatter.hpp"
#include "testrun/reports.hpp"
#include "testrun/run.hpp"

namespace testrun {

using RunReportMaker = std::function<std::unique_ptr<ReportFormatter>(
    const RunReportConfig&, std::unique_ptr<ReportOutput>)>;
using ListingReportMaker =
    std::function<std::unique_ptr<ReportFormatter>(ReportFormat, std::unique_ptr<ReportOutput>)>;

int drive_run(const RunOptions& options, Registry registry, RunContext& context,
              const RunReportMaker& make_report);
int drive_listing(const RunOptions& options, Registry registry, RunContext& context,
                  const ListingReportMaker& make_report);

}  // namespace testrun
