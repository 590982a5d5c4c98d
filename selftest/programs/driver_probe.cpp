// A registry whose tests misbehave in the ways the run driver must survive;
// the driver's tests pick them with filters and run this as a child.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include "testrun/capture.hpp"
#include "testrun/early_end.hpp"
#include "testrun/failure.hpp"
#include "testrun/run.hpp"
#include "testrun/test_clock.hpp"

namespace {

using Result = std::optional<std::string>;

// Never released: a test waiting on it runs until the process ends.
std::binary_semaphore never{0};
// Released once the test that restarts its clock has done so.
std::binary_semaphore clock_restarted{0};
// Released by the interruption's clean-up.
std::binary_semaphore cleanup_ran{0};

// Fails while a failure is already unwinding: the process must end at once.
struct FailsOnDestruction {
    ~FailsOnDestruction() noexcept(false) { testrun::fail("second failure while unwinding"); }
};

constexpr testrun::TestDescriptor PROBES[] = {
    {.name = "probe_blocks_forever",
     .body = +[]() -> Result {
         never.acquire();
         return std::nullopt;
     }},
    {.name = "probe_double_fault",
     .body = +[]() -> Result {
         std::cout << "written before the fault\n";
         FailsOnDestruction trap;
         testrun::fail("first failure");
     }},
    // Interrupts its own run and fails as soon as the clean-up has begun, as a
    // test fails whose processes the clean-up killed; the clean-up then takes
    // long enough for a result to be reported, were it reported.
    {.name = "probe_ended_by_the_interruption_cleanup",
     .body = +[]() -> Result {
         testrun::at_early_end(+[]() noexcept {
             cleanup_ran.release();
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
         });
         ::kill(::getpid(), SIGTERM);
         cleanup_ran.acquire();
         testrun::fail("ended by the clean-up");
     }},
    {.name = "probe_escapes_noexcept",
     .body = +[]() -> Result {
         std::cout << "written before the escape\n";
         []() noexcept { testrun::fail("escaped a noexcept function"); }();
         return std::nullopt;
     }},
    // Ends its thread as a cancellation would: by unwinding it to its start.
    {.name = "probe_exits_its_thread",
     .body = +[]() -> Result {
         std::cout << "written before the thread's exit\n";
         ::pthread_exit(nullptr);
     }},
    {.name = "probe_fails", .body = +[]() -> Result { testrun::fail("probe failed on purpose"); }},
    // Interrupts its own run once the next test has restarted its clock, so
    // both are running when the signal comes.
    {.name = "probe_interrupts_the_run",
     .body = +[]() -> Result {
         clock_restarted.acquire();
         ::kill(::getpid(), SIGTERM);
         never.acquire();
         return std::nullopt;
     }},
    {.name = "probe_passes", .body = +[]() -> Result { return std::nullopt; }},
    {.name = "probe_restarts_clock_then_waits",
     .body = +[]() -> Result {
         testrun::restart_test_clock();
         clock_restarted.release();
         never.acquire();
         return std::nullopt;
     }},
    {.name = "probe_says_thread_name",
     .body = +[]() -> Result {
         std::cout << "thread name: " << testrun::current_thread_name() << "\n";
         return std::nullopt;
     }},
    // Waits for its own work to start, as a test behind a shared lock does,
    // and interrupts the run once the other test is at its own work.
    {.name = "probe_waits_for_its_turn_then_interrupts",
     .body = +[]() -> Result {
         testrun::wait_for_own_work();
         clock_restarted.acquire();
         ::kill(::getpid(), SIGTERM);
         never.acquire();
         return std::nullopt;
     }},
};

}  // namespace

int main(int argc, char** argv) { return testrun::run_main(argc, argv, PROBES); }
