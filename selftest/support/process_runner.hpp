// Runs a program as a child process with an exact environment and standard
// input and collects everything it writes, for end-to-end tests of our
// executables. Independent of the suite's own fixture, so that tests of the
// hook do not depend on the code under test elsewhere.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace selftest {

struct ProcessRequest {
    std::vector<std::string> argv;         // argv[0] is the program's path
    std::vector<std::string> environment;  // "NAME=value": the child's whole environment
    std::optional<std::string> input;      // nothing: the child starts with standard input closed
};

struct ProcessResult {
    bool exited = false;  // false: ended by a signal
    int exit_code = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// Feeds the input and drains both output streams at once, so a child that
// writes a lot never blocks, then waits for it. Throws std::system_error when
// the child cannot be started. SIGPIPE is ignored in this process from the
// first call on (a child may exit without reading its input); the child gets
// the default action back.
ProcessResult run_process(const ProcessRequest& request);

}  // namespace selftest
