// Running one test body where the test's worker runs it: with its output
// captured and timed, its failure caught and judged, and its result sent.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "judge.hpp"
#include "result_channel.hpp"
#include "testrun/options.hpp"
#include "testrun/records.hpp"

namespace testrun {

struct TestJob {
    std::size_t id = 0;
    TestDescriptor test{};
    bool capture = true;
    std::optional<TimingOptions> timing{};
    std::shared_ptr<ResultChannel> channel{};
};

// Runs the job's body on the calling thread and sends exactly one result.
void run_test_job(const TestJob& job);

// Calls the body, printing the notice of a failure; says how it ended.
BodyEnd call_test_body(const TestDescriptor& test);

// The result of a test that is not run.
ResultMessage ignored_result(std::size_t id);

}  // namespace testrun
