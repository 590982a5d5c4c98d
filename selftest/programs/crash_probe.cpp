// A registry whose tests crash on purpose, each in its own way, so that the
// line a fatal signal writes and the way the process ends can be watched from
// outside; the crash tests pick one with a filter and run this as a child.
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "fixture.hpp"
#include "reaper.hpp"
#include "testrun/capture.hpp"
#include "testrun/run.hpp"

namespace {

using Result = std::optional<std::string>;

// volatile, so the compiler cannot see the fault coming and replace it.
int* volatile nowhere = nullptr;
volatile int zero = 0;
volatile int seven = 7;

// The undefined-behaviour sanitizer would stop these before the fault: the
// fault is what is being tested. (The one spelling GCC and clang both know.)
__attribute__((no_sanitize("undefined"))) void write_through_null() { *nowhere = 1; }
__attribute__((no_sanitize("undefined"))) int divide_by_zero() { return seven / zero; }

// The breakpoint instruction a debugger plants. Unlike __builtin_trap on
// x86, it raises SIGTRAP, and returning from its handler goes on past it.
void hit_breakpoint() {
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("int3");
#elif defined(__aarch64__)
    __asm__ volatile("brk #0");
#else
#error "the breakpoint instruction of this architecture is missing here"
#endif
}

// Each call keeps a frame the compiler cannot drop; the depth test only keeps
// the recursion from being seen as endless.
[[gnu::noinline]] std::size_t descend(std::size_t depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == SIZE_MAX) return 0;
    return descend(depth + 1) + static_cast<std::size_t>(frame[0]);
}

constexpr testrun::TestDescriptor CRASHES[] = {
    {.name = "crash_aborts", .body = +[]() -> Result { std::abort(); }},
    {.name = "crash_at_a_breakpoint",
     .body = +[]() -> Result {
         hit_breakpoint();
         return std::nullopt;
     }},
    {.name = "crash_divides_by_zero",
     .body = +[]() -> Result { return std::to_string(divide_by_zero()); }},
    // Dies holding a home with something in it: the reaper removes it.
    {.name = "crash_in_its_home",
     .body = +[]() -> Result {
         const primer::ScenarioHome home;
         std::filesystem::create_directory(home.path() / "left by the hook");
         write_through_null();
         return std::nullopt;
     }},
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
};

}  // namespace

int main(int argc, char** argv) {
    // Crashing is what this program is for: no core files.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // As the suite does: whatever a crash leaves, the reaper removes.
    primer::reaper::start();
    return testrun::run_main(argc, argv, CRASHES);
}
