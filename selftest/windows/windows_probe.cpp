// A small Windows program linked with the runner: a registry whose tests
// pass, fail, print, crash in each of the ways Windows knows, and wait to be
// interrupted. windows_runner_test runs it as a child and watches it from
// outside: its reports, colours, crash lines, exit statuses and clean-ups.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "testrun/capture.hpp"
#include "testrun/early_end.hpp"
#include "testrun/failure.hpp"
#include "testrun/run.hpp"
#include "testrun/source_path.hpp"

namespace {

using Result = std::optional<std::string>;

// Straight to the process's standard error, past any capture: what the test
// driver waits for or looks for afterwards.
void tell_driver(std::string_view text) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                &written, nullptr);
}

void on_early_end() noexcept { tell_driver("early-end clean-up ran\n"); }

// volatile, so the compiler cannot see the fault coming and replace it.
int* volatile nowhere = nullptr;
volatile int zero = 0;
volatile int seven = 7;

void write_through_null() { *nowhere = 1; }
int divide_by_zero() { return seven / zero; }

// Each call keeps a frame the compiler cannot drop; the depth test only keeps
// the recursion from being seen as endless.
[[gnu::noinline]] std::size_t descend(std::size_t depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == SIZE_MAX) return 0;
    return descend(depth + 1) + static_cast<std::size_t>(frame[0]);
}

// A frame of the test's own that a stack trace must name.
[[gnu::noinline]] void probe_frame_that_fails() { testrun::fail("failed two calls deep"); }

constexpr std::string_view SOURCE = testrun::source_path<"selftest/windows/windows_probe.cpp">();

constexpr testrun::TestDescriptor PROBES[] = {
    {.name = "crash_aborts", .body = +[]() -> Result { std::abort(); }},
    {.name = "crash_divides_by_zero",
     .body = +[]() -> Result { return std::to_string(divide_by_zero()); }},
    {.name = "crash_in_started_thread",
     .body = +[]() -> Result {
         testrun::Thread helper(write_through_null);
         helper.join();
         return std::nullopt;
     }},
    {.name = "crash_overflows_its_stack",
     .body = +[]() -> Result { return std::to_string(descend(0)); }},
    {.name = "crash_traps", .body = +[]() -> Result { __builtin_trap(); }},
    {.name = "crash_writes_through_null",
     .body = +[]() -> Result {
         write_through_null();
         return std::nullopt;
     }},
    {.name = "fails",
     .body = +[]() -> Result {
         std::cout << "printed before the check\n";
         TESTRUN_CHECK(1 + 1 == 3);
         return std::nullopt;
     }},
    {.name = "fails_two_calls_deep",
     .body = +[]() -> Result {
         probe_frame_that_fails();
         return std::nullopt;
     }},
    {.name = "ignored", .ignored = true, .body = +[]() -> Result { return std::nullopt; }},
    {.name = "passes",
     .body = +[]() -> Result {
         std::cout << "printed by a passing test\n";
         return std::nullopt;
     }},
    // Its note names where it is declared (this line, the name's column).
    {.name = "should_fail_but_passes",
     .expectation = testrun::FailureExpectation::expected(),
     .source_file = SOURCE,
     .start_line = 92,
     .start_col = 15,
     .body = +[]() -> Result { return std::nullopt; }},
    {.name = "waits_for_interruption",
     .body = +[]() -> Result {
         testrun::at_early_end(on_early_end);
         tell_driver("waiting\n");
         ::Sleep(60'000);
         return "not interrupted within a minute";
     }},
};

}  // namespace

int main(int argc, char** argv) { return testrun::run_main(argc, argv, PROBES); }
