// The runner on Windows, watched from outside: windows_probe run as a child
// with its output in a pipe, in a named pipe such as mintty's, or in our own
// console. Its reports, colours, crash lines, exit statuses and clean-ups are
// what a Windows user sees.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "support/golden.hpp"
#include "support/text_scan.hpp"
#include "windows/support/windows_child.hpp"

namespace {

using selftest::ChildRequest;
using selftest::ChildResult;
using selftest::OutputTo;

// Thread ids and the run's time are the values that vary from run to run.
std::string normalised(const std::string& text) {
    return selftest::normalise_finish_time(
        selftest::replace_shape(text, R"(' \([0-9]+\) )", "' (TID) "));
}

ChildResult run_probe(std::vector<std::string> arguments, ChildRequest request = {}) {
    request.program = selftest::beside_this_program(L"windows_probe.exe");
    request.arguments = std::move(arguments);
    ChildResult result = selftest::run_child(request);
    EXPECT_EQ(result.problem, "");
    EXPECT_FALSE(result.timed_out) << result.err;
    return result;
}

std::string describe(const ChildResult& result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", result.exit_code);
    return std::string("exit code ") + code + "\nstandard error:\n" + result.err;
}

// ---- Reports, captured output and the exit status -------------------------

TEST(WindowsRun, ReportsCapturedOutputAndExitStatus) {
    struct Case {
        std::vector<std::string> arguments;
        DWORD exit_code;
        std::string golden;
    };
    const std::vector<Case> cases = {
        // Failure notices name the source file with backslashes, as a Windows
        // build records it; captured output shows under its test.
        {{"--exact", "passes", "fails", "ignored", "should_fail_but_passes", "--test-threads", "1",
          "--show-output"},
         101,
         "windows/pretty_run.txt"},
        {{"--exact", "passes", "ignored", "--test-threads", "1", "-q"}, 0, "windows/terse_run.txt"},
        {{"--list"}, 0, "windows/listing.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        const ChildResult result = run_probe(c.arguments);
        EXPECT_EQ(result.exit_code, c.exit_code) << describe(result);
        EXPECT_EQ(result.err, "");
        // Lines end with a line feed alone: no CR ever reaches the output.
        EXPECT_EQ(result.out.find('\r'), std::string::npos);
        selftest::expect_golden(c.golden, normalised(result.out));
    }
}

TEST(WindowsRun, CommandLineErrorIsOneLineAnd101) {
    const ChildResult result = run_probe({"--color", "blue"});
    EXPECT_EQ(result.exit_code, 101U);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "error: argument for --color must be auto, always, or never (was blue)\n");
}

TEST(WindowsRun, StandardOutputWithoutReaderEndsWithTheIoErrorLine) {
    ChildRequest request;
    request.output = OutputTo::ClosedPipe;
    const ChildResult result = run_probe({"--exact", "passes"}, request);
    EXPECT_EQ(result.exit_code, 101U) << describe(result);
    EXPECT_EQ(result.err,
              "error: io error when listing tests: Os { code: 32, kind: BrokenPipe, message: "
              "\"Broken pipe\" }\n");
}

TEST(WindowsRun, StackTraceNamesTheTestsOwnFrames) {
    ChildRequest request;
    request.environment = {{"TESTRUN_BACKTRACE", "1"}};
    const ChildResult result = run_probe({"--exact", "fails_two_calls_deep"}, request);
    EXPECT_EQ(result.exit_code, 101U) << describe(result);
    // Only the test's own frames, named from the executable's symbol table;
    // there is no source line to give.
    EXPECT_TRUE(selftest::contains_shape(
        result.out,
        "failed two calls deep\nstack backtrace:\n   0: [^\n]*probe_frame_that_fails\\(\\)\n"))
        << result.out;
    EXPECT_FALSE(selftest::contains_shape(result.out, "\\d: testrun::")) << result.out;
    EXPECT_EQ(result.out.find("<unknown>"), std::string::npos) << result.out;
}

// ---- Colour ---------------------------------------------------------------

TEST(WindowsColour, PipesGetEscapeSequencesOnlyFromAMinttyTerminal) {
    const std::string mintty_pipe = "msys-1888ae32e00d56aa-pty0-to-master";
    const std::vector<std::pair<std::string, std::optional<std::string>>> mintty = {
        {"TERM", "xterm"}, {"MSYSCON", "mintty.exe"}};
    struct Case {
        std::string what;
        std::string colour;
        OutputTo output;
        std::string pipe_name;
        std::vector<std::pair<std::string, std::optional<std::string>>> environment;
        bool coloured;
    };
    const std::vector<Case> cases = {
        {"auto into a plain pipe", "auto", OutputTo::Pipe, "", mintty, false},
        // --color always into a pipe: a console's colours are attributes of the
        // console, never bytes, so only mintty's escape sequences can colour it.
        {"always into a plain pipe", "always", OutputTo::Pipe, "", {}, false},
        {"always into a plain pipe under mintty", "always", OutputTo::Pipe, "", mintty, true},
        // A mintty pipe counts as a terminal for --color auto.
        {"auto into mintty's pipe", "auto", OutputTo::NamedPipe, mintty_pipe, mintty, true},
        {"auto into cygwin's pipe", "auto", OutputTo::NamedPipe,
         "cygwin-0123456789abcdef-pty12-from-master", mintty, true},
        {"never into mintty's pipe", "never", OutputTo::NamedPipe, mintty_pipe, mintty, false},
        // Without MSYSCON nothing says which sequences the terminal takes.
        {"auto into mintty's pipe without MSYSCON",
         "auto",
         OutputTo::NamedPipe,
         mintty_pipe,
         {{"TERM", "xterm"}},
         false},
        {"auto into a pipe that only looks like mintty's", "auto", OutputTo::NamedPipe,
         "msys-1888ae32e00d56aa-pty0-to-master-not", mintty, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildRequest request;
        request.output = c.output;
        request.pipe_name = c.pipe_name;
        request.environment = c.environment;
        const ChildResult result = run_probe(
            {"--exact", "passes", "fails", "--test-threads", "1", "--color", c.colour}, request);
        EXPECT_EQ(result.exit_code, 101U) << describe(result);
        selftest::expect_golden(
            c.coloured ? "windows/colour_escape_sequences.txt" : "windows/colour_plain.txt",
            normalised(result.out));
    }
}

// ---- Fatal errors ---------------------------------------------------------

TEST(WindowsCrash, OneLineNamesTheThreadAndTheExceptionEndsTheProcess) {
    struct Case {
        std::string test;
        std::vector<std::pair<std::string, std::optional<std::string>>> environment;
        DWORD exit_code;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"crash_writes_through_null",
         {},
         EXCEPTION_ACCESS_VIOLATION,
         "error: thread 'crash_writes_through_null' (TID) crashed with exception 0xC0000005 "
         "(EXCEPTION_ACCESS_VIOLATION)\n"},
        {"crash_divides_by_zero",
         {},
         EXCEPTION_INT_DIVIDE_BY_ZERO,
         "error: thread 'crash_divides_by_zero' (TID) crashed with exception 0xC0000094 "
         "(EXCEPTION_INT_DIVIDE_BY_ZERO)\n"},
        {"crash_traps",
         {},
         EXCEPTION_ILLEGAL_INSTRUCTION,
         "error: thread 'crash_traps' (TID) crashed with exception 0xC000001D "
         "(EXCEPTION_ILLEGAL_INSTRUCTION)\n"},
        // The size is the stack the system reserved, here the size asked for.
        {"crash_overflows_its_stack",
         {{"TESTRUN_MIN_STACK", "1048576"}},
         EXCEPTION_STACK_OVERFLOW,
         "error: thread 'crash_overflows_its_stack' (TID) crashed with exception 0xC00000FD "
         "(EXCEPTION_STACK_OVERFLOW): stack overflow in a stack of 1048576 bytes\n"},
        // A thread the test starts carries the test's name.
        {"crash_in_started_thread",
         {},
         EXCEPTION_ACCESS_VIOLATION,
         "error: thread 'crash_in_started_thread' (TID) crashed with exception 0xC0000005 "
         "(EXCEPTION_ACCESS_VIOLATION)\n"},
        // No thread to be had: the test runs, and crashes, on the main thread.
        {"crash_writes_through_null",
         {{"TESTRUN_MIN_STACK", "1125899906842624"}},
         EXCEPTION_ACCESS_VIOLATION,
         "error: thread 'main' (TID) crashed with exception 0xC0000005 "
         "(EXCEPTION_ACCESS_VIOLATION)\n"},
        // abort() is the C library's SIGABRT here too, and ends with status 3.
        {"crash_aborts",
         {},
         3,
         "error: thread 'crash_aborts' (TID) crashed with signal 22 (SIGABRT)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.test + (c.environment.empty() ? "" : " " + c.environment.front().first));
        ChildRequest request;
        request.environment = c.environment;
        const ChildResult result = run_probe({"--exact", c.test}, request);
        EXPECT_EQ(result.exit_code, c.exit_code) << describe(result);
        EXPECT_EQ(normalised(result.err), c.line);
        EXPECT_TRUE(selftest::contains_shape(result.out, "running 1 test\n")) << result.out;
        EXPECT_EQ(result.out.find("test result:"), std::string::npos) << result.out;
    }
}

// ---- Interruption ---------------------------------------------------------

TEST(WindowsInterruption, ConsoleEventsRunTheCleanupsAndEndAsTheConsoleWould) {
    struct Case {
        std::string what;
        DWORD event;
        std::string named;  // as the line naming the running test says it
    };
    const std::vector<Case> cases = {
        {"Ctrl+C", CTRL_C_EVENT, "Ctrl\\+C"},
        {"Ctrl+Break", CTRL_BREAK_EVENT, "Ctrl\\+Break"},
        {"closing the console", CTRL_CLOSE_EVENT, "the console closing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildRequest request;
        request.console_event = c.event;
        request.interrupt_after = "waiting\n";
        const ChildResult result = run_probe({"--exact", "waits_for_interruption"}, request);
        EXPECT_EQ(result.exit_code, static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) << describe(result);
        // The test still running is named first, then the clean-ups run.
        EXPECT_TRUE(selftest::matches_shape(
            result.err, "waiting\nerror: interrupted by " + c.named +
                            " while test 'waits_for_interruption' had run for \\d+\\.\\d{3}s\n"
                            "early-end clean-up ran\n"))
            << result.err;
        EXPECT_EQ(result.out.find("test result:"), std::string::npos) << result.out;
    }
}

}  // namespace
