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

#include "result_channel.hpp"
#include "run_log.hpp"
#include "testrun/options.hpp"
#include "testrun/records.hpp"
#include "testrun/report_formatter.hpp"
#include "worker.hpp"

namespace testrun {

class Scheduler {
public:
    // `tests` is the selection (ids are positions in it); everything must
    // outlive the scheduler.
    Scheduler(const RunOptions& options, std::span<const TestDescriptor> tests,
              ReportFormatter& report, RunState& state, RunLog* log,
              std::chrono::milliseconds timeout_notice_after);

    // Starts the tests in `order` and handles their results; returns early
    // after a failure under fail_fast. Tests still running then are
    // abandoned: their threads are detached and their results never read.
    void run(std::span<const std::size_t> order, std::size_t concurrency);

private:
    void run_sequential(std::span<const std::size_t> order);
    void run_concurrent(std::span<const std::size_t> order, std::size_t concurrency);
    // Starts one test; returns its thread when one was made.
    std::optional<WorkerThread> start(std::size_t id);
    // The join check, then logging, reporting and counting; true when the
    // result is a failure that stops a fail-fast run.
    bool finish(ResultMessage message, std::optional<WorkerThread> thread);

    const RunOptions& options_;
    std::span<const TestDescriptor> tests_;
    ReportFormatter& report_;
    RunState& state_;
    RunLog* log_;
    std::chrono::milliseconds timeout_notice_after_;
    // Shared with the workers, which may outlive the scheduler.
    std::shared_ptr<ResultChannel> channel_ = std::make_shared<ResultChannel>();
    // Tests started and not yet finished, by id.
    std::map<std::size_t, std::optional<WorkerThread>> running_;
};

}  // namespace testrun
