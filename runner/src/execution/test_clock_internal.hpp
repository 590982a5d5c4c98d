// The clock of one running test: when its run time starts, and whether the
// test has restarted it (testrun/test_clock.hpp). Shared between the test's
// worker, which starts and reads it, and the scheduler and the interruption
// watcher, which read it while the test runs.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace testrun {

using MonotonicClock = std::chrono::steady_clock;
// Where the time comes from: the monotonic clock, or a fake one in our tests.
using ClockReading = MonotonicClock::time_point (*)();

MonotonicClock::time_point read_monotonic_clock();

class TestClock {
public:
    // Started at once.
    explicit TestClock(ClockReading reading = &read_monotonic_clock) noexcept;

    // Starts it again; `by_test` says that the test asked (restart_test_clock)
    // rather than the runner, just before the body. A test's restart ends its
    // wait (mark_waiting).
    void restart(bool by_test) noexcept;
    // The test waits for others until it restarts the clock (wait_for_own_work).
    void mark_waiting() noexcept { waiting_.store(true); }

    MonotonicClock::time_point started() const noexcept;
    std::chrono::nanoseconds elapsed() const noexcept;
    MonotonicClock::time_point now() const noexcept { return now_(); }
    // Whether the test has restarted it: what it measures is then the test's
    // own work, past whatever it waited for first.
    bool restarted_by_test() const noexcept { return restarted_by_test_.load(); }
    bool waiting() const noexcept { return waiting_.load(); }

private:
    ClockReading now_;
    std::atomic<MonotonicClock::rep> started_;
    std::atomic<bool> restarted_by_test_{false};
    std::atomic<bool> waiting_{false};
};

// While it lives, `clock` is the clock restart_test_clock restarts on the
// constructing thread.
class TestClockScope {
public:
    explicit TestClockScope(std::shared_ptr<TestClock> clock) noexcept;
    ~TestClockScope();
    TestClockScope(const TestClockScope&) = delete;
    TestClockScope& operator=(const TestClockScope&) = delete;

private:
    std::shared_ptr<TestClock> previous_;
};

}  // namespace testrun
