/*
 * Each function reports the problem and returns the failure status, so a catch block can return
 * its result directly.
 */
#include "run/run_errors.hpp"

#include "testrun/capture.hpp"

namespace testrun {

int end_with_output_error(const OutputError& error) {
    write_stderr("error: io error when listing tests: " + describe_os_error(error.error_number()) +
                 "\n");
    return EXIT_FAILED;
}

int end_with_fatal_notice(const FailureNotice& notice) {
    print_failure_notice(notice);
    return EXIT_FAILED;
}

}  // namespace testrun
