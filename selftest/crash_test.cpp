// A fatal signal in any thread of a run: one line on standard error naming the
// thread (the test), the signal and, for a stack overflow, the stack size;
// then the process dies by that same signal. Watched from outside, on a
// registry whose tests crash on purpose.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/build_guarantees.hpp"
#include "support/emulator.hpp"
#include "support/eventually.hpp"
#include "support/fake_hook.hpp"
#include "support/process_runner.hpp"
#include "support/suite_child.hpp"
#include "support/text_assertions.hpp"
#include "support/text_scan.hpp"

namespace {

#ifdef CRASH_PROBE_EXE

// What each architecture does with the probes' faults, and the least stack
// its glibc lets a thread have where that is above the runner's own floor.
#if defined(__x86_64__) || defined(__i386__)
constexpr bool DIVISION_BY_ZERO_TRAPS = true;  // SIGFPE
constexpr int TRAP_SIGNAL = SIGILL;            // __builtin_trap is ud2
constexpr std::string_view TRAP_SIGNAL_TEXT = "4 (SIGILL)";
constexpr std::string_view STACK_FLOOR = "65536";
#elif defined(__aarch64__)
constexpr bool DIVISION_BY_ZERO_TRAPS = false;  // the quotient is 0
constexpr int TRAP_SIGNAL = SIGTRAP;            // __builtin_trap is brk
constexpr std::string_view TRAP_SIGNAL_TEXT = "5 (SIGTRAP)";
constexpr std::string_view STACK_FLOOR = "131072";  // PTHREAD_STACK_MIN
#else
#error "say here what this architecture does with the crash probes' faults"
#endif

// Thread ids are the one value that varies from run to run.
std::string normalise_thread_id(const std::string& text) {
    return selftest::replace_shape(text, R"(' \([0-9]+\) )", "' (TID) ");
}

selftest::ProcessResult run_probe(const std::string& test, std::vector<std::string> env,
                                  const std::string& tmpdir) {
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("TMPDIR=" + tmpdir);
    // Sanitized builds keep the options CI gives them.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    selftest::ProcessRequest request;
    request.argv = selftest::through_emulator({CRASH_PROBE_EXE, "--exact", test});
    request.environment = std::move(env);
    request.input_from_null_device = true;
    request.default_signals = true;
    request.watchdog = std::chrono::minutes(2);
    selftest::ProcessResult result = selftest::run_process(request);
    result.err = selftest::without_emulator_notes(std::move(result.err));
    return result;
}

TEST(FatalSignal, OneLineNamesTheThreadAndTheSignalKillsTheProcess) {
    struct Case {
        std::string test;
        std::vector<std::string> env;
        int signal;
        std::string line;
    };
    std::vector<Case> cases = {
        {"crash_writes_through_null",
         {},
         SIGSEGV,
         "error: thread 'crash_writes_through_null' (TID) crashed with signal 11 (SIGSEGV)\n"},
        {"crash_aborts",
         {},
         SIGABRT,
         "error: thread 'crash_aborts' (TID) crashed with signal 6 (SIGABRT)\n"},
        {"crash_traps",
         {},
         TRAP_SIGNAL,
         "error: thread 'crash_traps' (TID) crashed with signal " + std::string(TRAP_SIGNAL_TEXT) +
             "\n"},
        // Returning from the handler would go on past the breakpoint: the
        // signal is sent again instead.
        {"crash_at_a_breakpoint",
         {},
         SIGTRAP,
         "error: thread 'crash_at_a_breakpoint' (TID) crashed with signal 5 (SIGTRAP)\n"},
        // A thread the test starts carries the test's name.
        // The home it held is removed after its death.
        {"crash_in_its_home",
         {},
         SIGSEGV,
         "error: thread 'crash_in_its_home' (TID) crashed with signal 11 (SIGSEGV)\n"},
        {"crash_in_started_thread",
         {},
         SIGSEGV,
         "error: thread 'crash_in_started_thread' (TID) crashed with signal 11 (SIGSEGV)\n"},
        // No thread to be had: the test runs, and crashes, on the main thread.
        {"crash_writes_through_null",
         {"TESTRUN_MIN_STACK=1125899906842624"},
         SIGSEGV,
         "error: thread 'main' (TID) crashed with signal 11 (SIGSEGV)\n"},
    };
    if (DIVISION_BY_ZERO_TRAPS) {
        cases.push_back({"crash_divides_by_zero",
                         {},
                         SIGFPE,
                         "error: thread 'crash_divides_by_zero' (TID) crashed with signal 8 "
                         "(SIGFPE)\n"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.test + (c.env.empty() ? "" : " " + c.env.front()));
        const selftest::PrivateDir tmpdir("crash");
        const auto result = run_probe(c.test, c.env, tmpdir.path().string());
        EXPECT_FALSE(result.exited) << result.describe() << "\n" << result.err;
        EXPECT_EQ(result.signal, c.signal) << result.describe();
        EXPECT_EQ(normalise_thread_id(result.err), c.line);
        EXPECT_TRUE(selftest::contains(result.out, "running 1 test\n"));
        EXPECT_EQ(result.out.find("test result:"), std::string::npos) << result.out;
        // The reaper cleans up once the process is gone, a moment later; the
        // portable build has none, and leaves the crashed scenario's home.
        if (!selftest::guarantees().cleans_up_after_sigkill) continue;
        EXPECT_TRUE(
            selftest::eventually([&] { return selftest::leftover_homes(tmpdir.path()).empty(); }));
        EXPECT_TRUE(selftest::none_left(selftest::leftover_homes(tmpdir.path())));
    }
}

// Where integer division by zero does not trap, the probe's quotient is a
// plain failure text: no crash line, the run ends as any failing run does.
TEST(FatalSignal, DivisionByZeroThatDoesNotTrapFailsTheTestAsUsual) {
    if (DIVISION_BY_ZERO_TRAPS) GTEST_SKIP() << "it traps here: the crash line is tested above";
    const selftest::PrivateDir tmpdir("crash");
    const auto result = run_probe("crash_divides_by_zero", {}, tmpdir.path().string());
    ASSERT_TRUE(result.exited) << result.describe() << "\n" << result.err;
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(selftest::contains(result.out, "test crash_divides_by_zero ... FAILED\n"))
        << result.out;
}

// Endless recursion on a worker: the line says "stack overflow" and the size
// the worker had, which is the variable's value, or the floor when the value
// asks for less.
TEST(FatalSignal, StackOverflowSaysSoWithTheStackSizeInUse) {
    SKIP_IN_PORTABLE_BUILD(
        "POSIX cannot tell where a thread's stack lies, so an overflow is reported as the fault it "
        "is");
    struct Case {
        std::string value;
        std::string size;
    };
    const std::vector<Case> cases = {
        {"16384", std::string(STACK_FLOOR)},  // below the floor: raised to it
        {"1048576", "1048576"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("TESTRUN_MIN_STACK=" + c.value);
        const selftest::PrivateDir tmpdir("crash");
        const auto result = run_probe("crash_overflows_its_stack", {"TESTRUN_MIN_STACK=" + c.value},
                                      tmpdir.path().string());
        EXPECT_FALSE(result.exited) << result.describe() << "\n" << result.err;
        EXPECT_EQ(result.signal, SIGSEGV) << result.describe();
        EXPECT_EQ(normalise_thread_id(result.err),
                  "error: thread 'crash_overflows_its_stack' (TID) crashed with signal 11 "
                  "(SIGSEGV): stack overflow in a stack of " +
                      c.size + " bytes\n");
    }
}

// The main thread's stack is the one the system gave the process; its size
// depends on the stack limit, so only the shape of the line is fixed.
TEST(FatalSignal, StackOverflowOnTheMainThreadSaysSoToo) {
    SKIP_IN_PORTABLE_BUILD(
        "POSIX cannot tell where a thread's stack lies, so an overflow is reported as the fault it "
        "is");
    const selftest::PrivateDir tmpdir("crash");
    const auto result = run_probe("crash_overflows_its_stack",
                                  {"TESTRUN_MIN_STACK=1125899906842624"}, tmpdir.path().string());
    EXPECT_FALSE(result.exited) << result.describe() << "\n" << result.err;
    EXPECT_EQ(result.signal, SIGSEGV) << result.describe();
    static constexpr std::string_view LINE =
        "error: thread 'main' \\(TID\\) crashed with signal 11 \\(SIGSEGV\\): stack overflow in "
        "a stack of [1-9][0-9]* bytes\n";
    EXPECT_TRUE(selftest::matches_shape(normalise_thread_id(result.err), LINE)) << result.err;
}

#endif  // CRASH_PROBE_EXE

// A stack variable far too small is raised to the floor, and the whole suite
// then runs on many workers: passing, and failing with full stack traces (the
// deepest path). Without the floor both died of SIGSEGV every time.
TEST(StackFloor, TheWholeSuiteRunsWithATinyStackVariable) {
    struct Case {
        std::optional<std::string> hook_body;  // nothing: the real stand-in hook
        std::string ended;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "exit 0"},
        {"cat >/dev/null; exit 3", "exit 101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hook_body.value_or("stand-in hook"));
        std::optional<selftest::FakeHook> hook;
        if (c.hook_body) hook.emplace(*c.hook_body);
        const selftest::PrivateDir tmpdir("floor");
        const auto result = selftest::run_suite(selftest::SuiteRun{
            .args = {"--test-threads", "16"},
            .env = {{"TMPDIR", tmpdir.path().string()},
                    {"TESTRUN_MIN_STACK", "16384"},
                    {"TESTRUN_BACKTRACE", "full"},
                    {"TESTRUN_THREADS", std::nullopt},
                    {"TESTRUN_NOCAPTURE", std::nullopt}},
        });
        EXPECT_EQ(result.describe(), c.ended) << result.err;
        EXPECT_EQ(result.err.find("crashed"), std::string::npos) << result.err;
        EXPECT_TRUE(selftest::none_left(selftest::leftover_homes(tmpdir.path())));
    }
}

}  // namespace
