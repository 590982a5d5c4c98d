/*
 * Picks the formatter for a run or a listing from the requested format and hands it ownership of
 * the output. Both factories end in a pretty report after the switch, so they return a formatter
 * on every path.
 */
#include "testrun/reports.hpp"

#include "reports/json_report.hpp"
#include "reports/junit_report.hpp"
#include "reports/pretty_report.hpp"
#include "reports/terse_report.hpp"

namespace testrun {

std::unique_ptr<ReportFormatter> make_run_report(const RunReportConfig& config,
                                                 std::unique_ptr<ReportOutput> output) {
    switch (config.format) {
        case ReportFormat::Terse:
            // The timing setting is not passed on here; only the pretty report receives it.
            return std::make_unique<TerseReport>(std::move(output), config.use_colour,
                                                 config.several_workers);
        case ReportFormat::Json: return std::make_unique<JsonReport>(std::move(output));
        case ReportFormat::Junit: return std::make_unique<JunitReport>(std::move(output));
        case ReportFormat::Pretty: break;
    }
    return std::make_unique<PrettyReport>(std::move(output), config.use_colour,
                                          config.several_workers, config.timing);
}

std::unique_ptr<ReportFormatter> make_listing_report(ReportFormat format,
                                                     std::unique_ptr<ReportOutput> output) {
    switch (format) {
        case ReportFormat::Terse:
            // A listing has no colour and no workers, so both flags are off.
            return std::make_unique<TerseReport>(std::move(output), false, false);
        case ReportFormat::Json: return std::make_unique<JsonReport>(std::move(output));
        case ReportFormat::Pretty:
        // A listing asked for as JUnit comes out in the pretty style.
        case ReportFormat::Junit: break;
    }
    return std::make_unique<PrettyReport>(std::move(output), false, false, std::nullopt);
}

}  // namespace testrun
