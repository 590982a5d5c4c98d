// The option parser in-process: arguments and an environment of our choosing
// in, RunOptions, help, an error line or a fatal notice out.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/help_text.hpp"
#include "support/golden.hpp"
#include "testrun/failure.hpp"
#include "testrun/options.hpp"

namespace {

using std::chrono::milliseconds;
using testrun::ColorMode;
using testrun::IgnoredPolicy;
using testrun::ReportFormat;
using testrun::RunOptions;
using testrun::TimingOptions;

// Each element is put in single quotes, so an empty list and a list holding one empty string stay
// apart: {} gives [] while {""} gives ['']. The --skip= and empty filter cases depend on that
// difference.
std::string describe(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", '" : "'") + texts[i] + "'";
    return out + "]";
}

// Warn and critical limits as plain counts joined by a slash, so {milliseconds(3),
// milliseconds(4)} becomes 3/4. The order matters, because a swapped pair then shows up as a
// different text.
std::string describe(const testrun::TimeLimits& limits) {
    return std::to_string(limits.warn.count()) + "/" + std::to_string(limits.critical.count());
}

// Every field on a line of its own, so a mismatch names the field.
std::string describe(const RunOptions& o) {
    // The cases compare this text and not the structs, so a field added to RunOptions goes
    // unnoticed by them until it is printed here too. Flags print as 0 or 1, enums as their
    // integer value, and an unset optional as a dash.
    std::ostringstream out;
    out << "list=" << o.list << "\nfilters=" << describe(o.filters) << "\nexact=" << o.exact
        << "\nskip=" << describe(o.skip)
        << "\nignored_policy=" << static_cast<int>(o.ignored_policy)
        << "\nexclude_expected_failures=" << o.exclude_expected_failures
        << "\nrun_tests=" << o.run_tests << "\nrun_benchmarks=" << o.run_benchmarks
        << "\nfail_fast=" << o.fail_fast << "\nforce_run_in_process=" << o.force_run_in_process
        << "\nno_capture=" << o.no_capture << "\nshow_output=" << o.show_output
        << "\ntest_threads=" << (o.test_threads ? std::to_string(*o.test_threads) : "-")
        << "\ncolor=" << static_cast<int>(o.color) << "\nformat=" << static_cast<int>(o.format)
        << "\nlogfile=" << o.logfile.value_or("-") << "\nshuffle=" << o.shuffle
        << "\nshuffle_seed=" << (o.shuffle_seed ? std::to_string(*o.shuffle_seed) : "-");
    // Timing that is switched on but left at its defaults must not look like timing that is off.
    // The first prints its limits, the second only timing=-, which is what lets the "defaults"
    // case tell whether --report-time took effect.
    if (o.timing) {
        out << "\ntiming: enforce=" << o.timing->enforce << " unit=" << describe(o.timing->unit)
            << " integration=" << describe(o.timing->integration)
            << " doc=" << describe(o.timing->doc);
    } else {
        out << "\ntiming=-";
    }
    // The closing newline belongs to the format: options() and outcome() append "warning="
    // directly to this text, and it has to start a line of its own.
    return out.str() + "\n";
}

using Edit = std::function<void(RunOptions&)>;

// What a case expects, in the same text form as what the parser gave.
std::string options(const Edit& edit = {}, std::string_view warning = {}) {
    // Expectations start from a default-constructed RunOptions, so a case states only what differs
    // from the defaults, and a change of default moves both sides together. A default Edit is an
    // empty std::function, and calling one throws std::bad_function_call, hence the test before
    // the call.
    RunOptions expected;
    if (edit) edit(expected);
    return "options:\n" + describe(expected) + "warning=" + std::string(warning);
}
// A returned error and a thrown notice get different prefixes, so a case fails when the right
// message arrives by the wrong route. The same prefixes are built from the real result in
// outcome().
std::string error(std::string_view message) { return "error: " + std::string(message); }
std::string fatal(std::string_view message) { return "fatal: " + std::string(message); }
const std::string HELP = "help";

using Env = std::vector<std::pair<std::string, std::string>>;

// Reduces the possible endings of a parse to one string, so that a single EXPECT_EQ covers them.
// The program path goes in front because the parser takes element 0 as the path and looks for
// options after it; callers pass only what follows.
std::string outcome(const std::vector<std::string>& rest, const Env& env) {
    std::vector<std::string> args{"primer_first_run"};
    args.insert(args.end(), rest.begin(), rest.end());
    testrun::MapEnvironment environment;
    // Variables go into a map environment and not into the process, so cases cannot affect one
    // another and whatever the shell exports has no influence on the result.
    for (const auto& [name, value] : env) environment.set(name, value);
    try {
        const testrun::ParseResult parsed = testrun::parse_options(args, environment);
        // The warning is printed even when it is empty, so a successful parse that warns without
        // cause fails the comparison just as a missing warning does.
        if (const auto* o = std::get_if<RunOptions>(&parsed.result)) {
            return "options:\n" + describe(*o) + "warning=" + parsed.warning;
        }
        // Only a successful parse may carry the --logfile warning.
        const std::string stray = parsed.warning.empty() ? "" : " + warning " + parsed.warning;
        // A stray warning is tacked on to the text, so a help request that also warned reads "help
        // + warning ..." and no longer equals HELP. The error branch below is guarded in the same
        // way.
        if (std::holds_alternative<testrun::HelpRequested>(parsed.result)) return HELP + stray;
        return error(std::get<testrun::OptionsError>(parsed.result).message) + stray;
    } catch (const testrun::FailureNotice& notice) {
        // Bad values in environment variables leave the parser as an exception and not through
        // ParseResult. Only FailureNotice is turned into text here; another exception type passes
        // through and fails the test itself.
        return fatal(notice.message());
    }
}

// The tables fill this by position: label, arguments, environment, expected text. Two neighbouring
// fields are brace lists, so when both are written as {} the order is the only thing that tells
// them apart.
struct Case {
    const char* what;
    std::vector<std::string> args;  // after the program path
    Env env;
    std::string expected;
};

// Runs a whole table without stopping at the first mismatch: EXPECT_EQ records the failure and the
// loop goes on. The trace adds the label of the row, since the reported line is the same for each
// of them.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome(c.args, c.env), c.expected);
    }
}

// The first of two keys to the experimental options; the second is Z below. The variable only has
// to be present, as the case with an empty value shows.
const Env GATE{{"TESTRUN_UNSTABLE", "1"}};
// Two separate elements, the option and its value, as a shell would pass them. The joined spelling
// -Zunstable-options has cases of its own.
const std::vector<std::string> Z{"-Z", "unstable-options"};

// Takes the list by value and puts the two elements in front, so with_z({"--shuffle"}) yields -Z,
// unstable-options, --shuffle. An argument that is itself another -Z therefore makes a repeated
// option, which one grammar case uses on purpose.
std::vector<std::string> with_z(std::vector<std::string> rest) {
    rest.insert(rest.begin(), Z.begin(), Z.end());
    return rest;
}

// Adds the gate variable to a copy, leaving GATE unchanged. Cases that need both keys combine this
// with Z or with_z(); using it alone checks that the variable by itself admits nothing.
Env with_gate(Env env) {
    env.insert(env.begin(), GATE.begin(), GATE.end());
    return env;
}

const std::string GATE_CLOSED =
    "the option `Z` is only accepted on an experimental build (set TESTRUN_UNSTABLE to allow it)";
// Builds the refusal for one option, where kind is the word flag, option or format. For example,
// experimental("json", "format") gives: the "json" format is only accepted on an experimental
// build with `-Z unstable-options`.
std::string experimental(std::string_view what, std::string_view kind) {
    return error("the \"" + std::string(what) + "\" " + std::string(kind) +
                 " is only accepted on an experimental build with `-Z unstable-options`");
}

// Covers how elements are split into options, values and filters, before values get a meaning.
// Messages use the long name where there is one, so -qq complains about 'quiet', and an unknown
// option is named without dashes or inline value. A bare equals sign already counts as giving a
// value, so --exact= is refused while --skip= stores an empty string.
TEST(ParseOptions, Grammar) {
    run_cases({
        {"no arguments: every default", {}, {}, options()},
        {"unknown long option", {"--bogus"}, {}, error("Unrecognized option: 'bogus'")},
        {"unknown long option named without its value",
         {"--bogus=1"},
         {},
         error("Unrecognized option: 'bogus'")},
        {"long names are never abbreviated", {"--exa"}, {}, error("Unrecognized option: 'exa'")},
        {"unknown short option", {"-x"}, {}, error("Unrecognized option: 'x'")},
        {"unknown letter inside a group", {"-qx"}, {}, error("Unrecognized option: 'x'")},
        {"grammar errors come before help",
         {"--help", "--bogus"},
         {},
         error("Unrecognized option: 'bogus'")},
        {"flag with inline value",
         {"--quiet=1"},
         {},
         error("Option 'quiet' does not take an argument")},
        {"flag with empty inline value",
         {"--exact="},
         {},
         error("Option 'exact' does not take an argument")},
        {"final --skip without value", {"--skip"}, {}, error("Argument to option 'skip' missing")},
        {"final -Z without value", {"-Z"}, {}, error("Argument to option 'Z' missing")},
        {"final --test-threads without value",
         {"--exact", "--test-threads"},
         {},
         error("Argument to option 'test-threads' missing")},
        {"repeated flag", {"--exact", "--exact"}, {}, error("Option 'exact' given more than once")},
        {"-q and --quiet are one option",
         {"-q", "--quiet"},
         {},
         error("Option 'quiet' given more than once")},
        {"-q twice in one group", {"-qq"}, {}, error("Option 'quiet' given more than once")},
        {"-h and --help are one option",
         {"-h", "--help"},
         {},
         error("Option 'help' given more than once")},
        {"repeated option with a value",
         {"--color", "always", "--color=never"},
         {},
         error("Option 'color' given more than once")},
        {"repeated short-only option", with_z({"-Zunstable-options"}), GATE,
         error("Option 'Z' given more than once")},
        {"--nocapture twice",
         {"--nocapture", "--nocapture"},
         {},
         error("Option 'nocapture' given more than once")},
        {"--nocapture and --no-capture are distinct options",
         {"--nocapture", "--no-capture"},
         {},
         options([](RunOptions& o) { o.no_capture = true; })},
        {"--skip repeats, in order", {"--skip", "b", "--skip=a"}, {}, options([](RunOptions& o) {
             // Mixing the separate and the inline form keeps command-line order: b came first and
             // stays first, with no sorting.
             o.skip = {"b", "a"};
         })},
        {"a value is the next element whatever it looks like",
         {"--skip", "--exact"},
         {},
         options([](RunOptions& o) { o.skip = {"--exact"}; })},
        {"a dash value", {"--skip", "-q"}, {}, options([](RunOptions& o) { o.skip = {"-q"}; })},
        {"empty inline value is kept", {"--skip="}, {}, options([](RunOptions& o) {
             // One empty entry, not an empty list. The text form shows [''] here, so a parser that
             // dropped the empty value would fail.
             o.skip = {""};
         })},
        {"inline value keeps later equals signs",
         {"--logfile=a=b"},
         {},
         options([](RunOptions& o) { o.logfile = "a=b"; }, "warning: `--logfile` is deprecated")},
        {"free arguments anywhere, in order",
         {"b", "--exact", "a", "c"},
         {},
         options([](RunOptions& o) {
             // An option between filters does not end the list of filters: b, a and c are
             // collected around --exact, which still takes effect.
             o.filters = {"b", "a", "c"};
             o.exact = true;
         })},
        {"-- ends options", {"x", "--", "--exact", "-q", "--"}, {}, options([](RunOptions& o) {
             // Only the first -- is consumed as the separator. What follows is taken literally, so
             // --exact becomes a filter while the exact flag stays off, and the second -- is a
             // filter as well.
             o.filters = {"x", "--exact", "-q", "--"};
         })},
        {"- alone is a filter", {"-"}, {}, options([](RunOptions& o) { o.filters = {"-"}; })},
        {"empty element is a filter", {""}, {}, options([](RunOptions& o) { o.filters = {""}; })},
        {"a group ends at a letter taking a value",
         {"-qZunstable-options"},
         GATE,
         options([](RunOptions& o) { o.format = ReportFormat::Terse; })},
    });
}

// Fixes the place of help in the order of checks: after the grammar, before the gate, the
// environment and the values. Each row carries something that would otherwise end the parse
// differently. With the gate open and --report-time given, for instance, a TESTRUN_TIME_UNIT of 5
// is fatal for lack of a comma, yet -h still gives help.
TEST(ParseOptions, HelpWinsOverEverythingButGrammar) {
    run_cases({
        {"--help", {"--help"}, {}, HELP},
        {"-h", {"-h"}, {}, HELP},
        {"-h in a group", {"-qh"}, {}, HELP},
        {"bad values are not checked",
         {"--help", "--test-threads", "0", "--color", "blue"},
         {},
         HELP},
        {"the gate is not checked", {"--fail-fast", "-Z", "unstable-options", "-h"}, {}, HELP},
        {"the environment is not read",
         {"-h", "--report-time", "-Z", "unstable-options"},
         with_gate({{"TESTRUN_TIME_UNIT", "5"}}),
         HELP},
        {"no warning with help", {"--logfile", "x", "-h"}, {}, HELP},
    });
}

// Experimental options need both the gate variable and -Z unstable-options. When -Z is given, the
// variable is checked first, then the value of -Z, and only then the individual flags. The flags
// are tested in a fixed order: --shuffle --ensure-time --fail-fast --exclude-should-panic reports
// exclude-should-panic although it came last. Reordering the checks changes which message the user
// sees.
TEST(ParseOptions, ExperimentalGate) {
    run_cases({
        {"-Z without the gate variable", Z, {}, error(GATE_CLOSED)},
        {"gate variable with an empty value admits", Z, {{"TESTRUN_UNSTABLE", ""}}, options()},
        {"-Z and its value in one element", {"-Zunstable-options"}, GATE, options()},
        {"-Z with another value", {"-Z", "stable"}, GATE, error("Unrecognized option to `Z`")},
        {"the gate variable is checked before the value", {"-Z", "stable"}, {}, error(GATE_CLOSED)},
        {"the gate comes before the experimental flags",
         {"--fail-fast", "-Z", "x"},
         GATE,
         error("Unrecognized option to `Z`")},
        {"the gate variable alone admits nothing",
         {"--fail-fast"},
         GATE,
         experimental("fail-fast", "flag")},
        {"--force-run-in-process refused",
         {"--force-run-in-process"},
         {},
         experimental("force-run-in-process", "flag")},
        {"--exclude-should-panic refused",
         {"--exclude-should-panic"},
         {},
         experimental("exclude-should-panic", "flag")},
        {"--report-time refused", {"--report-time"}, {}, experimental("report-time", "flag")},
        {"--ensure-time refused", {"--ensure-time"}, {}, experimental("ensure-time", "flag")},
        {"--shuffle refused", {"--shuffle"}, {}, experimental("shuffle", "flag")},
        {"--shuffle-seed refused as an option",
         {"--shuffle-seed", "1"},
         {},
         experimental("shuffle-seed", "option")},
        {"--shuffle-seed refused before its value is read",
         {"--shuffle-seed", "x"},
         {},
         experimental("shuffle-seed", "option")},
        {"json refused", {"--format", "json"}, {}, experimental("json", "format")},
        {"junit refused", {"--format=junit"}, {}, experimental("junit", "format")},
        {"flags in their fixed order, not command-line order",
         {"--shuffle", "--ensure-time", "--fail-fast", "--exclude-should-panic"},
         {},
         experimental("exclude-should-panic", "flag")},
        {"--report-time before --ensure-time",
         {"--ensure-time", "--report-time"},
         {},
         experimental("report-time", "flag")},
        {"--fail-fast before --shuffle",
         {"--shuffle", "--fail-fast"},
         {},
         experimental("fail-fast", "flag")},
        {"refused flag before a time variable is read",
         {"--report-time"},
         {{"TESTRUN_TIME_INTEGRATION", "5"}},
         experimental("report-time", "flag")},
        {"admitted flags",
         with_z({"--force-run-in-process", "--exclude-should-panic", "--fail-fast"}), GATE,
         options([](RunOptions& o) {
             // These three assignments are independent of one another. Note that
             // --exclude-should-panic is stored in exclude_expected_failures, so the option and
             // the field do not share a name.
             o.force_run_in_process = true;
             o.exclude_expected_failures = true;
             o.fail_fast = true;
         })},
        {"admitted json", with_z({"--format", "json"}), GATE,
         options([](RunOptions& o) { o.format = ReportFormat::Json; })},
        {"admitted junit", with_z({"--format", "junit"}), GATE,
         options([](RunOptions& o) { o.format = ReportFormat::Junit; })},
    });
}

// The shuffle variables are read only once both keys are present, so before that even a seed that
// is not a number does no harm. After admission the same mistake ends in two ways: a bad
// --shuffle-seed is a returned error, a bad TESTRUN_SHUFFLE_SEED a thrown notice.
TEST(ParseOptions, Shuffle) {
    const auto shuffled = [](std::optional<std::uint64_t> seed) {
        // Expects shuffling to be on. With std::nullopt the seed must stay unset, which shows that
        // the parser does not invent one of its own.
        return options([seed](RunOptions& o) {
            o.shuffle = true;
            o.shuffle_seed = seed;
        });
    };
    // A seed alone does not turn shuffling on, so only shuffle_seed changes here and shuffle keeps
    // its default.
    const auto seeded = [](std::uint64_t seed) {
        return options([seed](RunOptions& o) { o.shuffle_seed = seed; });
    };
    // For TESTRUN_SHUFFLE only the exact text 0 means off; an empty value and 00 both turn
    // shuffling on. The seed rows sit on the 64-bit edge: 18446744073709551615 is 2^64 - 1 and
    // accepted, one more is refused. The byte 0xff cannot occur in UTF-8, so that variable is
    // treated as unset and is not an error.
    run_cases({
        {"variables have no effect without admission",
         {},
         {{"TESTRUN_SHUFFLE", "1"}, {"TESTRUN_SHUFFLE_SEED", "not a number"}},
         options()},
        {"variables have no effect with the gate variable alone",
         {},
         with_gate({{"TESTRUN_SHUFFLE", "1"}, {"TESTRUN_SHUFFLE_SEED", "5"}}),
         options()},
        {"--shuffle", with_z({"--shuffle"}), GATE, shuffled(std::nullopt)},
        {"--shuffle overrides the variable", with_z({"--shuffle"}),
         with_gate({{"TESTRUN_SHUFFLE", "0"}}), shuffled(std::nullopt)},
        {"shuffle variable 0", Z, with_gate({{"TESTRUN_SHUFFLE", "0"}}), options()},
        {"shuffle variable empty", Z, with_gate({{"TESTRUN_SHUFFLE", ""}}), shuffled(std::nullopt)},
        {"shuffle variable 00", Z, with_gate({{"TESTRUN_SHUFFLE", "00"}}), shuffled(std::nullopt)},
        {"--shuffle-seed", with_z({"--shuffle-seed", "42"}), GATE, seeded(42)},
        {"--shuffle-seed with +", with_z({"--shuffle-seed=+7"}), GATE, seeded(7)},
        {"--shuffle-seed largest", with_z({"--shuffle-seed", "18446744073709551615"}), GATE,
         seeded(18446744073709551615ULL)},
        {"--shuffle-seed not a number", with_z({"--shuffle-seed", "x"}), GATE,
         error("argument for --shuffle-seed must be a number (error: invalid digit found in "
               "string)")},
        {"--shuffle-seed empty", with_z({"--shuffle-seed="}), GATE,
         error("argument for --shuffle-seed must be a number (error: cannot parse integer from "
               "empty string)")},
        {"--shuffle-seed too large", with_z({"--shuffle-seed", "18446744073709551616"}), GATE,
         error("argument for --shuffle-seed must be a number (error: number too large to fit in "
               "target type)")},
        {"--shuffle-seed wins over the variable, which is not read",
         with_z({"--shuffle-seed", "3"}), with_gate({{"TESTRUN_SHUFFLE_SEED", "abc"}}), seeded(3)},
        {"seed variable", Z, with_gate({{"TESTRUN_SHUFFLE_SEED", "+12"}}), seeded(12)},
        {"both variables", Z, with_gate({{"TESTRUN_SHUFFLE", "1"}, {"TESTRUN_SHUFFLE_SEED", "9"}}),
         shuffled(9)},
        {"seed variable not a number", Z, with_gate({{"TESTRUN_SHUFFLE_SEED", "abc"}}),
         fatal("TESTRUN_SHUFFLE_SEED is `abc`, should be a number.")},
        {"seed variable empty", Z, with_gate({{"TESTRUN_SHUFFLE_SEED", ""}}),
         fatal("TESTRUN_SHUFFLE_SEED is ``, should be a number.")},
        {"seed variable too large", Z,
         with_gate({{"TESTRUN_SHUFFLE_SEED", "99999999999999999999"}}),
         fatal("TESTRUN_SHUFFLE_SEED is `99999999999999999999`, should be a number.")},
        {"seed variable not UTF-8 counts as unset", Z,
         with_gate({{"TESTRUN_SHUFFLE_SEED", "\xff"}}), options()},
    });
}

// Each time variable holds warn,critical in milliseconds and is read only when --report-time or
// --ensure-time is given and admitted. The value is split at the first comma, both parts must be
// numbers, and warn must not exceed critical. Failures are thrown as notices, and they come before
// complaints about later options such as --color.
TEST(ParseOptions, TimingVariables) {
    const auto timed = [](const Edit& edit) {
        return options([edit](RunOptions& o) {
            // The optional has to be filled before the edit runs, because the edits write through
            // o.timing->. Called with {}, the edit is an empty function and the default limits
            // remain as the expectation.
            o.timing = TimingOptions{};
            if (edit) edit(o);
        });
    };
    // Most of the malformed values are tried on this one variable, with the gate already open, so
    // a row only has to state the raw text.
    const auto integration = [](std::string value) {
        return with_gate({{"TESTRUN_TIME_INTEGRATION", std::move(value)}});
    };
    const std::vector<std::string> report = with_z({"--report-time"});
    // Two rows show that the text is not trimmed or split further. "10, 20" gives the parts "10"
    // and " 20", and the space makes the second invalid. "1,2,3" gives "1" and "2,3", so the
    // message quotes 2,3.
    run_cases({
        {"defaults", report, GATE, timed({})},
        {"--ensure-time enforces", with_z({"--ensure-time"}), GATE,
         timed([](RunOptions& o) { o.timing->enforce = true; })},
        {"both flags", with_z({"--ensure-time", "--report-time"}), GATE,
         timed([](RunOptions& o) { o.timing->enforce = true; })},
        {"each variable sets its own category", report,
         with_gate({{"TESTRUN_TIME_UNIT", "1,2"},
                    {"TESTRUN_TIME_INTEGRATION", "3,4"},
                    {"TESTRUN_TIME_DOC", "+5,6"}}),
         timed([](RunOptions& o) {
             // Six different numbers make a mix-up between categories, or between warn and
             // critical, visible. The doc value is written +5,6, so a leading plus sign is
             // accepted here too.
             o.timing->unit = {milliseconds(1), milliseconds(2)};
             o.timing->integration = {milliseconds(3), milliseconds(4)};
             o.timing->doc = {milliseconds(5), milliseconds(6)};
         })},
        {"--ensure-time reads the variables too", with_z({"--ensure-time"}), integration("7,8"),
         timed([](RunOptions& o) {
             // Only the integration limits change; the unit and doc limits keep their defaults
             // because their variables are not set.
             o.timing->enforce = true;
             o.timing->integration = {milliseconds(7), milliseconds(8)};
         })},
        {"equal warn and critical", report, integration("200,200"), timed([](RunOptions& o) {
             // The boundary of the warn check: equal limits pass, while 300,200 is refused.
             o.timing->integration = {milliseconds(200), milliseconds(200)};
         })},
        {"missing comma", report, integration("5"),
         fatal("Duration variable TESTRUN_TIME_INTEGRATION expected to have 2 numbers separated by "
               "comma, but got 5")},
        {"empty value has no comma", report, integration(""),
         fatal("Duration variable TESTRUN_TIME_INTEGRATION expected to have 2 numbers separated by "
               "comma, but got ")},
        {"warn part not a number", report, integration("abc,10"),
         fatal(
             "Duration value in variable TESTRUN_TIME_INTEGRATION is expected to be a number, but "
             "got abc")},
        {"critical part with a space, shown as written", report, integration("10, 20"),
         fatal(
             "Duration value in variable TESTRUN_TIME_INTEGRATION is expected to be a number, but "
             "got  20")},
        {"split at the first comma", report, integration("1,2,3"),
         fatal(
             "Duration value in variable TESTRUN_TIME_INTEGRATION is expected to be a number, but "
             "got 2,3")},
        {"empty warn part", report, integration(",5"),
         fatal(
             "Duration value in variable TESTRUN_TIME_INTEGRATION is expected to be a number, but "
             "got ")},
        {"warn above critical", report, integration("300,200"),
         fatal("Test execution warn time should be less or equal to the critical time")},
        {"unit is read before doc", report,
         with_gate({{"TESTRUN_TIME_DOC", "x"}, {"TESTRUN_TIME_UNIT", "y"}}),
         fatal("Duration variable TESTRUN_TIME_UNIT expected to have 2 numbers separated by comma, "
               "but got y")},
        {"not UTF-8 counts as unset", report, integration("\xff,1"), timed({})},
        {"never read without --report-time or --ensure-time", Z,
         with_gate({{"TESTRUN_TIME_UNIT", "5"}, {"TESTRUN_TIME_INTEGRATION", "300,200"}}),
         options()},
        {"a fatal time variable comes before later option errors",
         with_z({"--report-time", "--color", "blue"}), integration("5"),
         fatal("Duration variable TESTRUN_TIME_INTEGRATION expected to have 2 numbers separated by "
               "comma, but got 5")},
    });
}

// Without the option, TESTRUN_NOCAPTURE decides, by the same rule as TESTRUN_SHUFFLE: exactly 0 is
// off, while an empty value, 00 and 1 are on. The byte 0xc3 starts a two-byte UTF-8 sequence that
// never ends, so that value counts as unset. Unlike the shuffle variables, this one needs no
// admission.
TEST(ParseOptions, NoCapture) {
    const std::string captured = options();
    const std::string not_captured = options([](RunOptions& o) { o.no_capture = true; });
    run_cases({
        {"variable unset", {}, {}, captured},
        {"variable empty", {}, {{"TESTRUN_NOCAPTURE", ""}}, not_captured},
        {"variable 0", {}, {{"TESTRUN_NOCAPTURE", "0"}}, captured},
        {"variable 00", {}, {{"TESTRUN_NOCAPTURE", "00"}}, not_captured},
        {"variable 1", {}, {{"TESTRUN_NOCAPTURE", "1"}}, not_captured},
        {"variable not UTF-8", {}, {{"TESTRUN_NOCAPTURE", "\xc3"}}, captured},
        {"--no-capture over variable 0",
         {"--no-capture"},
         {{"TESTRUN_NOCAPTURE", "0"}},
         not_captured},
        {"--nocapture", {"--nocapture"}, {}, not_captured},
    });
}

// Covers the meaning of option values and the order in which they are checked. The rows near the
// end each contain two mistakes and fix which is reported: shuffle seed, then the ignored clash,
// then threads, colour and format. For example, --color blue --test-threads 0 complains about the
// threads.
TEST(ParseOptions, Values) {
    run_cases({
        {"--include-ignored", {"--include-ignored"}, {}, options([](RunOptions& o) {
             // Include and Only are separate policies of one field, which is why giving both
             // options is an error and not a case of the last one winning.
             o.ignored_policy = IgnoredPolicy::Include;
         })},
        {"--ignored", {"--ignored"}, {}, options([](RunOptions& o) {
             o.ignored_policy = IgnoredPolicy::Only;
         })},
        {"--include-ignored with --ignored",
         {"--ignored", "--include-ignored"},
         {},
         error("the options --include-ignored and --ignored are mutually exclusive")},
        {"--bench alone", {"--bench"}, {}, options([](RunOptions& o) {
             // Asking for benchmarks alone switches tests off, although tests run by default.
             // Adding --test keeps them on, as the next row shows, and --test alone equals the
             // default.
             o.run_tests = false;
             o.run_benchmarks = true;
         })},
        {"--bench with --test", {"--test", "--bench"}, {}, options([](RunOptions& o) {
             o.run_benchmarks = true;
         })},
        {"--test alone", {"--test"}, {}, options()},
        {"plain flags", {"--list", "--exact", "--show-output"}, {}, options([](RunOptions& o) {
             o.list = true;
             o.exact = true;
             o.show_output = true;
         })},
        {"--test-threads", {"--test-threads", "3"}, {}, options([](RunOptions& o) {
             // Zero is rejected after parsing, by value and not by spelling: 0, 00 and +0 all get
             // the "must not be 0" message. -4 fails earlier, since a minus sign is not a digit to
             // the number parser.
             o.test_threads = 3;
         })},
        {"--test-threads +4", {"--test-threads=+4"}, {}, options([](RunOptions& o) {
             o.test_threads = 4;
         })},
        {"--test-threads 0",
         {"--test-threads", "0"},
         {},
         error("argument for --test-threads must not be 0")},
        {"--test-threads 00",
         {"--test-threads", "00"},
         {},
         error("argument for --test-threads must not be 0")},
        {"--test-threads +0",
         {"--test-threads", "+0"},
         {},
         error("argument for --test-threads must not be 0")},
        {"--test-threads abc",
         {"--test-threads", "abc"},
         {},
         error("argument for --test-threads must be a number > 0 (error: invalid digit found in "
               "string)")},
        {"--test-threads -4",
         {"--test-threads", "-4"},
         {},
         error("argument for --test-threads must be a number > 0 (error: invalid digit found in "
               "string)")},
        {"--test-threads empty",
         {"--test-threads="},
         {},
         error("argument for --test-threads must be a number > 0 (error: cannot parse integer "
               "from empty string)")},
        {"--color auto", {"--color", "auto"}, {}, options()},
        {"--color always", {"--color", "always"}, {}, options([](RunOptions& o) {
             o.color = ColorMode::Always;
         })},
        {"--color never", {"--color=never"}, {}, options([](RunOptions& o) {
             o.color = ColorMode::Never;
         })},
        {"--color blue",
         {"--color", "blue"},
         {},
         error("argument for --color must be auto, always, or never (was blue)")},
        {"--color is case-sensitive",
         {"--color", "Always"},
         {},
         error("argument for --color must be auto, always, or never (was Always)")},
        {"-q", {"-q"}, {}, options([](RunOptions& o) { o.format = ReportFormat::Terse; })},
        {"--format terse", {"--format", "terse"}, {}, options([](RunOptions& o) {
             // -q and --format terse lead to the same setting. When both -q and a --format are
             // given, the explicit format decides, so -q --format pretty ends at the default.
             o.format = ReportFormat::Terse;
         })},
        {"--format pretty wins over -q", {"-q", "--format", "pretty"}, {}, options()},
        {"--format is case-sensitive",
         {"--format", "JSON"},
         {},
         error("argument for --format must be pretty, terse, json or junit (was JSON)")},
        {"--format unknown even when admitted", with_z({"--format", "xml"}), GATE,
         error("argument for --format must be pretty, terse, json or junit (was xml)")},
        {"--report-time with terse is accepted", with_z({"--report-time", "-q"}), GATE,
         options([](RunOptions& o) {
             // Timing and the terse format are independent settings; the parser accepts them
             // together and keeps both.
             o.timing = TimingOptions{};
             o.format = ReportFormat::Terse;
         })},
        {"--logfile warns",
         {"--logfile", "run.log"},
         {},
         options([](RunOptions& o) { o.logfile = "run.log"; },
                 "warning: `--logfile` is deprecated")},
        {"no warning when the parse fails",
         {"--logfile", "run.log", "--format", "x"},
         {},
         error("argument for --format must be pretty, terse, json or junit (was x)")},
        // The first failing check in parsing order is the one reported.
        {"ignored clash before threads",
         {"--test-threads", "0", "--ignored", "--include-ignored"},
         {},
         error("the options --include-ignored and --ignored are mutually exclusive")},
        {"threads before color",
         {"--color", "blue", "--test-threads", "0"},
         {},
         error("argument for --test-threads must not be 0")},
        {"color before format",
         {"--format", "x", "--color", "blue"},
         {},
         error("argument for --color must be auto, always, or never (was blue)")},
        {"seed before ignored clash",
         with_z({"--ignored", "--include-ignored", "--shuffle-seed", "x"}), GATE,
         error("argument for --shuffle-seed must be a number (error: invalid digit found in "
               "string)")},
        {"seed variable before ignored clash", with_z({"--ignored", "--include-ignored"}),
         with_gate({{"TESTRUN_SHUFFLE_SEED", "x"}}),
         fatal("TESTRUN_SHUFFLE_SEED is `x`, should be a number.")},
    });
}

// Here even the program path is absent, so the parser must not read element 0 without checking
// that it exists. This bypasses outcome(), which would add a path.
TEST(ParseOptions, EmptyArgumentListParsesToDefaults) {
    const testrun::MapEnvironment env;
    const testrun::ParseResult parsed = testrun::parse_options({}, env);
    // ASSERT and not EXPECT, because std::get below throws std::bad_variant_access when the
    // variant holds another alternative.
    ASSERT_TRUE(std::holds_alternative<RunOptions>(parsed.result));
    EXPECT_EQ(describe(std::get<RunOptions>(parsed.result)), describe(RunOptions{}));
}

// Pins down the shared number format: an optional single plus sign, then ASCII digits only. A lone
// + is an invalid digit and not an empty string. Leading zeros are allowed in any tested length,
// so overflow has to be judged by value and not by the number of digits.
TEST(ParseNumber, Reasons) {
    constexpr std::string_view EMPTY = "cannot parse integer from empty string";
    constexpr std::string_view INVALID = "invalid digit found in string";
    constexpr std::string_view TOO_LARGE = "number too large to fit in target type";
    // The reasons are wrapped in std::string explicitly, because a string_view does not convert to
    // std::string implicitly and the variant would not accept it.
    const std::vector<std::pair<std::string_view, std::variant<std::uint64_t, std::string>>> cases{
        {"0", 0ULL},
        {"+0", 0ULL},
        {"042", 42ULL},
        {"+18446744073709551615", 18446744073709551615ULL},
        {"00000000000000000000000000001", 1ULL},
        {"", std::string(EMPTY)},
        {"+", std::string(INVALID)},
        {"-", std::string(INVALID)},
        {"-1", std::string(INVALID)},
        {"-0", std::string(INVALID)},
        {"++1", std::string(INVALID)},
        {" 1", std::string(INVALID)},
        {"1 ", std::string(INVALID)},
        {"1_000", std::string(INVALID)},
        {"0x10", std::string(INVALID)},
        {"1e3", std::string(INVALID)},
        {"\xd9\xa1", std::string(INVALID)},  // a digit, but not an ASCII one
        {"18446744073709551616", std::string(TOO_LARGE)},
        {"18446744073709551620", std::string(TOO_LARGE)},
        {"99999999999999999999", std::string(TOO_LARGE)},
        // Read left to right: the first problem found is the one named.
        {"99999999999999999999x", std::string(TOO_LARGE)},
        {"1x99999999999999999999", std::string(INVALID)},
    };
    // The two values just past the limit reach it at different steps. For ...616 the first
    // nineteen digits times ten give ...610, which fits, and adding 6 overflows. For ...620 the
    // multiplication alone is already too large. A parser that reads digit by digit needs both
    // checks.
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(std::string("text: '") + std::string(text) + "'");
        EXPECT_EQ(testrun::parse_number(text), expected);
    }
}

// Auto gives colour only when the output is captured and goes to a terminal; the two fixed modes
// ignore both conditions.
TEST(DecideColour, OnlyAutoLooksAtCaptureAndTerminal) {
    struct Row {
        ColorMode mode;
        bool no_capture;
        bool terminal;
        bool colour;
    };
    // The fixed modes are paired with the conditions that would make Auto decide the opposite:
    // Always without a terminal and without capture, Never with both. If either mode fell through
    // to the Auto rule, its row would fail.
    const Row rows[] = {
        {ColorMode::Always, true, false, true}, {ColorMode::Never, false, true, false},
        {ColorMode::Auto, false, true, true},   {ColorMode::Auto, true, true, false},
        {ColorMode::Auto, false, false, false},
    };
    for (const Row& row : rows) {
        // The rows have no label, so the trace spells out the inputs. The mode is cast to its
        // integer value to make it printable.
        SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(row.mode) << " no_capture "
                                          << row.no_capture << " terminal " << row.terminal);
        EXPECT_EQ(testrun::decide_colour(row.mode, row.no_capture, row.terminal), row.colour);
    }
}

// Changing the three configurable categories must leave Unknown alone: it answers 60000/120000,
// one and two minutes in milliseconds, whatever the other limits hold.
TEST(TimingOptions, LimitsFollowTheCategoryAndUnknownIsFixed) {
    TimingOptions timing;
    timing.unit = {milliseconds(1), milliseconds(2)};
    timing.integration = {milliseconds(3), milliseconds(4)};
    timing.doc = {milliseconds(5), milliseconds(6)};
    EXPECT_EQ(describe(timing.limits_for(testrun::TestCategory::Unit)), "1/2");
    EXPECT_EQ(describe(timing.limits_for(testrun::TestCategory::Integration)), "3/4");
    EXPECT_EQ(describe(timing.limits_for(testrun::TestCategory::Doc)), "5/6");
    EXPECT_EQ(describe(timing.limits_for(testrun::TestCategory::Unknown)), "60000/120000");
}

TEST(HelpText, MatchesGolden) {
    // The path appears in the usage line of the help, so it is part of the golden text. Changing
    // it here means updating help.txt as well.
    const std::vector<std::string> args{"primer_first_run", "--help"};
    const testrun::ParseResult parsed = testrun::parse_options(args, testrun::MapEnvironment{});
    ASSERT_TRUE(std::holds_alternative<testrun::HelpRequested>(parsed.result));
    // This is a reference into parsed, so parsed has to stay alive and unchanged until the
    // comparison is done.
    const std::string& text = std::get<testrun::HelpRequested>(parsed.result).text;
    ASSERT_FALSE(text.empty());
    selftest::expect_golden("help.txt", text);
}

// The path contains a space on purpose: it must appear exactly as given, without quotes or
// shortening to the file name.
TEST(HelpText, UsageLineShowsTheProgramPathUnchanged) {
    const std::vector<std::string> args{"./some dir/suite", "-h"};
    const testrun::ParseResult parsed = testrun::parse_options(args, testrun::MapEnvironment{});
    ASSERT_TRUE(std::holds_alternative<testrun::HelpRequested>(parsed.result));
    const std::string& text = std::get<testrun::HelpRequested>(parsed.result).text;
    // Only the first line is compared. Without a newline find returns npos and substr yields the
    // whole text, so a help text of another shape fails here and does not throw.
    EXPECT_EQ(text.substr(0, text.find('\n')), "Usage: ./some dir/suite [OPTIONS] [FILTERS...]");
}

// Width is counted in characters and the limit is inclusive. A newline in the input forces a
// break, blank lines vanish, and runs of spaces and tabs shrink to one space. A word longer than
// the width is not cut: it gets a line to itself and may stick out.
TEST(HelpText, FoldsDescriptionsAtTheWidth) {
    // 26 and 27 letters with one space between them make exactly 54, the width used below, so a
    // single extra letter pushes the second word to the next line.
    const std::string w26(26, 'a');
    const std::string w27(27, 'b');
    const std::string long_word(60, 'w');
    std::string wide26;  // 26 characters, 52 bytes
    // Adds a character of two bytes in UTF-8. Together with a space and w27 the line has 54
    // characters but 80 bytes, so folding by size() would break it wrongly.
    for (int i = 0; i < 26; ++i) wide26 += "\xc3\xa9";
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"", {}},
        {"one two", {"one two"}},
        {w26 + " " + w27, {w26 + " " + w27}},        // exactly 54 fits
        {w26 + " " + w27 + "c", {w26, w27 + "c"}},   // 55 does not
        {wide26 + " " + w27, {wide26 + " " + w27}},  // characters, not bytes
        {"short " + long_word + " tail", {"short", long_word, "tail"}},
        {"a  =\tb ", {"a = b"}},
        {"first\n\n   \nsecond\n", {"first", "second"}},
    };
    for (const auto& [text, lines] : cases) {
        SCOPED_TRACE("text: '" + text + "'");
        EXPECT_EQ(testrun::fold_description(text, 54), lines);
    }
}

// Descriptions start at column 24, and continuation lines are indented to the same column. The
// head counts with its trailing space: 8 characters of indent, --twelve-chars and a space make 23
// and leave room for padding, whereas one more letter makes 24 and moves the description below.
TEST(HelpText, RowPadsShortHeadsAndBreaksLongOnes) {
    const std::string indent(24, ' ');
    // A '\0' as the short letter means there is none. The long name then still starts in column 8,
    // where it would stand after "    -x, ", so long names line up whether or not a short form
    // exists.
    const std::vector<std::pair<testrun::OptionSpec, std::string>> cases{
        // 23 characters: padded to the column.
        {{'\0', "twelve-chars", "", "desc", true}, "        --twelve-chars  desc"},
        // 24 characters: no room left, the description goes below.
        {{'\0', "thirteen-char", "", "desc", true}, "        --thirteen-char \n" + indent + "desc"},
        {{'x', "", "", "desc", true}, "    -x                  desc"},
        {{'x', "", "V", "desc", true}, "    -x V                desc"},
        {{'x', "ex", "", "one\ntwo", true}, "    -x, --ex            one\n" + indent + "two"},
    };
    for (const auto& [option, row] : cases) {
        SCOPED_TRACE(std::string(option.long_name));
        EXPECT_EQ(testrun::format_option_row(option), row);
    }
}

}  // namespace
