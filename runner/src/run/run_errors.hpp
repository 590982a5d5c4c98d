// How a run or listing that cannot go on ends: the line on standard error and
// the failure status.
#pragma once

#include "testrun/failure.hpp"
#include "testrun/os_error.hpp"

namespace testrun {

inline constexpr int EXIT_ALL_PASSED = 0;
inline constexpr int EXIT_FAILED = 101;

// "error: io error when listing tests: {error}" on standard error; 101.
int end_with_output_error(const OutputError& error);

// The notice of a fatal failure on the main thread, on standard error; 101.
int end_with_fatal_notice(const FailureNotice& notice);

}  // namespace testrun
