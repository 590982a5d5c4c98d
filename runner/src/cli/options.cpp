/*
 * Turns the argument list and the environment into run options, a help text or an error.
 * parse_options first has apply_grammar sort the arguments into a Matches, indexed by table row,
 * then answers a help request, and only then lets validate give the values a meaning. A bad
 * command line comes back as an OptionsError, while a malformed time or seed variable goes to
 * fail. The later functions answer questions about settings already parsed: whether to use colour,
 * and which time limits apply and when they are reached.
 */
#include "testrun/options.hpp"

#include <array>
#include <limits>
#include <optional>

#include "cli/help_text.hpp"
#include "cli/option_table.hpp"
#include "testrun/failure.hpp"

namespace testrun {
namespace {

// These reasons are quoted in the errors for --shuffle-seed and --test-threads; the readers of
// environment variables drop them and show the offending value instead.
constexpr std::string_view REASON_EMPTY = "cannot parse integer from empty string";
constexpr std::string_view REASON_INVALID = "invalid digit found in string";
constexpr std::string_view REASON_TOO_LARGE = "number too large to fit in target type";

// What the grammar found: each option's values, one per occurrence (empty for
// a flag), and the free arguments.
struct Matches {
    // Indexed by Opt, whose order a static_assert in option_table.hpp ties to the table's rows.
    std::array<std::vector<std::string>, OPTION_COUNT> values;
    std::vector<std::string> free;

    // Presence is the number of entries, not their content: a flag stores an empty string, and
    // `--logfile=` counts as given with an empty value.
    bool given(Opt option) const { return !values[static_cast<std::size_t>(option)].empty(); }
    // The value of an option given at most once.
    std::optional<std::string> value(Opt option) const {
        // Taking the first entry loses nothing, because apply_grammar refuses repeats of every
        // option but --skip, which has to be read through all().
        const auto& all = values[static_cast<std::size_t>(option)];
        if (all.empty()) return std::nullopt;
        return all.front();
    }
    const std::vector<std::string>& all(Opt option) const {
        return values[static_cast<std::size_t>(option)];
    }
};

std::optional<std::size_t> find_long(std::string_view name) {
    for (std::size_t i = 0; i < OPTION_COUNT; ++i) {
        // The row for -Z has an empty long name. Without the first test, an argument such as
        // `--=x`, whose name is empty, would match it.
        if (!OPTION_TABLE[i].long_name.empty() && OPTION_TABLE[i].long_name == name) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> find_short(char letter) {
    for (std::size_t i = 0; i < OPTION_COUNT; ++i) {
        // '\0' marks a row without a short name and must not count as a letter that matches.
        if (OPTION_TABLE[i].short_name != '\0' && OPTION_TABLE[i].short_name == letter) return i;
    }
    return std::nullopt;
}

// Bytes of the UTF-8 sequence that starts with `lead`, so that an unknown
// letter outside ASCII is named whole.
std::size_t sequence_length(char lead) {
    // The ranges are tested from the top down: C3 gives 2, E2 gives 3, F0 gives 4. ASCII and stray
    // continuation bytes give 1. The result can exceed the bytes that remain, so the caller limits
    // it.
    const auto byte = static_cast<unsigned char>(lead);
    if (byte >= 0xF0U) return 4;
    if (byte >= 0xE0U) return 3;
    if (byte >= 0xC0U) return 2;
    return 1;
}

std::string quoted_name(std::string_view name) { return "'" + std::string(name) + "'"; }

// Left to right; unknown names, missing values and flags with values are
// reported where they occur, repeats only once every element is read.
std::variant<Matches, OptionsError> apply_grammar(std::span<const std::string> args) {
    Matches matches;
    // Element 0 is the path the program was started with, which parse_options uses for the help
    // text.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& element = args[i];
        // The separator itself is dropped, and what follows is taken as filters even when it
        // starts with a dash.
        if (element == "--") {
            matches.free.insert(matches.free.end(),
                                args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        // An empty argument and a lone "-" count as filters too; the size test also makes
        // element[1] valid below.
        if (element.size() < 2 || element[0] != '-') {
            matches.free.push_back(element);
            continue;
        }
        if (element[1] == '-') {
            const std::string_view body = std::string_view(element).substr(2);
            // Only the first equals sign separates, so `--skip=a=b` has the value "a=b". Without
            // one, find gives npos and substr takes the whole body as the name.
            const std::size_t equals = body.find('=');
            const std::string_view name = body.substr(0, equals);
            // An optional rather than an empty string, so that `--logfile=` gives an empty value
            // while `--logfile` goes on to take the next argument.
            std::optional<std::string> inline_value;
            if (equals != std::string_view::npos)
                inline_value = std::string(body.substr(equals + 1));
            const auto index = find_long(name);
            if (!index) return OptionsError{"Unrecognized option: " + quoted_name(name)};
            const OptionSpec& option = OPTION_TABLE[*index];
            if (option.takes_value()) {
                if (inline_value) {
                    matches.values[*index].push_back(std::move(*inline_value));
                } else if (i + 1 < args.size()) {
                    // The next argument is taken as it stands, even if it looks like an option:
                    // `--skip --exact` skips tests whose names contain "--exact". Advancing i
                    // keeps the loop from reading it a second time.
                    matches.values[*index].push_back(args[++i]);
                } else {
                    return OptionsError{"Argument to option " + quoted_name(name) + " missing"};
                }
            } else {
                if (inline_value) {
                    return OptionsError{"Option " + quoted_name(name) +
                                        " does not take an argument"};
                }
                matches.values[*index].emplace_back();
            }
            continue;
        }
        const std::string_view group = std::string_view(element).substr(1);
        // Short flags can share one dash, as in `-qh`. The position advances by whole characters,
        // and the first option that takes a value ends the group.
        for (std::size_t pos = 0; pos < group.size();) {
            const std::size_t length = std::min(sequence_length(group[pos]), group.size() - pos);
            const std::string_view letter = group.substr(pos, length);
            // Short names are single chars, so a longer sequence cannot match and goes straight to
            // the error with its bytes together.
            const auto index = length == 1 ? find_short(letter[0]) : std::nullopt;
            if (!index) return OptionsError{"Unrecognized option: " + quoted_name(letter)};
            pos += length;
            if (!OPTION_TABLE[*index].takes_value()) {
                matches.values[*index].emplace_back();
                continue;
            }
            // The rest of the group is the value, so `-Zunstable-options` and `-Z
            // unstable-options` mean the same.
            if (pos < group.size()) {
                matches.values[*index].emplace_back(group.substr(pos));
            } else if (i + 1 < args.size()) {
                matches.values[*index].push_back(args[++i]);
            } else {
                return OptionsError{"Argument to option " + quoted_name(letter) + " missing"};
            }
            break;
        }
    }
    // Counts are per table row: `-q --quiet` is a repeat, whereas `--no-capture --nocapture` is
    // not. If several options are repeated, the one that stands first in the table is named.
    for (std::size_t i = 0; i < OPTION_COUNT; ++i) {
        if (i != static_cast<std::size_t>(Opt::Skip) && matches.values[i].size() > 1) {
            return OptionsError{"Option " + quoted_name(OPTION_TABLE[i].display_name()) +
                                " given more than once"};
        }
    }
    return matches;
}

std::string experimental_only(std::string_view what, std::string_view kind) {
    return "the \"" + std::string(what) + "\" " + std::string(kind) +
           " is only accepted on an experimental build with `-Z unstable-options`";
}

// Takes the full unsigned range and limits it before the cast. Otherwise 18446744073709551615
// would become -1 ms, a limit that any test reaches at once.
std::chrono::milliseconds to_duration(std::uint64_t millis) {
    // Beyond the duration's range every limit means "never".
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(millis, max)));
}

// Reads WARN,CRITICAL in milliseconds: "500,2000" splits at index 3 into "500" and "2000" and
// gives limits of 500 ms and 2000 ms. An unset variable gives the fallback.
TimeLimits read_time_variable(const Environment& env, std::string_view name, TimeLimits fallback) {
    const std::optional<std::string> value = env.get(name);
    if (!value) return fallback;
    const std::size_t comma = value->find(',');
    if (comma == std::string::npos) {
        fail("Duration variable " + std::string(name) +
             " expected to have 2 numbers separated by comma, but got " + *value);
    }
    // Splitting at the first comma leaves any further one in the second part, so "1,2,3" fails on
    // "2,3". Blanks are not trimmed either: "500, 2000" fails on " 2000". The views point into
    // `value`, which outlives them.
    const std::array<std::string_view, 2> parts{std::string_view(*value).substr(0, comma),
                                                std::string_view(*value).substr(comma + 1)};
    std::array<std::uint64_t, 2> millis{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto number = parse_number(parts[i]);
        if (const auto* parsed = std::get_if<std::uint64_t>(&number)) {
            millis[i] = *parsed;
        } else {
            fail("Duration value in variable " + std::string(name) +
                 " is expected to be a number, but got " + std::string(parts[i]));
        }
    }
    // Equal times are accepted, so "500,500" is a valid pair.
    if (millis[0] > millis[1]) {
        fail("Test execution warn time should be less or equal to the critical time");
    }
    return TimeLimits{to_duration(millis[0]), to_duration(millis[1])};
}

// The defaults of TimingOptions serve as fallbacks, so each variable can be set on its own. When
// several are malformed, the first one read here is the one reported.
TimingOptions read_timing(const Environment& env, bool enforce) {
    TimingOptions timing;
    timing.enforce = enforce;
    timing.unit = read_time_variable(env, ENV_TIME_UNIT, timing.unit);
    timing.integration = read_time_variable(env, ENV_TIME_INTEGRATION, timing.integration);
    timing.doc = read_time_variable(env, ENV_TIME_DOC, timing.doc);
    return timing;
}

// Everything after the grammar and the help, in the order the checks are made;
// the first failure is the one reported.
std::variant<RunOptions, OptionsError> validate(const Matches& m, const Environment& env) {
    // Becomes true only through `-Z unstable-options` with the enabling variable set; the
    // experimental options and the shuffle variables below depend on it.
    bool admitted = false;
    if (m.given(Opt::Unstable)) {
        // Whether the variable is set is all that counts here; its value is not looked at.
        if (!env.get(ENV_UNSTABLE)) {
            return OptionsError{"the option `Z` is only accepted on an experimental build (set " +
                                std::string(ENV_UNSTABLE) + " to allow it)"};
        }
        if (*m.value(Opt::Unstable) != "unstable-options") {
            return OptionsError{"Unrecognized option to `Z`"};
        }
        admitted = true;
    }

    // The order of this list decides which flag the error names when several are given without
    // admission.
    for (const Opt flag : {Opt::ForceRunInProcess, Opt::ExcludeShouldPanic, Opt::FailFast,
                           Opt::ReportTime, Opt::EnsureTime}) {
        if (m.given(flag) && !admitted) {
            return OptionsError{experimental_only(option_spec(flag).long_name, "flag")};
        }
    }

    RunOptions options;
    options.force_run_in_process = m.given(Opt::ForceRunInProcess);
    options.exclude_expected_failures = m.given(Opt::ExcludeShouldPanic);
    options.fail_fast = m.given(Opt::FailFast);
    // Either flag turns timing on, and only --ensure-time sets enforce. Without both, the time
    // variables are not read, so a malformed one does not stop the run.
    if (m.given(Opt::ReportTime) || m.given(Opt::EnsureTime)) {
        options.timing = read_timing(env, m.given(Opt::EnsureTime));
    }

    if (m.given(Opt::Shuffle)) {
        if (!admitted) return OptionsError{experimental_only("shuffle", "flag")};
        options.shuffle = true;
    } else if (admitted) {
        // Without admission the variable is ignored rather than reported. Any value but "0" turns
        // shuffling on, and the flag wins over a variable set to "0".
        const auto value = env.get(ENV_SHUFFLE);
        options.shuffle = value && *value != "0";
    }

    // A seed on the command line keeps the variable from being read at all. Giving a seed does not
    // itself set options.shuffle.
    if (const auto seed_text = m.value(Opt::ShuffleSeed)) {
        if (!admitted) return OptionsError{experimental_only("shuffle-seed", "option")};
        const auto seed = parse_number(*seed_text);
        if (const auto* reason = std::get_if<std::string>(&seed)) {
            return OptionsError{"argument for --shuffle-seed must be a number (error: " + *reason +
                                ")"};
        }
        options.shuffle_seed = std::get<std::uint64_t>(seed);
    } else if (admitted) {
        if (const auto value = env.get(ENV_SHUFFLE_SEED)) {
            const auto seed = parse_number(*value);
            if (std::holds_alternative<std::string>(seed)) {
                fail(std::string(ENV_SHUFFLE_SEED) + " is `" + *value + "`, should be a number.");
            }
            options.shuffle_seed = std::get<std::uint64_t>(seed);
        }
    }

    options.exact = m.given(Opt::Exact);
    options.list = m.given(Opt::List);
    options.skip = m.all(Opt::Skip);
    options.run_benchmarks = m.given(Opt::Bench);
    // Tests run by default and with --test; --bench alone leaves them out, and --bench with --test
    // runs both kinds.
    options.run_tests = !m.given(Opt::Bench) || m.given(Opt::Test);
    options.logfile = m.value(Opt::Logfile);

    // Checked before the assignments below, where the second would otherwise silently override the
    // first.
    if (m.given(Opt::IncludeIgnored) && m.given(Opt::Ignored)) {
        return OptionsError{"the options --include-ignored and --ignored are mutually exclusive"};
    }
    if (m.given(Opt::IncludeIgnored)) options.ignored_policy = IgnoredPolicy::Include;
    if (m.given(Opt::Ignored)) options.ignored_policy = IgnoredPolicy::Only;

    options.filters = m.free;

    if (m.given(Opt::NoCapture) || m.given(Opt::NoCaptureAlias)) {
        options.no_capture = true;
    } else {
        // Unlike the shuffle variables, this one is read without admission. Either spelling of the
        // flag wins over a value of "0".
        const auto value = env.get(ENV_NOCAPTURE);
        options.no_capture = value && *value != "0";
    }

    if (const auto threads_text = m.value(Opt::TestThreads)) {
        const auto threads = parse_number(*threads_text);
        if (const auto* reason = std::get_if<std::string>(&threads)) {
            return OptionsError{
                "argument for --test-threads must be a number > 0 (error: " + *reason + ")"};
        }
        const std::uint64_t count = std::get<std::uint64_t>(threads);
        // Zero is a valid number to parse_number, so it needs a check and a message of its own.
        if (count == 0) return OptionsError{"argument for --test-threads must not be 0"};
        options.test_threads = static_cast<std::size_t>(count);
    }

    if (const auto color = m.value(Opt::Color)) {
        // The words are compared exactly, so "Auto" is an error. Without the option, the default
        // colour mode stays.
        if (*color == "auto") {
            options.color = ColorMode::Auto;
        } else if (*color == "always") {
            options.color = ColorMode::Always;
        } else if (*color == "never") {
            options.color = ColorMode::Never;
        } else {
            return OptionsError{"argument for --color must be auto, always, or never (was " +
                                *color + ")"};
        }
    }

    if (const auto format = m.value(Opt::Format)) {
        if (*format == "pretty") {
            options.format = ReportFormat::Pretty;
        } else if (*format == "terse") {
            options.format = ReportFormat::Terse;
        } else if (*format == "json" || *format == "junit") {
            // Known formats that still need admission; the value itself goes into the message, as
            // in `the "json" format`.
            if (!admitted) return OptionsError{experimental_only(*format, "format")};
            options.format = *format == "json" ? ReportFormat::Json : ReportFormat::Junit;
        } else {
            return OptionsError{"argument for --format must be pretty, terse, json or junit (was " +
                                *format + ")"};
        }
    } else if (m.given(Opt::Quiet)) {
        // Looked at only when --format is absent, so `-q --format=pretty` gives the pretty report.
        options.format = ReportFormat::Terse;
    }

    options.show_output = m.given(Opt::ShowOutput);
    return options;
}

}  // namespace

// The order of the stages decides which answer wins: grammar errors, then help, then the checks on
// values.
ParseResult parse_options(std::span<const std::string> args, const Environment& env) {
    auto grammar = apply_grammar(args);
    if (auto* error = std::get_if<OptionsError>(&grammar))
        return ParseResult{std::move(*error), {}};
    const Matches& matches = std::get<Matches>(grammar);

    // Comes after the grammar and before validate: `--help --bogus` is an error, but `--help
    // --format=bad` prints the help, and no environment variable is read for it.
    if (matches.given(Opt::Help)) {
        return ParseResult{HelpRequested{help_text(args.empty() ? "..." : args.front())}, {}};
    }

    auto validated = validate(matches, env);
    if (auto* error = std::get_if<OptionsError>(&validated)) {
        return ParseResult{std::move(*error), {}};
    }
    RunOptions& options = std::get<RunOptions>(validated);
    std::string warning;
    // The warning is handed back beside the options for the caller to deal with. It is decided
    // before the options are moved out below.
    if (options.logfile) warning = "warning: `--logfile` is deprecated";
    return ParseResult{std::move(options), std::move(warning)};
}

// Returns the number or the reason it is none. One leading plus is accepted, so "+5" is 5, while
// "-1" and " 1" have an invalid digit.
std::variant<std::uint64_t, std::string> parse_number(std::string_view text) {
    if (text.empty()) return std::string(REASON_EMPTY);
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    // A lone sign has no digit to read.
    if (digits.empty()) return std::string(REASON_INVALID);
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::string(REASON_INVALID);
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap unnoticed. With value
        // 1844674407370955161, a digit of 5 passes and gives exactly the maximum; a digit of 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (value > (max - digit) / 10) return std::string(REASON_TOO_LARGE);
        value = value * 10 + digit;
    }
    return value;
}

bool decide_colour(ColorMode mode, bool no_capture, bool stdout_is_terminal) {
    switch (mode) {
        case ColorMode::Always: return true;
        case ColorMode::Never: return false;
        case ColorMode::Auto: break;
    }
    // Auto gives up colour when output is not captured, even on a terminal.
    return !no_capture && stdout_is_terminal;
}

bool limit_reached(std::chrono::nanoseconds run_time, std::chrono::milliseconds limit) {
    // Comparing the two durations converts the limit to nanoseconds, which would overflow above
    // 9223372036854 ms. Such a limit is longer than any run time that can be held, so it counts as
    // never reached.
    constexpr auto longest =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
    if (limit > longest) return false;
    // Reaching the limit exactly counts: a run of 2 s meets a limit of 2000 ms.
    return run_time >= limit;
}

TimeLimits TimingOptions::limits_for(TestCategory category) const {
    switch (category) {
        case TestCategory::Unit: return unit;
        case TestCategory::Integration: return integration;
        case TestCategory::Doc: return doc;
        case TestCategory::Unknown: break;
    }
    // Tests of unknown category have fixed limits, a warning at 60 s and a critical time of 120 s,
    // which the time variables do not change.
    return TimeLimits{std::chrono::seconds(60), std::chrono::seconds(120)};
}

}  // namespace testrun
