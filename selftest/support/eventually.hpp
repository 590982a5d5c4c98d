// Waiting, in a test, for something another process does after an event the
// test cannot wait on (a reaper cleaning up after a process that died).
#pragma once

#include <chrono>
#include <thread>

namespace selftest {

// Polls `done` until it holds or `patience` has passed; whether it held. The
// patience is only a guard for a loaded machine, never a measure.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace selftest
