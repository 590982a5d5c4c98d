// Running one test body where the test's worker runs it: with its output
// captured and timed, its failure caught and judged, and its result sent.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "execution/judge.hpp"
#include "execution/result_channel.hpp"
#include "execution/test_clock_internal.hpp"
#include "testrun/options.hpp"
#include "testrun/records.hpp"

namespace testrun {

struct TestJob {
    std::size_t id = 0;
    TestDescriptor test{};
    bool capture = true;
    std::optional<TimingOptions> timing{};
    std::shared_ptr<ResultChannel> channel{};
    // Shared with the scheduler, which gives the 60-second notice by it; the
    // job restarts it just before the body. None: a clock of its own.
    std::shared_ptr<TestClock> clock{};
};

// Runs the job's body on the calling thread and sends exactly one result. The
// run time is the job's clock when the body ends: from just before the body,
// or from where the test restarted it (testrun/test_clock.hpp).
void run_test_job(const TestJob& job);

// Calls the body, printing the notice of a failure; says how it ended.
BodyEnd call_test_body(const TestDescriptor& test);

// The result of a test that is not run.
ResultMessage ignored_result(std::size_t id);

}  // namespace testrun
