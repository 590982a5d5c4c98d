/*
 * Measures a test's time from a start that can be moved while other threads read it.
 * TestClockScope puts the clock in a thread-local slot, where restart_test_clock and
 * wait_for_own_work find it without being handed it. On a thread without such a clock, both do
 * nothing.
 */
#include "execution/test_clock_internal.hpp"

#include <utility>

#include "testrun/test_clock.hpp"

namespace testrun {
namespace {

thread_local std::shared_ptr<TestClock> current_clock;

}  // namespace

MonotonicClock::time_point read_monotonic_clock() { return MonotonicClock::now(); }

TestClock::TestClock(ClockReading reading) noexcept
    : now_(reading), started_(reading().time_since_epoch().count()) {}

void TestClock::restart(bool by_test) noexcept {
    // The start is kept as a bare tick count so that it fits an atomic; started() turns it back
    // into a time point.
    started_.store(now_().time_since_epoch().count());
    if (by_test) {
        restarted_by_test_.store(true);
        waiting_.store(false);
    }
}

MonotonicClock::time_point TestClock::started() const noexcept {
    return MonotonicClock::time_point(MonotonicClock::duration(started_.load()));
}

std::chrono::nanoseconds TestClock::elapsed() const noexcept { return now_() - started(); }

TestClockScope::TestClockScope(std::shared_ptr<TestClock> clock) noexcept
    : previous_(std::exchange(current_clock, std::move(clock))) {}

TestClockScope::~TestClockScope() { current_clock = std::move(previous_); }

void restart_test_clock() noexcept {
    if (current_clock) current_clock->restart(true);
}

void wait_for_own_work() noexcept {
    if (current_clock) current_clock->mark_waiting();
}

}  // namespace testrun
