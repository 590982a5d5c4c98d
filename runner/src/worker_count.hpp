// How many tests run at once.
#pragma once

#include <cstddef>

#include "testrun/environment.hpp"
#include "testrun/options.hpp"

namespace testrun {

// --test-threads, else the thread-count variable (a positive whole number:
// anything else is fatal and throws FailureNotice), else the logical
// processor count, else 1.
std::size_t decide_worker_count(const RunOptions& options, const Environment& env);

}  // namespace testrun
