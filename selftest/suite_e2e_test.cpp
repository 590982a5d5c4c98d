// The built suite run as a user runs it: the whole process from arguments to
// exit status, with the stand-in hook beside it or a fake hook that
// misbehaves in one known way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "registry.hpp"
#include "support/build_guarantees.hpp"
#include "support/fake_hook.hpp"
#include "support/golden.hpp"
#include "support/hook_scripts.hpp"
#include "support/suite_child.hpp"
#include "support/text_scan.hpp"
#include "testrun/os_error.hpp"

namespace {

std::string golden(const std::string& name) { return selftest::read_golden("driver/" + name); }

using selftest::SuiteRun;

// Variables that would change the runner's behaviour are never inherited.
std::vector<std::pair<std::string, std::optional<std::string>>> clean_env(
    std::vector<std::pair<std::string, std::optional<std::string>>> more = {}) {
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"TESTRUN_THREADS", std::nullopt},   {"TESTRUN_NOCAPTURE", std::nullopt},
        {"TESTRUN_BACKTRACE", std::nullopt}, {"TESTRUN_UNSTABLE", std::nullopt},
        {"TESTRUN_MIN_STACK", std::nullopt}, {"TERM", std::nullopt},
    };
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// Thread ids and source positions vary; the finish time is handled by the
// shared helper.
std::string normalise(std::string text) {
    text = selftest::normalise_finish_time(std::move(text));
    text = selftest::replace_shape(text, "' \\([0-9]+\\) failed at [^\n]*:[0-9]+:[0-9]+:\n",
                                   "' (ID) failed at FILE:LINE:COL:\n");
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The golden text lists every scenario: adding one means rewriting it
// (PRIMER_UPDATE_GOLDEN=1) and reading the diff.
TEST(SuiteEndToEnd, AllScenariosPassWithOneWorkerInRegistryOrder) {
    const auto result = selftest::run_suite(SuiteRun{
        .args = {"--test-threads", "1"}, .env = clean_env({{"PRIMER_BIN_vesk", std::nullopt}})});
    EXPECT_EQ(result.describe(), "exit 0") << result.err;
    selftest::expect_golden("driver/all_pass_one_worker.txt", normalise(result.out));
    EXPECT_EQ(result.err, "");
}

// What the build lacks is said once per run, before any scenario; the Linux
// build lacks nothing and says nothing.
TEST(SuiteEndToEnd, SaysOnceWhatTheBuildLacks) {
    const auto result =
        selftest::run_suite(SuiteRun{.args = {"--test-threads", "2"},
                                     .env = clean_env({{"PRIMER_BIN_vesk", std::nullopt}}),
                                     .keep_build_notice = true});
    EXPECT_EQ(result.describe(), "exit 0") << result.err;
    if (selftest::portable_build()) {
        EXPECT_EQ(result.err,
                  "note: this is the portable POSIX build: processes a hook starts outside its "
                  "process group are not looked for and may outlive the run, a suite killed by "
                  "SIGKILL may leave homes and hook processes behind, a hook that stops the suite "
                  "stops the run, PRIMER_HOOK_ISOLATION=pid is refused, and a bind mount in a "
                  "home is told from a directory only by its device\n");
    } else {
        EXPECT_EQ(result.err, "");
    }
}

TEST(SuiteEndToEnd, AllScenariosPassWithDefaultWorkersInAnyOrder) {
    const auto result = selftest::run_suite(
        SuiteRun{.args = {}, .env = clean_env({{"PRIMER_BIN_vesk", std::nullopt}})});
    EXPECT_EQ(result.describe(), "exit 0") << result.err;
    std::vector<std::string> lines = lines_of(normalise(result.out));
    std::vector<std::string> expected = lines_of(golden("all_pass_one_worker.txt"));
    // Result lines arrive in completion order: compare them as a set.
    ASSERT_EQ(lines.size(), expected.size()) << result.out;
    const auto results = lines.begin() + 2;  // after the empty line and the header
    std::sort(results, results + static_cast<std::ptrdiff_t>(primer::SCENARIO_REGISTRY.size()));
    EXPECT_EQ(lines, expected);
}

TEST(SuiteEndToEnd, FailingHookFailsOnlyTheScenarioThatSawIt) {
    // Exits 0 and prints nothing: a hook that never emits the primer.
    selftest::FakeHook silent("exit 0");
    const auto result = selftest::run_suite(
        SuiteRun{.args = {"--test-threads", "1", "primer_body_contains_verbatim_blurb",
                          "subagent_invocation_skips_primer"},
                 .env = clean_env()});
    EXPECT_EQ(result.describe(), "exit 101") << result.err;
    selftest::expect_golden("driver/silent_hook_one_failure.txt", normalise(result.out));
}

TEST(SuiteEndToEnd, FailureNoticeStaysInItsScenarioSectionWithSeveralWorkers) {
    selftest::FakeHook silent("exit 0");
    const auto result = selftest::run_suite(
        SuiteRun{.args = {"--test-threads", "3", "primer_body_contains_verbatim_blurb",
                          "subagent_invocation_skips_primer", "sentinel_present_no_emit"},
                 .env = clean_env()});
    EXPECT_EQ(result.describe(), "exit 101");
    const std::string out = normalise(result.out);
    const auto section = out.find("\n---- primer_body_contains_verbatim_blurb stdout ----\n");
    ASSERT_NE(section, std::string::npos) << out;
    EXPECT_EQ(out.find("---- subagent_invocation_skips_primer stdout"), std::string::npos) << out;
    EXPECT_EQ(out.find("---- sentinel_present_no_emit stdout"), std::string::npos) << out;
    EXPECT_EQ(out.find("expected PreToolUse envelope"),
              out.find("expected PreToolUse envelope", section));
    EXPECT_NE(out.find("test result: FAILED. 2 passed; 1 failed; 0 ignored; 0 measured; " +
                       std::to_string(primer::SCENARIO_REGISTRY.size() - 3) + " filtered out;"),
              std::string::npos)
        << out;
}

TEST(SuiteEndToEnd, BadThreadCountVariableEndsBeforeAnyOutput) {
    const auto result =
        selftest::run_suite(SuiteRun{.args = {}, .env = clean_env({{"TESTRUN_THREADS", "abc"}})});
    EXPECT_EQ(result.describe(), "exit 101");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("\nthread 'main' (", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(":\nTESTRUN_THREADS is `abc`, should be a positive integer.\n"),
              std::string::npos)
        << result.err;
}

TEST(SuiteEndToEnd, TestThreadsOptionAvoidsReadingTheVariable) {
    const auto result = selftest::run_suite(SuiteRun{
        .args = {"--test-threads", "2", "--exact", "sentinel_present_no_emit"},
        .env = clean_env({{"TESTRUN_THREADS", "abc"}, {"PRIMER_BIN_vesk", std::nullopt}})});
    EXPECT_EQ(result.describe(), "exit 0") << result.err;
}

TEST(SuiteEndToEnd, LogFileInAMissingDirectoryFailsBeforeAnyScenarioRuns) {
    const std::filesystem::path missing =
        std::filesystem::temp_directory_path() / "primer-no-such-dir-for-e2e" / "run.log";
    const auto result =
        selftest::run_suite(SuiteRun{.args = {"--logfile", missing.string()}, .env = clean_env()});
    EXPECT_EQ(result.describe(), "exit 101");
    EXPECT_EQ(result.out, "warning: `--logfile` is deprecated");
    EXPECT_EQ(result.err,
              "error: io error when listing tests: " + testrun::describe_os_error(ENOENT) + "\n");
}

TEST(SuiteEndToEnd, LogFileOfAPassingRunHoldsOneLinePerScenario) {
    const selftest::PrivateDir dir;
    const auto log = dir.path() / "run.log";
    const auto result = selftest::run_suite(
        SuiteRun{.args = {"--logfile", log.string(), "--exact", "sentinel_present_no_emit"},
                 .env = clean_env({{"PRIMER_BIN_vesk", std::nullopt}})});
    std::ifstream in(log);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(result.describe(), "exit 0") << result.err;
    EXPECT_EQ(content.str(), "ok sentinel_present_no_emit\n");
}

TEST(SuiteEndToEnd, ClosedStandardOutputEndsWithAnErrorNotASignalOrAHang) {
    const auto result =
        selftest::run_suite(SuiteRun{.args = {},
                                     .env = clean_env({{"PRIMER_BIN_vesk", std::nullopt}}),
                                     .stdout_consumer_gone = true});
    EXPECT_EQ(result.describe(), "exit 101") << result.err;
    EXPECT_EQ(result.err,
              "error: io error when listing tests: " + testrun::describe_os_error(EPIPE) + "\n");
}

// A hook that takes a second, then keeps every rule (in the shell, so that
// a sanitizer's start-up cost is not part of its time).
std::string one_second_hook() {
    return selftest::recording_hook("sleep 1\n" + selftest::well_behaved_body());
}

// Scenarios wait for one another (the environment lock); that wait is not
// their run time. With every scenario started at once, each is judged on its
// own hook runs: 1 s, and 2 s for the scenario that runs the hook twice.
TEST(SuiteEndToEnd, ASlowHookIsTimedByItsOwnRunsNotByTheWaitForTheLock) {
    selftest::FakeHook hook(one_second_hook());
    const std::string scenarios = std::to_string(primer::SCENARIO_REGISTRY.size());
    const auto result = selftest::run_suite(SuiteRun{
        .args = {"-Z", "unstable-options", "--ensure-time", "--report-time", "--test-threads",
                 scenarios},
        .env = clean_env({{"TESTRUN_UNSTABLE", "1"}, {"TESTRUN_TIME_INTEGRATION", "1400,2600"}})});
    EXPECT_EQ(result.describe(), "exit 0") << result.out << result.err;
    const std::string out = selftest::normalise_finish_time(result.out);
    EXPECT_NE(out.find("\ntest result: ok. " + scenarios + " passed; 0 failed;"), std::string::npos)
        << out;
    EXPECT_TRUE(selftest::contains_shape(
        out, "test second_invocation_does_not_re_prompt \\.\\.\\. ok <2\\.\\d{3}s>\n"))
        << out;
}

// Interrupted while a (slow) hook runs, the suite names on standard error
// every scenario still running: the one at its own work (holding the lock)
// with its run time, and those still waiting for the lock as waiting, never
// as a second hook running at once.
TEST(SuiteEndToEnd, InterruptedWhileAHookRunsNamesTheScenariosStillRunning) {
    selftest::FakeHook hook(selftest::find_suite() + "sleep 1\nkill -TERM $suite\nexec sleep 300");
    const auto result = selftest::run_suite(
        SuiteRun{.args = {"--test-threads", "3", "--exact", "primer_body_contains_verbatim_blurb",
                          "sentinel_present_no_emit", "subagent_invocation_skips_primer"},
                 .env = clean_env()});
    ASSERT_EQ(result.describe(), "signal 15") << result.out << result.err;
    EXPECT_EQ(result.out, "\nrunning 3 tests\n");
    const std::string own_work = " of its own work\n";
    const auto at_work = result.err.find(" had run for ");
    ASSERT_NE(at_work, std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(" had run for ", at_work + 1), std::string::npos)
        << "two at their own work";
    // The hook slept a second before it signalled the suite.
    const auto time_end = result.err.find(own_work, at_work);
    ASSERT_NE(time_end, std::string::npos) << result.err;
    const auto time_at = at_work + std::string_view(" had run for ").size();
    EXPECT_GE(std::stod(result.err.substr(time_at, time_end - time_at)), 1.0) << result.err;
    // Which scenario took the lock first is not fixed: each line in turn is
    // the one at its own work.
    const std::vector<std::string> names = {"primer_body_contains_verbatim_blurb",
                                            "sentinel_present_no_emit",
                                            "subagent_invocation_skips_primer"};
    const std::string err = selftest::replace_shape(result.err, "for \\d+.\\d{3}s", "for S.SSSs");
    std::vector<std::string> expected;
    for (std::size_t working = 0; working < names.size(); ++working) {
        std::string text;
        for (std::size_t i = 0; i < names.size(); ++i) {
            text += "error: interrupted by signal 15 (SIGTERM) while test '" + names[i] +
                    (i == working ? "' had run for S.SSSs of its own work\n"
                                  : "' was waiting to start its own work\n");
        }
        expected.push_back(std::move(text));
    }
    EXPECT_NE(std::find(expected.begin(), expected.end(), err), expected.end()) << err;
}

// scripts/run-suite runs the suite where its caller stands, so the paths a
// user gives relative to the hook's directory (the hook itself, transcripts,
// the log) are taken from there, not from the clone the script lives in. The
// suite already built is handed to the script (RUN_SUITE_EXE), which then
// builds nothing.
TEST(SuiteEndToEnd, RunSuiteScriptTakesRelativePathsFromWhereItIsCalled) {
    selftest::FakeHook hook(selftest::recording_hook(selftest::well_behaved_body()));
    const std::filesystem::path here = hook.path().parent_path();
    SuiteRun run{.args = {"--test-threads", "2", "--logfile", "run.log"},
                 .env = clean_env({{"PRIMER_BIN_vesk", "./" + hook.path().filename().string()},
                                   {"PRIMER_HOOK_TRANSCRIPTS", "transcripts"}}),
                 .working_directory = here};
    // The script in the suite's place, given the suite's path.
    run.wrapper = {"/bin/sh", "-c",
                   "RUN_SUITE_EXE=$1; export RUN_SUITE_EXE; shift; exec \"$0\" \"$@\"",
                   std::string(PRIMER_SOURCE_DIR) + "/scripts/run-suite"};
    const auto result = selftest::run_suite(run);
    EXPECT_EQ(result.describe(), "exit 0") << result.out << result.err;
    const std::string scenarios = std::to_string(primer::SCENARIO_REGISTRY.size());
    EXPECT_NE(result.out.find("\ntest result: ok. " + scenarios + " passed; 0 failed;"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(selftest::hook_runs(hook), primer::SCENARIO_REGISTRY.size() + 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(here / "run.log"));
    std::size_t transcripts = 0;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(here / "transcripts", error)) {
        if (entry.is_regular_file()) ++transcripts;
    }
    EXPECT_EQ(transcripts, selftest::hook_runs(hook)) << "one transcript for each run of the hook";
}

TEST(SuiteEndToEnd, ListingShowsEveryScenarioInRegistryOrderAndNeverReadsTheThreadCount) {
    const auto result = selftest::run_suite(
        SuiteRun{.args = {"--list"}, .env = clean_env({{"TESTRUN_THREADS", "abc"}})});
    EXPECT_EQ(result.describe(), "exit 0") << result.err;
    std::string expected;
    for (const testrun::TestDescriptor& entry : primer::SCENARIO_REGISTRY) {
        expected += std::string(entry.name) + ": test\n";
    }
    expected += "\n" + std::to_string(primer::SCENARIO_REGISTRY.size()) + " tests, 0 benchmarks\n";
    EXPECT_EQ(result.out, expected);
}

}  // namespace
