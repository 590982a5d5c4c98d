// Interruption by SIGINT, SIGTERM or SIGHUP: one thread waits for them (no
// signal handler runs any code), names the tests still running on standard
// error (running_tests.hpp), runs the early-end clean-ups, then ends the
// process by that same signal so shells and CI see the usual status. On
// Windows (interruption_windows.cpp) the console control events (Ctrl+C,
// Ctrl+Break, closing the console) do the same, and the process ends with
// STATUS_CONTROL_C_EXIT as it would have without the runner.
#pragma once

#include <thread>

namespace testrun {

class InterruptionWatcher {
public:
    // Blocks the three signals in the calling thread, so every thread started
    // afterwards inherits the block; must come before any other thread starts.
    // Without a signalfd the signals keep their default action.
    InterruptionWatcher();
    // Stops the watching thread and unblocks the signals again.
    ~InterruptionWatcher();
    InterruptionWatcher(const InterruptionWatcher&) = delete;
    InterruptionWatcher& operator=(const InterruptionWatcher&) = delete;

private:
    // POSIX only: Windows keeps its state with the handler.
    int signal_fd_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace testrun
