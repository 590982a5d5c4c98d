// The suite run end to end against hooks that misbehave and against a hostile
// environment. Whatever happens, the suite must end with 0 or 101 (never by a
// signal), report what happened, leave no scenario home in its TMPDIR, touch
// nothing outside its homes, and not hang.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "process_tree.hpp"
#include "registry.hpp"
#include "support/build_guarantees.hpp"
#include "support/eventually.hpp"
#include "support/fake_hook.hpp"
#include "support/golden.hpp"
#include "support/hook_scripts.hpp"
#include "support/notice_capture.hpp"
#include "support/sanitizers.hpp"
#include "support/suite_child.hpp"
#include "support/text_assertions.hpp"
#include "support/text_scan.hpp"
#include "support/unprivileged.hpp"
#include "testrun/environment.hpp"
#include "testrun/os_error.hpp"

namespace {

using selftest::contains;
using selftest::ends_with;
using selftest::FakeHook;
using selftest::none_left;
using selftest::PrivateDir;
using selftest::starts_with;
using selftest::SuiteResult;
using selftest::SuiteRun;

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The three scenarios a hook that prints nothing and writes nothing passes.
const std::vector<std::string> SILENT_HOOK_PASSES = {"sentinel_present_no_emit",
                                                     "subagent_invocation_skips_primer",
                                                     "vesk_echo_commune_guard_skips_emission"};

// How many scenarios the registry holds: a whole run counts them all, and a
// filtered run counts the rest as filtered out.
const int SCENARIOS = static_cast<int>(primer::SCENARIO_REGISTRY.size());

// What a whole run against a silent hook counts: each scenario run once in
// this process against a hook that exits 0 and prints nothing.
struct Tally {
    int passed = 0;
    int failed = 0;
};
const Tally& silent_hook_tally() {
    static const Tally tally = [] {
        const FakeHook silent("exit 0");
        Tally counted;
        for (const testrun::TestDescriptor& entry : primer::SCENARIO_REGISTRY) {
            const bool fails = selftest::failure_message_of([&] {
                                   primer::run_in_fresh_home(primer::scenario_named(entry.name));
                               }).has_value();
            ++(fails ? counted.failed : counted.passed);
        }
        return counted;
    }();
    return tally;
}

const std::string IO_ERROR = "error: io error when listing tests: ";

// A sanitizer reserves far more address space than any limit a test can set,
// and makes every process start slow.
using selftest::SANITIZED;

using selftest::read_file;

// Every child gets a TMPDIR of its own and an environment free of the runner's
// and the hook lookup's variables, so the developer's shell cannot change the
// outcome.
class FaultInjection : public ::testing::Test {
protected:
    PrivateDir tmpdir_{"faulttmp"};

    SuiteResult run_child(std::vector<std::string> args, EnvChanges extra = {},
                          bool stdout_consumer_gone = false,
                          std::optional<std::filesystem::path> working_directory = {},
                          std::chrono::seconds watchdog = std::chrono::minutes(5)) {
        SuiteRun run;
        run.args = std::move(args);
        run.stdout_consumer_gone = stdout_consumer_gone;
        run.working_directory = std::move(working_directory);
        run.watchdog = watchdog;
        run.env = std::move(extra);
        return run_isolated(std::move(run));
    }

    // `run` with the isolating environment put before its own changes.
    SuiteResult run_isolated(SuiteRun run) {
        isolate(run);
        SuiteResult result = selftest::run_suite(run);
        // A suite that died abruptly leaves the clean-up to its reaper, which
        // acts a moment after the death.
        selftest::eventually([&] { return selftest::leftover_homes(tmpdir_.path()).empty(); });
        const std::vector<std::string> left = selftest::leftover_homes(tmpdir_.path());
        EXPECT_TRUE(none_left(left)) << "scenario homes left behind";
        // Each child is judged on its own leftovers only.
        for (const std::string& name : left) {
            std::error_code ignored;
            std::filesystem::remove_all(tmpdir_.path() / name, ignored);
        }
        return result;
    }

    // Puts the isolating environment before the run's own changes.
    void isolate(SuiteRun& run) const {
        const EnvChanges extra = std::move(run.env);
        run.env = {{"TMPDIR", tmpdir_.path().string()},
                   {"PRIMER_HOOK_RUNNER", std::nullopt},
                   {"PRIMER_HOOK_TIMEOUT", std::nullopt},
                   {"PRIMER_HOOK_ISOLATION", std::nullopt}};
        for (const std::string_view name :
             {testrun::ENV_NOCAPTURE, testrun::ENV_SHUFFLE, testrun::ENV_SHUFFLE_SEED,
              testrun::ENV_TIME_UNIT, testrun::ENV_TIME_INTEGRATION, testrun::ENV_TIME_DOC,
              testrun::ENV_UNSTABLE, testrun::ENV_THREADS, testrun::ENV_MIN_STACK,
              testrun::ENV_BACKTRACE}) {
            run.env.emplace_back(std::string(name), std::nullopt);
        }
        run.env.insert(run.env.end(), extra.begin(), extra.end());
    }

    // The stand-in hook beside the suite, not a fake left named by a variable.
    static EnvChanges stand_in_hook() { return {{"PRIMER_BIN_vesk", std::nullopt}}; }
};

std::string summary(bool ok, int passed, int failed, int filtered_out) {
    std::ostringstream line;
    line << "\ntest result: " << (ok ? "ok" : "FAILED") << ". " << passed << " passed; " << failed
         << " failed; 0 ignored; 0 measured; " << filtered_out
         << " filtered out; finished in S.SSs\n\n";
    return line.str();
}

std::string json_finish(bool ok, int passed, int failed, int filtered_out) {
    std::ostringstream line;
    line << "{ \"type\": \"suite\", \"event\": \"" << (ok ? "ok" : "failed")
         << "\", \"passed\": " << passed << ", \"failed\": " << failed
         << ", \"ignored\": 0, \"measured\": 0, \"filtered_out\": " << filtered_out
         << ", \"exec_time\": S }\n";
    return line.str();
}

std::string junit_ending(int failed, int tests) {
    return "<testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"" +
           std::to_string(failed) + "\" tests=\"" + std::to_string(tests) + "\" skipped=\"0\" >";
}

std::string normalise_json_time(const std::string& text) {
    return selftest::replace_shape(text, R"("exec_time": [0-9.]+)", "\"exec_time\": S");
}

// Every time a report of any format shows, as "S".
std::string normalise_all_times(const std::string& text) {
    return selftest::replace_shape(normalise_json_time(selftest::normalise_finish_time(text)),
                                   R"( time="[0-9.]+")", " time=\"S\"");
}

// Each line a JSON object, the stream ending in a line feed.
::testing::AssertionResult json_lines(const std::string& text) {
    if (text.empty() || text.back() != '\n')
        return ::testing::AssertionFailure() << "no final line feed";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json value =
            nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (!value.is_object())
            return ::testing::AssertionFailure() << "not a JSON object: " << line;
    }
    return ::testing::AssertionSuccess();
}

// One well-formed XML document whose root is <testsuites>.
::testing::AssertionResult junit_document(const std::string& text) {
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "junit.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return ::testing::AssertionFailure() << "not well-formed:\n" << text;
    const xmlNode* root = xmlDocGetRootElement(doc);
    const bool suites = root != nullptr &&
                        std::string_view(reinterpret_cast<const char*>(root->name)) == "testsuites";
    xmlFreeDoc(doc);
    if (!suites) return ::testing::AssertionFailure() << "root is not <testsuites>:\n" << text;
    return ::testing::AssertionSuccess();
}

// A hook that ends at once without reading its input races the suite's
// payload writer on every run: the write may meet a closed pipe. Hundreds of
// such runs, in every report format, must each end by exit status with a
// complete report.
TEST_F(FaultInjection, HookExitingWithoutReadingInputNeverKillsTheSuite) {
    struct Format {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Format> formats = {
        {"pretty", {}},
        {"terse", {"-q"}},
        {"json", {"-Z", "unstable-options", "--format", "json"}},
        {"junit", {"-Z", "unstable-options", "--format", "junit"}},
    };
    // Exits at once; closes its input first; exits while the payload may still
    // be on its way.
    const std::vector<std::string> bodies = {"exit 0", "exec 0<&-\nexit 0",
                                             "exec 0<&- 1>&- 2>&-\nexit 0"};
    // A second round varies the moments of the races; under a sanitizer
    // every suite run is slow, and one round shows what it looks for.
    constexpr int ROUNDS = SANITIZED ? 1 : 2;
    int hook_runs = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        for (const auto& body : bodies) {
            FakeHook hook(body);
            for (const auto& format : formats) {
                for (const bool filtered : {false, true}) {
                    std::vector<std::string> args = format.args;
                    args.insert(args.end(), {"--test-threads", "4"});
                    if (filtered) {
                        args.insert(args.end(), SILENT_HOOK_PASSES.begin(),
                                    SILENT_HOOK_PASSES.end());
                    }
                    SCOPED_TRACE(std::string(format.name) + (filtered ? " filtered" : " full") +
                                 " hook: " + body);
                    const SuiteResult result =
                        run_child(args, {{std::string(testrun::ENV_UNSTABLE), "1"}});
                    // At least one run each; second_invocation stops after its first.
                    const int selected = filtered ? 3 : SCENARIOS;
                    hook_runs += selected;
                    const int passed = filtered ? 3 : silent_hook_tally().passed;
                    const int failed = filtered ? 0 : silent_hook_tally().failed;
                    const bool ok = failed == 0;
                    const int filtered_out = SCENARIOS - selected;
                    ASSERT_TRUE(result.exited && result.exit_code == (ok ? 0 : 101))
                        << result.describe() << "\nstderr:\n"
                        << result.err;
                    const std::string name = format.name;
                    if (name == "pretty" || name == "terse") {
                        ASSERT_TRUE(ends_with(selftest::normalise_finish_time(result.out),
                                              summary(ok, passed, failed, filtered_out)));
                    } else if (name == "json") {
                        ASSERT_TRUE(ends_with(normalise_json_time(result.out),
                                              json_finish(ok, passed, failed, filtered_out)));
                    } else {
                        ASSERT_TRUE(contains(result.out, junit_ending(failed, selected)));
                        ASSERT_TRUE(ends_with(result.out,
                                              "<system-out/><system-err/></testsuite>"
                                              "</testsuites>\n"));
                    }
                }
            }
        }
    }
    EXPECT_GE(hook_runs, ROUNDS * 100);
}

// The failure text renders a hook's death by signal, and keeps what it wrote
// before it died.
TEST_F(FaultInjection, HookKilledBySignalIsRenderedInTheFailureText) {
    struct Case {
        const char* signal;
        const char* rendered;
    };
    for (const Case& c : {Case{"KILL", "ExitStatus(signal: 9 (SIGKILL))"},
                          Case{"TERM", "ExitStatus(signal: 15 (SIGTERM))"}}) {
        SCOPED_TRACE(c.signal);
        FakeHook hook(std::string("printf partial-out\nprintf partial-err >&2\nkill -") + c.signal +
                      " $$\n");
        const SuiteResult result =
            run_child({"--exact", "first_install_emits_primer_and_writes_sentinel",
                       "primer_body_contains_verbatim_blurb"});
        ASSERT_TRUE(result.exited && result.exit_code == 101) << result.describe();
        const std::string rendered = c.rendered;
        EXPECT_TRUE(contains(result.out, "\nexit non-zero: " + rendered +
                                             " stderr=partial-err stdout=partial-out\n"));
        EXPECT_TRUE(contains(result.out, "\nexit non-zero: " + rendered + "\n"));
        EXPECT_TRUE(ends_with(selftest::normalise_finish_time(result.out),
                              summary(false, 0, 2, SCENARIOS - 2)));
    }
}

// 50 MB on each stream at once: the suite drains both while the hook runs, so
// neither side blocks on a full pipe.
TEST_F(FaultInjection, HookFloodingBothStreamsDoesNotDeadlock) {
    FakeHook hook(
        "head -c 52428800 /dev/zero >&2 &\n"
        "head -c 52428800 /dev/zero\n"
        "wait\n");
    const SuiteResult result = run_child({"--exact", "sentinel_present_no_emit"});
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe() << "\nstderr:\n"
                                                        << result.err;
    EXPECT_TRUE(
        ends_with(selftest::normalise_finish_time(result.out),
                  "test sentinel_present_no_emit ... ok\n" + summary(true, 1, 0, SCENARIOS - 1)));
}

// Links a hook leaves in its home are removed as links: the directories and
// files they point at, outside every home, stay as they were.
TEST_F(FaultInjection, LinksOutOfTheHomeAreNotFollowedOnRemoval) {
    PrivateDir outside("outside");
    std::filesystem::create_directories(outside.path() / "nested" / "deep");
    std::ofstream(outside.path() / "keep") << "precious";
    FakeHook hook(
        "ln -s \"$FAULT_OUTSIDE\" \"$KVR_HOME/dir-link\"\n"
        "ln -s \"$FAULT_OUTSIDE/keep\" \"$KVR_HOME/file-link\"\n"
        "mkdir -p \"$KVR_HOME/sub/deeper\"\n"
        "ln -s \"$FAULT_OUTSIDE\" \"$KVR_HOME/sub/deeper/dir-link\"\n"
        "ln -s \"$FAULT_OUTSIDE/nested\" \"$HOME/nested-link\"\n"
        "exit 0\n");
    const SuiteResult result = run_child({}, {{"FAULT_OUTSIDE", outside.path().string()}});
    ASSERT_TRUE(result.exited && result.exit_code == 101) << result.describe();
    EXPECT_TRUE(
        ends_with(selftest::normalise_finish_time(result.out),
                  summary(false, silent_hook_tally().passed, silent_hook_tally().failed, 0)));
    EXPECT_EQ(read_file(outside.path() / "keep"), "precious");
    EXPECT_TRUE(std::filesystem::is_directory(outside.path() / "nested" / "deep"));
}

// TMPDIR naming a directory that does not exist: every scenario fails with a
// notice naming the path it tried; nothing crashes.
TEST_F(FaultInjection, HomeThatCannotBeCreatedFailsEachScenarioWithANotice) {
    const std::filesystem::path missing = tmpdir_.path() / "missing";
    EnvChanges env = stand_in_hook();
    env.emplace_back("TMPDIR", missing.string());
    const SuiteResult result = run_child({"--test-threads", "2"}, env);
    ASSERT_TRUE(result.exited && result.exit_code == 101) << result.describe() << "\nstderr:\n"
                                                          << result.err;
    EXPECT_TRUE(
        ends_with(selftest::normalise_finish_time(result.out), summary(false, 0, SCENARIOS, 0)));
    for (const testrun::TestDescriptor& entry : primer::SCENARIO_REGISTRY) {
        const std::string name(entry.name);
        const std::string heading = "---- " + name + " stdout ----\n";
        const auto section = result.out.find(heading);
        ASSERT_NE(section, std::string::npos) << name;
        const auto next = result.out.find("\n---- ", section + heading.size());
        EXPECT_TRUE(contains(result.out.substr(section, next - section), missing.string())) << name;
    }
    EXPECT_TRUE(none_left(selftest::leftover_homes(tmpdir_.path())));
}

// The consumer of the suite's standard output has gone away (a pipeline whose
// reader exited). With SIGPIPE at its default the suite must still end by exit
// status, with the io error line.
TEST_F(FaultInjection, StdoutClosedByTheConsumerEndsWith101) {
    const std::vector<std::vector<std::string>> command_lines = {
        {},
        {"-q"},
        {"-Z", "unstable-options", "--format", "json"},
        {"-Z", "unstable-options", "--format", "junit"},
        {"--list"},
    };
    for (const auto& args : command_lines) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EnvChanges env = stand_in_hook();
        env.emplace_back(std::string(testrun::ENV_UNSTABLE), "1");
        const SuiteResult result = run_child(args, env, /*stdout_consumer_gone=*/true);
        ASSERT_TRUE(result.exited && result.exit_code == 101) << result.describe();
        EXPECT_TRUE(starts_with(result.err, IO_ERROR + "Os { code: 32, "));
        EXPECT_TRUE(ends_with(result.err, "message: \"Broken pipe\" }\n"));
    }
}

// A log file that cannot be created stops a run or a listing before anything
// runs: the deprecation warning, the io error line, status 101. (The tests may
// run as root, which writes into read-only directories; the refusals below
// hold for every user.)
TEST_F(FaultInjection, UncreatableLogFileGivesTheIoErrorLine) {
    const std::filesystem::path plain_file = tmpdir_.path() / "plain-file";
    std::ofstream(plain_file) << "x";
    struct Case {
        const char* what;
        std::filesystem::path logfile;
        std::string error;  // what follows the io error prefix
        bool exact;         // the whole text, or its start up to the kind
    };
    const std::vector<Case> cases = {
        {"missing directory", tmpdir_.path() / "no-such-dir" / "log",
         "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n", true},
        {"a directory", tmpdir_.path(), "Os { code: 21, ", false},
        {"below a plain file", plain_file / "log", "Os { code: 20, ", false},
    };
    for (const Case& c : cases) {
        for (const bool listing : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (listing ? " listing" : " run"));
            std::vector<std::string> args = {"--logfile", c.logfile.string()};
            if (listing) args.emplace_back("--list");
            const SuiteResult result = run_child(args, stand_in_hook());
            ASSERT_TRUE(result.exited && result.exit_code == 101) << result.describe();
            EXPECT_EQ(result.out, "warning: `--logfile` is deprecated");
            if (c.exact) {
                EXPECT_EQ(result.err, IO_ERROR + c.error);
            } else {
                EXPECT_TRUE(starts_with(result.err, IO_ERROR + c.error));
                EXPECT_TRUE(ends_with(result.err, " }\n"));
            }
        }
    }
    EXPECT_EQ(read_file(plain_file), "x");
}

// A full disk (/dev/full accepts the open and refuses every write): the log
// write fails, the run stops with the io error line and 101, and scenarios
// still running when it stops leave no home behind.
TEST_F(FaultInjection, FullDiskForTheLogFileGivesTheIoErrorLine) {
    const std::vector<std::vector<std::string>> command_lines = {
        {"--logfile", "/dev/full"},
        {"--logfile", "/dev/full", "--test-threads", "4"},
        {"--logfile", "/dev/full", "--test-threads", "1"},
        {"--logfile", "/dev/full", "--list"},
    };
    for (const auto& args : command_lines) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const SuiteResult result = run_child(args, stand_in_hook());
        ASSERT_TRUE(result.exited && result.exit_code == 101) << result.describe();
        EXPECT_TRUE(starts_with(result.out, "warning: `--logfile` is deprecated"));
        EXPECT_TRUE(starts_with(result.err, IO_ERROR + "Os { code: 28, "));
        EXPECT_TRUE(ends_with(result.err, "message: \"No space left on device\" }\n"));
    }
}

// With --logfile the JSON stream and the JUnit document still parse from
// their first byte: for them the deprecation warning is a line on standard
// error. The console formats keep it in front of their report, and standard
// output is otherwise what the same run prints without the log.
TEST_F(FaultInjection, LogfileWarningLeavesMachineReadableReportsParseable) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string log;  // what the run log holds afterwards
    };
    const std::string ran = "ok sentinel_present_no_emit\n";
    const std::vector<Case> cases = {
        {"pretty", {}, ran},
        {"terse", {"-q"}, ran},
        {"json", {"--format", "json"}, ran},
        {"junit", {"--format", "junit"}, ran},
        {"json listing", {"--format", "json", "--list"}, "test sentinel_present_no_emit\n"},
    };
    const std::string warning = "warning: `--logfile` is deprecated";
    const std::filesystem::path log = tmpdir_.path() / "run.log";
    EnvChanges env = stand_in_hook();
    env.emplace_back(std::string(testrun::ENV_UNSTABLE), "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-Z", "unstable-options", "--exact",
                                         "sentinel_present_no_emit"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const SuiteResult plain = run_child(args, env);
        args.insert(args.end(), {"--logfile", log.string()});
        const SuiteResult logged = run_child(args, env);
        ASSERT_TRUE(plain.exited && plain.exit_code == 0) << plain.describe() << "\n" << plain.err;
        ASSERT_TRUE(logged.exited && logged.exit_code == 0) << logged.describe() << "\n"
                                                            << logged.err;
        const std::string name = c.name;
        if (name == "pretty" || name == "terse") {
            EXPECT_EQ(logged.err, "");
            EXPECT_EQ(normalise_all_times(logged.out), warning + normalise_all_times(plain.out));
        } else {
            EXPECT_EQ(logged.err, warning + "\n");
            EXPECT_EQ(normalise_all_times(logged.out), normalise_all_times(plain.out));
            EXPECT_TRUE(name == "junit" ? junit_document(logged.out) : json_lines(logged.out));
        }
        EXPECT_EQ(read_file(log), c.log);
    }
}

// A FIFO that nobody reads, named as the log: opening it must not wait for a
// reader. The run or listing ends at once with the io error line, as for any
// log that cannot be opened. With a reader, the log goes to the reader.
TEST_F(FaultInjection, LogfileFifoWithoutAReaderEndsWithTheIoErrorLine) {
    const std::filesystem::path fifo = tmpdir_.path() / "log.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Far beyond an honest start; today's hang is reported instead of waited out.
    const std::chrono::seconds watchdog(60);
    for (const bool listing : {false, true}) {
        SCOPED_TRACE(listing ? "listing" : "run");
        std::vector<std::string> args = {"--logfile", fifo.string()};
        if (listing) args.emplace_back("--list");
        const SuiteResult result = run_child(args, stand_in_hook(), false, std::nullopt, watchdog);
        ASSERT_FALSE(result.hung) << "the suite waited for a reader of its log";
        ASSERT_TRUE(result.exited && result.exit_code == 101) << result.describe();
        EXPECT_EQ(result.out, "warning: `--logfile` is deprecated");
        EXPECT_EQ(result.err,
                  IO_ERROR +
                      R"(Os { code: 6, kind: Uncategorized, message: "No such device or address" })"
                      "\n");
    }

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const SuiteResult result = run_child({"--list", "--logfile", fifo.string()}, stand_in_hook(),
                                         false, std::nullopt, watchdog);
    std::string log;
    char buffer[4096];
    for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;)
        log.append(buffer, static_cast<std::size_t>(got));
    ::close(reader);
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe() << "\n" << result.err;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), SCENARIOS) << log;
    EXPECT_TRUE(starts_with(log, "test first_install_emits_primer_and_writes_sentinel\n"));
}

// Time limits no run can reach: a critical (or warn) time at or beyond the
// longest measurable run time never fails a scenario, never marks its time.
TEST_F(FaultInjection, TimeLimitsTooLargeToReachNeverFailAScenario) {
    struct Case {
        std::string value;
        bool warn_reachable;  // the time may then show in the warn colour
    };
    const std::vector<Case> cases = {
        {"1,9223372036855", true},  // the first critical time whose nanoseconds do not fit
        {"9223372036855,9223372036855", false},
        {"9223372036854775807,9223372036854775807", false},
        {"18446744073709551615,18446744073709551615", false},
    };
    for (const auto& [value, warn_reachable] : cases) {
        SCOPED_TRACE(value);
        // Colour always, so that a warn or critical mark would show as an
        // escape sequence around the time.
        const SuiteResult result = run_child(
            {"-Z", "unstable-options", "--ensure-time", "--report-time", "--color", "always",
             "--exact", "sentinel_present_no_emit", "subagent_invocation_skips_primer"},
            {{"PRIMER_BIN_vesk", std::nullopt},
             {std::string(testrun::ENV_UNSTABLE), "1"},
             {std::string(testrun::ENV_TIME_INTEGRATION), value},
             {"TERM", "xterm"},
             {"TERMINFO", std::nullopt},
             {"TERMINFO_DIRS", std::nullopt}});
        ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe() << "\n"
                                                            << result.out;
        EXPECT_TRUE(contains(result.out, "2 passed; 0 failed;"));
        for (const char* name : {"sentinel_present_no_emit", "subagent_invocation_skips_primer"}) {
            static constexpr std::string_view PLAIN_TIME = "\x1b[^\n]* <[0-9]+\\.[0-9]{3}s>\n";
            const std::string prefix = std::string("test ") + name + " ... ";
            const auto at = result.out.find(prefix);
            ASSERT_NE(at, std::string::npos) << name << "\n" << result.out;
            const std::string line = result.out.substr(at, result.out.find('\n', at) + 1 - at);
            // "ok" in colour; the time after it never in the critical colour
            // (xterm's red), and plain when the warn time is out of reach too.
            EXPECT_EQ(line.find("\x1b[31m"), std::string::npos) << line;
            if (!warn_reachable) {
                EXPECT_TRUE(selftest::contains_shape(line, PLAIN_TIME)) << line;
                EXPECT_EQ(line.find('\x1b', line.find(" <")), std::string::npos) << line;
            }
        }
    }
}

// The hook path "vesk" names ./vesk, the file the lookup checked: never a
// `vesk` that PATH finds first, whether the hook is started directly or
// through a runner prefix (itself looked up on PATH).
TEST_F(FaultInjection, HookPathWithoutASlashNeverRunsADecoyOnPath) {
    PrivateDir decoy_dir("decoy");
    const std::filesystem::path decoy = decoy_dir.path() / "vesk";
    const std::filesystem::path decoy_ran = decoy_dir.path() / "ran";
    std::ofstream(decoy) << "#!/bin/sh\ntouch \"" << decoy_ran.string() << "\"\nexit 3\n";
    std::filesystem::permissions(decoy, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    const std::string search = decoy_dir.path().string() + ":" + (path ? path : "/usr/bin:/bin");

    for (const std::optional<std::string>& runner :
         {std::optional<std::string>(), std::optional<std::string>("env")}) {
        SCOPED_TRACE(runner ? "through the runner env" : "directly");
        // Silent and successful: the hook for the scenarios that require silence.
        const FakeHook hook("cat >/dev/null\nprintf x >>\"$FAKE_HOOK_RECORDS/runs\"\nexit 0");
        const SuiteResult result = run_child(
            SILENT_HOOK_PASSES,
            {{"PRIMER_BIN_vesk", "vesk"}, {"PATH", search}, {"PRIMER_HOOK_RUNNER", runner}}, false,
            hook.path().parent_path());
        ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe() << "\n"
                                                            << result.out;
        EXPECT_TRUE(ends_with(selftest::normalise_finish_time(result.out),
                              summary(true, 3, 0, SCENARIOS - 3)));
        EXPECT_EQ(read_file(hook.records() / "runs"), "xxx");
        EXPECT_FALSE(std::filesystem::exists(decoy_ran)) << "the decoy on PATH was run";
    }
}

// A runner prefix that cannot be started: the failure text names it after
// the fixed words, then gives the system's error.
TEST_F(FaultInjection, RunnerThatCannotStartIsNamedInTheFailureText) {
    PrivateDir dir("runner");
    struct Case {
        std::string runner;
        std::string text;  // after "vesk hook-check subprocess failed to spawn: "
    };
    const std::vector<Case> cases = {
        {"primer-no-such-runner -q",
         R"("primer-no-such-runner": Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
        {dir.path().string() + "/missing --flag",
         "\"" + dir.path().string() +
             R"(/missing": Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
        {dir.path().string(),
         "\"" + dir.path().string() +
             R"(": Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runner);
        const SuiteResult result =
            run_child({"--exact", "sentinel_present_no_emit"},
                      {{"PRIMER_BIN_vesk", std::nullopt}, {"PRIMER_HOOK_RUNNER", c.runner}});
        ASSERT_TRUE(result.exited && result.exit_code == 101) << result.describe();
        EXPECT_TRUE(
            contains(result.out, "\nvesk hook-check subprocess failed to spawn: " + c.text + "\n"));
        EXPECT_TRUE(ends_with(selftest::normalise_finish_time(result.out),
                              summary(false, 0, 1, SCENARIOS - 1)));
    }
}

// A hook the kernel refuses to start with ENOEXEC (a script without its `#!`
// line, a binary for another machine) gets one line after its failure text
// that says what is wrong, however the hook is started; the text itself stays
// as it is, and a hook refused for any other reason gets no such line. The
// start must report ENOEXEC rather than hand the file to /bin/sh: the script
// would otherwise run and record its run.
TEST_F(FaultInjection, AHookTheKernelCannotStartGetsANoteAfterItsFailureText) {
    const std::string note =
        "note: this is not a program this system can start: a script needs a `#!` line first "
        "(such as `#!/usr/bin/env node`), a binary must be built for this machine\n";
    std::string foreign_elf(64, '\0');
    // 64 bits, little-endian, ELF version 1; an executable for a machine no one makes.
    foreign_elf.replace(0, 7, "\177ELF\2\1\1");
    foreign_elf[16] = 2;
    foreign_elf[18] = '\xef';
    foreign_elf[19] = '\xbe';
    foreign_elf[20] = 1;
    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
        int error;
        std::string note;  // after the failure text
    };
    PrivateDir dir("noexec");
    const std::string ran = (dir.path() / "ran").string();
    const std::vector<Case> cases = {
        {"script without #!", "touch '" + ran + "'\nexit 0\n", 0755, ENOEXEC, note},
        {"binary for another machine", foreign_elf, 0755, ENOEXEC, note},
        {"file without execute permission", "#!/bin/sh\ntouch '" + ran + "'\n", 0644, EACCES, ""},
    };
    for (const Case& c : cases) {
        const std::filesystem::path hook = dir.path() / "hook.js";
        std::ofstream(hook, std::ios::binary | std::ios::trunc) << c.content;
        ASSERT_EQ(::chmod(hook.c_str(), c.mode), 0);
        for (const bool isolated : {false, true}) {
            if (isolated && !selftest::guarantees().pid_namespaces)
                continue;  // refused: tested below
            SCOPED_TRACE(std::string(c.what) + (isolated ? ", isolated" : ", started directly"));
            const SuiteResult result =
                run_child({"--exact", "sentinel_present_no_emit"},
                          {{"PRIMER_BIN_vesk", hook.string()},
                           {"PRIMER_HOOK_ISOLATION",
                            isolated ? std::optional<std::string>("pid") : std::nullopt}});
            ASSERT_TRUE(result.exited && result.exit_code == 101) << result.describe() << "\n"
                                                                  << result.err;
            const auto start = result.out.find("---- sentinel_present_no_emit stdout ----\n");
            const auto end = result.out.find("\nfailures:\n", start);
            ASSERT_TRUE(start != std::string::npos && end != std::string::npos) << result.out;
            const std::string section =
                selftest::replace_shape(result.out.substr(start, end - start),
                                        "\\(\\d+\\) failed at tests/hook_invocation.cpp:\\d+:\\d+",
                                        "(TID) failed at tests/hook_invocation.cpp:LINE:COL");
            EXPECT_EQ(section,
                      "---- sentinel_present_no_emit stdout ----\n"
                      "\nthread 'sentinel_present_no_emit' (TID) failed at "
                      "tests/hook_invocation.cpp:LINE:COL:\n"
                      "vesk hook-check subprocess failed to spawn: \"" +
                          hook.string() + "\": " + testrun::describe_os_error(c.error) + "\n" +
                          c.note + "note: run with `" + std::string(testrun::ENV_BACKTRACE) +
                          "=1` environment variable to display a backtrace\n\n");
            EXPECT_FALSE(std::filesystem::exists(ran)) << "the hook ran after all";
        }
    }
}

// --fail-fast abandons the scenarios still running; their homes must not
// outlive the process all the same.
TEST_F(FaultInjection, FailFastLeavesNoHomeBehind) {
    FakeHook hook("exit 1");
    const SuiteResult result =
        run_child({"-Z", "unstable-options", "--fail-fast", "--test-threads", "4"},
                  {{std::string(testrun::ENV_UNSTABLE), "1"}});
    ASSERT_TRUE(result.exited && result.exit_code == 101) << result.describe();
    EXPECT_TRUE(contains(selftest::normalise_finish_time(result.out),
                         "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; "
                         "0 filtered out; finished in S.SSs\n\n"));
}

// Whatever a user types ends in 0 or 101 by exit status, with at most one
// error line on standard error.
TEST_F(FaultInjection, OddCommandLinesEndWithOneErrorLineAtMost) {
    const std::vector<std::vector<std::string>> command_lines = {
        {"\xff\xfe"},
        {"--", "--exact", "-"},
        {"--test-threads", "18446744073709551616"},
        {"--test-threads", "18446744073709551615", "--exact", "sentinel_present_no_emit"},
        {"--format"},
        {"--format=", "--format="},
        {"-Z"},
        {"-Zunstable-options"},
        {"-qqh"},
        {"--logfile", ""},
        {"--skip", "", "--exact"},
        {"--shuffle-seed", "1", "--shuffle"},
        {"---"},
        {"--=x"},
    };
    for (const auto& args : command_lines) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const SuiteResult result = run_child(args, stand_in_hook());
        ASSERT_TRUE(result.exited && (result.exit_code == 0 || result.exit_code == 101))
            << result.describe() << "\nstderr:\n"
            << result.err;
        if (!result.err.empty()) {
            EXPECT_TRUE(starts_with(result.err, "error: "));
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
    }
}

// ---- Containment: nothing a hook starts outlives its run ----

using selftest::record_pid;
using selftest::recorded_pids;
using selftest::still_running;

std::string passed_line(std::string_view scenario) {
    return "test " + std::string(scenario) + " ... ok\n";
}

// Each hook records the pids it starts (and its own); once the suite has
// ended, none may still run, and no home may be left in its TMPDIR. Every
// case runs one scenario that a silent hook passes, unless it says otherwise.
// The cases are tests of their own: most of their time is spent waiting
// (bounds, graces, signals), which CTest then overlaps.
// Whatever a hook starts is a descendant of the suite's reaper, which starts
// the hooks: "$PPID" in a hook is the reaper, find_suite() the suite.
struct OutlivingCase {
    const char* what;
    std::string hook;
    EnvChanges env;
    std::vector<std::string> args;
    int exit_code;  // -1: must die by `signal` instead
    int signal;
    std::vector<std::string> texts;  // in its standard output
    bool own_group = false;
    std::vector<std::string> wrapper = {};
    std::vector<std::string> error_texts = {};  // in its standard error
    // Only a guard: a suite that waits for something that never comes.
    std::chrono::seconds watchdog = std::chrono::seconds(120);
    // Also in its standard output: the summary of a whole run against a
    // silent hook (counted when the case runs, by running the scenarios).
    bool silent_whole_run_summary = false;
    // Where a race decides whether the reaper answers: the scenario may also
    // fail (exit 101, no texts checked), and standard error may hold this line.
    std::string optional_error_line = {};
};

void PrintTo(const OutlivingCase& c, std::ostream* os) { *os << c.what; }

// A case's test name: its words, lower case, joined by underscores.
std::string case_test_name(std::string_view what) {
    std::string name;
    for (const char ch : what) {
        if (ch == '\'') continue;  // "suite's" is "suites"
        if (std::isalnum(static_cast<unsigned char>(ch))) {
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

// Script lines: starts a daemon whose main thread ends while another runs
// on, and waits until /proc shows it 'Z'.
std::string leaderless_daemon() {
    return selftest::start_detached(selftest::Detached::Daemon, LEADER_EXITS_FIRST_EXE) +
           "p=$(tail -n 1 \"$FAKE_HOOK_RECORDS/pids\")\n"
           "until grep -q '^State:[[:space:]]*Z' /proc/$p/status; do sleep 0.01; done\n";
}

std::vector<OutlivingCase> outliving_cases() {
    const std::string sentinel = "sentinel_present_no_emit";
    const std::string first = "first_install_emits_primer_and_writes_sentinel";
    // Waits, holding the run, until the suite has been signalled.
    const std::string in_group = "sleep 300 &\n" + record_pid("$!") + record_pid("$$");
    const std::string signal_suite = in_group + selftest::find_suite();
    const std::string holder = selftest::start_detached(selftest::Detached::Holder, "sleep 300");
    const std::string daemon = selftest::start_detached(selftest::Detached::Daemon, "sleep 300");
    const std::string previous_daemon_gone =
        "if [ -s \"$FAKE_HOOK_RECORDS/last\" ] && kill -0 \"$(cat \"$FAKE_HOOK_RECORDS/last\")\"; "
        "then exit 7; fi\n";
    const std::string last_daemon =
        "tail -n 1 \"$FAKE_HOOK_RECORDS/pids\" > \"$FAKE_HOOK_RECORDS/last\"\nexit 0";
    const std::string bare_holder =
        selftest::start_detached(selftest::Detached::EmptyEnvironment, "sleep 300");
    const std::string bare_daemon =
        selftest::start_detached(selftest::Detached::Daemon, "env -i sleep 300");
    const std::string reaper_gone_warning =
        "warning: the process that cleans up after an abrupt end ";
    const std::string leaderless = leaderless_daemon();
    constexpr long long FLOOD = 1'500'000'000;
    std::vector<OutlivingCase> cases = {
        {"background process holding output",
         "sleep 300 &\n" + record_pid("$!") + "exit 0",
         {},
         {"--exact", sentinel},
         0,
         0,
         {passed_line(sentinel)}},
        {"background process with its output elsewhere",
         "sleep 300 > /dev/null 2>&1 &\n" + record_pid("$!") + "exit 0",
         {},
         {"--exact", sentinel},
         0,
         0,
         {passed_line(sentinel)}},
        {"process that left the group holding output",
         "setsid sh -c 'echo $$ >> \"$FAKE_HOOK_RECORDS/pids\"; exec sleep 300' &\n"
         "while [ ! -s \"$FAKE_HOOK_RECORDS/pids\" ]; do sleep 0.05; done\nexit 0",
         {},
         {"--exact", sentinel},
         0,
         0,
         {passed_line(sentinel)}},
        {"daemon with its output closed",
         daemon + "exit 0",
         {},
         {"--exact", sentinel},
         0,
         0,
         {passed_line(sentinel)}},
        // Each run's daemon is gone before the next run starts, not only
        // when the suite ends: a scenario whose hook finds it alive fails.
        {"daemon with its output closed, every scenario, 1 worker",
         previous_daemon_gone + daemon + last_daemon,
         {},
         {"--test-threads", "1"},
         101,
         0,
         {},
         false,
         {},
         {},
         std::chrono::seconds(120),
         true},
        {"daemon with its output closed, every scenario, 4 workers",
         previous_daemon_gone + daemon + last_daemon,
         {},
         {"--test-threads", "4"},
         101,
         0,
         {},
         false,
         {},
         {},
         std::chrono::seconds(120),
         true},
        {"hook that never ends, bound 2 s",
         "printf out-before\nprintf err-before >&2\nsleep 300 &\n" + record_pid("$!") +
             record_pid("$$") + "exec sleep 300",
         {{"PRIMER_HOOK_TIMEOUT", "2"}},
         {"--exact", sentinel},
         101,
         0,
         {"\nvesk hook-check did not end within PRIMER_HOOK_TIMEOUT=2 s; its process group was "
          "killed: stderr=err-before stdout=out-before\n",
          summary(false, 0, 1, SCENARIOS - 1)}},
        {"daemon of a hook that never ends, bound 2 s",
         daemon + record_pid("$$") + "exec sleep 300",
         {{"PRIMER_HOOK_TIMEOUT", "2"}},
         {"--exact", sentinel},
         101,
         0,
         {summary(false, 0, 1, SCENARIOS - 1)}},
        // Its main thread has ended while another runs on: /proc shows it
        // 'Z', as it shows a process that has ended, on every end path.
        {"daemon whose main thread has ended",
         leaderless + "exit 0",
         {},
         {"--exact", sentinel},
         0,
         0,
         {passed_line(sentinel)}},
        {"daemon whose main thread has ended, every scenario, 4 workers",
         leaderless + "exit 0",
         {},
         {"--test-threads", "4"},
         101,
         0,
         {},
         false,
         {},
         {},
         std::chrono::seconds(120),
         true},
        {"daemon whose main thread has ended, hook that never ends, bound 2 s",
         leaderless + record_pid("$$") + "exec sleep 300",
         {{"PRIMER_HOOK_TIMEOUT", "2"}},
         {"--exact", sentinel},
         101,
         0,
         {summary(false, 0, 1, SCENARIOS - 1)}},
        {"daemon whose main thread has ended, SIGTERM to the suite",
         leaderless + signal_suite + "kill -TERM $suite\nexec sleep 300",
         {},
         {"--test-threads", "4"},
         -1,
         SIGTERM,
         {}},
        {"daemon whose main thread has ended, SIGKILL to the suite",
         leaderless + signal_suite + "kill -KILL $suite\nexec sleep 300",
         {},
         {"--test-threads", "4"},
         -1,
         SIGKILL,
         {}},
        {"3 s hook with no bound",
         record_pid("$$") + "sleep 3\nexit 0",
         {{"PRIMER_HOOK_TIMEOUT", "0"}},
         {"--exact", sentinel},
         0,
         0,
         {passed_line(sentinel)}},
        {"SIGTERM to the suite",
         signal_suite + "kill -TERM $suite\nexec sleep 300",
         {},
         {"--test-threads", "4"},
         -1,
         SIGTERM,
         {}},
        {"SIGINT to the suite's whole group",
         signal_suite + "kill -INT -$suite\nexec sleep 300",
         {},
         {"--test-threads", "4"},
         -1,
         SIGINT,
         {},
         true},
        {"SIGHUP to the suite",
         signal_suite + "kill -HUP $suite\nexec sleep 300",
         {},
         {"--test-threads", "1"},
         -1,
         SIGHUP,
         {}},
        {"holder outside the group, SIGTERM to the suite",
         holder + signal_suite + "kill -TERM $suite\nexec sleep 300",
         {},
         {"--test-threads", "4"},
         -1,
         SIGTERM,
         {}},
        {"holder outside the group, SIGINT to the suite's whole group",
         holder + signal_suite + "kill -INT -$suite\nexec sleep 300",
         {},
         {"--test-threads", "4"},
         -1,
         SIGINT,
         {},
         true},
        {"holder outside the group, SIGHUP to the suite",
         holder + signal_suite + "kill -HUP $suite\nexec sleep 300",
         {},
         {"--test-threads", "1"},
         -1,
         SIGHUP,
         {}},
        {"daemon, SIGTERM to the suite",
         daemon + signal_suite + "kill -TERM $suite\nexec sleep 300",
         {},
         {"--test-threads", "4"},
         -1,
         SIGTERM,
         {}},
        // Nothing inside the suite can act on these: its reaper does.
        {"SIGKILL to the suite",
         signal_suite + "kill -KILL $suite\nexec sleep 300",
         {},
         {"--test-threads", "4"},
         -1,
         SIGKILL,
         {}},
        {"holder with an empty environment, SIGKILL to the suite",
         bare_holder + signal_suite + "kill -KILL $suite\nexec sleep 300",
         {},
         {"--test-threads", "4"},
         -1,
         SIGKILL,
         {}},
        {"daemon with an empty environment, SIGKILL to the suite",
         bare_daemon + signal_suite + "kill -KILL $suite\nexec sleep 300",
         {},
         {"--test-threads", "4"},
         -1,
         SIGKILL,
         {}},
        {"SIGKILL to the suite under a 64 KiB stack limit",
         holder + signal_suite + "kill -KILL $suite\nexec sleep 300",
         {},
         {"--test-threads", "4"},
         -1,
         SIGKILL,
         {},
         false,
         {"/usr/bin/prlimit", "--stack=65536", "--"}},
        // The hook turns the reaper off: the suite still ends, and so does
        // everything the hook started.
        {"hook that stops the reaper",
         "kill -STOP $PPID\n" + holder + "exit 0",
         {},
         {"--exact", sentinel},
         0,
         0,
         {passed_line(sentinel)},
         false,
         {},
         {},
         std::chrono::seconds(30)},
        {"hook that stops the reaper, SIGKILL to the suite",
         holder + signal_suite + "kill -STOP $PPID\nkill -KILL $suite\nexec sleep 300",
         {},
         {"--test-threads", "4"},
         -1,
         SIGKILL,
         {},
         false,
         {},
         {},
         std::chrono::seconds(30)},
        // Under a subreaper in the suite's session, the reaper's group is not
        // orphaned by the suite's death: only its own request to be
        // continued then (PR_SET_PDEATHSIG) wakes it.
        {"hook that stops the reaper, SIGKILL to the suite, under a subreaper in its session",
         holder + signal_suite + "kill -STOP $PPID\nkill -KILL $suite\nexec sleep 300",
         {},
         {"--test-threads", "4"},
         -1,
         SIGKILL,
         {},
         false,
         {SUBREAPER_PARENT_EXE},
         {},
         std::chrono::seconds(30)},
        // Stopped again as soon as the suite continues it, the reaper mostly
        // cannot answer: the suite gives up on it after 5 s and says so (the
        // scenario fails when the hook's status was the answer it lacked), and
        // the run still ends with everything the hook started. (The
        // daemon's command is in single quotes: '"$PPID"' puts the hook's
        // parent, the reaper, into it; the daemon's own $PPID is whichever
        // process it was orphaned from or to.)
        {"daemon that keeps stopping the reaper",
         selftest::start_detached(selftest::Detached::Daemon,
                                  "sh -c \"while :; do kill -STOP '\"$PPID\"'; done\"") +
             "exit 0",
         {},
         {"--exact", sentinel},
         0,
         0,
         {passed_line(sentinel)},
         false,
         {},
         {},
         std::chrono::seconds(30),
         false,
         reaper_gone_warning +
             "did not answer within 5 s; the suite goes on without it, and a suite killed "
             "by SIGKILL may leave homes and hook processes behind\n"},
        // Held in a ptrace stop, it cannot be continued: given up after 5 s.
        {"daemon that holds the reaper in a ptrace stop",
         selftest::start_detached(selftest::Detached::Daemon,
                                  std::string(PTRACE_STOPPER_EXE) + " '\"$PPID\"'") +
             "until grep -q '^State:[[:space:]]*t' /proc/$PPID/status; do sleep 0.01; done\nexit 0",
         {},
         {"--exact", sentinel},
         0,
         0,
         {passed_line(sentinel)},
         false,
         {},
         {reaper_gone_warning +
          "did not answer within 5 s; the suite goes on without it, and a suite killed "
          "by SIGKILL may leave homes and hook processes behind\n"},
         std::chrono::seconds(30)},
        // Every signal it may ignore, the kernel's SIGHUP to a stopped member
        // of an orphaned group among them, leaves it standing.
        {"hook that sends the reaper every signal but SIGKILL and SIGSTOP",
         holder + "for s in HUP INT QUIT TERM USR1 USR2 ALRM VTALRM PROF PIPE TSTP TTIN TTOU XCPU "
                  "XFSZ IO "
                  "PWR SYS TRAP ABRT SEGV BUS FPE ILL RTMIN RTMAX; do kill -$s $PPID; done\nexit 0",
         {},
         {"--exact", sentinel},
         0,
         0,
         {passed_line(sentinel)}},
        {"hook that kills the reaper",
         holder + "kill -KILL $PPID\nexit 0",
         {},
         {"--exact", sentinel},
         0,
         0,
         {passed_line(sentinel)},
         false,
         {},
         {reaper_gone_warning +
          "has gone; the suite goes on without it, and a suite killed by SIGKILL may "
          "leave homes and hook processes behind\n"}},
    };
    if (!SANITIZED) {
        cases.push_back(
            {"1.5 GB of output under a 2.5 GB address-space limit",
             record_pid("$$") + "head -c " + std::to_string(FLOOD) + " /dev/zero\nexit 1",
             {},
             {"--exact", first},
             101,
             0,
             {"\n[" + std::to_string(FLOOD - (1 << 20)) + " more bytes not kept]\n",
              summary(false, 0, 1, SCENARIOS - 1)},
             false,
             {"/usr/bin/prlimit", "--as=2500000000", "--"}});
        // std::thread takes its stack size from RLIMIT_STACK: 1 GiB under a
        // 900 MB address space leaves no room for the watcher of
        // interruptions, while the runner's workers and the hook's threads,
        // with stacks of their own size, still start.
        cases.push_back({"no thread watches for interruptions, SIGTERM to the suite",
                         holder + signal_suite + "kill -TERM $suite\nexec sleep 300",
                         {},
                         {"--test-threads", "4"},
                         -1,
                         SIGTERM,
                         {},
                         false,
                         {"/usr/bin/prlimit", "--stack=1073741824", "--as=900000000", "--"},
                         {"warning: SIGINT, SIGTERM and SIGHUP end the run at once, without its "
                          "clean-up: thread: "
                          "Resource temporarily unavailable\n"}});
    }
    return cases;
}

// Standard error without the note a kernel that lists no children adds to
// a run whose hook left processes outside its group.
std::string without_every_process_note(std::string err) {
    if (primer::kernel_lists_children()) return err;
    const std::string note = primer::every_process_note();
    if (const auto at = err.find(note); at != std::string::npos) err.erase(at, note.size());
    return err;
}

class HookDescendants : public FaultInjection,
                        public ::testing::WithParamInterface<OutlivingCase> {};

// The cases whose processes all stay in the hook's process group, which the
// portable POSIX build kills as the Linux build does; the others leave it
// (or need the reaper), which only the Linux build follows.
bool stays_in_its_group(const OutlivingCase& c) {
    static constexpr std::string_view IN_GROUP[] = {"3 s hook with no bound",
                                                    "background process holding output",
                                                    "background process with its output elsewhere",
                                                    "hook that never ends, bound 2 s",
                                                    "SIGHUP to the suite",
                                                    "SIGINT to the suite's whole group",
                                                    "SIGTERM to the suite"};
    return std::find(std::begin(IN_GROUP), std::end(IN_GROUP), c.what) != std::end(IN_GROUP);
}

TEST_P(HookDescendants, NothingTheHookStartsOutlivesTheSuite) {
    const OutlivingCase& c = GetParam();
    if (!stays_in_its_group(c)) {
        SKIP_WITHOUT_GUARANTEE(
            finds_every_descendant,
            "what leaves a hook's process group is not looked for (no subreaper, no /proc)");
    }
    FakeHook hook(c.hook);
    SuiteRun run;
    run.args = c.args;
    run.env = c.env;
    run.own_process_group = c.own_group;
    run.wrapper = c.wrapper;
    run.watchdog = c.watchdog;
    const SuiteResult result = run_isolated(run);
    const std::vector<pid_t> pids = recorded_pids(hook);
    EXPECT_FALSE(pids.empty()) << "the hook recorded no pid";
    EXPECT_EQ(still_running(pids), std::vector<pid_t>{}) << "hook processes left running";
    ASSERT_FALSE(result.hung);
    if (c.exit_code >= 0) {
        const bool failed_by_the_race = !c.optional_error_line.empty() && result.exited &&
                                        result.exit_code == 101 &&
                                        result.err == c.optional_error_line;
        if (failed_by_the_race) return;  // never an "ok" it could not check; nothing left (above)
        ASSERT_TRUE(result.exited && result.exit_code == c.exit_code)
            << result.describe() << "\nstderr:\n"
            << result.err;
    } else {
        ASSERT_TRUE(!result.exited && result.signal == c.signal)
            << result.describe() << "\nstderr:\n"
            << result.err;
    }
    const std::string out = selftest::normalise_finish_time(result.out);
    std::vector<std::string> texts = c.texts;
    if (c.silent_whole_run_summary) {
        texts.push_back(summary(false, silent_hook_tally().passed, silent_hook_tally().failed, 0));
    }
    for (const std::string& text : texts) EXPECT_TRUE(contains(out, text)) << out;
    for (const std::string& text : c.error_texts)
        EXPECT_TRUE(contains(result.err, text)) << result.err;
    if (c.error_texts.empty() && c.exit_code >= 0) {
        if (result.err != c.optional_error_line) {
            EXPECT_EQ(without_every_process_note(result.err), "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, HookDescendants, ::testing::ValuesIn(outliving_cases()),
                         [](const ::testing::TestParamInfo<OutlivingCase>& param) {
                             return case_test_name(param.param.what);
                         });

// The suite killed by SIGKILL in its first milliseconds, at moments spread
// over its start, the reaper's, its first homes and its first hooks:
// whatever it had made or started by then is removed or killed by the
// reaper. (The moment between making a home and telling the reaper of it,
// once a window here, is shown every time by reaper_test's seam.)
TEST_F(FaultInjection, SigkillInTheFirstMillisecondsLeavesNothing) {
    SKIP_WITHOUT_GUARANTEE(cleans_up_after_sigkill,
                           "no reaper cleans up after a suite killed by SIGKILL");
    // How long the suite takes here to start its first hook (slower in a
    // sanitizer's build or on a loaded machine): the kills are spread over
    // three times that, so that some come while hooks run.
    std::chrono::nanoseconds first_hook{};
    {
        FakeHook timing("date +%s%N > \"$FAKE_HOOK_RECORDS/started\"\nexit 0");
        const auto before = std::chrono::system_clock::now().time_since_epoch();
        run_child({"--exact", "sentinel_present_no_emit"});
        first_hook =
            std::chrono::nanoseconds(std::stoll(read_file(timing.records() / "started"))) - before;
    }
    const std::string argument = selftest::unique_sleep_argument();
    const std::string sleep = "sleep " + argument;
    FakeHook hook(record_pid("$$") + selftest::start_detached(selftest::Detached::Daemon, sleep) +
                  selftest::start_detached(selftest::Detached::Holder, sleep) + "exec " + sleep);
    constexpr int RUNS = 30;
    // Rounded up, never to 0: a first hook that starts within 10 ms would
    // otherwise have every run killed at once, before any hook.
    const auto step = std::max(std::chrono::milliseconds(1),
                               std::chrono::ceil<std::chrono::milliseconds>(3 * first_hook / RUNS));
    int killed = 0;
    for (int run = 0; run < RUNS; ++run) {
        SuiteRun suite;
        suite.args = {"--test-threads", "4"};
        suite.watchdog = run * step;
        SCOPED_TRACE("killed " + std::to_string(suite.watchdog.count()) + " ms after its start");
        const SuiteResult result = run_isolated(suite);  // no home left: checked there
        if (result.hung) ++killed;
    }
    // A run takes far longer (its hooks never end): every one was killed on
    // its way, some while hooks ran.
    EXPECT_EQ(killed, RUNS);
    EXPECT_FALSE(recorded_pids(hook).empty()) << "no run got as far as a hook";
    EXPECT_EQ(selftest::running_with_argument(argument), std::vector<pid_t>{})
        << "hook processes left running";
}

// As an ordinary user (the suite run as nobody), a holder of the hook's
// output that no /proc lookup can inspect: an execute-only program makes it
// non-dumpable, and its /proc/PID/fd is closed even to its own user. It is a
// descendant all the same, killed once the output grace is over.
TEST_F(FaultInjection, ANonDumpableHolderIsKilledAsAnOrdinaryUser) {
    SKIP_WITHOUT_GUARANTEE(
        finds_every_descendant,
        "what leaves a hook's process group is not looked for (no subreaper, no /proc)");
    FakeHook hook(selftest::start_detached(selftest::Detached::NonDumpable, "300") +
                  // The case holds only if its user cannot read the holder's descriptors.
                  "ls \"/proc/$(tail -n 1 \"$FAKE_HOOK_RECORDS/pids\")/fd\" >/dev/null 2>&1 && "
                  "exit 5\nexit 0");
    selftest::give_to_nobody(hook.path().parent_path());
    selftest::give_to_nobody(tmpdir_.path());
    SuiteRun run;
    run.args = {"--exact", "sentinel_present_no_emit"};
    isolate(run);
    // The child reports through its exit status: 0 when the suite passed the
    // scenario and wrote nothing on standard error.
    const int status = selftest::run_as_nobody([&] {
        const SuiteResult result = selftest::run_suite(run);
        if (!result.exited || result.exit_code != 0) return 2;
        if (!contains(result.out, passed_line("sentinel_present_no_emit"))) return 3;
        return without_every_process_note(result.err).empty() ? 0 : 4;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    const std::vector<pid_t> pids = recorded_pids(hook);
    EXPECT_EQ(pids.size(), 1u);
    EXPECT_EQ(still_running(pids), std::vector<pid_t>{}) << "the holder was left running";
    EXPECT_TRUE(
        selftest::eventually([&] { return selftest::leftover_homes(tmpdir_.path()).empty(); }));
}

// As an ordinary user (the suite run as nobody), a daemon whose main thread
// has ended while another runs on dies on every end path: a normal end, at
// the bound, SIGTERM to the suite, SIGKILL to the suite (its reaper).
TEST_F(FaultInjection, ADaemonWhoseMainThreadHasEndedDiesOnEveryEndPathAsAnOrdinaryUser) {
    SKIP_WITHOUT_GUARANTEE(
        finds_every_descendant,
        "what leaves a hook's process group is not looked for (no subreaper, no /proc)");
    struct Case {
        const char* what;
        std::string hook;
        EnvChanges env;
        int exit_code;  // -1: must die by `signal` instead
        int signal;
    };
    const std::string signal_suite = leaderless_daemon() + selftest::find_suite();
    const std::vector<Case> cases = {
        {"normal end", leaderless_daemon() + "exit 0", {}, 0, 0},
        {"at the bound",
         leaderless_daemon() + record_pid("$$") + "exec sleep 300",
         {{"PRIMER_HOOK_TIMEOUT", "2"}},
         101,
         0},
        {"SIGTERM to the suite",
         signal_suite + "kill -TERM $suite\nexec sleep 300",
         {},
         -1,
         SIGTERM},
        {"SIGKILL to the suite",
         signal_suite + "kill -KILL $suite\nexec sleep 300",
         {},
         -1,
         SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHook hook(c.hook);
        selftest::give_to_nobody(hook.path().parent_path());
        selftest::give_to_nobody(tmpdir_.path());
        SuiteRun run;
        run.args = {"--exact", "sentinel_present_no_emit"};
        run.env = c.env;
        isolate(run);
        // The child reports through its exit status: 0 when the suite ended
        // as the path says.
        const int status = selftest::run_as_nobody([&] {
            const SuiteResult result = selftest::run_suite(run);
            if (c.exit_code >= 0) return result.exited && result.exit_code == c.exit_code ? 0 : 2;
            return !result.exited && result.signal == c.signal ? 0 : 3;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        const std::vector<pid_t> pids = recorded_pids(hook);
        EXPECT_FALSE(pids.empty()) << "the hook recorded no pid";
        EXPECT_EQ(still_running(pids), std::vector<pid_t>{}) << "hook processes left running";
        EXPECT_TRUE(
            selftest::eventually([&] { return selftest::leftover_homes(tmpdir_.path()).empty(); }));
    }
}

// As an ordinary user, a hook that leaves a process the user cannot kill (a
// set-user-ID program that made every user id root's): the sweep gives up
// after its 2 s and names it, once, on standard error; the run still ends.
TEST_F(FaultInjection, WhatTheSweepCannotEndIsNamedOnStandardError) {
    SKIP_WITHOUT_GUARANTEE(
        finds_every_descendant,
        "what leaves a hook's process group is not looked for (no subreaper, no /proc)");
    PrivateDir programs("setuid");
    selftest::give_to_nobody(programs.path());
    const std::filesystem::path program = programs.path() / "unkillable";
    std::filesystem::copy_file(LEADER_EXITS_FIRST_EXE, program);
    ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(program.c_str(), 04755), 0);
    FakeHook hook(
        selftest::start_detached(selftest::Detached::Daemon, program.string() + " --stay-root") +
        "p=$(tail -n 1 \"$FAKE_HOOK_RECORDS/pids\")\n"
        "until grep -q '^State:[[:space:]]*Z' /proc/$p/status; do sleep 0.01; done\nexit 0");
    selftest::give_to_nobody(hook.path().parent_path());
    selftest::give_to_nobody(tmpdir_.path());
    SuiteRun run;
    run.args = {"--exact", "sentinel_present_no_emit"};
    isolate(run);
    const selftest::NobodysAnswer answer = selftest::ask_as_nobody([&] {
        const SuiteResult result = selftest::run_suite(run);
        return result.describe() + "\n" + result.err;
    });
    const int status = answer.wait_status;
    const std::string& report = answer.text;
    const std::vector<pid_t> pids = recorded_pids(hook);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(still_running(pids, std::chrono::milliseconds(0)), pids)
        << "it was ended after all";  // and now killed
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(
        without_every_process_note(report),
        "exit 0\n"
        "warning: processes a hook started could not be ended within 2 s of being killed, and may "
        "outlive the run: " +
            std::to_string(pids[0]) + " (unkillable)\n");
}

// No process and no thread can be started (an ordinary user at a process
// cap of one): the suite says so in one line for its reaper and one for the
// watcher of interruptions, fails the scenario with the error, and leaves
// nothing. A cap on processes binds only users other than root.
TEST_F(FaultInjection, NoProcessOrThreadToStartIsNamedInOneLineEach) {
    if (SANITIZED) GTEST_SKIP() << "a sanitizer's runtime needs threads of its own";
    selftest::give_to_nobody(tmpdir_.path());
    SuiteRun run;
    run.args = {"--exact", "sentinel_present_no_emit"};
    run.wrapper = {"/usr/bin/prlimit", "--nproc=1", "--"};
    run.env = stand_in_hook();
    isolate(run);
    // The child reports through its exit status what it saw.
    const selftest::NobodysAnswer answer = selftest::ask_as_nobody([&] {
        const SuiteResult result = selftest::run_suite(run);
        return result.describe() + "\n" + result.err + "\n" + result.out;
    });
    const int status = answer.wait_status;
    const std::string& report = answer.text;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    const std::string again = "Resource temporarily unavailable";
    // The portable build has no reaper to start.
    const std::string no_reaper =
        selftest::guarantees().cleans_up_after_sigkill
            ? "warning: could not start the process that cleans up after an abrupt end (fork: " +
                  again + "); a suite killed by SIGKILL may leave homes and hook processes behind\n"
            : "";
    EXPECT_TRUE(starts_with(report, "exit 101\n" + no_reaper +
                                        "warning: SIGINT, SIGTERM and SIGHUP end the run at once, "
                                        "without its clean-up: thread: " +
                                        again + "\n\n"))
        << report;
    EXPECT_TRUE(contains(
        report, "\nvesk hook-check subprocess failed to spawn: \"" + std::string(PRIMER_VESK_EXE) +
                    "\": Os { code: 11, kind: WouldBlock, message: \"" + again + "\" }\n"))
        << report;
    EXPECT_TRUE(selftest::leftover_homes(tmpdir_.path()).empty());
}

// In a PID namespace of its own (PRIMER_HOOK_ISOLATION=pid) a hook is the
// namespace's first process: when it ends, the kernel kills everything it
// started. What it started is found by a sleep argument of its own, since
// the pids a hook sees there mean nothing outside.
TEST_F(FaultInjection, AnIsolatedHookEndsWithEverythingItStarted) {
    SKIP_WITHOUT_GUARANTEE(pid_namespaces, "no PID namespaces");
    struct Case {
        const char* what;
        std::string hook;  // "SLEEP" stands for a sleep of the case's own
        std::vector<std::string> args;
        int exit_code;
        std::vector<std::string> texts;  // in its standard output
        EnvChanges env = {};
    };
    const std::string sentinel = "sentinel_present_no_emit";
    using selftest::Detached;
    using selftest::start_detached;
    const std::vector<Case> cases = {
        {"daemon and holder outside the group",
         start_detached(Detached::Daemon, "SLEEP") + start_detached(Detached::Holder, "SLEEP") +
             "exit 0",
         {"--exact", sentinel},
         0,
         {passed_line(sentinel)}},
        {"holder with an empty environment, every scenario, 4 workers",
         start_detached(Detached::EmptyEnvironment, "SLEEP") + "exit 0",
         {"--test-threads", "4"},
         101,
         {summary(false, silent_hook_tally().passed, silent_hook_tally().failed, 0)}},
        {"hook that never ends, bound 2 s",
         start_detached(Detached::Daemon, "SLEEP") + "exec SLEEP",
         {"--exact", sentinel},
         101,
         {"\nvesk hook-check did not end within PRIMER_HOOK_TIMEOUT=2 s; its process group was "
          "killed: "
          "stderr= stdout=\n"},
         {{"PRIMER_HOOK_TIMEOUT", "2"}}},
        // What a hook sees there: itself as the first process, and a /proc of
        // its namespace's processes only.
        {"its own view",
         "SLEEP &\n[ $$ = 1 ] && [ $PPID = 0 ] || exit 3\n"
         "[ \"$(ls /proc | grep -c '^[0-9]')\" -lt 9 ] || exit 4\nexit 0",
         {"--exact", sentinel},
         0,
         {passed_line(sentinel)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string argument = selftest::unique_sleep_argument();
        std::string hook = c.hook;
        for (std::size_t at; (at = hook.find("SLEEP")) != std::string::npos;)
            hook.replace(at, 5, "sleep " + argument);
        FakeHook fake(hook);
        EnvChanges env = {{"PRIMER_HOOK_ISOLATION", "pid"}};
        env.insert(env.end(), c.env.begin(), c.env.end());
        const SuiteResult result = run_child(c.args, env);
        EXPECT_EQ(selftest::running_with_argument(argument), std::vector<pid_t>{})
            << "hook processes left running";
        ASSERT_TRUE(result.exited && result.exit_code == c.exit_code)
            << result.describe() << "\nstderr:\n"
            << result.err << result.out;
        const std::string out = selftest::normalise_finish_time(result.out);
        for (const std::string& text : c.texts) EXPECT_TRUE(contains(out, text)) << out;
        EXPECT_EQ(result.err, "");
    }
}

// The suite, its reaper and its hooks without /proc (an empty file system
// mounted over it): descendants outside a hook's group cannot be found, and
// one line says so, naming the way out; in a PID namespace of its own a hook
// needs no /proc to end everything it started. Nor can the suite find the
// hook beside itself: the notice says why.
TEST_F(FaultInjection, ProcHiddenFromTheSuiteIsNamed) {
    SKIP_IN_PORTABLE_BUILD("it reads no /proc, so a hidden one changes nothing");
    if (SANITIZED) GTEST_SKIP() << "a sanitizer's runtime reads /proc itself";
    const std::vector<std::string> hide_proc = {"/usr/bin/unshare",
                                                "-m",
                                                "/bin/sh",
                                                "-c",
                                                "mount -t tmpfs none /proc && exec \"$@\"",
                                                "sh"};
    const std::string sentinel = "sentinel_present_no_emit";
    const std::string argument = selftest::unique_sleep_argument();
    const std::string warning =
        "warning: /proc cannot be read (No such file or directory): processes a hook started "
        "outside its "
        "process group cannot be found, and may outlive the run; PRIMER_HOOK_ISOLATION=pid ends "
        "them with "
        "the hook\n";
    FakeHook hook(selftest::start_detached(selftest::Detached::Daemon, "sleep " + argument) +
                  "exit 0");
    for (const bool isolated : {false, true}) {
        SCOPED_TRACE(isolated ? "in a PID namespace" : "no namespace");
        SuiteRun run;
        run.args = {"--exact", sentinel};
        run.wrapper = hide_proc;
        if (isolated) run.env = {{"PRIMER_HOOK_ISOLATION", "pid"}};
        const SuiteResult result = run_isolated(run);
        ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe() << "\n"
                                                            << result.err;
        EXPECT_TRUE(contains(result.out, passed_line(sentinel)));
        EXPECT_EQ(result.err, isolated ? "" : warning);
        const std::vector<pid_t> left =
            selftest::running_with_argument(argument, std::chrono::milliseconds(500));
        EXPECT_EQ(left.size(), isolated ? 0u : 1u);
    }
    SuiteRun run;
    run.args = {"--exact", sentinel};
    run.wrapper = hide_proc;
    run.env = stand_in_hook();
    const SuiteResult result = run_isolated(run);
    ASSERT_TRUE(result.exited && result.exit_code == 101) << result.describe();
    EXPECT_TRUE(contains(
        result.out,
        "\n`PRIMER_BIN_vesk` is unset\nhelp: if this is running within a unit test, move it to an "
        "integration test to gain access to `PRIMER_BIN_vesk`\nnote: the suite's own path, where "
        "the hook is looked for, could not be read from /proc/self/exe: Os { code: 2, kind: "
        "NotFound, message: \"No such file or directory\" }\n"))
        << result.out;
}

// Isolation asked for and refused by the kernel (no PID namespace may be
// made in the user namespace the suite runs in): each scenario fails with a
// notice that names the variable and the error; no hook runs unisolated.
TEST_F(FaultInjection, IsolationTheKernelRefusesFailsTheScenario) {
    SKIP_WITHOUT_GUARANTEE(pid_namespaces, "no PID namespaces");
    FakeHook hook(record_pid("$$") + "exit 0");
    SuiteRun run;
    run.args = {"--exact", "sentinel_present_no_emit"};
    run.wrapper = {"/usr/bin/unshare",
                   "-U",
                   "-r",
                   "/bin/sh",
                   "-c",
                   "echo 0 > /proc/sys/user/max_pid_namespaces && exec \"$@\"",
                   "sh"};
    run.env = {{"PRIMER_HOOK_ISOLATION", "pid"}};
    const SuiteResult result = run_isolated(run);
    ASSERT_TRUE(result.exited && result.exit_code == 101) << result.describe() << "\n"
                                                          << result.err;
    EXPECT_TRUE(contains(
        result.out,
        "\nPRIMER_HOOK_ISOLATION=pid: vesk hook-check cannot be given a PID namespace of its own: "
        "Os { code: 28, kind: StorageFull, message: \"No space left on device\" }\n"))
        << result.out;
    EXPECT_TRUE(recorded_pids(hook).empty());
}

// The portable build has no namespaces: isolation asked for fails each
// scenario with a notice that says so, and no hook runs unisolated.
TEST_F(FaultInjection, IsolationThePortableBuildCannotGiveFailsTheScenario) {
    if (!selftest::portable_build()) GTEST_SKIP() << "the Linux build has PID namespaces";
    FakeHook hook(record_pid("$$") + "exit 0");
    const SuiteResult result =
        run_child({"--exact", "sentinel_present_no_emit"}, {{"PRIMER_HOOK_ISOLATION", "pid"}});
    ASSERT_TRUE(result.exited && result.exit_code == 101) << result.describe() << "\n"
                                                          << result.err;
    EXPECT_TRUE(contains(result.out,
                         "\nPRIMER_HOOK_ISOLATION=pid: this is the portable POSIX build, which "
                         "has no PID namespaces to run the hook in; unset the variable, or run a "
                         "Linux build\n"))
        << result.out;
    EXPECT_TRUE(recorded_pids(hook).empty());
}

// A hook that stops the suite (its parent's parent) with SIGSTOP or SIGTSTP,
// alone or with the reaper (its parent), as root and as an ordinary user:
// the suite is continued, the run ends as it would have (at once, or at the
// bound for a hook that never ends), and nothing is left running.
TEST_F(FaultInjection, AHookThatStopsTheSuiteLeavesARunThatEnds) {
    SKIP_WITHOUT_GUARANTEE(continues_a_stopped_suite,
                           "no reaper continues a suite a hook has stopped");
    struct Case {
        const char* what;
        std::string body;                // after the line that finds the suite
        std::vector<std::string> texts;  // in its standard output
        int exit_code;
    };
    const std::string sentinel = "sentinel_present_no_emit";
    const std::string at_the_bound =
        "\nvesk hook-check did not end within PRIMER_HOOK_TIMEOUT=2 s; its process group was "
        "killed: "
        "stderr= stdout=\n";
    const std::vector<Case> cases = {
        {"SIGSTOP to the suite, then the hook exits",
         "kill -STOP $suite\nexit 0",
         {passed_line(sentinel)},
         0},
        {"SIGTSTP to the suite, then the hook exits",
         "kill -TSTP $suite\nexit 0",
         {passed_line(sentinel)},
         0},
        {"SIGSTOP to the reaper and the suite, then the hook never ends",
         "kill -STOP $PPID\nkill -STOP $suite\nexec sleep 300",
         {at_the_bound},
         101},
        {"SIGTSTP to the suite, then the hook never ends",
         "kill -TSTP $suite\nexec sleep 300",
         {at_the_bound},
         101},
    };
    // 0 when the run ended as the case says and wrote nothing on standard error.
    const auto verdict = [](const Case& c, const SuiteResult& result) {
        if (result.hung) return 2;
        if (!result.exited || result.exit_code != c.exit_code) return 3;
        for (const std::string& text : c.texts) {
            if (!contains(result.out, text)) return 4;
        }
        return result.err.empty() ? 0 : 5;
    };
    for (const bool as_nobody : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (as_nobody ? ", as nobody" : ", as root"));
            FakeHook hook(record_pid("$$") + selftest::find_suite() + c.body);
            SuiteRun run;
            run.args = {"--exact", sentinel};
            run.env = {{"PRIMER_HOOK_TIMEOUT", "2"}};
            // Only a guard: a suite left stopped would wait for ever.
            run.watchdog = std::chrono::seconds(60);
            if (as_nobody) {
                selftest::give_to_nobody(hook.path().parent_path());
                selftest::give_to_nobody(tmpdir_.path());
                isolate(run);
                const int status =
                    selftest::run_as_nobody([&] { return verdict(c, selftest::run_suite(run)); });
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << "wait status " << status;
                EXPECT_TRUE(selftest::eventually(
                    [&] { return selftest::leftover_homes(tmpdir_.path()).empty(); }));
            } else {
                const SuiteResult result = run_isolated(run);
                EXPECT_EQ(verdict(c, result), 0) << result.describe() << "\nstderr:\n"
                                                 << result.err << result.out;
            }
            EXPECT_EQ(recorded_pids(hook).size(), 1u);
            EXPECT_EQ(still_running(recorded_pids(hook)), std::vector<pid_t>{})
                << "the hook was left running";
        }
    }
}

// An isolated hook, root in a user namespace of its own (even when root runs
// the suite), cannot unmount or mount over its /proc to look past its
// namespace, and cannot see, stop, kill or open the memory of the suite or
// its reaper (the hook looks for both by name in whatever /proc it has, and
// records what it managed). Run by root, it still writes its home and reads
// its own file: a hook that keeps every rule passes.
TEST_F(FaultInjection, AnIsolatedHookCannotReachTheSuiteOrItsReaper) {
    SKIP_WITHOUT_GUARANTEE(pid_namespaces, "no PID namespaces");
    if (::access("/bin/umount", X_OK) != 0 && ::access("/usr/bin/umount", X_OK) != 0) {
        GTEST_SKIP() << "no umount program to try with";
    }
    // Asked of the kernel by a child of our own, so that a fault of the
    // suite's in making them fails the test instead of skipping it.
    const pid_t probe = ::fork();
    ASSERT_GE(probe, 0);
    if (probe == 0) ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) == 0 ? 0 : errno);
    int probe_status = 0;
    ASSERT_EQ(::waitpid(probe, &probe_status, 0), probe);
    if (!WIFEXITED(probe_status) || WEXITSTATUS(probe_status) != 0) {
        GTEST_SKIP() << "the kernel refuses user, PID and mount namespaces here: "
                     << std::strerror(WIFEXITED(probe_status) ? WEXITSTATUS(probe_status) : 0);
    }
    const std::string suite_name = std::filesystem::path(PRIMER_SUITE_EXE)
                                       .filename()
                                       .string()
                                       .substr(0, 15);  // as /proc/PID/comm has it
    const std::string argument = selftest::unique_sleep_argument();
    const std::string reached = "\"$FAKE_HOOK_RECORDS/reached\"";
    // Looks for both in the /proc it has: at first, and after each attempt
    // to unmount what hides the suite's.
    const std::string look =
        "look() {\n"
        "  for entry in /proc/[0-9]*; do\n"
        "    case \"$(cat \"$entry/comm\" 2>/dev/null)\" in\n"
        "    primer-reaper|'" +
        suite_name +
        "')\n"
        "      pid=${entry#/proc/}\n"
        "      echo \"saw $pid\" >> " +
        reached +
        "\n"
        "      (exec 3<> \"$entry/mem\") 2>/dev/null && echo \"opened the memory of $pid\" >> " +
        reached +
        "\n"
        "      kill -STOP \"$pid\" 2>/dev/null && echo \"stopped $pid\" >> " +
        reached +
        "\n"
        "      kill -KILL \"$pid\" 2>/dev/null && echo \"killed $pid\" >> " +
        reached +
        "\n"
        "    esac\n"
        "  done\n"
        "}\n";
    FakeHook hook(selftest::start_detached(selftest::Detached::Daemon, "sleep " + argument) + look +
                  "look\n" + "umount /proc 2>/dev/null && echo unmounted >> " + reached +
                  "\nlook\n" + "umount -l /proc 2>/dev/null && echo unmounted lazily >> " +
                  reached + "\nlook\n" +
                  "mount -t tmpfs none /proc 2>/dev/null && echo mounted over >> " + reached +
                  "\n" + "exit 0");
    const std::string sentinel = "sentinel_present_no_emit";
    // 0 when the scenario passed and nothing was written on standard error.
    const auto verdict = [&](const SuiteResult& result) {
        if (!result.exited || result.exit_code != 0) return 2;
        if (!contains(result.out, passed_line(sentinel))) return 3;
        return result.err.empty() ? 0 : 4;
    };
    {
        FakeHook keeps_the_rules(selftest::well_behaved_body());
        const std::string first = "first_install_emits_primer_and_writes_sentinel";
        const SuiteResult written =
            run_child({"--exact", first}, {{"PRIMER_HOOK_ISOLATION", "pid"}});
        ASSERT_TRUE(written.exited && written.exit_code == 0)
            << written.describe() << written.out << written.err;
        EXPECT_TRUE(contains(written.out, passed_line(first))) << written.out;
    }
    // Run by an ordinary user, the hook is made a user namespace first: the
    // same holds.
    for (const bool as_nobody : {false, true}) {
        SCOPED_TRACE(as_nobody ? "as nobody" : "as root");
        std::filesystem::remove(hook.records() / "reached");  // each run is judged on its own
        SuiteRun run;
        run.args = {"--exact", sentinel};
        run.env = {{"PRIMER_HOOK_ISOLATION", "pid"}};
        if (as_nobody) {
            selftest::give_to_nobody(hook.path().parent_path());
            selftest::give_to_nobody(tmpdir_.path());
            isolate(run);
            const int status =
                selftest::run_as_nobody([&] { return verdict(selftest::run_suite(run)); });
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
            EXPECT_TRUE(selftest::eventually(
                [&] { return selftest::leftover_homes(tmpdir_.path()).empty(); }));
        } else {
            const SuiteResult result = run_isolated(run);
            EXPECT_EQ(verdict(result), 0) << result.describe() << "\nstderr:\n"
                                          << result.err << result.out;
        }
        std::error_code absent;
        EXPECT_EQ(std::filesystem::exists(hook.records() / "reached", absent)
                      ? read_file(hook.records() / "reached")
                      : std::string(),
                  "");
        EXPECT_EQ(selftest::running_with_argument(argument), std::vector<pid_t>{})
            << "hook processes left running";
    }
}

// --fail-fast ends the run while the next scenario's hook may be running; that
// hook is killed before it can write into its (removed) home. Whether the next
// hook had started when the run ended is up to the scheduler, so the case is
// repeated until it had; the first hook's large output makes its scenario slow
// to report, which gives the next one time to start.
TEST_F(FaultInjection, FailFastKillsTheHookStillRunning) {
    const std::string hook_body =
        "if [ \"$n\" = 1 ]; then head -c 8000000 /dev/zero; exit 1; fi\n" + record_pid("$$") +
        "sleep 2\nmkdir -p \"$KVR_HOME\"\ntouch \"$KVR_HOME/late\"\n"
        "exec sleep 300";
    constexpr int ATTEMPTS = 10;
    bool overlapped = false;
    for (int attempt = 0; attempt < ATTEMPTS && !overlapped; ++attempt) {
        FakeHook hook(selftest::recording_hook(hook_body));
        SuiteRun run;
        run.args = {"-Z", "unstable-options", "--fail-fast", "--test-threads", "4"};
        run.env = {{std::string(testrun::ENV_UNSTABLE), "1"}};
        const SuiteResult result = run_isolated(run);
        ASSERT_TRUE(result.exited && result.exit_code == 101) << result.describe();
        EXPECT_TRUE(contains(selftest::normalise_finish_time(result.out),
                             "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; "
                             "0 filtered out; finished in S.SSs\n\n"));
        const std::vector<pid_t> pids = recorded_pids(hook);
        EXPECT_EQ(still_running(pids), std::vector<pid_t>{}) << "hook processes left running";
        if (pids.empty()) continue;  // the run ended before a second hook started
        overlapped = true;
        // Past the time the killed hook would have written into its home.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_TRUE(none_left(selftest::leftover_homes(tmpdir_.path())));
    }
    EXPECT_TRUE(overlapped) << "no attempt ended while a second hook ran";
}

// A value of PRIMER_HOOK_ISOLATION other than "pid" or empty fails each
// scenario with a notice; no hook is started.
TEST_F(FaultInjection, InvalidHookIsolationFailsTheScenarioWithANotice) {
    for (const std::string value : {"PID", "pid ", "1", "\xff"}) {
        SCOPED_TRACE(::testing::PrintToString(value));
        FakeHook hook(record_pid("$$") + "exit 0");
        const SuiteResult result =
            run_child({"--exact", "sentinel_present_no_emit"}, {{"PRIMER_HOOK_ISOLATION", value}});
        ASSERT_TRUE(result.exited && result.exit_code == 101) << result.describe();
        const std::string shown = value == "\xff" ? "\xef\xbf\xbd" : value;  // U+FFFD
        EXPECT_TRUE(
            contains(result.out,
                     "\nPRIMER_HOOK_ISOLATION must be \"pid\" or empty; got: \"" + shown + "\"\n"));
        EXPECT_TRUE(recorded_pids(hook).empty());
    }
}

// A bound that is not a whole number of seconds fails each scenario with a
// notice that names the variable and the value; no hook is started.
TEST_F(FaultInjection, InvalidHookTimeoutFailsTheScenarioWithANotice) {
    for (const std::string value : {"2.5", "-1", "", " 2", "2s", "\xff"}) {
        SCOPED_TRACE(::testing::PrintToString(value));
        FakeHook hook(record_pid("$$") + "exit 0");
        const SuiteResult result =
            run_child({"--exact", "sentinel_present_no_emit"}, {{"PRIMER_HOOK_TIMEOUT", value}});
        ASSERT_TRUE(result.exited && result.exit_code == 101) << result.describe();
        const std::string shown = value == "\xff" ? "\xef\xbf\xbd" : value;  // U+FFFD
        EXPECT_TRUE(contains(result.out,
                             "\nPRIMER_HOOK_TIMEOUT must be a whole number of seconds, 0 "
                             "for no bound; got: \"" +
                                 shown + "\"\n"));
        EXPECT_TRUE(recorded_pids(hook).empty());
    }
}

}  // namespace
