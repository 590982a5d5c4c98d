// The built suite as a user starts it: what its command line and environment
// make it print, on which stream, and with which exit status, before any
// scenario runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "failure/failure_notice_printer.hpp"
#include "support/golden.hpp"
#include "support/private_dir.hpp"
#include "support/process_runner.hpp"
#include "support/text_scan.hpp"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// What run_suite hands back: the exit status and the two streams kept apart, so a test can tell
// that a text came out on the right one.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Only the variables named here reach the suite, so none of the runner's own
// variables leak in from the shell that runs this test; the sanitizers' settings
// are passed on so that a sanitized child behaves as configured.
Outcome run_suite(const std::vector<std::string>& args, const Env& env = {}) {
    selftest::ProcessRequest request;
    // The suite's path goes first as argv[0], and the usage line of the help repeats it, which is
    // why golden_help puts the same path into its expected text.
    request.argv.push_back(PRIMER_SUITE_EXE);
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.environment.push_back("PATH=/usr/bin:/bin");
    // A variable that is unset here is left out rather than passed on empty; getenv gives null for
    // it, and a std::string must not be built from null.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            request.environment.push_back(std::string(name) + "=" + value);
        }
    }
    // An empty value still makes an entry, such as "TESTRUN_UNSTABLE=", so the child sees the
    // variable as set but empty.
    for (const auto& [name, value] : env) request.environment.push_back(name + "=" + value);
    const selftest::ProcessResult result = selftest::run_process(request);
    // This has to be an EXPECT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one. After a signal the failure is recorded and the caller's
    // comparisons still run.
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    return Outcome{result.exit_code, result.out, result.err};
}

std::string golden_help() {
    // The usage line names the program as it was started: here, by its path.
    std::string help = selftest::read_golden("help.txt");
    const std::string program = "primer_first_run";
    // Replaces the first occurrence only. If the golden text lacked the name, find would give npos
    // and replace would throw std::out_of_range, which fails the calling test.
    help.replace(help.find(program), program.size(), PRIMER_SUITE_EXE);
    return help;
}

// The value is empty on purpose: with it, `-Z other` must get past the gate and fail on the
// option's own name, so being set is enough and the content does not matter.
const Env GATE{{"TESTRUN_UNSTABLE", ""}};

TEST(CommandLine, ErrorsGoToStandardErrorWithStatus101) {
    struct Case {
        std::vector<std::string> args;
        Env env;
        std::string line;
    };
    // The rows also fix which error wins. An unknown option is reported even after --help, so the
    // whole line is parsed before help is considered. The range and value checks come later, as
    // the help test below shows with `--test-threads 0`.
    const std::vector<Case> cases{
        {{"--bogus"}, {}, "error: Unrecognized option: 'bogus'\n"},
        {{"--help", "--bogus"}, {}, "error: Unrecognized option: 'bogus'\n"},
        {{"--skip"}, {}, "error: Argument to option 'skip' missing\n"},
        {{"--quiet=yes"}, {}, "error: Option 'quiet' does not take an argument\n"},
        {{"-q", "--quiet"}, {}, "error: Option 'quiet' given more than once\n"},
        {{"-Z", "unstable-options"},
         {},
         "error: the option `Z` is only accepted on an experimental build (set TESTRUN_UNSTABLE "
         "to allow it)\n"},
        {{"-Z", "other"}, GATE, "error: Unrecognized option to `Z`\n"},
        {{"--shuffle", "--fail-fast"},
         {},
         "error: the \"fail-fast\" flag is only accepted on an experimental build with "
         "`-Z unstable-options`\n"},
        {{"--shuffle-seed", "1"},
         {},
         "error: the \"shuffle-seed\" option is only accepted on an experimental build with "
         "`-Z unstable-options`\n"},
        {{"-Zunstable-options", "--shuffle-seed", "x"},
         GATE,
         "error: argument for --shuffle-seed must be a number (error: invalid digit found in "
         "string)\n"},
        {{"--include-ignored", "--ignored"},
         {},
         "error: the options --include-ignored and --ignored are mutually exclusive\n"},
        {{"--test-threads", "0"}, {}, "error: argument for --test-threads must not be 0\n"},
        {{"--test-threads=abc"},
         {},
         "error: argument for --test-threads must be a number > 0 (error: invalid digit found "
         "in string)\n"},
        {{"--test-threads="},
         {},
         "error: argument for --test-threads must be a number > 0 (error: cannot parse integer "
         "from empty string)\n"},
        {{"--color", "blue"},
         {},
         "error: argument for --color must be auto, always, or never (was blue)\n"},
        {{"--format", "JSON"},
         {},
         "error: argument for --format must be pretty, terse, json or junit (was JSON)\n"},
        {{"--format", "json"},
         {},
         "error: the \"json\" format is only accepted on an experimental build with "
         "`-Z unstable-options`\n"},
        // The deprecation warning belongs to a successful parse only.
        {{"--logfile", "never-created.log", "--color", "blue"},
         {},
         "error: argument for --color must be auto, always, or never (was blue)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Outcome outcome = run_suite(c.args, c.env);
        EXPECT_EQ(outcome.status, 101);
        EXPECT_EQ(outcome.out, "");
        // Compares the whole stream, final line break included, so an extra warning or a usage
        // hint after the error fails the row.
        EXPECT_EQ(outcome.err, c.line);
    }
    // The name is relative, so this looks in the test's own working directory; a file of that name
    // already lying there would fail the check too.
    EXPECT_FALSE(std::filesystem::exists("never-created.log"));
}

TEST(CommandLine, HelpGoesToStandardOutputWithStatus0) {
    const std::string help = golden_help();
    // The last two rows hold values that are errors on their own, a thread count of 0 and the
    // colour blue, and an ungated --fail-fast. Help must win over all three.
    const std::vector<std::vector<std::string>> cases{
        {"--help"},
        {"-h"},
        {"--help", "--test-threads", "0"},
        {"--fail-fast", "--color", "blue", "-h"},
    };
    for (const auto& args : cases) {
        // The trace holds just the last argument, so the second and the fourth row both show as
        // "-h".
        SCOPED_TRACE(args.back());
        const Outcome outcome = run_suite(args);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, help);
        EXPECT_EQ(outcome.err, "");
    }
}

// A fatal notice names the main thread; the thread id and the line and column
// of the check vary between builds.
std::string normalise_notice(const std::string& text) {
    // Turns "thread 'main' (4242)" into "thread 'main' (ID)"; a notice from a thread of another
    // name is left as it is and so fails the comparison.
    const std::string named =
        selftest::replace_shape(text, "thread 'main' \\(\\d+\\)", "thread 'main' (ID)");
    return selftest::replace_shape(
        named, "runner/src/[a-z_/]+\\.cpp:\\d+:\\d+:", [](std::string_view at) {
            // Keeps the path up to and including ".cpp" and drops the numbers:
            // "runner/src/cli/options.cpp:57:5:" becomes "runner/src/cli/options.cpp:LINE:COL:".
            // The file itself therefore stays part of what is checked.
            return std::string(at.substr(0, at.find(".cpp:") + 4)) + ":LINE:COL:";
        });
}

TEST(CommandLine, BadEnvironmentValueEndsWithANoticeOnTheMainThread) {
    struct Case {
        std::vector<std::string> args;
        Env env;
        std::string message;
    };
    // Each row breaks a different rule: "5" has no comma, "9,3" puts the warning limit above the
    // critical one, and "soon" is no number. The last row asks for a listing without any shuffle
    // option, and the bad seed must still end the run.
    const std::vector<Case> cases{
        {{"--report-time", "-Z", "unstable-options"},
         {{"TESTRUN_UNSTABLE", "1"}, {"TESTRUN_TIME_INTEGRATION", "5"}},
         "Duration variable TESTRUN_TIME_INTEGRATION expected to have 2 numbers separated by "
         "comma, but got 5"},
        {{"--ensure-time", "-Zunstable-options"},
         {{"TESTRUN_UNSTABLE", "1"}, {"TESTRUN_TIME_UNIT", "9,3"}},
         "Test execution warn time should be less or equal to the critical time"},
        {{"-Zunstable-options", "--list"},
         {{"TESTRUN_UNSTABLE", "1"}, {"TESTRUN_SHUFFLE_SEED", "soon"}},
         "TESTRUN_SHUFFLE_SEED is `soon`, should be a number."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome outcome = run_suite(c.args, c.env);
        EXPECT_EQ(outcome.status, 101);
        EXPECT_EQ(outcome.out, "");
        // The verb comes from the runner's own header, so a change of that word needs no edit
        // here, while the rest of the notice is spelled out.
        EXPECT_EQ(normalise_notice(outcome.err),
                  "\nthread 'main' (ID) " + std::string(testrun::detail::NOTICE_VERB) +
                      " at runner/src/cli/options.cpp:LINE:COL:\n" + c.message +
                      "\nnote: run with `TESTRUN_BACKTRACE=1` environment variable to display a "
                      "backtrace\n");
    }
}

TEST(CommandLine, LogfileWarningPrecedesTheReportWithoutALineBreak) {
    const selftest::PrivateDir scratch;
    // A reference into scratch, which therefore has to stay alive to the end of the test.
    const std::filesystem::path& dir = scratch.path();
    const std::string warning = "warning: `--logfile` is deprecated";

    const Outcome listing = run_suite({"--list", "--logfile", (dir / "run.log").string()});
    // A listing without the option serves as the reference, so the test need not know the names of
    // the scenarios.
    const Outcome plain = run_suite({"--list"});

    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(listing.err, "");
    // Were both listings empty, the last comparison would pass on the warning alone.
    EXPECT_FALSE(plain.out.empty());
    // The warning carries no line break, so the first listed test continues on its line, and it
    // belongs to standard output, as the empty error stream above confirms.
    EXPECT_EQ(listing.out, warning + plain.out);
}

}  // namespace
