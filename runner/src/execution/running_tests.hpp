// The tests running at this moment, each with its clock, so that a run ended
// from outside (SIGINT, SIGTERM, SIGHUP) can say what was still running and
// for how long.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "execution/test_clock_internal.hpp"

namespace testrun {

// Enters one test for as long as it lives.
class RunningTest {
public:
    RunningTest(std::string_view name, std::shared_ptr<const TestClock> clock);
    ~RunningTest();
    RunningTest(const RunningTest&) = delete;
    RunningTest& operator=(const RunningTest&) = delete;

private:
    std::uint64_t ticket_;
};

// One line per running test, in name order, as an interruption shows them;
// `cause` names what interrupted the run ("signal 15 (SIGTERM)", "Ctrl+C"):
//   error: interrupted by signal 15 (SIGTERM) while test 'NAME' had run for 1.204s of its own work
// ("of its own work" when the test restarted its clock, nothing otherwise), or
// for a test that waits for others before its own work (wait_for_own_work):
//   error: interrupted by signal 15 (SIGTERM) while test 'NAME' was waiting to start its own work
std::string running_tests_lines(std::string_view cause);

// An interruption begins: writes running_tests_lines to standard error in one
// write, and from then on the run reports no result and starts no test (see
// interruption_begun).
void begin_interruption(std::string_view cause) noexcept;

// Whether an interruption has begun. Its clean-ups end what the tests hold
// (processes, files), so a test may then end early: that is no result of its
// own, and the run is about to die by the signal anyway.
bool interruption_begun() noexcept;

}  // namespace testrun
