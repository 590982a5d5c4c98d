// Transcripts of hook runs (PRIMER_HOOK_TRANSCRIPTS): what each one holds,
// that every failing scenario names its own, that nothing else in the run
// changes, and that a directory where none can be written ends the run at
// once with a complaint naming the variable.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "registry.hpp"
#include "support/fake_hook.hpp"
#include "support/golden.hpp"
#include "support/hook_scripts.hpp"
#include "support/notice_capture.hpp"
#include "support/private_dir.hpp"
#include "support/suite_child.hpp"
#include "support/text_assertions.hpp"
#include "support/text_scan.hpp"
#include "support/unprivileged.hpp"
#include "transcript.hpp"

namespace {

namespace fs = std::filesystem;
using selftest::contains;
using selftest::FakeHook;
using selftest::PrivateDir;
using selftest::SuiteResult;
using selftest::SuiteRun;

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

TEST(TerminalSafe, EscapesWhatATerminalWouldMangleAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text, tab, line feed and backslash", "a\tb\nc\\d", "a\tb\nc\\d"},
        {"escape sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"carriage return, NUL, bell and DEL", std::string("\r\0\a\x7f", 4),
         "\\x0d\\x00\\x07\\x7f"},
        {"bytes that are not UTF-8", "\xff\xfe", "\\xff\\xfe"},
        {"incomplete sequence before text", std::string("\xe2\x82") + "A", "\\xe2\\x82A"},
        {"encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"C1 control", std::string("\xc2\x85") + "x\xc2\x9b", "\\u{85}x\\u{9b}"},
        {"bidirectional controls", std::string("a\xe2\x80\xae") + "b\xe2\x81\xa6" + "c\xd8\x9c",
         "a\\u{202e}b\\u{2066}c\\u{61c}"},
        {"other characters stay", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\xa0",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\xa0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(primer::terminal_safe(c.bytes), c.shown);
    }
}

TEST(TranscriptFileName, IsOneSafeNamePerScenarioAndCall) {
    struct Case {
        std::string scenario;
        unsigned call;
        std::string name;
    };
    const Case cases[] = {
        {"second_invocation_does_not_re_prompt", 2, "second_invocation_does_not_re_prompt.2.txt"},
        {"a/../b c", 1, "a_.._b_c.1.txt"},
        {"..", 1, "_...1.txt"},
        {"", 3, "_.3.txt"},
        {"<unnamed>", 1, "_unnamed_.1.txt"},
        {"caf\xc3\xa9\n", 1, "caf___.1.txt"},
        {std::string(300, 'x'), 12, std::string(200, 'x') + ".12.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        EXPECT_EQ(primer::transcript_file_name(c.scenario, c.call), c.name);
    }
}

// ---------------------------------------------------------------- in the suite

// A hook that fails every scenario: exit code 3, after a line on each stream.
constexpr std::string_view FAILING_HOOK =
    "cat >/dev/null\nprintf 'tried\\n'\nprintf 'broke \\033[1m\\377\\n' >&2\nexit 3";

class Transcripts : public ::testing::Test {
protected:
    PrivateDir tmpdir_{"transcripttmp"};
    PrivateDir transcripts_{"transcripts"};

    SuiteResult run(std::vector<std::string> args, EnvChanges env) {
        env.insert(env.begin(), {{"TMPDIR", tmpdir_.path().string()},
                                 {"TESTRUN_THREADS", std::nullopt},
                                 {"TESTRUN_NOCAPTURE", std::nullopt},
                                 {"TESTRUN_BACKTRACE", std::nullopt},
                                 {"PRIMER_HOOK_RUNNER", std::nullopt},
                                 {"PRIMER_HOOK_TIMEOUT", std::nullopt}});
        SuiteRun suite{.args = std::move(args), .env = std::move(env)};
        suite.watchdog = std::chrono::seconds(120);
        const SuiteResult result = selftest::run_suite(suite);
        EXPECT_TRUE(selftest::none_left(selftest::leftover_homes(tmpdir_.path())));
        return result;
    }

    EnvChanges with_transcripts() const {
        return {{"PRIMER_HOOK_TRANSCRIPTS", transcripts_.path().string()}};
    }

    // The one directory the run made in the transcripts directory.
    fs::path run_directory() const {
        std::vector<fs::path> made;
        for (const auto& entry : fs::directory_iterator(transcripts_.path()))
            made.push_back(entry.path());
        EXPECT_EQ(made.size(), 1u);
        return made.empty() ? fs::path() : made.front();
    }
};

// The "hook transcript: PATH" lines of one scenario's section of the report.
std::vector<std::string> named_transcripts(const std::string& out, std::string_view scenario) {
    const std::string heading = "---- " + std::string(scenario) + " stdout ----\n";
    const auto section = out.find(heading);
    if (section == std::string::npos) return {};
    const auto end = out.find("\n---- ", section + heading.size());
    const std::string text =
        out.substr(section, end == std::string::npos ? std::string::npos : end - section);
    std::vector<std::string> paths;
    constexpr std::string_view LEAD = "\nhook transcript: ";
    for (auto at = text.find(LEAD); at != std::string::npos; at = text.find(LEAD, at + 1)) {
        const auto start = at + LEAD.size();
        paths.push_back(text.substr(start, text.find('\n', start) - start));
    }
    return paths;
}

// Each failing scenario's output names the transcript of each hook run it
// made, and each transcript says what was started, with what, and how it
// ended: the author reads the cause there, whatever the failure text shows.
TEST_F(Transcripts, EveryFailingScenarioNamesATranscriptOfEachHookRun) {
    FakeHook hook(FAILING_HOOK);
    const SuiteResult result = run({"--test-threads", "3"}, with_transcripts());
    ASSERT_EQ(result.describe(), "exit 101") << result.err;
    EXPECT_EQ(result.err, "");
    const fs::path directory = run_directory();
    std::size_t files = 0;
    for (const testrun::TestDescriptor& entry : primer::SCENARIO_REGISTRY) {
        SCOPED_TRACE(entry.name);
        // Every scenario stops at its first failing hook run.
        const std::vector<std::string> named = named_transcripts(result.out, entry.name);
        ASSERT_EQ(
            named,
            std::vector<std::string>{(directory / (std::string(entry.name) + ".1.txt")).string()})
            << result.out;
        const std::string text = selftest::read_file(named.front());
        EXPECT_TRUE(selftest::starts_with(text, "hook run 1 of scenario " +
                                                    std::string(entry.name) +
                                                    "\n\n"
                                                    "program: " +
                                                    hook.path().string() +
                                                    "\n"
                                                    "arguments: \"hook-check\"\n"));
        EXPECT_TRUE(contains(text, "\nstandard input ("));
        EXPECT_TRUE(contains(text, "\nended: exit code 3, after "));
        EXPECT_TRUE(contains(text, "\nstandard output (6 bytes):\n  | tried\n"));
        EXPECT_TRUE(contains(text, "\nstandard error (12 bytes):\n  | broke \\x1b[1m\\xff\n"));
        ++files;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(files));
}

// Transcripts change nothing else: the report is the same, less the lines
// that name them, and standard error stays as it was.
TEST_F(Transcripts, TheReportChangesOnlyByTheLinesThatNameThem) {
    FakeHook hook(FAILING_HOOK);
    const std::vector<std::string> args = {"--test-threads", "1",
                                           "primer_body_contains_verbatim_blurb",
                                           "second_invocation_does_not_re_prompt"};
    const SuiteResult plain = run(args, {{"PRIMER_HOOK_TRANSCRIPTS", std::nullopt}});
    const SuiteResult recorded = run(args, with_transcripts());
    const auto normalised = [](const std::string& out) {
        return selftest::replace_shape(selftest::normalise_finish_time(out), "' \\(\\d+\\) failed",
                                       "' (ID) failed");
    };
    const std::string without_names =
        selftest::replace_shape(recorded.out, "hook transcript: [^\n]+\n", "");
    EXPECT_NE(without_names, recorded.out);
    EXPECT_EQ(normalised(without_names), normalised(plain.out));
    EXPECT_EQ(recorded.err, plain.err);
    EXPECT_EQ(recorded.describe(), plain.describe());
}

// The whole transcript of a hook run that shows the primer, through a runner
// prefix: the runner as the program, the hook among its arguments, the
// payload, both streams, the home's entries and the sentinel.
TEST_F(Transcripts, ATranscriptReadsAsItsGoldenText) {
    FakeHook hook(selftest::recording_hook(selftest::well_behaved_body()) +
                  "\nmkdir -p \"$KVR_HOME/notes\"\nprintf 'x' > \"$KVR_HOME/notes/a\"\n"
                  "ln -s /nowhere \"$KVR_HOME/link\"\nprintf 'done\\n' >&2");
    const SuiteResult result = run(
        {"--exact", "first_install_emits_primer_and_writes_sentinel"},
        {{"PRIMER_HOOK_TRANSCRIPTS", transcripts_.path().string()}, {"PRIMER_HOOK_RUNNER", "env"}});
    ASSERT_EQ(result.describe(), "exit 0") << result.out << result.err;
    std::string text = selftest::read_file(run_directory() /
                                           "first_install_emits_primer_and_writes_sentinel.1.txt");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const auto replace_all = [&text](const std::string& from, const std::string& to) {
        for (auto at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    };
    replace_all(hook.path().string(), "HOOK");
    replace_all(tmpdir_.path().string(), "TMPDIR");
    replace_all(std::string(cwd), "CWD");
    text = selftest::replace_shape(text, "\\.tmp[A-Za-z0-9]{6}", ".tmpXXXXXX");
    text = selftest::replace_shape(text, "after \\d+\\.\\d{3}s", "after S.SSSs");
    text = selftest::replace_shape(text, "program: /[^\n]*/env\n", "program: ENV\n");
    selftest::expect_golden("transcript/first_install_through_a_runner.txt", text);
}

// The runs that go wrong have transcripts too: a runner that cannot be
// started, and a hook that removes the transcripts' directory (the scenario
// is judged as ever, and its output says the transcript could not be written).
TEST_F(Transcripts, RunsThatGoWrongAreRecordedOrSaidToBeMissing) {
    {
        FakeHook hook("exit 0");
        const SuiteResult result = run({"--exact", "sentinel_present_no_emit"},
                                       {{"PRIMER_HOOK_TRANSCRIPTS", transcripts_.path().string()},
                                        {"PRIMER_HOOK_RUNNER", "primer-no-such-runner -q"}});
        ASSERT_EQ(result.describe(), "exit 101") << result.err;
        const std::string text =
            selftest::read_file(run_directory() / "sentinel_present_no_emit.1.txt");
        EXPECT_TRUE(selftest::starts_with(text,
                                          "hook run 1 of scenario sentinel_present_no_emit\n\n"
                                          "program: primer-no-such-runner (not found on PATH)\n"
                                          "  (given as \"primer-no-such-runner\")\n"
                                          "arguments: \"-q\" \"" +
                                              hook.path().string() + "\" \"hook-check\"\n"));
        EXPECT_TRUE(contains(text,
                             "\nended: not started, or not waited for: Os { code: 2, kind: "
                             "NotFound, message: \"No such file or directory\" }, after "));
        EXPECT_TRUE(contains(text, "\nstandard output (0 bytes):\n  (nothing)\n"));
        fs::remove_all(run_directory());
    }
    FakeHook hook("rm -rf \"$PRIMER_HOOK_TRANSCRIPTS\"/run-*\nexit 0");
    const SuiteResult result =
        run({"--show-output", "--exact", "sentinel_present_no_emit"}, with_transcripts());
    ASSERT_EQ(result.describe(), "exit 0") << result.err;
    EXPECT_TRUE(selftest::contains_shape(
        result.out, "\nhook transcript: cannot write \"" + transcripts_.path().string() +
                        "/run-\\d{8}T\\d{6}Z-\\d+/sentinel_present_no_emit.1.txt\": Os \\{ code: "
                        "2, kind: NotFound, message: \"No such file or directory\" \\}\n"))
        << result.out;
}

// A DIR where no transcript can be written ends the run before the report
// prints anything, with a notice naming the variable; nothing waits on what
// DIR is (a FIFO nobody writes to included). Listing and help run as ever.
TEST_F(Transcripts, ADirectoryThatCannotBeUsedEndsTheRunWithAComplaint) {
    const fs::path file = tmpdir_.path() / "plain-file";
    std::ofstream(file) << "x";
    const fs::path fifo = tmpdir_.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string value;
        std::string complaint;
    };
    const std::string not_a_directory =
        R"(Os { code: 20, kind: NotADirectory, message: "Not a directory" })";
    const std::vector<Case> cases = {
        {file.string(), "PRIMER_HOOK_TRANSCRIPTS: no transcript can be written in \"" +
                            file.string() + "\": cannot open directory \"" + file.string() +
                            "\": " + not_a_directory},
        {fifo.string(), "PRIMER_HOOK_TRANSCRIPTS: no transcript can be written in \"" +
                            fifo.string() + "\": cannot open directory \"" + fifo.string() +
                            "\": " + not_a_directory},
        {(file / "below").string(), "PRIMER_HOOK_TRANSCRIPTS: no transcript can be written in \"" +
                                        (file / "below").string() + "\": cannot open directory \"" +
                                        (file / "below").string() + "\": " + not_a_directory},
        {"",
         "PRIMER_HOOK_TRANSCRIPTS is set but empty; set it to the directory the hook's transcripts "
         "go to"},
    };
    FakeHook hook("exit 0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const SuiteResult result = run({}, {{"PRIMER_HOOK_TRANSCRIPTS", c.value}});
        ASSERT_EQ(result.describe(), "exit 101") << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(selftest::matches_shape(
            result.err, "\nthread 'main' \\(\\d+\\) failed at [^\n]+\n[^\n]+\nnote: [^\n]+\n"))
            << result.err;
        EXPECT_TRUE(contains(result.err, "\n" + c.complaint + "\n"));
        for (const std::vector<std::string>& other :
             {std::vector<std::string>{"--list"}, {"--help"}}) {
            EXPECT_EQ(run(other, {{"PRIMER_HOOK_TRANSCRIPTS", c.value}}).describe(), "exit 0");
        }
    }
    EXPECT_EQ(selftest::read_file(file), "x");
}

// A missing DIR is made, with its parents.
TEST_F(Transcripts, AMissingDirectoryIsMade) {
    FakeHook hook("exit 0");
    const fs::path dir = transcripts_.path() / "new" / "deeper";
    const SuiteResult result =
        run({"--exact", "sentinel_present_no_emit"}, {{"PRIMER_HOOK_TRANSCRIPTS", dir.string()}});
    ASSERT_EQ(result.describe(), "exit 0") << result.err;
    std::vector<fs::path> runs;
    for (const auto& entry : fs::directory_iterator(dir)) runs.push_back(entry.path());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(fs::exists(runs.front() / "sentinel_present_no_emit.1.txt"));
}

// A directory the user may read but not write in is refused the same way.
// Our tests run as root, whom no permission stops: the check runs in a child
// that is nobody.
TEST(TranscriptPermissions, ADirectoryNobodyMayWriteInIsRefused) {
    // In /tmp, which nobody may pass through (our TMPDIR may be private).
    struct ReadOnlyForOthers {
        fs::path path;
        ReadOnlyForOthers() {
            char name[] = "/tmp/primer-transcripts.XXXXXX";
            if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
            path = name;
            fs::permissions(path, fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
        }
        ~ReadOnlyForOthers() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } const dir;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int status = selftest::run_as_nobody([&] {
        ::close(pipe_fds[0]);
        ::setenv("PRIMER_HOOK_TRANSCRIPTS", dir.path.c_str(), 1);
        const std::optional<std::string> message =
            selftest::failure_message_of(primer::open_hook_transcripts);
        const std::string text = message.value_or("(no notice)");
        return ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size())
                   ? 0
                   : 3;
    });
    ::close(pipe_fds[1]);
    std::string message;
    char buffer[1024];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        message.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(selftest::replace_shape(message, "run-\\d{8}T\\d{6}Z-\\d+", "run-TIME-PID"),
              "PRIMER_HOOK_TRANSCRIPTS: no transcript can be written in \"" + dir.path.string() +
                  "\": cannot create directory \"" + dir.path.string() +
                  "/run-TIME-PID\": Os { code: 13, kind: PermissionDenied, message: \"Permission "
                  "denied\" }");
}

}  // namespace
