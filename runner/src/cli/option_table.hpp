// The command-line options the runner knows: their names, whether they take a
// value, and their help texts, in the order the help text lists them. Both the
// parser and the help text read this one table.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace testrun {

struct OptionSpec {
    char short_name;             // '\0' when the option has none
    std::string_view long_name;  // empty when the option has none
    std::string_view hint;       // the value's name; empty for a flag
    std::string_view help;       // may hold line breaks; folded when printed
    bool listed;                 // shown in the help text

    constexpr bool takes_value() const noexcept { return !hint.empty(); }
    // How errors about a repeated option name it: the long name when it has one.
    constexpr std::string_view display_name() const noexcept {
        return long_name.empty() ? std::string_view(&short_name, 1) : long_name;
    }
};

// Positions in OPTION_TABLE, so the parser reads results by name.
enum class Opt : std::size_t {
    IncludeIgnored,
    Ignored,
    ForceRunInProcess,
    ExcludeShouldPanic,
    Test,
    Bench,
    List,
    FailFast,
    Help,
    Logfile,
    NoCapture,
    TestThreads,
    Skip,
    Quiet,
    Exact,
    Color,
    Format,
    ShowOutput,
    Unstable,
    ReportTime,
    EnsureTime,
    Shuffle,
    ShuffleSeed,
    NoCaptureAlias,
    Count
};

inline constexpr std::size_t OPTION_COUNT = static_cast<std::size_t>(Opt::Count);

inline constexpr std::array<OptionSpec, OPTION_COUNT> OPTION_TABLE{{
    {'\0', "include-ignored", "", "Run ignored and not ignored tests", true},
    {'\0', "ignored", "", "Run only ignored tests", true},
    {'\0', "force-run-in-process", "",
     "Force tests to run inside this process, even in a build whose failures end the "
     "process at once",
     true},
    {'\0', "exclude-should-panic", "", "Exclude tests marked as expected to fail", true},
    {'\0', "test", "", "Run tests and not benchmarks", true},
    {'\0', "bench", "", "Run benchmarks instead of tests", true},
    {'\0', "list", "", "List all tests and benchmarks", true},
    {'\0', "fail-fast", "", "Don't start new tests after the first failure", true},
    {'h', "help", "", "Display this message", true},
    {'\0', "logfile", "PATH", "Write logs to the specified file (deprecated)", true},
    {'\0', "no-capture", "", "don't capture stdout/stderr of each task, allow printing directly",
     true},
    {'\0', "test-threads", "n_threads", "Number of threads used for running tests in parallel",
     true},
    {'\0', "skip", "FILTER",
     "Skip tests whose names contain FILTER (this flag can be used multiple times)", true},
    {'q', "quiet", "",
     "Display one character per test instead of one line. Alias to --format=terse", true},
    {'\0', "exact", "", "Exactly match filters rather than by substring", true},
    {'\0', "color", "auto|always|never",
     "Configure coloring of output:\n"
     "auto   = colorize if stdout is a tty and tests are run on serially (default);\n"
     "always = always colorize output;\n"
     "never  = never colorize output;\n",
     true},
    {'\0', "format", "pretty|terse|json|junit",
     "Configure formatting of output:\n"
     "pretty = Print verbose output;\n"
     "terse  = Display one character per test;\n"
     "json   = Output a json document;\n"
     "junit  = Output a JUnit document",
     true},
    {'\0', "show-output", "", "Show captured stdout of successful tests", true},
    {'Z', "", "unstable-options",
     "Enable experimental-only flags:\n"
     "unstable-options = Allow use of experimental features",
     true},
    {'\0', "report-time", "",
     "Show the run time of each test.\n"
     "\n"
     "Slow tests are coloured by thresholds read from TESTRUN_TIME_UNIT, "
     "TESTRUN_TIME_INTEGRATION and TESTRUN_TIME_DOC, each written WARN_TIME,CRITICAL_TIME "
     "in milliseconds: 500,2000 means a warn time of 0.5 seconds and a critical time of 2 "
     "seconds.\n"
     "\n"
     "Not available for --format=terse",
     true},
    {'\0', "ensure-time", "",
     "Fail a test that runs for its critical time or longer.\n"
     "The thresholds come from the same variables, in the same WARN_TIME,CRITICAL_TIME form.",
     true},
    {'\0', "shuffle", "", "Run tests in random order", true},
    {'\0', "shuffle-seed", "SEED",
     "Run tests in random order; seed the random number generator with SEED", true},
    {'\0', "nocapture", "", "", false},
}};

// Each enumerator beside the name of the row it stands for, so that a row
// added, removed or moved in the table without the enum stops the build.
inline constexpr std::array<std::pair<Opt, std::string_view>, OPTION_COUNT> OPT_ROW_NAMES{{
    {Opt::IncludeIgnored, "include-ignored"},
    {Opt::Ignored, "ignored"},
    {Opt::ForceRunInProcess, "force-run-in-process"},
    {Opt::ExcludeShouldPanic, "exclude-should-panic"},
    {Opt::Test, "test"},
    {Opt::Bench, "bench"},
    {Opt::List, "list"},
    {Opt::FailFast, "fail-fast"},
    {Opt::Help, "help"},
    {Opt::Logfile, "logfile"},
    {Opt::NoCapture, "no-capture"},
    {Opt::TestThreads, "test-threads"},
    {Opt::Skip, "skip"},
    {Opt::Quiet, "quiet"},
    {Opt::Exact, "exact"},
    {Opt::Color, "color"},
    {Opt::Format, "format"},
    {Opt::ShowOutput, "show-output"},
    {Opt::Unstable, "Z"},
    {Opt::ReportTime, "report-time"},
    {Opt::EnsureTime, "ensure-time"},
    {Opt::Shuffle, "shuffle"},
    {Opt::ShuffleSeed, "shuffle-seed"},
    {Opt::NoCaptureAlias, "nocapture"},
}};

inline constexpr bool opt_follows_table() {
    for (std::size_t i = 0; i < OPTION_COUNT; ++i) {
        if (static_cast<std::size_t>(OPT_ROW_NAMES[i].first) != i) return false;
        if (OPTION_TABLE[i].display_name() != OPT_ROW_NAMES[i].second) return false;
    }
    return true;
}
static_assert(opt_follows_table(), "enum class Opt must follow OPTION_TABLE's row order");

inline constexpr const OptionSpec& option_spec(Opt option) {
    return OPTION_TABLE[static_cast<std::size_t>(option)];
}

}  // namespace testrun
