// The run: set-up, selection, order, scheduling and the final verdict.
#include "testrun/run.hpp"

#include <chrono>
#include <numeric>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "execution/scheduler.hpp"
#include "execution/terminate_guard.hpp"
#include "failure/capture_internal.hpp"
#include "reports/run_log.hpp"
#include "run/run_errors.hpp"
#include "run/run_internal.hpp"
#include "run/selection.hpp"
#include "run/shuffle.hpp"
#include "testrun/failure.hpp"
#include "testrun/reports.hpp"

namespace testrun {
namespace {

// How many tests run at once: --test-threads, else the thread-count variable
// (a positive whole number: anything else is fatal and throws FailureNotice),
// else the logical processor count, else 1.
std::size_t decide_worker_count(const RunOptions& options, const Environment& env) {
    // An explicit option wins before the variable is read, so a malformed variable does no harm
    // then.
    if (options.test_threads) return *options.test_threads;
    if (const std::optional<std::string> value = env.get(ENV_THREADS)) {
        const auto parsed = parse_number(*value);
        const auto* count = std::get_if<std::uint64_t>(&parsed);
        // The pointer is null when parsing gave no number; zero parses, so it needs its own check.
        if (count == nullptr || *count == 0) {
            fail(std::string(ENV_THREADS) + " is `" + *value + "`, should be a positive integer.");
        }
        return static_cast<std::size_t>(*count);
    }
    const unsigned processors = std::thread::hardware_concurrency();
    // The library may return 0 when it cannot tell the processor count.
    return processors == 0 ? 1 : processors;
}

// Returns positions in the selection, not tests: without a seed three tests give 0, 1, 2. With
// one, the names go in selection order, on which the shuffle depends.
std::vector<std::size_t> run_order(const Selection& selection, std::optional<std::uint64_t> seed) {
    if (!seed) {
        std::vector<std::size_t> order(selection.tests.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        return order;
    }
    std::vector<std::string_view> names;
    names.reserve(selection.tests.size());
    for (const TestDescriptor& test : selection.tests) names.push_back(test.name);
    return shuffled_order(names, *seed);
}

}  // namespace

int drive_run(const RunOptions& options, Registry registry, RunContext& context,
              const RunReportMaker& make_report) {
    try {
        // Decided before any output is opened, so a bad thread count ends the run without a
        // report.
        const std::size_t concurrency = decide_worker_count(options, context.env);
        if (context.before_run != nullptr) context.before_run();
        const bool use_colour =
            decide_colour(options.color, options.no_capture, stdout_is_terminal());
        // A supplied output is moved out of the context, so it serves one run only. Otherwise the
        // colour decision also settles whether a terminal is tried.
        auto output = context.output ? std::move(context.output)
                                     : open_standard_output(context.env, use_colour);
        const auto report = make_report(
            RunReportConfig{options.format, use_colour, concurrency > 1, options.timing},
            std::move(output));

        std::optional<RunLog> log;
        // Opened before the report's first call, so an unusable log path stops the run before the
        // header.
        if (options.logfile) log.emplace(*options.logfile);

        // Timing starts here, so the reported duration includes selection and shuffling as well as
        // the tests.
        const auto started = std::chrono::steady_clock::now();
        const Selection selection = select_tests(options, registry);
        RunState state;
        state.filtered_out = selection.filtered_out;
        state.show_output = options.show_output;
        const std::optional<std::uint64_t> seed = find_shuffle_seed(options);
        state.total = selection.tests.size();
        report->on_run_start(state.total, seed);
        const std::vector<std::size_t> order = run_order(selection, seed);

        {
            // Declared outside the condition and before the scheduler: locals are destroyed in
            // reverse order, so the guard stays in place until the scheduler is gone. The block
            // ends both before the final report.
            std::optional<TerminateGuard> terminate_guard;
            if (!options.no_capture) {
                detail::install_capture_streams();
                terminate_guard.emplace();
            }
            // The state goes in by reference and is read again for the summary, so it must outlive
            // the scheduler. A null log pointer stands for no log file.
            Scheduler scheduler(options, selection.tests, *report, state, log ? &*log : nullptr,
                                context.timeout_notice_after,
                                context.clock ? context.clock : &read_monotonic_clock);
            scheduler.run(order, concurrency);
        }

        state.exec_time = std::chrono::steady_clock::now() - started;
        // The report's own verdict sets the exit status.
        return report->on_run_finish(state) ? EXIT_ALL_PASSED : EXIT_FAILED;
    } catch (const OutputError& error) {
        return end_with_output_error(error);
    } catch (const FailureNotice& notice) {
        return end_with_fatal_notice(notice);
    }
}

int execute_run(const RunOptions& options, Registry registry, RunContext& context) {
    return drive_run(options, registry, context, make_run_report);
}

}  // namespace testrun
