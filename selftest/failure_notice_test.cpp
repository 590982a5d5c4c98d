// The printed failure notice: its first lines, the one-time backtrace hint
// and the stack trace the backtrace variable asks for.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "failure/capture_internal.hpp"
#include "failure/failure_notice_printer.hpp"
#include "support/scoped_variable.hpp"
#include "system/platform.hpp"
#include "testrun/capture.hpp"
#include "testrun/environment.hpp"
#include "testrun/failure.hpp"
#include "testrun/source_path.hpp"

namespace {

using testrun::detail::BacktraceStyle;

// Includes the line feed that ends it, so it can be compared whole with a sink call of its own or
// with the end of the output.
constexpr std::string_view HINT =
    "note: run with `TESTRUN_BACKTRACE=1` environment variable to display a backtrace\n";

// Kept out of line so that the trace shows a frame of the test's own.
[[gnu::noinline]] testrun::FailureNotice notice_from_the_test(std::string message) {
    return testrun::FailureNotice(std::move(message));
}

// Builds the expected "path:line:column" from the notice itself, so no line number is written into
// the tests and code may move within the file.
std::string location_of(const testrun::FailureNotice& notice) {
    // Printed with the build's separator: backslashes in a Windows build.
    return testrun::with_native_separators(notice.where().file_name()) + ":" +
           std::to_string(notice.where().line()) + ":" + std::to_string(notice.where().column());
}

// Every sink call, kept apart to show how the notice was handed over.
struct Writes {
    // Owned copies, because the views handed to the sink need not stay valid after the call.
    std::vector<std::string> calls;
    // The sink captures this object by address, so the Writes must stay in place and outlive each
    // use of its sink.
    testrun::detail::NoticeSink sink() {
        return [this](std::string_view bytes) { calls.emplace_back(bytes); };
    }
    // The text regardless of how it was cut into calls, for tests that check the content and not
    // the pieces.
    std::string joined() const {
        std::string all;
        for (const std::string& call : calls) all += call;
        return all;
    }
};

// Whether the hint has been shown is remembered for the whole process. Resetting it on both sides
// of a test lets each test start with the hint still due, in whatever order they run.
class FailureNoticeTest : public ::testing::Test {
protected:
    void SetUp() override { testrun::detail::reset_backtrace_hint(); }
    void TearDown() override { testrun::detail::reset_backtrace_hint(); }
};

TEST_F(FailureNoticeTest, FirstNoticeTextAndHintInTwoWrites) {
    const testrun::FailureNotice notice(
        "assertion failed: read_sentinel_file(tmp.path()).is_none()");
    Writes writes;
    // The name and id are passed in, not taken from the running thread, so the expected text can
    // be spelt out.
    testrun::detail::print_failure_notice_to(notice, {"reports_a_failure", 4242},
                                             BacktraceStyle::Hint, writes.sink());
    // Source paths are relative to the project root.
    EXPECT_EQ(notice.where().file_name(), std::string_view("selftest/failure_notice_test.cpp"));
    // Stops the test here on a wrong count, since both calls are indexed below.
    ASSERT_EQ(writes.calls.size(), 2U);
    EXPECT_EQ(writes.calls[0],
              "\nthread 'reports_a_failure' (4242) failed at " + location_of(notice) +
                  ":\nassertion failed: read_sentinel_file(tmp.path()).is_none()\n");
    EXPECT_EQ(writes.calls[1], HINT);
}

// The limit for a single write is 512 bytes, hint not counted: a notice of exactly 512 still goes
// out in one call, one of 513 is split.
TEST_F(FailureNoticeTest, ALongNoticeIsWrittenPiecewiseButWhole) {
    struct Case {
        std::size_t message_size;
        bool one_write;
    };
    // The notice around the message: fixed texts, the name, the id and the location.
    const testrun::FailureNotice probe("");
    // The fixed texts, name and id take 29 bytes. With a location of 40 bytes this gives 69, so
    // the messages are 442, 443 and 444 bytes long and the notices 511, 512 and 513. The sums hold
    // only while the probe and the notice in the loop have locations of equal length, for instance
    // line numbers with the same number of digits.
    const std::size_t fixed =
        std::string_view("\nthread 't' (1) failed at :\n\n").size() + location_of(probe).size();
    const std::array<Case, 3> cases{{
        {512 - fixed - 1, true},
        {512 - fixed, true},
        {512 - fixed + 1, false},
    }};
    for (const Case& c : cases) {
        const std::string message(c.message_size, 'm');
        const testrun::FailureNotice notice(message);
        Writes writes;
        testrun::detail::print_failure_notice_to(notice, {"t", 1}, BacktraceStyle::Hint,
                                                 writes.sink());
        // The hint is not reset between cases, so only the first one printed may end with it. The
        // sizes all differ, so the size tells which case that is.
        EXPECT_EQ(writes.joined(),
                  "\nthread 't' (1) failed at " + location_of(notice) + ":\n" + message + "\n" +
                      (c.message_size == cases[0].message_size ? std::string(HINT) : std::string()))
            << c.message_size;
        // Takes the hint's own call off the count: the first case makes two calls and counts as
        // one, the second makes one with nothing to take off.
        const std::size_t notice_calls = writes.calls.size() - (writes.calls.back() == HINT);
        EXPECT_EQ(notice_calls == 1, c.one_write) << c.message_size;
    }
}

TEST_F(FailureNoticeTest, HintOnlyAfterTheFirstNoticeOfTheProcess) {
    // Two notices at once on two threads: exactly one of them gets the hint.
    std::mutex mutex;
    std::vector<std::string> outputs;
    // Each thread prints into a Writes of its own, so only the shared list of outputs needs the
    // lock.
    const auto fail_on_thread = [&](std::string name) {
        const testrun::FailureNotice notice("boom");
        Writes writes;
        testrun::detail::print_failure_notice_to(notice, {name, 7}, BacktraceStyle::Hint,
                                                 writes.sink());
        // Taken after printing: held any earlier, it would make the threads print in turn, and
        // they could no longer compete for the hint.
        std::lock_guard lock(mutex);
        outputs.push_back(writes.joined());
    };
    std::thread first(fail_on_thread, "first");
    std::thread second(fail_on_thread, "second");
    first.join();
    second.join();
    ASSERT_EQ(outputs.size(), 2U);
    const auto with_hint = [](const std::string& text) {
        return text.size() >= HINT.size() && text.ends_with(HINT);
    };
    // The two answers add up as 0 or 1 each, so 1 means exactly one thread got the hint, whichever
    // it was.
    EXPECT_EQ(with_hint(outputs[0]) + with_hint(outputs[1]), 1) << outputs[0] << outputs[1];

    Writes later;
    testrun::detail::print_failure_notice_to(testrun::FailureNotice("again"), {"main", 1},
                                             BacktraceStyle::Hint, later.sink());
    EXPECT_FALSE(with_hint(later.joined()));
}

// The order matters: the traced notice comes first and must leave the hint due for the second.
TEST_F(FailureNoticeTest, ATraceDoesNotUseUpTheHint) {
    Writes traced;
    testrun::detail::print_failure_notice_to(notice_from_the_test("x"), {"main", 1},
                                             BacktraceStyle::Full, traced.sink());
    EXPECT_EQ(traced.joined().find(HINT), std::string::npos);
    Writes hinted;
    testrun::detail::print_failure_notice_to(notice_from_the_test("y"), {"main", 1},
                                             BacktraceStyle::Hint, hinted.sink());
    EXPECT_TRUE(hinted.joined().ends_with(HINT));
}

TEST(BacktraceVariable, ValuesChooseTheStyle) {
    struct Case {
        const char* value;
        BacktraceStyle style;
    };
    // Only an unset variable and exactly "0" give the hint, and only exactly "full" the full
    // trace. Any other value gives the short one, the empty string, "00" and "FULL" included.
    const std::array<Case, 7> cases{{
        {nullptr, BacktraceStyle::Hint},
        {"0", BacktraceStyle::Hint},
        {"full", BacktraceStyle::Full},
        {"1", BacktraceStyle::Short},
        {"", BacktraceStyle::Short},
        {"00", BacktraceStyle::Short},
        {"FULL", BacktraceStyle::Short},
    }};
    for (const Case& c : cases) {
        EXPECT_EQ(testrun::detail::backtrace_style(c.value), c.style)
            << (c.value ? c.value : "(unset)");
    }
}

// The whole path a worker takes: the process variable, the thread's name and
// id, and the capture the notice lands in.
TEST_F(FailureNoticeTest, PrintedIntoTheCaptureOfTheFailingThread) {
    struct Case {
        const char* variable;
        bool trace;
    };
    const std::array<Case, 4> cases{{
        {nullptr, false},
        {"0", false},
        {"1", true},
        {"full", true},
    }};
    const std::string variable_name(testrun::ENV_BACKTRACE);
    selftest::ScopedVariable backtrace;

    for (const Case& c : cases) {
        // Both the unset and the "0" case expect the hint, so the second would fail if the first
        // had used it up.
        testrun::detail::reset_backtrace_hint();
        backtrace.set(variable_name, c.variable);
        auto capture = std::make_shared<testrun::detail::CaptureBuffer>();
        std::string location;
        std::uint64_t thread_id = 0;
        // The worker fills in the location and the id through references. They are read only after
        // the join, so they need no lock.
        std::thread worker([&] {
            testrun::detail::set_current_capture(capture);
            testrun::set_current_thread_name("reports_a_failure");
            thread_id = testrun::platform::current_thread_id();
            const testrun::FailureNotice notice = notice_from_the_test("MESSAGE");
            location = location_of(notice);
            testrun::print_failure_notice(notice);
        });
        worker.join();
        const std::string head = "\nthread 'reports_a_failure' (" + std::to_string(thread_id) +
                                 ") failed at " + location + ":\nMESSAGE\n";
        const std::string text = capture->copy();
        // Must stop the test on a mismatch: the substr below throws if the text is shorter than
        // the head.
        ASSERT_TRUE(text.starts_with(head)) << text;
        const std::string rest = text.substr(head.size());
        if (!c.trace) {
            EXPECT_EQ(rest, HINT);
            continue;
        }
        EXPECT_TRUE(rest.starts_with("stack backtrace:\n")) << rest;
        // The test's own frame is there (the build keeps debug information);
        // only the full trace shows the failure machinery above it.
        EXPECT_NE(rest.find("notice_from_the_test"), std::string::npos) << rest;
        const bool shows_machinery = rest.find("testrun::") != std::string::npos;
        // The variable is not null here, as the unset case expects no trace and has left the loop
        // body above.
        EXPECT_EQ(shows_machinery, std::string_view(c.variable) == "full") << rest;
    }
}

}  // namespace
