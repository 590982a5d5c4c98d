// The run driver against small synthetic registries: what it starts, in what
// order, how it judges and counts, what it logs, and how it ends. A recording
// report stands in for the console so every report call can be checked.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <semaphore>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "execution/judge.hpp"
#include "execution/running_tests.hpp"
#include "execution/test_clock_internal.hpp"
#include "execution/worker.hpp"
#include "reports/run_log.hpp"
#include "run/run_internal.hpp"
#include "support/build_guarantees.hpp"
#include "support/private_dir.hpp"
#include "support/process_runner.hpp"
#include "support/recording_report.hpp"
#include "support/text_scan.hpp"
#include "system/thread_name.hpp"
#include "testrun/capture.hpp"
#include "testrun/failure.hpp"
#include "testrun/os_error.hpp"
#include "testrun/test_clock.hpp"

namespace {

using namespace std::chrono_literals;
using selftest::PrivateDir;
using selftest::Recording;
using testrun::FailureExpectation;
using testrun::RunOptions;
using testrun::TestCategory;
using testrun::TestDescriptor;
using testrun::TestOutcome;
using Result = std::optional<std::string>;
using Events = std::vector<std::string>;

// ---------------------------------------------------------------- helpers

struct Outcome {
    // The tests expect 0 or 101 from the driver, so the starting -1 matches neither: a status that
    // was never assigned fails the comparison instead of passing for a real ending.
    int status = -1;
    // Shared between this Outcome and the recording report built from it, so the events, results
    // and final state can still be read after the driver has returned, whatever has become of the
    // report by then.
    std::shared_ptr<Recording> recording = std::make_shared<Recording>();
    std::string report_text;  // what reached the report's output (nothing here)
};

// Callers fill this with designated initialisers, which C++20 requires in declaration order.
// Moving a field therefore breaks calls such as the one that sets options, then notice_after, then
// on_event. Fields left out keep the defaults given here.
struct RunSetup {
    RunOptions options{};
    testrun::MapEnvironment env{};
    // The 60 s default matters to the fake-clock tests: they leave it alone and place their times
    // around it, 59 s on one side and 118 s on the other. Tests that wait in real time set a delay
    // of milliseconds.
    std::chrono::milliseconds notice_after{60s};
    std::function<void(const std::string&)> on_event{};
    std::chrono::steady_clock::time_point (*clock)() = nullptr;  // null: the real one
    testrun::BeforeRun before_run = nullptr;
};

// Drives one whole run with the recording report in place of the console. The hook has to be in
// the recording before drive_run starts, since it is called while the run goes on; tests use it to
// release a semaphore or to throw at a chosen event. The setup comes by value so that the hook can
// be moved out of it.
Outcome run(testrun::Registry registry, RunSetup setup) {
    Outcome outcome;
    outcome.recording->on_event = std::move(setup.on_event);
    testrun::RunContext context{setup.env, testrun::string_output(outcome.report_text),
                                setup.notice_after, setup.clock, setup.before_run};
    outcome.status = testrun::drive_run(setup.options, registry, context,
                                        selftest::recording_run_report(outcome.recording));
    return outcome;
}

// The counterpart of run() for listings. It switches list on in its own copy of the options, so a
// caller can hand the same options to run() and to list() and compare how the two end.
Outcome list(testrun::Registry registry, RunOptions options, testrun::MapEnvironment env = {}) {
    Outcome outcome;
    options.list = true;
    testrun::RunContext context{env, testrun::string_output(outcome.report_text)};
    outcome.status = testrun::drive_listing(options, registry, context,
                                            selftest::recording_listing_report(outcome.recording));
    return outcome;
}

// Setting the count in the options keeps TESTRUN_THREADS out of the test, because the option wins
// over the variable. One thread also makes the order of events fixed: each result is handled
// before the next test starts.
RunOptions with_threads(std::size_t threads) {
    RunOptions options;
    options.test_threads = threads;
    return options;
}

// Turns completed entries into plain strings, so that a whole list can be compared at once and its
// order is checked along with its contents.
std::vector<std::string> names_of(const std::vector<testrun::CompletedTest>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) names.emplace_back(entry.descriptor->name);
    return names;
}

// std::count returns a signed difference; the cast lets callers compare with unsigned literals
// such as 1u without mixing signs.
std::size_t count(const Events& events, const std::string& event) {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

using selftest::read_file;

// ---------------------------------------------------------------- registries

constexpr TestDescriptor MIXED[] = {
    {.name = "a_passes", .body = +[]() -> Result { return std::nullopt; }},
    {.name = "b_fails", .body = +[]() -> Result { testrun::fail("b broke"); }},
    {.name = "c_returns_error", .body = +[]() -> Result { return "c returned an error"; }},
    {.name = "d_ignored",
     .ignored = true,
     .ignore_reason = "later",
     .body = +[]() -> Result { testrun::fail("an ignored test ran"); }},
    {.name = "e_throws", .body = +[]() -> Result { throw std::runtime_error("e threw"); }},
};

// The five entries cover a pass, a call to fail, a returned error, an ignored test and an
// exception, so 1 passed, 3 failed and 1 ignored add up to the total of 5. The ignored test gets a
// start and a result like the others, though its body would fail if it ran. One failure is enough
// for status 101.
TEST(SequentialRun, StartsAndHandlesEachTestInRegistryOrder) {
    const Outcome out = run(MIXED, {.options = with_threads(1)});
    EXPECT_EQ(out.status, 101);
    EXPECT_EQ(
        out.recording->events,
        (Events{"run start 5", "start a_passes", "result a_passes ok", "start b_fails",
                "result b_fails failed", "start c_returns_error", "result c_returns_error failed",
                "start d_ignored", "result d_ignored ignored", "start e_throws",
                "result e_throws failed", "finish"}));
    // The configuration is optional and stays unset when no report is made, so it has to be
    // checked before the next line looks inside it.
    ASSERT_TRUE(out.recording->config);
    EXPECT_FALSE(out.recording->config->several_workers);

    const testrun::RunState& state = *out.recording->finished;
    EXPECT_EQ(state.total, 5u);
    EXPECT_EQ(state.passed, 1u);
    EXPECT_EQ(state.failed, 3u);
    EXPECT_EQ(state.ignored, 1u);
    EXPECT_EQ(state.filtered_out, 0u);
    EXPECT_TRUE(state.exec_time.has_value());
    EXPECT_EQ(names_of(state.failures),
              (std::vector<std::string>{"b_fails", "c_returns_error", "e_throws"}));
    EXPECT_EQ(names_of(state.successes), (std::vector<std::string>{"a_passes"}));
    EXPECT_EQ(names_of(state.ignores), (std::vector<std::string>{"d_ignored"}));
}

TEST(SequentialRun, ReportGetsTheStateFromBeforeEachResult) {
    const Outcome out = run(MIXED, {.options = with_threads(1)});
    const auto& results = out.recording->results;
    ASSERT_EQ(results.size(), 5u);
    // Pairs of passed and failed counts as the report sees them, before the result at hand is
    // added. b_fails sees {1, 0} from a_passes, c_returns_error sees {1, 1}, d_ignored sees {1,
    // 2}, and e_throws sees {1, 2} again because an ignored test changes neither count.
    const std::vector<std::pair<std::size_t, std::size_t>> before = {
        {0, 0}, {1, 0}, {1, 1}, {1, 2}, {1, 2}};
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(std::make_pair(results[i].passed_before, results[i].failed_before), before[i])
            << results[i].name;
    }
}

TEST(SequentialRun, EveryKindOfFailureLeavesItsNoticeInItsOwnOutput) {
    const Outcome out = run(MIXED, {.options = with_threads(1)});
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"b_fails", "b broke"},
        {"c_returns_error", "c returned an error"},
        {"e_throws", "e threw"}};
    for (const auto& [name, message] : messages) {
        const auto result =
            std::find_if(out.recording->results.begin(), out.recording->results.end(),
                         [&](const auto& r) { return r.name == name; });
        ASSERT_NE(result, out.recording->results.end());
        // rfind with position 0 can match at the very start and nowhere else, so a result of 0
        // means that the output begins with the notice. The text stops at the opening bracket
        // because a thread id that varies from run to run follows it.
        EXPECT_EQ(result->output.rfind("\nthread '" + name + "' (", 0), 0u) << result->output;
        EXPECT_NE(result->output.find(":\n" + message + "\n"), std::string::npos) << result->output;
        for (const auto& [other, other_message] : messages) {
            // Looks for the other tests' messages in this test's output. One showing up here would
            // mean that output captured for one test had leaked into another's.
            if (other != name) {
                EXPECT_EQ(result->output.find(other_message), std::string::npos);
            }
        }
    }
    EXPECT_EQ(out.recording->results[3].output, "");  // ignored: never ran
}

constexpr TestDescriptor OUT_OF_MEMORY[] = {
    {.name = "runs_out_of_memory", .body = +[]() -> Result { throw std::bad_alloc(); }},
    {.name = "after_it", .body = +[]() -> Result { return std::nullopt; }},
};

// Memory running out in a test fails that test with a notice; the run goes on.
TEST(SequentialRun, ATestThatRunsOutOfMemoryFailsWithANotice) {
    // The second test is there to show that the run goes on: after_it must still start and pass,
    // while the status is 101 because of the first.
    const Outcome out = run(OUT_OF_MEMORY, {.options = with_threads(1)});
    EXPECT_EQ(out.status, 101);
    EXPECT_EQ(out.recording->events,
              (Events{"run start 2", "start runs_out_of_memory", "result runs_out_of_memory failed",
                      "start after_it", "result after_it ok", "finish"}));
    ASSERT_EQ(out.recording->results.size(), 2u);
    EXPECT_NE(
        out.recording->results[0].output.find(":\nthe test ran out of memory (std::bad_alloc)\n"),
        std::string::npos)
        << out.recording->results[0].output;
}

// Released by the report when it sees the quick test's result, so the slow
// test cannot finish first.
std::binary_semaphore quick_result_seen{0};

// The first test blocks until the second one's result has been handled, so the results come in the
// reverse of the starting order without relying on sleeps. It needs two workers: with one, the
// second test could not start while the first waits.
constexpr TestDescriptor RACE[] = {
    {.name = "first_started_waits",
     .body = +[]() -> Result {
         // The wait has a limit so that a driver which never handles the other result produces a
         // failure with a message after 30 s, not a test program that hangs.
         if (!quick_result_seen.try_acquire_for(30s)) return "the other result was never handled";
         return std::nullopt;
     }},
    {.name = "second_started_quick", .body = +[]() -> Result { return std::nullopt; }},
};

TEST(ConcurrentRun, HandlesResultsInTheOrderTheyArrive) {
    const Outcome out =
        run(RACE, {.options = with_threads(2), .on_event = [](const std::string& event) {
                       // The hook gets the event text as it is recorded, which ends in the outcome
                       // word. A second test that failed would not match, and the first would then
                       // time out and fail the run.
                       if (event == "result second_started_quick ok") quick_result_seen.release();
                   }});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(
        out.recording->events,
        (Events{"run start 2", "start first_started_waits", "start second_started_quick",
                "result second_started_quick ok", "result first_started_waits ok", "finish"}));
    EXPECT_TRUE(out.recording->config->several_workers);
}

// Starts at zero and is released from the report's timeout event, so the slow test cannot get past
// its wait before its notice has been given.
std::binary_semaphore slow_test_noticed{0};

constexpr TestDescriptor NOTICED[] = {
    {.name = "quick", .body = +[]() -> Result { return std::nullopt; }},
    {.name = "runs_past_its_notice",
     .body = +[]() -> Result {
         // Waiting for the notice itself, not for a fixed time, keeps a slow machine from letting
         // the test end before its deadline was noticed. With a delay of 100 ms the sleep of 400
         // ms that follows leaves room for several repeats, which the count in the test below
         // would show.
         if (!slow_test_noticed.try_acquire_for(30s)) return "no notice came";
         // Go on well past several more notice delays: the notice must not repeat.
         std::this_thread::sleep_for(400ms);
         return std::nullopt;
     }},
};

TEST(ConcurrentRun, TestStillRunningAtItsDeadlineGetsExactlyOneNoticeAndGoesOn) {
    const Outcome out = run(NOTICED, {.options = with_threads(2),
                                      .notice_after = 100ms,
                                      .on_event = [](const std::string& event) {
                                          if (event == "timeout runs_past_its_notice")
                                              slow_test_noticed.release();
                                      }});
    const Events& events = out.recording->events;
    EXPECT_EQ(count(events, "timeout runs_past_its_notice"), 1u);
    EXPECT_EQ(count(events, "timeout quick"), 0u) << "a finished test got a notice";
    EXPECT_EQ(count(events, "result runs_past_its_notice ok"), 1u);
    const auto notice = std::find(events.begin(), events.end(), "timeout runs_past_its_notice");
    const auto result = std::find(events.begin(), events.end(), "result runs_past_its_notice ok");
    // Compares positions in the event list. The counts above have already established that both
    // events exist; a missing notice would stand at end() and fail here as well.
    EXPECT_LT(notice, result);
    EXPECT_EQ(out.status, 0);
}

constexpr TestDescriptor LINGERING[] = {
    {.name = "lingers",
     .body = +[]() -> Result {
         std::this_thread::sleep_for(200ms);
         return std::nullopt;
     }},
};

// The test sleeps for 200 ms against a notice delay of 10 ms, so a notice would be long overdue.
// With a single worker none is expected, which is why the tests that look for a notice run with
// two threads.
TEST(SequentialRun, GivesNoRunningTooLongNotice) {
    const Outcome out = run(LINGERING, {.options = with_threads(1), .notice_after = 10ms});
    EXPECT_EQ(out.recording->events,
              (Events{"run start 1", "start lingers", "result lingers ok", "finish"}));
}

// ---------------------------------------------------------------- test clock

// A clock that moves only when a test body moves it, so the intervals a run
// measures are exact.
std::atomic<std::int64_t> fake_clock_ns{0};
// The run takes its clock as a plain function pointer, which can carry no state, so the time lives
// in a global. It is atomic because test bodies move it on their own threads while the driver may
// read it.
std::chrono::steady_clock::time_point fake_now() {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fake_clock_ns.load()));
}
// Adds to the current time and nothing sets it back, so the value carries over from one test to
// the next. Tests may rely on differences between two readings, not on the reading itself.
void pass_time(std::chrono::nanoseconds span) { fake_clock_ns += span.count(); }

// Each spends 5 s waiting for others, then 1 s on its own work.
constexpr TestDescriptor WAITING_FIRST[] = {
    {.name = "never_restarts",
     .category = TestCategory::Integration,
     .body = +[]() -> Result {
         // 5 s and 1 s with no restart between them are measured as 6 s, which is past the limit
         // of 2 s that the test below sets.
         pass_time(5s);
         pass_time(1s);
         return std::nullopt;
     }},
    {.name = "restarts_after_its_wait",
     .category = TestCategory::Integration,
     .body = +[]() -> Result {
         pass_time(5s);
         // The restart drops the 5 s already passed, so the 1 s after it is the whole measured
         // time and the test stays within its limit.
         testrun::restart_test_clock();
         pass_time(1s);
         return std::nullopt;
     }},
    {.name = "restarts_on_another_thread",
     .category = TestCategory::Integration,
     .body = +[]() -> Result {
         pass_time(5s);
         // Joining before the clock moves on puts the foreign restart exactly at the 5 s mark. If
         // it counted, the run time would be 1 s; the expected 6 s shows that it did not.
         std::thread([] { testrun::restart_test_clock(); }).join();
         pass_time(1s);
         return std::nullopt;
     }},
    {.name = "restarts_twice",
     .category = TestCategory::Integration,
     .body = +[]() -> Result {
         pass_time(2s);
         testrun::restart_test_clock();
         pass_time(3s);
         // A second restart replaces the first: neither the 2 s nor the 3 s counts, and 1 s
         // remains. Counting from the first restart would give 4 s and exceed the limit.
         testrun::restart_test_clock();
         pass_time(1s);
         return std::nullopt;
     }},
};

// A test that restarts its clock is measured, reported and held to its limit
// from there; a restart from any other thread than the test's own changes
// nothing.
TEST(TestClock, RunTimeAndTimeLimitCountFromTheLastRestart) {
    RunOptions options = with_threads(1);
    // Timing is optional and off until it is created here. Without it a run records no run times,
    // and without enforce a limit that is reached does not fail the test.
    options.timing.emplace();
    options.timing->enforce = true;
    // The second value is the critical limit, the one that fails a test. Measured times of 6 s are
    // past 2000 ms and times of 1 s are under both values. The limits belong to a category, so the
    // tests in this registry have to be marked Integration for them to apply.
    options.timing->integration = {1500ms, 2000ms};
    const Outcome out = run(WAITING_FIRST, {.options = options, .clock = &fake_now});
    ASSERT_EQ(out.recording->results.size(), 4u);
    const std::vector<std::pair<std::string, std::chrono::nanoseconds>> expected = {
        {"time limit exceeded", 6s}, {"ok", 1s}, {"time limit exceeded", 6s}, {"ok", 1s}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const selftest::RecordedResult& result = out.recording->results[i];
        EXPECT_EQ(selftest::outcome_word(result.outcome), expected[i].first) << result.name;
        EXPECT_EQ(result.run_time, expected[i].second) << result.name;
    }
    EXPECT_EQ(out.status, 101);
}

// Outside a test, restarting does nothing and fails nothing.
TEST(TestClock, RestartOutsideATestDoesNothing) { testrun::restart_test_clock(); }

// What an interruption says of one running test, by what the test has said
// of its clock: a test that waits for others has no run time of its own yet,
// and says so until it restarts its clock; one that restarts it and then waits
// again is waiting again.
TEST(TestClock, AnInterruptionNamesAWaitingTestAsWaiting) {
    enum class Step { Wait, Restart };
    struct Case {
        const char* what;
        std::vector<Step> steps;  // each after a second; the interruption a second after the last
        std::string line_end;     // after "... while test 'probe'"
    };
    const std::vector<Case> cases = {
        {"says nothing of its clock", {}, "' had run for 1.000s\n"},
        {"restarts its clock", {Step::Restart}, "' had run for 1.000s of its own work\n"},
        {"waits", {Step::Wait}, "' was waiting to start its own work\n"},
        {"waits, then restarts",
         {Step::Wait, Step::Restart},
         "' had run for 1.000s of its own work\n"},
        {"restarts, then waits again",
         {Step::Restart, Step::Wait},
         "' was waiting to start its own work\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets a new clock, started at the current fake time, so the seconds that
        // earlier cases have added do not count.
        auto clock = std::make_shared<testrun::TestClock>(&fake_now);
        // The scope makes this clock the one that wait_for_own_work and restart_test_clock act on,
        // and the next line enters the test among the running ones. Both objects need names: an
        // unnamed temporary would end at its own semicolon, before any step was taken.
        const testrun::TestClockScope scope(clock);
        const testrun::RunningTest running("probe", clock);
        for (const Step step : c.steps) {
            pass_time(1s);
            if (step == Step::Wait) testrun::wait_for_own_work();
            if (step == Step::Restart) testrun::restart_test_clock();
        }
        // The last second separates the interruption from the last step. For a single restart the
        // clock has moved 2 s in all, but 1.000s is reported, the part after the restart. With no
        // step at all, this is the one second the test has run.
        pass_time(1s);
        // The whole text is compared, so a test left over from an earlier case would show as an
        // extra line. Each case takes its entry away when its objects go out of scope at the end
        // of the loop body.
        EXPECT_EQ(testrun::running_tests_lines("signal 15 (SIGTERM)"),
                  "error: interrupted by signal 15 (SIGTERM) while test 'probe" + c.line_end);
    }
}

// Outside a test, saying that it waits does nothing and fails nothing.
TEST(TestClock, WaitingOutsideATestDoesNothing) {
    testrun::wait_for_own_work();
    EXPECT_EQ(testrun::running_tests_lines("signal 15 (SIGTERM)"), "");
}

// 59 s of waiting, then 59 s of its own work: 118 s since it started, never
// 60 s of its own.
constexpr TestDescriptor LONG_WAIT[] = {
    {.name = "never_restarts",
     .body = +[]() -> Result {
         // The two steps take hardly any real time, so the notice expected for this test cannot
         // come from waiting out 60 real seconds. It has to follow from the run's own clock, which
         // reads 118 s after the start.
         pass_time(59s);
         pass_time(59s);
         return std::nullopt;
     }},
    {.name = "restarts_after_its_wait",
     .body = +[]() -> Result {
         pass_time(59s);
         // After this restart the clock counts 59 s up to the end, one second short of the default
         // notice delay, so no timeout event may appear.
         testrun::restart_test_clock();
         pass_time(59s);
         return std::nullopt;
     }},
};

// The 60-second notice follows the same clock: a test that restarts it is
// noticed only after 60 s of its own work.
TEST(TestClock, TheRunningTooLongNoticeCountsFromTheRestart) {
    for (const auto& [name, noticed] :
         {std::pair{"never_restarts", true}, std::pair{"restarts_after_its_wait", false}}) {
        SCOPED_TRACE(name);
        // Two threads are needed although one test is selected, since a run with one worker gives
        // no notices at all.
        RunOptions options = with_threads(2);
        options.filters = {name};
        // Selects by the full name, so each pass runs one of the two tests and its event list
        // begins with a total of 1.
        options.exact = true;
        const Outcome out = run(LONG_WAIT, {.options = options, .clock = &fake_now});
        const Events expected_noticed = {"run start 1", "start " + std::string(name),
                                         "timeout " + std::string(name),
                                         "result " + std::string(name) + " ok", "finish"};
        const Events expected_quiet = {"run start 1", "start " + std::string(name),
                                       "result " + std::string(name) + " ok", "finish"};
        EXPECT_EQ(out.recording->events, noticed ? expected_noticed : expected_quiet);
    }
}

// ---------------------------------------------------------------- before the run

std::atomic<int> before_run_calls{0};
// Holds the value of a_test_ran at the moment the check was called. Reading a_test_ran after the
// run could not tell whether the check or the test came first.
std::atomic<bool> before_run_saw_a_test{false};
std::atomic<bool> a_test_ran{false};

constexpr TestDescriptor NOTES_THAT_IT_RAN[] = {
    {.name = "notes_that_it_ran",
     .body = +[]() -> Result {
         a_test_ran = true;
         return std::nullopt;
     }},
};

// The registry's own check runs once, after the options and before anything
// is reported or run; listings never call it.
TEST(BeforeRun, RunsOnceBeforeTheReportAndTheFirstTest) {
    // These flags are globals that outlive each test, and the run below sets a_test_ran. Clearing
    // them first keeps the result independent of the order in which the tests are run and of
    // repeated runs.
    before_run_calls = 0;
    a_test_ran = false;
    // The plus turns the lambda into a plain function pointer, which is possible because it
    // captures nothing. That is also why it reports through globals and not through local
    // variables.
    const auto check = +[] {
        ++before_run_calls;
        before_run_saw_a_test = a_test_ran.load();
    };
    const Outcome out = run(NOTES_THAT_IT_RAN, {.options = with_threads(2), .before_run = check});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(before_run_calls, 1);
    EXPECT_FALSE(before_run_saw_a_test);
    EXPECT_TRUE(a_test_ran);

    // The list helper has no way to pass a check, so the context is built by hand here and
    // before_run is set on it. The count must still be 1 after the listing, the one call coming
    // from the run above.
    Outcome listed;
    testrun::MapEnvironment env;
    RunOptions options;
    options.list = true;
    testrun::RunContext context{env, testrun::string_output(listed.report_text)};
    context.before_run = check;
    EXPECT_EQ(testrun::execute_listing(options, NOTES_THAT_IT_RAN, context), 0);
    EXPECT_EQ(before_run_calls, 1);
}

// A check that fails ends the run as a bad runner variable does: 101, no
// report at all, no test run, no log file made.
TEST(BeforeRun, AFailingCheckEndsTheRunBeforeAnything) {
    a_test_ran = false;
    const PrivateDir dir;
    RunOptions options = with_threads(2);
    // The log path is set so that its absence can be checked afterwards: the file would exist if
    // the log had been opened before the check was called.
    options.logfile = (dir.path() / "run.log").string();
    const auto bad_setting = +[] { testrun::fail("the registry's setting is bad"); };
    const Outcome out = run(NOTES_THAT_IT_RAN, {.options = options, .before_run = bad_setting});
    EXPECT_EQ(out.status, 101);
    // An unset configuration means that the report was never set up, which is more than the
    // absence of events shows.
    EXPECT_FALSE(out.recording->config) << "a report was made";
    EXPECT_TRUE(out.recording->events.empty());
    EXPECT_EQ(out.report_text, "");
    EXPECT_FALSE(a_test_ran);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "run.log"));
}

// ---------------------------------------------------------------- judging

constexpr TestDescriptor EXPECTATIONS[] = {
    {.name = "expected_fails",
     .expectation = FailureExpectation::expected(),
     .body = +[]() -> Result { testrun::fail("any failure"); }},
    {.name = "expected_throws_value",
     .expectation = FailureExpectation::expected(),
     .body = +[]() -> Result { throw 42; }},
    {.name = "expected_returns",
     .expectation = FailureExpectation::expected(),
     .source_file = "selftest/sample.cpp",
     .start_line = 12,
     .start_col = 5,
     .body = +[]() -> Result { return std::nullopt; }},
    {.name = "expected_returns_no_source",
     .expectation = FailureExpectation::expected(),
     .body = +[]() -> Result { return std::nullopt; }},
    {.name = "substring_found",
     .expectation = FailureExpectation::expected_with("bro"),
     .body = +[]() -> Result { testrun::fail("it broke"); }},
    {.name = "substring_in_exception",
     .expectation = FailureExpectation::expected_with("bad"),
     .body = +[]() -> Result { throw std::invalid_argument("bad input"); }},
    {.name = "substring_in_returned_error",
     .expectation = FailureExpectation::expected_with("late"),
     .body = +[]() -> Result { return "too late"; }},
    {.name = "substring_missing",
     .expectation = FailureExpectation::expected_with("bang"),
     .body = +[]() -> Result { testrun::fail("it \"broke\"\n"); }},
    {.name = "substring_case_differs",
     .expectation = FailureExpectation::expected_with("Broke"),
     .body = +[]() -> Result { testrun::fail("it broke"); }},
    {.name = "substring_value_not_text",
     .expectation = FailureExpectation::expected_with("bang"),
     .body = +[]() -> Result { throw 42; }},
    {.name = "substring_returns",
     .expectation = FailureExpectation::expected_with("bang"),
     .source_file = "selftest/sample.cpp",
     .start_line = 30,
     .start_col = 9,
     .body = +[]() -> Result { return std::nullopt; }},
    {.name = "unexpected_value", .body = +[]() -> Result { throw 42; }},
};

TEST(Judging, ExpectedFailuresAndTheirNotes) {
    struct Case {
        std::string name;
        TestOutcome::Kind kind;
        std::string note;
    };
    using K = TestOutcome::Kind;
    // The body throws the int 42 while a substring is expected. There is no text to search, so the
    // test fails although it did fail as asked, and the note names the type of the value. With a
    // plain expectation and no substring, the same throw passes.
    const std::string not_text =
        "expected a failure with a text message\n"
        " found non-string value: `int`\n"
        "     expected substring: \"bang\"";
    // These entries are matched with EXPECTATIONS by position, so both lists must keep the same
    // order. The place of the test is added to a note when the registry gives a source file, as in
    // sample.cpp:12:5, and left out otherwise. Messages are quoted with escapes: quotation marks
    // and the line break in the failure text show as backslash sequences. The search respects
    // case, so "Broke" is not found in "it broke".
    const std::vector<Case> cases = {
        {"expected_fails", K::Passed, ""},
        {"expected_throws_value", K::Passed, ""},
        {"expected_returns", K::FailedWithMessage,
         "test did not fail as expected at selftest/sample.cpp:12:5"},
        {"expected_returns_no_source", K::FailedWithMessage, "test did not fail as expected"},
        {"substring_found", K::Passed, ""},
        {"substring_in_exception", K::Passed, ""},
        {"substring_in_returned_error", K::Passed, ""},
        {"substring_missing", K::FailedWithMessage,
         "failure message did not contain the expected string\n"
         "      error message: \"it \\\"broke\\\"\\n\"\n"
         " expected substring: \"bang\""},
        {"substring_case_differs", K::FailedWithMessage,
         "failure message did not contain the expected string\n"
         "      error message: \"it broke\"\n"
         " expected substring: \"Broke\""},
        {"substring_value_not_text", K::FailedWithMessage, not_text},
        {"substring_returns", K::FailedWithMessage,
         "test did not fail as expected at selftest/sample.cpp:30:9"},
        {"unexpected_value", K::Failed, ""},
    };
    const Outcome out = run(EXPECTATIONS, {.options = with_threads(1)});
    // The sizes have to agree before the loop, which uses one index for both lists; a mismatch
    // would read past the end of the recorded results.
    ASSERT_EQ(out.recording->results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& result = out.recording->results[i];
        EXPECT_EQ(result.name, cases[i].name);
        EXPECT_EQ(result.outcome.kind, cases[i].kind) << cases[i].name;
        EXPECT_EQ(result.outcome.note, cases[i].note) << cases[i].name;
    }
    EXPECT_EQ(out.status, 101);
}

TEST(Judging, NonTextFailureNoticeNamesTheType) {
    const Outcome out = run(EXPECTATIONS, {.options = with_threads(1)});
    const auto& result = out.recording->results.back();
    // back() relies on unexpected_value being the last entry of EXPECTATIONS. This stops the test
    // with a clear message when an entry is added after it.
    ASSERT_EQ(result.name, "unexpected_value");
    EXPECT_NE(result.output.find("`int`"), std::string::npos) << result.output;
}

TEST(Judging, FailedWithMessageEntryCarriesItsOutputThenTheNote) {
    const Outcome out = run(EXPECTATIONS, {.options = with_threads(1)});
    const auto& failures = out.recording->finished->failures;
    const auto entry = std::find_if(failures.begin(), failures.end(), [](const auto& f) {
        return f.descriptor->name == "expected_returns_no_source";
    });
    ASSERT_NE(entry, failures.end());
    // The body returned without writing anything, so the entry holds the note alone, with no line
    // break before it.
    EXPECT_EQ(entry->output, "note: test did not fail as expected");
    const auto with_output = std::find_if(failures.begin(), failures.end(), [](const auto& f) {
        return f.descriptor->name == "substring_case_differs";
    });
    ASSERT_NE(with_output, failures.end());
    const std::string note =
        "note: failure message did not contain the expected string\n"
        "      error message: \"it broke\"\n"
        " expected substring: \"Broke\"";
    // The notice's own text ends with a line break; the note follows at once.
    ASSERT_GT(with_output->output.size(), note.size() + 1);
    // Takes the last note.size() + 1 characters, that is the note and the one character before it,
    // which must be a line break. The size check above keeps this unsigned subtraction from
    // wrapping round when the output is too short.
    EXPECT_EQ(with_output->output.substr(with_output->output.size() - note.size() - 1),
              "\n" + note);
    EXPECT_NE(with_output->output.find("\nit broke\n"), std::string::npos) << with_output->output;
}

TEST(Judging, JoinCheckFailsOnlyAPassedTestWhoseThreadEndedAbnormally) {
    using K = TestOutcome::Kind;
    struct Case {
        K kind;
        bool abnormal;
        K expected;
    };
    // An abnormal end of the thread turns Passed into FailedWithMessage. A test that has already
    // failed or run over its time keeps its more telling outcome, and an ignored one stays
    // ignored.
    const std::vector<Case> cases = {
        {K::Passed, false, K::Passed},  {K::Passed, true, K::FailedWithMessage},
        {K::Failed, true, K::Failed},   {K::TimeLimitExceeded, true, K::TimeLimitExceeded},
        {K::Ignored, true, K::Ignored},
    };
    for (const Case& c : cases) {
        const TestOutcome outcome = testrun::apply_join_check(TestOutcome{c.kind}, c.abnormal);
        EXPECT_EQ(outcome.kind, c.expected);
        if (c.expected == K::FailedWithMessage) {
            EXPECT_EQ(outcome.note, "test's thread failed after the test had reported success");
        }
    }
}

// join() answers whether the thread ended abnormally: true for the worker that throws after
// setting its flag, false for the one that simply returns. This is the kind of answer that
// apply_join_check turns into an outcome.
TEST(Judging, WorkerThatThrowsAfterItsWorkIsSeenAsEndedAbnormally) {
    std::atomic<bool> sent{false};
    auto spawned = testrun::WorkerThread::spawn("after_send", [&sent] {
        sent = true;
        throw testrun::FailureNotice("after the result was sent");
    });
    // spawn returns a variant because a thread may not be had. The check comes first so that a
    // failed start is reported as such and does not surface as an exception from std::get.
    ASSERT_TRUE(std::holds_alternative<testrun::WorkerThread>(spawned));
    EXPECT_TRUE(std::get<testrun::WorkerThread>(spawned).join());
    // Read after the join, when the worker is done. It shows that the exception came after the
    // work and was not the reason for work left undone.
    EXPECT_TRUE(sent);

    auto clean = testrun::WorkerThread::spawn("clean", [] {});
    EXPECT_FALSE(std::get<testrun::WorkerThread>(clean).join());
}

// ---------------------------------------------------------------- time limits

// Limits come from milliseconds up to 2^64 - 1; run times are nanoseconds. A
// limit beyond the longest measurable run time is never reached, and every
// limit below it is compared exactly.
TEST(TimeLimits, ACriticalLimitBeyondTheLongestRunTimeIsNeverReached) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    // The largest limit in whole milliseconds that can still be converted to nanoseconds in 64
    // signed bits. One millisecond more, times 1'000'000, is beyond the range, so a comparison
    // that simply converted the limit would overflow.
    constexpr milliseconds LONGEST{
        9'223'372'036'854};  // nanoseconds::max() is 9223372036854.775807 ms
    struct Case {
        milliseconds critical;
        nanoseconds run_time;
        bool exceeded;
    };
    // A limit counts as reached when the run time equals it: 1000 ms against 1000 ms is exceeded,
    // one nanosecond less is not. LONGEST is 775'807 ns below the maximum, so the maximum run time
    // reaches it, whereas LONGEST + 1ms lies above every run time that can be expressed.
    const std::vector<Case> cases = {
        {1000ms, 1000ms, true},
        {1000ms, 999'999'999ns, false},
        {LONGEST, nanoseconds::max(), true},
        {LONGEST, LONGEST - 1ns, false},
        {LONGEST + 1ms, nanoseconds::max(), false},
        {LONGEST + 1ms, 1ms, false},
        {milliseconds::max(), nanoseconds::max(), false},
        {milliseconds::max(), 0ns, false},
    };
    constexpr TestDescriptor TEST{.name = "integration_test",
                                  .category = TestCategory::Integration};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.critical.count()) + " ms against " +
                     std::to_string(c.run_time.count()) + " ns");
        testrun::TimingOptions timing;
        timing.enforce = true;
        timing.integration = {0ms, c.critical};
        // A default BodyEnd stands for a body that ended without failing, so Passed is the outcome
        // unless the limit changes it. The same pair also goes to limit_reached below, which must
        // agree with the judge.
        const TestOutcome outcome =
            testrun::judge_outcome(TEST, testrun::BodyEnd{}, c.run_time, timing);
        EXPECT_EQ(outcome.kind,
                  c.exceeded ? TestOutcome::Kind::TimeLimitExceeded : TestOutcome::Kind::Passed);
        EXPECT_EQ(testrun::limit_reached(c.run_time, c.critical), c.exceeded);
    }
}

constexpr TestDescriptor TIMED[] = {
    {.name = "unit_test",
     .category = TestCategory::Unit,
     .body = +[]() -> Result { return std::nullopt; }},
    {.name = "unknown_test",
     .category = TestCategory::Unknown,
     .body = +[]() -> Result { return std::nullopt; }},
};

TEST(TimeLimits, OnlyEnforcedLimitsFailAPassingTestThatReachedIt) {
    testrun::TimingOptions zero_unit_limit;
    zero_unit_limit.unit = {0ms, 0ms};  // every run reaches it
    // A copy that differs in enforce alone, so any difference between the last two cases comes
    // from that switch and not from the limits.
    testrun::TimingOptions enforced = zero_unit_limit;
    enforced.enforce = true;
    struct Case {
        const char* what;
        std::optional<testrun::TimingOptions> timing;
        std::vector<std::string> words;
        bool timed;
        int status;
    };
    const std::vector<Case> cases = {
        {"no timing", std::nullopt, {"ok", "ok"}, false, 0},
        {"reported only", zero_unit_limit, {"ok", "ok"}, true, 0},
        {"enforced: unit at its limit; unknown under 120 s",
         enforced,
         {"time limit exceeded", "ok"},
         true,
         101},
    };
    for (const Case& c : cases) {
        RunOptions options = with_threads(1);
        options.timing = c.timing;
        const Outcome out = run(TIMED, {.options = options});
        ASSERT_EQ(out.recording->results.size(), 2u) << c.what;
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(selftest::outcome_word(out.recording->results[i].outcome), c.words[i])
                << c.what;
            // A run time is there exactly when timing was asked for, whether or not the limits are
            // enforced.
            EXPECT_EQ(out.recording->results[i].run_time.has_value(), c.timed) << c.what;
        }
        EXPECT_EQ(out.status, c.status) << c.what;
        if (c.status == 101) {
            EXPECT_EQ(out.recording->finished->failed, 1u);
            // A test over its limit counts as failed but is kept in time_failures, apart from the
            // ordinary failures, whose list must stay empty here.
            EXPECT_EQ(names_of(out.recording->finished->time_failures),
                      std::vector<std::string>{"unit_test"});
            EXPECT_TRUE(out.recording->finished->failures.empty());
        }
    }
}

// ---------------------------------------------------------------- log file

TEST(LogFile, ResultLineForEveryOutcome) {
    using K = TestOutcome::Kind;
    // The cases below hold pointers to these two descriptors, so they are named variables that
    // live until the end of the test.
    const TestDescriptor plain{.name = "t"};
    const TestDescriptor with_reason{.name = "t", .ignore_reason = "slow"};
    struct Case {
        const TestDescriptor* test;
        TestOutcome outcome;
        std::optional<std::chrono::nanoseconds> time;
        std::string line;
    };
    // A note or an ignore reason stands between the outcome word and the name, as in "failed: why
    // t". A missing time adds nothing, whereas a time of zero is printed as <0.000s>. The last
    // case is 61.2345 s, shown as 61.235: the third decimal is rounded, not cut off.
    const std::vector<Case> cases = {
        {&plain, {K::Passed}, std::nullopt, "ok t\n"},
        {&plain, {K::Failed}, std::nullopt, "failed t\n"},
        {&plain, {K::FailedWithMessage, "why"}, std::nullopt, "failed: why t\n"},
        {&plain, {K::Ignored}, std::nullopt, "ignored t\n"},
        {&with_reason, {K::Ignored}, std::nullopt, "ignored: slow t\n"},
        {&plain, {K::TimeLimitExceeded}, 1'200ms, "failed (time limit exceeded) t <1.200s>\n"},
        {&plain, {K::Passed}, 532ms, "ok t <0.532s>\n"},
        {&plain, {K::Passed}, 0ns, "ok t <0.000s>\n"},
        {&plain, {K::Passed}, 61'234'500'000ns, "ok t <61.235s>\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(testrun::result_log_line(*c.test, c.outcome, c.time), c.line);
    }
    EXPECT_EQ(testrun::listing_log_line(plain), "test t\n");
}

TEST(LogFile, RunWritesOneLinePerHandledResultReplacingOldContent) {
    PrivateDir dir;
    const auto log = dir.path() / "run.log";
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // old content is on disk before the run opens the same path.
    std::ofstream(log) << "stale content that must go\n";
    RunOptions options = with_threads(1);
    options.logfile = log.string();
    const Outcome out = run(MIXED, {.options = options});
    EXPECT_EQ(read_file(log),
              "ok a_passes\n"
              "failed b_fails\n"
              "failed c_returns_error\n"
              "ignored: later d_ignored\n"
              "failed e_throws\n");
}

TEST(LogFile, WithTimingEachRunLineEndsInItsTime) {
    PrivateDir dir;
    const auto log = dir.path() / "run.log";
    RunOptions options = with_threads(1);
    options.logfile = log.string();
    // Default options turn the measuring on without enforcing any limit, so the outcomes are the
    // same as in the run without timing.
    options.timing = testrun::TimingOptions{};
    run(MIXED, {.options = options});
    // The measured times vary, so each is replaced by a fixed mark, and the pattern also requires
    // three decimals and the end of the line right after the time. The ignored test never ran and
    // has no time to replace.
    const std::string normalised =
        selftest::replace_shape(read_file(log), " <[0-9]+\\.[0-9]{3}s>\n", " <T>\n");
    EXPECT_EQ(normalised,
              "ok a_passes <T>\n"
              "failed b_fails <T>\n"
              "failed c_returns_error <T>\n"
              "ignored: later d_ignored\n"
              "failed e_throws <T>\n");
}

// ---------------------------------------------------------------- ending

TEST(ExitStatus, RunsThatCompleteEndWithZeroUnlessSomethingFailed) {
    struct Case {
        const char* what;
        RunOptions options;
        int status;
        Events events;
    };
    RunOptions only_pass = with_threads(1);
    only_pass.filters = {"a_passes"};
    RunOptions none = with_threads(1);
    none.filters = {"nothing matches"};
    RunOptions only_ignored = with_threads(1);
    only_ignored.filters = {"d_ignored"};
    // With tests switched off and benchmarks on, the skips leave a_passes and b_fails. Both are
    // reported as ignored, so the run ends with 0 even though b_fails would have failed had it
    // run.
    RunOptions benches = with_threads(1);
    benches.run_tests = false;
    benches.run_benchmarks = true;
    benches.skip = {"d_", "e_", "c_"};
    RunOptions one_failure = with_threads(1);
    one_failure.filters = {"a_passes", "b_fails"};
    const std::vector<Case> cases = {
        {"all passed",
         only_pass,
         0,
         {"run start 1", "start a_passes", "result a_passes ok", "finish"}},
        {"empty selection", none, 0, {"run start 0", "finish"}},
        {"ignored only",
         only_ignored,
         0,
         {"run start 1", "start d_ignored", "result d_ignored ignored", "finish"}},
        {"tests switched off: reported ignored, never run",
         benches,
         0,
         {"run start 2", "start a_passes", "result a_passes ignored", "start b_fails",
          "result b_fails ignored", "finish"}},
        {"a failure",
         one_failure,
         101,
         {"run start 2", "start a_passes", "result a_passes ok", "start b_fails",
          "result b_fails failed", "finish"}},
    };
    for (const Case& c : cases) {
        const Outcome out = run(MIXED, {.options = c.options});
        EXPECT_EQ(out.status, c.status) << c.what;
        EXPECT_EQ(out.recording->events, c.events) << c.what;
    }
}

TEST(ExitStatus, FilteredOutCountsRegistryEntriesNotSelected) {
    RunOptions options = with_threads(1);
    // A test is selected when one of the filters occurs in its name: "fails" picks b_fails and
    // "throws" picks e_throws. That leaves 3 of the 5 registry entries filtered out.
    options.filters = {"fails", "throws"};
    const Outcome out = run(MIXED, {.options = options});
    EXPECT_EQ(out.recording->finished->total, 2u);
    EXPECT_EQ(out.recording->finished->filtered_out, 3u);
}

TEST(ExitStatus, BadThreadCountVariableEndsTheRunBeforeAnyReportOrLog) {
    // Zero is refused in both spellings, and so are a sign that makes the number negative, a
    // leading space and a fraction. No thread count is set in the options below, since the
    // variable would not be read if there were one.
    for (const std::string value : {"abc", "0", "00", "-1", "", " 2", "2.5"}) {
        PrivateDir dir;
        RunOptions options;
        options.logfile = (dir.path() / "run.log").string();
        // GoogleTest allows one capture of standard error at a time, so each one started in this
        // loop is ended by GetCapturedStderr before the next pass. No report exists at this point,
        // and the notice goes to standard error.
        testing::internal::CaptureStderr();
        const Outcome out = run(MIXED, {.options = options, .env = {{"TESTRUN_THREADS", value}}});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.status, 101) << value;
        EXPECT_FALSE(out.recording->config.has_value()) << "the report was set up for " << value;
        EXPECT_TRUE(out.recording->events.empty()) << value;
        EXPECT_FALSE(std::filesystem::exists(options.logfile.value())) << value;
        EXPECT_NE(
            err.find(":\nTESTRUN_THREADS is `" + value + "`, should be a positive integer.\n"),
            std::string::npos)
            << err;
    }
}

TEST(ExitStatus, ThreadCountComesFromOptionThenVariable) {
    struct Case {
        std::optional<std::size_t> option;
        std::optional<std::string> variable;
        bool several;
    };
    // A leading plus is accepted, so "+1" means one worker and "3" means several. The filter below
    // picks a single passing test, and the second case shows that several workers are configured
    // even for one test.
    const std::vector<Case> cases = {
        {1, "abc", false},  // the option wins: the bad variable is never read
        {2, std::nullopt, true},
        {std::nullopt, "+1", false},
        {std::nullopt, "3", true},
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.test_threads = c.option;
        options.filters = {"a_passes"};
        testrun::MapEnvironment env;
        if (c.variable) env.set("TESTRUN_THREADS", *c.variable);
        const Outcome out = run(MIXED, {.options = options, .env = env});
        EXPECT_EQ(out.status, 0);
        ASSERT_TRUE(out.recording->config);
        EXPECT_EQ(out.recording->config->several_workers, c.several);
    }
}

TEST(ExitStatus, OutputErrorStopsTheRunAtOnce) {
    testing::internal::CaptureStderr();
    const Outcome out =
        run(MIXED, {.options = with_threads(1), .on_event = [](const std::string& event) {
                        // Throwing from the hook acts as a console whose output broke while
                        // b_fails was being reported. The event itself is already recorded by
                        // then, which is why it is still the last one expected; neither another
                        // start nor a finish may follow.
                        if (event == "result b_fails failed") throw testrun::OutputError(EPIPE);
                    }});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.status, 101);
    EXPECT_EQ(out.recording->events, (Events{"run start 5", "start a_passes", "result a_passes ok",
                                             "start b_fails", "result b_fails failed"}));
    EXPECT_EQ(err,
              "error: io error when listing tests: " + testrun::describe_os_error(EPIPE) + "\n");
}

TEST(ExitStatus, LogFileThatCannotBeCreatedEndsRunAndListingBeforeAnything) {
    PrivateDir dir;
    RunOptions options = with_threads(1);
    // The directory "missing" is never created, so opening the log fails with ENOENT. The same
    // options then go to a run and to a listing, and both must end with the same line and status.
    options.logfile = (dir.path() / "missing" / "run.log").string();
    const std::string expected =
        "error: io error when listing tests: " + testrun::describe_os_error(ENOENT) + "\n";

    testing::internal::CaptureStderr();
    const Outcome ran = run(MIXED, {.options = options});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    EXPECT_EQ(ran.status, 101);
    EXPECT_TRUE(ran.recording->events.empty());

    testing::internal::CaptureStderr();
    const Outcome listed = list(MIXED, options);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    EXPECT_EQ(listed.status, 101);
    EXPECT_TRUE(listed.recording->events.empty());
}

TEST(FailFast, OneWorkerStartsNothingAfterTheFirstFailureButStillFinishes) {
    RunOptions options = with_threads(1);
    options.fail_fast = true;
    const Outcome out = run(MIXED, {.options = options});
    EXPECT_EQ(out.status, 101);
    EXPECT_EQ(out.recording->events, (Events{"run start 5", "start a_passes", "result a_passes ok",
                                             "start b_fails", "result b_fails failed", "finish"}));
    // The total still counts the 5 selected tests although the run stopped early. Passed and
    // failed add up to 2, for a_passes and b_fails, the two that were started.
    EXPECT_EQ(out.recording->finished->total, 5u);
    EXPECT_EQ(out.recording->finished->passed + out.recording->finished->failed, 2u);
}

// ---------------------------------------------------------------- order

constexpr TestDescriptor SEVEN[] = {
    {.name = "alpha_one", .body = +[]() -> Result { return std::nullopt; }},
    {.name = "bravo_two", .body = +[]() -> Result { return std::nullopt; }},
    {.name = "charlie_three", .body = +[]() -> Result { return std::nullopt; }},
    {.name = "delta_four", .body = +[]() -> Result { return std::nullopt; }},
    {.name = "echo_five", .body = +[]() -> Result { return std::nullopt; }},
    {.name = "foxtrot_six", .body = +[]() -> Result { return std::nullopt; }},
    {.name = "golf_seven", .body = +[]() -> Result { return std::nullopt; }},
};

std::vector<std::string> started(const Events& events) {
    std::vector<std::string> names;
    for (const std::string& event : events) {
        // "start " has six characters, hence the 6 in substr. The event "run start 7" is not taken
        // for a test because the text has to stand at the very beginning.
        if (event.rfind("start ", 0) == 0) names.push_back(event.substr(6));
    }
    return names;
}

TEST(RunOrder, SeededRunStartsTestsInTheReferencePermutation) {
    RunOptions options = with_threads(1);
    options.shuffle_seed = 42;
    const Outcome first = run(SEVEN, {.options = options});
    // Order [5, 4, 3, 1, 0, 2, 6] from selftest/reference/siphash_reference.py.
    const std::vector<std::string> expected = {
        std::string(SEVEN[5].name), std::string(SEVEN[4].name), std::string(SEVEN[3].name),
        std::string(SEVEN[1].name), std::string(SEVEN[0].name), std::string(SEVEN[2].name),
        std::string(SEVEN[6].name)};
    EXPECT_EQ(started(first.recording->events), expected);
    // The seed is part of the opening event, which goes to the report so that the same order can
    // be had again.
    EXPECT_EQ(first.recording->events.front(), "run start 7 seed 42");

    // Shows that the selection is made first and shuffled afterwards. Filtering the full order
    // above would leave bravo, alpha, charlie; the expected order is charlie, alpha, bravo, a
    // permutation of the three selected tests.
    options.filters = {"alpha", "bravo", "charlie"};
    const Outcome filtered = run(SEVEN, {.options = options});
    // [2, 0, 1] for these three names and seed 42.
    EXPECT_EQ(started(filtered.recording->events),
              (std::vector<std::string>{std::string(SEVEN[2].name), std::string(SEVEN[0].name),
                                        std::string(SEVEN[1].name)}));
}

TEST(RunOrder, WithoutSeedRegistryOrderAndTheListingNeverShuffles) {
    RunOptions options = with_threads(1);
    const Outcome plain = run(SEVEN, {.options = options});
    std::vector<std::string> registry_order;
    for (const auto& test : SEVEN) registry_order.emplace_back(test.name);
    EXPECT_EQ(started(plain.recording->events), registry_order);
    EXPECT_EQ(plain.recording->events.front(), "run start 7");

    options.shuffle_seed = 42;
    const Outcome listed = list(SEVEN, options);
    std::vector<std::string> listed_names;
    for (const auto& event : listed.recording->events) {
        // An event reads "listed NAME test", so 7 characters are dropped in front and 5 behind:
        // "listed alpha_one test" has 21, and 9 remain for the name. This holds because SEVEN has
        // no ignored entry, whose event would end in " (ignored)".
        if (event.rfind("listed ", 0) == 0)
            listed_names.push_back(event.substr(7, event.size() - 7 - 5));
    }
    EXPECT_EQ(listed_names, registry_order);
}

// ---------------------------------------------------------------- listing

TEST(Listing, ListsTheSelectionCountsIgnoredAndLogsEachName) {
    PrivateDir dir;
    RunOptions options;
    // Takes c_returns_error out and leaves four. d_ignored is counted among the 4 tests and once
    // more as ignored, and its log line is like the others.
    options.skip = {"c_returns"};
    options.logfile = (dir.path() / "list.log").string();
    const testrun::MapEnvironment env{{"TESTRUN_THREADS", "abc"}};  // never read by a listing
    const Outcome out = list(MIXED, options, env);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.recording->events,
              (Events{"listing start", "listed a_passes test", "listed b_fails test",
                      "listed d_ignored test (ignored)", "listed e_throws test",
                      "listing finish 4 tests 0 benchmarks 1 ignored"}));
    EXPECT_EQ(read_file(options.logfile.value()),
              "test a_passes\ntest b_fails\ntest d_ignored\ntest e_throws\n");
}

TEST(Listing, EmptySelectionStillEndsWithZero) {
    RunOptions options;
    options.filters = {"nothing"};
    options.exact = true;
    const Outcome out = list(MIXED, options);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.recording->events,
              (Events{"listing start", "listing finish 0 tests 0 benchmarks 0 ignored"}));
}

// ---------------------------------------------------------------- workers

constexpr std::string_view LONG_NAME = "a_test_name_longer_than_fifteen_bytes";

// The body checks its own thread and returns an error text on a mismatch, so a wrong name reaches
// the outer test as a failed result together with what was found.
constexpr TestDescriptor NAMED[] = {
    {.name = LONG_NAME,
     .body = +[]() -> Result {
         // The system keeps at most 15 bytes of a name and a terminator, so the expected value
         // here is "a_test_name_lon". The runner's own record, checked below, must hold the full
         // name.
         char system_name[32] = {};
         ::pthread_getname_np(::pthread_self(), system_name, sizeof system_name);
         if (std::string_view(system_name) != LONG_NAME.substr(0, 15)) {
             return "system name " + std::string(system_name);
         }
         if (testrun::current_thread_name() != LONG_NAME) {
             return "runner name " + std::string(testrun::current_thread_name());
         }
         return std::nullopt;
     }},
};

TEST(Workers, EachTestRunsOnAThreadNamedAfterIt) {
    SKIP_IN_PORTABLE_BUILD("POSIX has no thread names to give");
    // One worker and two are both tried: the test gets a thread of its own name even when tests
    // run one after the other.
    for (const std::size_t threads : {1u, 2u}) {
        const Outcome out = run(NAMED, {.options = with_threads(threads)});
        ASSERT_EQ(out.recording->results.size(), 1u);
        EXPECT_EQ(out.recording->results[0].outcome.kind, TestOutcome::Kind::Passed)
            << out.recording->results[0].output;
    }
}

TEST(Workers, SystemNameIsCutTo15BytesOnACharacterBoundary) {
    EXPECT_EQ(testrun::system_thread_name("short"), "short");
    EXPECT_EQ(testrun::system_thread_name("exactly_15_byte"), "exactly_15_byte");
    EXPECT_EQ(testrun::system_thread_name("sixteen_bytes_ab"), "sixteen_bytes_a");
    // "\xc3\xa9" (e acute) would straddle byte 15: it goes whole.
    EXPECT_EQ(testrun::system_thread_name("fourteen_bytes\xc3\xa9"), "fourteen_bytes");
}

TEST(Workers, StackSizeVariableIsAWholeNumberElseTwoMebibytes) {
    // Unlike a bad TESTRUN_THREADS, which ends the run, a value that is not a whole number falls
    // back to the default here. A leading plus is accepted and a negative number is not.
    const std::vector<std::pair<std::optional<std::string>, std::size_t>> cases = {
        {std::nullopt, 2097152}, {"65536", 65536}, {"+8388608", 8388608},
        {"abc", 2097152},        {"", 2097152},    {"-1", 2097152},
    };
    for (const auto& [value, size] : cases) {
        EXPECT_EQ(testrun::stack_size_from(value), size) << value.value_or("(unset)");
    }
}

// ---------------------------------------------------------------- child processes

#ifdef DRIVER_PROBE_EXE
selftest::ProcessResult probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // Puts the program's path in front as argv[0], so callers list just the runner's arguments.
    // Both lists come by value because this function adds to them.
    args.insert(args.begin(), DRIVER_PROBE_EXE);
    env.push_back("TESTRUN_UNSTABLE=1");
    env.push_back("PATH=/usr/bin:/bin");
    return selftest::run_process({args, env, std::nullopt});
}

TEST(FailFastInChild, SeveralWorkersAbandonRunningTestsAndTheProcessEndsCleanly) {
    // Three workers let the blocking test, the failing one and the passing one run side by side.
    // As the first never ends, the child can exit only by leaving it behind; a driver that waited
    // for its workers would hang.
    const auto result = probe({"-Z", "unstable-options", "--fail-fast", "--test-threads", "3",
                               "probe_blocks_forever", "probe_fails", "probe_passes"});
    ASSERT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
    EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
    EXPECT_NE(result.out.find("\nrunning 3 tests\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("probe_blocks_forever ... ok"), std::string::npos);
    // The number of passed tests is left out on purpose of the check: probe_passes may or may not
    // have been handled before the failure stopped the run.
    EXPECT_NE(result.out.find(" 1 failed; 0 ignored;"), std::string::npos) << result.out;
}

TEST(FailFastInChild, OneWorkerStopsAfterTheFirstFailure) {
    const auto result = probe({"-Z", "unstable-options", "--fail-fast", "--test-threads", "1",
                               "probe_fails", "probe_passes"});
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_NE(result.out.find("\nrunning 2 tests\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("test result: FAILED. 0 passed; 1 failed;"), std::string::npos)
        << result.out;
    // The name must not occur anywhere in the output. The header above still says 2 tests, since
    // it is written before anything has failed.
    EXPECT_EQ(result.out.find("probe_passes"), std::string::npos) << result.out;
}

TEST(WorkersInChild, WithoutThreadsToBeHadTestsRunOnTheSchedulingThread) {
    struct Case {
        std::vector<std::string> env;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {{}, "thread name: probe_says_thread_name\n"},
        // A stack no system can map: thread creation would block, so the test runs
        // on the main thread.
        {{"TESTRUN_MIN_STACK=1125899906842624"}, "thread name: main\n"},
    };
    for (const Case& c : cases) {
        // The probe prints the name of the thread it runs on, and --show-output makes the runner
        // show that text for a passing test too. Falling back to the main thread must not fail the
        // test, so status 0 is expected in both cases.
        const auto result = probe({"--show-output", "--exact", "probe_says_thread_name"}, c.env);
        ASSERT_TRUE(result.exited) << result.err;
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_NE(result.out.find(c.shown), std::string::npos) << result.out;
    }
}

// A test that ends its own thread the way a cancellation does (pthread_exit
// unwinds the thread's stack) fails with what it wrote, and the run goes on.
// A runner that swallowed that unwinding in a catch (...) would abort.
TEST(WorkersInChild, ATestThatExitsItsThreadFailsAndTheRunGoesOn) {
#ifdef _LIBCPP_VERSION
    GTEST_SKIP() << "LLVM's C++ runtime cannot carry that unwinding through a catch (...), and "
                    "Debian's libc++ unwinds with another unwinder than the C library's: there "
                    "such a test ends the process";
#endif
    // The probe's other tests are filtered out, however many it holds.
    const std::string listing = probe({"--list", "--format", "terse"}).out;
    // A terse listing has one line for each test, and two of them are selected below. If the probe
    // held 12 tests, 10 would be filtered out, so tests can be added to it without changing this
    // one.
    const auto others = std::count(listing.begin(), listing.end(), '\n') - 2;
    const auto result =
        probe({"--test-threads", "1", "--exact", "probe_exits_its_thread", "probe_passes"});
    ASSERT_TRUE(result.exited) << result.describe() << "\n" << result.err;
    EXPECT_EQ(result.exit_code, 101);
    // The finishing time is the one part that varies. Everything else is compared word for word,
    // including the text written before the thread ended, which must not be lost with the thread.
    EXPECT_EQ(selftest::replace_shape(result.out, "finished in [0-9.]+s", "finished in TIMEs"),
              "\nrunning 2 tests\n"
              "test probe_exits_its_thread ... FAILED\n"
              "test probe_passes ... ok\n"
              "\nfailures:\n\n"
              "---- probe_exits_its_thread stdout ----\n"
              "written before the thread's exit\n\n"
              "\nfailures:\n"
              "    probe_exits_its_thread\n\n"
              "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; " +
                  std::to_string(others) + " filtered out; finished in TIMEs\n\n");
    EXPECT_EQ(result.err, "");
}

TEST(ProcessEntry, ExitStatusOfEveryEnding) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string err_start;
    };
    const std::vector<Case> cases = {
        {"help", {"--help"}, {}, 0, ""},
        {"command-line error",
         {"--test-threads", "0"},
         {},
         101,
         "error: argument for --test-threads must not be 0\n"},
        {"listing", {"--list"}, {"TESTRUN_THREADS=abc"}, 0, ""},
        {"passing run", {"--exact", "probe_passes"}, {}, 0, ""},
        {"failing run", {"--exact", "probe_fails"}, {}, 101, ""},
        {"fatal environment value",
         {"--exact", "probe_passes"},
         {"TESTRUN_THREADS=abc"},
         101,
         "\nthread 'main' ("},
        {"log file in a missing directory",
         {"--logfile", "/nonexistent/dir/log"},
         {},
         101,
         "error: io error when listing tests: " + testrun::describe_os_error(ENOENT) + "\n"},
    };
    for (const Case& c : cases) {
        const auto result = probe(c.args, c.env);
        ASSERT_TRUE(result.exited) << c.what << ": signal " << result.signal;
        EXPECT_EQ(result.exit_code, c.status) << c.what << "\n" << result.out << result.err;
        // Compares the beginning of standard error and no more than that, because the notice for a
        // bad variable goes on with a thread id that differs from run to run.
        EXPECT_EQ(result.err.substr(0, c.err_start.size()), c.err_start) << c.what;
    }
}

// Interrupted, the runner names on standard error each test still running,
// in name order, with how long each has run by its clock, then
// dies by the signal.
TEST(InterruptionInChild, NamesEveryTestStillRunningThenDiesByTheSignal) {
    const auto result = probe({"--test-threads", "2", "--exact", "probe_interrupts_the_run",
                               "probe_restarts_clock_then_waits"});
    ASSERT_FALSE(result.exited) << result.describe() << "\n" << result.err;
    EXPECT_EQ(result.signal, SIGTERM);
    // The lines come in name order, not in order of starting. The first test never touched its
    // clock, so its line gives the plain run time; the second restarted its own, which adds "of
    // its own work". The seconds are masked because they vary.
    EXPECT_EQ(selftest::replace_shape(result.err, "had run for \\d+.\\d{3}s", "had run for S.SSSs"),
              "error: interrupted by signal 15 (SIGTERM) while test 'probe_interrupts_the_run' had "
              "run for S.SSSs\n"
              "error: interrupted by signal 15 (SIGTERM) while test "
              "'probe_restarts_clock_then_waits' had run for S.SSSs of its own work\n");
    // With two workers a test's name is printed along with its result, so a run interrupted before
    // any result shows the header alone.
    EXPECT_EQ(result.out, "\nrunning 2 tests\n");
}

// A test still waiting for another to finish its own work is named as
// waiting, beside the one at its own work, not as a second test running.
TEST(InterruptionInChild, NamesAWaitingTestAsWaiting) {
    const auto result = probe({"--test-threads", "2", "--exact", "probe_restarts_clock_then_waits",
                               "probe_waits_for_its_turn_then_interrupts"});
    ASSERT_FALSE(result.exited) << result.describe() << "\n" << result.err;
    EXPECT_EQ(result.signal, SIGTERM);
    // The two tests differ in what they said of their clocks: the first has restarted its own and
    // gets a run time, the second is still waiting and gets none. Both must be named, since both
    // hold a thread when the signal arrives.
    EXPECT_EQ(selftest::replace_shape(result.err, "had run for \\d+.\\d{3}s", "had run for S.SSSs"),
              "error: interrupted by signal 15 (SIGTERM) while test "
              "'probe_restarts_clock_then_waits' had run for S.SSSs of its own work\n"
              "error: interrupted by signal 15 (SIGTERM) while test "
              "'probe_waits_for_its_turn_then_interrupts' was waiting to start its own work\n");
    EXPECT_EQ(result.out, "\nrunning 2 tests\n");
}

// A test that ends because the interruption's clean-up took what it held
// has no result: none is reported, and no other test starts.
TEST(InterruptionInChild, ATestEndedByTheCleanUpReportsNothing) {
    struct Case {
        const char* threads;
        const char* other;  // one thread would start it next; two run it beside, never ending
        std::string out;    // one thread names its test as it starts
    };
    for (const Case& c :
         {Case{"1", "probe_passes",
               "\nrunning 2 tests\ntest probe_ended_by_the_interruption_cleanup ... "},
          Case{"2", "probe_blocks_forever", "\nrunning 2 tests\n"}}) {
        SCOPED_TRACE(std::string("--test-threads ") + c.threads);
        const auto result = probe({"--test-threads", c.threads, "--exact",
                                   "probe_ended_by_the_interruption_cleanup", c.other});
        ASSERT_FALSE(result.exited) << result.describe() << "\n" << result.err;
        EXPECT_EQ(result.signal, SIGTERM);
        // An exact comparison shows both halves of the rule. With one thread the output stops
        // after "... ", so there is no verdict and probe_passes was not started; with two it stops
        // after the header.
        EXPECT_EQ(result.out, c.out);
    }
}

TEST(ProcessEntry, FatalNoticeComesBeforeAnyReportOutput) {
    // The variable is read before the report is made, so the notice can refer to nothing on
    // standard output. An exact, passing test is chosen so that the bad value is the one thing
    // that can end the run.
    const auto result = probe({"--exact", "probe_passes"}, {"TESTRUN_THREADS=abc"});
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("TESTRUN_THREADS is `abc`, should be a positive integer.\n"),
              std::string::npos)
        << result.err;
}
#endif

}  // namespace
