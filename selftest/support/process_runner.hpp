// Runs a program as a child process with an exact environment and standard
// input and collects everything it writes, for end-to-end tests of our
// executables. Independent of the suite's own fixture (it shares only the
// descriptor, pipe and spawn wrappers), so that tests of the hook do not
// depend on the code under test elsewhere.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace selftest {

struct ProcessRequest {
    std::vector<std::string> argv;         // argv[0] is the program's path
    std::vector<std::string> environment;  // "NAME=value": the child's whole environment
    std::optional<std::string> input;      // nothing: see input_from_null_device
    // With no input: standard input reads /dev/null, as for `program </dev/null`
    // in a shell, instead of being closed.
    bool input_from_null_device = false;
    // The read end of the child's standard output is closed before it starts,
    // as when the consumer of a pipeline has gone away; `out` stays empty.
    bool stdout_consumer_gone = false;
    // Every signal starts at its default action, as a shell starts a pipeline
    // whatever this process ignores; otherwise only SIGPIPE is reset. The
    // child's signal mask is empty either way.
    bool default_signals = false;
    // The child leads a process group of its own, so that a signal can be
    // sent to its whole group without reaching this process.
    bool own_process_group = false;
    // Only a guard against a hung child: one whose streams have not ended, or
    // that has not exited, when it passes is killed and reported as hung.
    // Nothing: wait for as long as the child takes.
    std::optional<std::chrono::milliseconds> watchdog{};
    // Where the child starts; nothing: this process's working directory.
    std::optional<std::string> working_directory{};
};

struct ProcessResult {
    bool exited = false;  // false: ended by a signal
    int exit_code = -1;
    int signal = 0;
    bool hung = false;  // killed by the watchdog
    std::string out;
    std::string err;

    // "exit 101", "signal 6", "hung": for assertion messages.
    std::string describe() const;
};

// Feeds the input and drains both output streams at once, so a child that
// writes a lot never blocks, then waits for it. Throws std::system_error when
// the child cannot be started; a child started is killed and reaped on every
// failure path. SIGPIPE is ignored in this process from the first call on (a
// child may exit without reading its input); the child gets the default
// action back.
ProcessResult run_process(const ProcessRequest& request);

}  // namespace selftest
