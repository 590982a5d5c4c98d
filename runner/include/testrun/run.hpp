// Running or listing a registry of tests, and the process entry.
#pragma once

#include <chrono>
#include <memory>
#include <span>

#include "testrun/environment.hpp"
#include "testrun/options.hpp"
#include "testrun/records.hpp"
#include "testrun/report_output.hpp"

namespace testrun {

using Registry = std::span<const TestDescriptor>;

// What a registry does once a run's options are valid, before the report
// prints anything and before any test starts: check its own settings, warn
// about them. It may end the run with a failure notice (testrun/failure.hpp),
// which is fatal like a bad runner variable: printed on standard error,
// status 101. Listings and the help text never call it.
using BeforeRun = void (*)();

// What the process gives a run; tests substitute parts of it.
struct RunContext {
    const Environment& env;
    // Where the report goes; null means standard output.
    std::unique_ptr<ReportOutput> output{};
    // When a test still running gets its one "running for over 60 seconds"
    // notice (the report always says 60).
    std::chrono::milliseconds timeout_notice_after{std::chrono::seconds(60)};
    // What test clocks (run times, time limits, that notice) read; null means
    // the monotonic clock.
    std::chrono::steady_clock::time_point (*clock)() = nullptr;
    // Called as BeforeRun says; null: nothing.
    BeforeRun before_run = nullptr;
};

// Each returns the process exit status: 0 or 101.
int execute_run(const RunOptions& options, Registry registry, RunContext& context);
int execute_listing(const RunOptions& options, Registry registry, RunContext& context);

// The whole process: parse the arguments and the process environment, then
// list or run. Returns the exit status (0 or 101). When tests were abandoned
// still running (fail-fast, an output error), it runs the early-end clean-ups
// (testrun/early_end.hpp) and ends the process itself with std::quick_exit
// (_exit on Windows): static destructors do not run. SIGINT, SIGTERM and
// SIGHUP are blocked in every thread it starts; one of them runs the
// early-end clean-ups and then ends the process by that signal. On Windows
// the console control events (Ctrl+C, Ctrl+Break, closing the console) do
// the same and end the process with STATUS_CONTROL_C_EXIT.
int run_main(int argc, char** argv, Registry registry, BeforeRun before_run = nullptr);

}  // namespace testrun
