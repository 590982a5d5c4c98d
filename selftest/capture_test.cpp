// Output capture: each test's output lands in its own buffer however it
// writes and from whichever of its threads, and a failure raised while
// another is being handled still shows the failing test's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "run/run_internal.hpp"
#include "support/process_runner.hpp"
#include "support/recording_report.hpp"
#include "testrun/capture.hpp"
#include "testrun/failure.hpp"

namespace {

using namespace std::chrono_literals;
using Result = std::optional<std::string>;

// The status stays -1 until the run returns one. The recording is shared with the report, so the
// results can still be read after the run.
struct Ran {
    int status = -1;
    std::shared_ptr<selftest::Recording> recording = std::make_shared<selftest::Recording>();
};

// Drives a whole run in this process. The environment is a default MapEnvironment instead of the
// real one, and the report's text is dropped: the tests look at the recording.
Ran run(testrun::Registry registry, testrun::RunOptions options) {
    Ran ran;
    std::string report_text;
    const testrun::MapEnvironment env;
    testrun::RunContext context{env, testrun::string_output(report_text)};
    ran.status = testrun::drive_run(options, registry, context,
                                    selftest::recording_run_report(ran.recording));
    return ran;
}

// Returns the output of the first result with that name. A missing result is recorded as a failure
// of the calling test, because the empty string returned then would satisfy a check for no output.
std::string output_of(const Ran& ran, std::string_view name) {
    for (const auto& result : ran.recording->results) {
        if (result.name == name) return result.output;
    }
    ADD_FAILURE() << "no result for " << name;
    return {};
}

// Each test lets the other go on after each of its writes, so the two write
// in strict alternation while both are running.
std::counting_semaphore<8> left_turn{0};
// Both semaphores start at zero, so neither side can write until the test hands out the first
// turn.
std::counting_semaphore<8> right_turn{0};

// Writes one line through each of five routes, waiting for its own turn before a line and giving
// the other side its turn after it. An empty result means success, a text the reason for failure.
Result write_in_turns(const char* tag, std::counting_semaphore<8>& mine,
                      std::counting_semaphore<8>& theirs) {
    // The index goes into the written line, so a line missing from the buffer tells which route
    // missed the capture.
    const std::vector<void (*)(const std::string&)> writers = {
        [](const std::string& s) { std::cout << s; },
        [](const std::string& s) { std::cerr << s; },
        [](const std::string& s) { std::clog << s; },
        [](const std::string& s) { testrun::write_stdout(s); },
        [](const std::string& s) { testrun::write_stderr(s); },
    };
    for (std::size_t i = 0; i < writers.size(); ++i) {
        if (!mine.try_acquire_for(30s)) return "the other test never took its turn";
        writers[i](std::string(tag) + " " + std::to_string(i) + "\n");
        theirs.release();
    }
    return std::nullopt;
}

// The unary plus turns each captureless lambda into the plain function pointer that the table
// stores.
constexpr testrun::TestDescriptor TWO_WRITERS[] = {
    {.name = "left",
     .body = +[]() -> Result { return write_in_turns("left", left_turn, right_turn); }},
    {.name = "right",
     .body = +[]() -> Result { return write_in_turns("right", right_turn, left_turn); }},
};

TEST(Capture, TestsRunningAtOnceKeepTheirOutputApartOnEveryStream) {
    left_turn.release();  // left writes first
    testrun::RunOptions options;
    // Two workers are required, as each test needs the other to be running in order to get past
    // its first lines.
    options.test_threads = 2;
    const Ran ran = run(TWO_WRITERS, options);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(output_of(ran, "left"), "left 0\nleft 1\nleft 2\nleft 3\nleft 4\n");
    EXPECT_EQ(output_of(ran, "right"), "right 0\nright 1\nright 2\nright 3\nright 4\n");
    EXPECT_EQ(testrun::detail::current_capture(), nullptr)
        << "the run left a capture on its own thread";
}

constexpr testrun::TestDescriptor SPAWNS_THREADS[] = {
    {.name = "spawns",
     .body = +[]() -> Result {
         std::cout << "from the test\n";
         {
             // The inner block destroys the helper before the last write; the test relies on its
             // thread having finished by then.
             testrun::Thread helper([] {
                 std::cout << "from its thread\n";
                 // Caught on the helper thread itself, so the failure does not leave the thread
                 // and its printed notice is what the test looks for.
                 try {
                     testrun::fail("helper failed");
                 } catch (const testrun::FailureNotice& notice) {
                     testrun::print_failure_notice(notice);
                 }
             });
         }
         testrun::write_stderr("after the join\n");
         return std::nullopt;
     }},
    {.name = "quiet", .body = +[]() -> Result { return std::nullopt; }},
};

TEST(Capture, ThreadsATestStartsWriteIntoItsBufferNoticesIncluded) {
    testrun::RunOptions options;
    options.test_threads = 2;
    const Ran ran = run(SPAWNS_THREADS, options);
    const std::string output = output_of(ran, "spawns");
    // rfind from position 0 can match only at the start, so this is a prefix check. It stops at
    // the parenthesis, and what follows there is not compared. The helper was given no name, hence
    // `<unnamed>`.
    EXPECT_EQ(output.rfind("from the test\nfrom its thread\n\nthread '<unnamed>' (", 0), 0u)
        << output;
    EXPECT_NE(output.find(":\nhelper failed\n"), std::string::npos) << output;
    // 15 is the length of the expected last line with its line feed.
    EXPECT_EQ(output.substr(output.size() - 15), "after the join\n");
    // The test beside it wrote nothing, so any text here would have leaked from the other one.
    EXPECT_EQ(output_of(ran, "quiet"), "");
}

constexpr testrun::TestDescriptor LOUD_FAILURE[] = {
    {.name = "loud",
     .body = +[]() -> Result {
         std::cout << "visible at once" << std::endl;
         testrun::fail("loud failure");
     }},
};

TEST(Capture, WithCaptureOffOutputAndNoticeGoStraightToTheConsole) {
    testrun::RunOptions options;
    options.test_threads = 1;
    options.no_capture = true;
    // GoogleTest redirects the process's real output streams, so this sees what gets past the
    // runner's own buffers.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const Ran ran = run(LOUD_FAILURE, options);
    // Both streams are given back before the first check, so that a failed expectation can be seen
    // on the console.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ran.status, 101);
    EXPECT_EQ(output_of(ran, "loud"), "");
    // Compared whole: the report went to its own string, so the test's line is all that may reach
    // standard output.
    EXPECT_EQ(out, "visible at once\n");
    EXPECT_EQ(err.rfind("\nthread 'loud' (", 0), 0u) << err;
    EXPECT_NE(err.find(":\nloud failure\n"), std::string::npos) << err;
}

// Serves as a recognisable address; it aborts because a terminate handler must not return.
void custom_terminate() { std::abort(); }

// The run is given a failing test, so the handler must be back in place even after a failure was
// dealt with.
TEST(Capture, TheRunPutsBackTheTerminateHandlerItFound) {
    const std::terminate_handler before = std::set_terminate(custom_terminate);
    testrun::RunOptions options;
    options.test_threads = 1;
    run(LOUD_FAILURE, options);
    EXPECT_EQ(std::get_terminate(), &custom_terminate);
    // An expectation does not end the test, so this line is reached after a mismatch too and later
    // tests get their handler back.
    std::set_terminate(before);
}

// A fresh thread is used because the calling thread may already have a name. The strings are read
// after the join, so the two threads do not race on them.
TEST(ThreadName, UnnamedUntilSetAndPerThread) {
    std::string fresh;
    std::string named;
    std::thread([&] {
        fresh = testrun::current_thread_name();
        testrun::set_current_thread_name("worker name");
        named = testrun::current_thread_name();
    }).join();
    EXPECT_EQ(fresh, "<unnamed>");
    EXPECT_EQ(named, "worker name");
    EXPECT_NE(testrun::current_thread_name(), "worker name");
}

#ifdef DRIVER_PROBE_EXE
// Runs the probe as a child process, since each case ends in an abort that would take the test
// program down with it.
TEST(CaptureInChild, FailureDuringAFailureShowsTheCapturedOutputThenTheNoticeAndAborts) {
    struct Case {
        std::string test;
        std::string written;
        std::vector<std::string> messages;  // any one of them
    };
    const std::vector<Case> cases = {
        // A destructor fails while the first failure unwinds. Depending on how
        // the compiler reaches std::terminate, the second failure is current
        // (then told) or not (then the notice says what happened by role).
        {"probe_double_fault",
         "written before the fault",
         {"second failure while unwinding",
          "a failure was raised while another was being handled"}},
        // A failure escapes a noexcept function: the notice tells its own message.
        {"probe_escapes_noexcept", "written before the escape", {"escaped a noexcept function"}},
    };
    for (const Case& c : cases) {
        const auto result =
            selftest::run_process({{DRIVER_PROBE_EXE, "--test-threads", "1", "--exact", c.test},
                                   {"PATH=/usr/bin:/bin"},
                                   std::nullopt});
        EXPECT_FALSE(result.exited) << c.test;
        EXPECT_EQ(result.signal, SIGABRT) << c.test;
        // The captured text follows the test's unfinished line directly, with no verdict: the
        // process dies before there is a result. `written` has no line feed, so it is added here.
        EXPECT_EQ(result.out, "\nrunning 1 test\ntest " + c.test + " ... " + c.written + "\n");
        EXPECT_EQ(result.err.rfind("\nthread '" + c.test + "' (", 0), 0u) << result.err;
        // The colon and line feeds around the message make it match as a full line, not as part of
        // a longer one.
        EXPECT_TRUE(std::any_of(c.messages.begin(), c.messages.end(),
                                [&](const std::string& message) {
                                    return result.err.find(":\n" + message + "\n") !=
                                           std::string::npos;
                                }))
            << result.err;
        // 9 is the length of that last word with its line feed, so nothing may be written after
        // it.
        EXPECT_EQ(result.err.substr(result.err.size() - 9), "aborting\n") << result.err;
    }
}
#endif

}  // namespace
