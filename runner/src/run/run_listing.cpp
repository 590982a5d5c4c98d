// The listing: the selected tests, in selection order, never run.
#include <optional>

#include "reports/run_log.hpp"
#include "run/run_errors.hpp"
#include "run/run_internal.hpp"
#include "run/selection.hpp"
#include "testrun/reports.hpp"
#include "testrun/run.hpp"

namespace testrun {

int drive_listing(const RunOptions& options, Registry registry, RunContext& context,
                  const ListingReportMaker& make_report) {
    try {
        // Passing false keeps a listing from trying a terminal, so its default output is the plain
        // writer.
        auto output =
            context.output ? std::move(context.output) : open_standard_output(context.env, false);
        const auto report = make_report(options.format, std::move(output));
        std::optional<RunLog> log;
        // An unusable log path throws here, before the listing has started.
        if (options.logfile) log.emplace(*options.logfile);

        report->on_listing_start();
        const Selection selection = select_tests(options, registry);
        ListingCounts counts;
        for (const TestDescriptor& test : selection.tests) {
            ++counts.tests;
            // Reads the mark as selection left it: when the policy includes ignored tests, the
            // mark is cleared and this count stays zero.
            if (test.ignored) ++counts.ignored;
            report->on_test_listed(test, "test");
            // The report comes first, so a failed log write leaves this test reported but not
            // logged.
            if (log) log->write(listing_log_line(test));
        }
        report->on_listing_finish(counts);
        // An empty selection is also a success.
        return EXIT_ALL_PASSED;
    } catch (const OutputError& error) {
        return end_with_output_error(error);
    } catch (const FailureNotice& notice) {
        return end_with_fatal_notice(notice);
    }
}

int execute_listing(const RunOptions& options, Registry registry, RunContext& context) {
    return drive_listing(options, registry, context, make_listing_report);
}

}  // namespace testrun
