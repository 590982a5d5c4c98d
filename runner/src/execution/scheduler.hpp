// Starting the selected tests on workers, waiting for their results, and
// handling each result as it arrives: logged, reported, counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "execution/result_channel.hpp"
#include "execution/test_clock_internal.hpp"
#include "execution/worker.hpp"
#include "reports/run_log.hpp"
#include "testrun/options.hpp"
#include "testrun/records.hpp"
#include "testrun/report_formatter.hpp"

namespace testrun {

class Scheduler {
public:
    // `tests` is the selection (ids are positions in it); everything must
    // outlive the scheduler.
    Scheduler(const RunOptions& options, std::span<const TestDescriptor> tests,
              ReportFormatter& report, RunState& state, RunLog* log,
              std::chrono::milliseconds timeout_notice_after,
              ClockReading clock = &read_monotonic_clock);

    // Starts the tests in `order` and handles their results; returns early
    // after a failure under fail_fast. Tests still running then are
    // abandoned: their threads are detached and their results never read.
    void run(std::span<const std::size_t> order, std::size_t concurrency);

private:
    void run_sequential(std::span<const std::size_t> order);
    void run_concurrent(std::span<const std::size_t> order, std::size_t concurrency);
    // A test started and not yet finished.
    struct Running {
        std::optional<WorkerThread> thread;  // none when it ran here or was not run
        std::shared_ptr<TestClock> clock;    // what its 60-second notice counts by
        bool noticed = false;
    };

    // Starts one test; returns its thread when one was made.
    std::optional<WorkerThread> start(std::size_t id, std::shared_ptr<TestClock> clock);
    // The earliest time a running test not yet noticed reaches its notice.
    std::optional<MonotonicClock::time_point> next_notice() const;
    // Gives each running test that has reached it its one notice.
    void give_due_notices();
    // The join check, then logging, reporting and counting; true when the
    // result is a failure that stops a fail-fast run.
    bool finish(ResultMessage message, std::optional<WorkerThread> thread);

    const RunOptions& options_;
    std::span<const TestDescriptor> tests_;
    ReportFormatter& report_;
    RunState& state_;
    RunLog* log_;
    std::chrono::milliseconds timeout_notice_after_;
    ClockReading clock_;
    // Shared with the workers, which may outlive the scheduler.
    std::shared_ptr<ResultChannel> channel_ = std::make_shared<ResultChannel>();
    // Tests started and not yet finished, by id.
    std::map<std::size_t, Running> running_;
};

}  // namespace testrun
