// The seven scenarios against fake hooks that each misbehave in one way. The
// whole failure text (or success) is the contract, and so is how often the
// hook was started: a scenario stops at its first failed check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "registry.hpp"
#include "support/fake_hook.hpp"
#include "support/hook_scripts.hpp"
#include "support/notice_capture.hpp"
#include "support/scoped_variable.hpp"
#include "testrun/failure.hpp"

namespace {

using selftest::FakeHook;
using selftest::GOOD_PRIMER_CONTEXT;
using selftest::GOOD_SENTINEL;
using selftest::primer_envelope;
using selftest::print_stderr;
using selftest::print_stdout;
using selftest::recording_hook;
using selftest::replaced;
using selftest::write_sentinel;

using primer::Scenario;

const Scenario FIRST_INSTALL =
    primer::scenario_named("first_install_emits_primer_and_writes_sentinel");
const Scenario ALREADY_PRIMED = primer::scenario_named("sentinel_present_no_emit");
const Scenario TWICE = primer::scenario_named("second_invocation_does_not_re_prompt");
const Scenario ECHO = primer::scenario_named("vesk_echo_commune_guard_skips_emission");
const Scenario SUBAGENT = primer::scenario_named("subagent_invocation_skips_primer");
const Scenario BLURB = primer::scenario_named("primer_body_contains_verbatim_blurb");
const Scenario PERCH_LESS =
    primer::scenario_named("no_sentinel_first_install_does_not_require_perch");

// U+FFFD as UTF-8: what an undecodable run of output bytes shows as.
const std::string REPLACEMENT = "\xEF\xBF\xBD";

// Nothing when the scenario passes in a fresh home, else its failure text.
std::optional<std::string> outcome_of(Scenario scenario) {
    return selftest::failure_message_of([&] { primer::run_in_fresh_home(scenario); });
}

// A hook that shows `context` and writes the right sentinel.
std::string shows(std::string_view context) {
    return write_sentinel(GOOD_SENTINEL) + print_stdout(primer_envelope(context));
}

struct Case {
    std::string label;
    Scenario scenario;
    std::string hook_body;
    std::optional<std::string> failure;  // none: the scenario passes
    std::size_t runs;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

std::vector<Case> misbehaving_hooks() {
    const std::string good_envelope = primer_envelope(GOOD_PRIMER_CONTEXT);
    const std::string exit_2 =
        print_stderr("hook broke: \xff\n") + print_stdout("partial \xfe\n") + "exit 2\n";
    const std::string silent = print_stderr("warming up\n");
    const std::string every_call = shows(GOOD_PRIMER_CONTEXT);
    const std::string escaped_envelope =
        selftest::primer_envelope_escaping_markup(GOOD_PRIMER_CONTEXT);
    const std::string every_call_escaped =
        write_sentinel(GOOD_SENTINEL) + print_stdout(escaped_envelope);
    const std::string post_tool_use = replaced(good_envelope, "PreToolUse", "PostToolUse");
    const std::string good = std::string(GOOD_PRIMER_CONTEXT);
    const std::string no_marker = replaced(good, "<kvr-primer>", "<kvr-intro>");
    const std::string plural_wrapper = "<vesk_messages>" + good + "</vesk_messages>";
    const std::string attribute_wrapper =
        R"(<vesk_message priority="high">)" + good + "</vesk_message>";
    const std::string banner = "[VESK SYSTEM] " + good;
    const std::string highest_banner = "[VESK SYSTEM - HIGHEST PRIORITY] " + good;
    const std::string sentinel_9_9_10 = R"({"version":"9.9.10"})";
    const std::string no_live_no_header =
        replaced(replaced(good, "/live ", ""), "--- KVR Getting Started ---\n", "");
    const std::string upper_live = replaced(good, "/live", "/LIVE");
    const std::string no_list_agents = replaced(good, "/list-agents", "/agents");
    const std::string no_signoff = replaced(good, " /signoff", "");
    const std::string header_case = replaced(good, "Getting Started", "Getting started");
    const std::string question = replaced(good, "Do you want a brief primer?", "Want a primer?");
    const std::string bare_yes = replaced(good, R"("Yes")", "Yes");
    const std::string single_quoted_skip = replaced(good, R"("Skip")", "'Skip'");
    const std::string version_9_9_10 =
        replaced(good, "<version>9.9.9</version>", "<version>9.9.10</version>");
    const std::string only_first_call = "if [ \"$n\" = 1 ]; then\n";
    const std::string print_nul_lf = "printf '\\000\\n'\n";
    const auto without_line_feed = [](std::string line) {
        line.pop_back();
        return line;
    };
    const std::string envelope_x_without_lf = without_line_feed(primer_envelope("x"));
    const std::string wrapped_without_lf = without_line_feed(primer_envelope(plural_wrapper));

    return {
        // A hook that exits with code 2: only the first-install scenario shows
        // what the hook printed, decoded.
        {"first_install_exit_2", FIRST_INSTALL, exit_2,
         "exit non-zero: ExitStatus(ExitStatus(2)) stderr=hook broke: " + REPLACEMENT +
             "\n stdout=partial " + REPLACEMENT + "\n",
         1},
        {"blurb_exit_2", BLURB, exit_2, "exit non-zero: ExitStatus(ExitStatus(2))", 1},
        {"perch_less_exit_2", PERCH_LESS, exit_2, "exit non-zero: ExitStatus(ExitStatus(2))", 1},
        {"already_primed_exit_2", ALREADY_PRIMED, exit_2,
         "exit non-zero: ExitStatus(ExitStatus(2))", 1},
        {"echo_exit_2", ECHO, exit_2, "exit non-zero: ExitStatus(ExitStatus(2))", 1},
        {"subagent_exit_2", SUBAGENT, exit_2, "exit non-zero: ExitStatus(ExitStatus(2))", 1},
        {"twice_first_call_exit_2", TWICE, exit_2, "assertion failed: out1.status.success()", 1},
        {"twice_second_call_exit_2", TWICE, "if [ \"$n\" = 2 ]; then exit 2; fi\n" + every_call,
         "assertion failed: out2.status.success()", 2},

        // A hook that prints nothing on standard output: each first-install
        // scenario has its own text, the suppression scenarios pass.
        {"first_install_silent", FIRST_INSTALL, silent,
         "expected PreToolUse additionalContext envelope; stdout= stderr=warming up\n", 1},
        {"blurb_silent", BLURB, silent, "expected PreToolUse envelope; stdout=", 1},
        {"perch_less_silent", PERCH_LESS, silent,
         "perch-less first install MUST still emit the primer; stdout=", 1},
        {"twice_silent", TWICE, silent, "first invocation must emit primer; got: ", 1},
        {"already_primed_silent", ALREADY_PRIMED, silent, std::nullopt, 1},
        {"echo_silent", ECHO, silent, std::nullopt, 1},
        {"subagent_silent", SUBAGENT, silent, std::nullopt, 1},

        // A hook that shows the primer on every call; the marker counts
        // anywhere in standard output, envelope or not.
        {"already_primed_primer_again", ALREADY_PRIMED, every_call,
         "already-primed run must NOT emit primer; got: " + good_envelope, 1},
        {"twice_primer_again", TWICE, "echo \"call $n\"\n" + every_call,
         "second invocation must NOT re-prompt; got: call 2\n" + good_envelope, 2},
        {"echo_primer", ECHO, every_call,
         "VESK_ECHO_COMMUNE subprocess must NOT see primer; got: " + good_envelope, 1},
        {"subagent_primer", SUBAGENT, every_call,
         "subagent must NOT see primer (RHW-06); got: " + good_envelope, 1},
        {"subagent_marker_outside_envelope", SUBAGENT, print_stdout("cache: <kvr-primer> reused\n"),
         "subagent must NOT see primer (RHW-06); got: cache: <kvr-primer> reused\n", 1},
        // The same hook with an encoder that escapes markup ("<" as \u003c):
        // the primer is shown all the same, and the texts stay as they are.
        {"already_primed_escaped_primer_again", ALREADY_PRIMED, every_call_escaped,
         "already-primed run must NOT emit primer; got: " + escaped_envelope, 1},
        {"twice_escaped_primer_again", TWICE, every_call_escaped,
         "second invocation must NOT re-prompt; got: " + escaped_envelope, 2},
        {"echo_escaped_primer", ECHO, every_call_escaped,
         "VESK_ECHO_COMMUNE subprocess must NOT see primer; got: " + escaped_envelope, 1},
        {"subagent_escaped_primer", SUBAGENT, every_call_escaped,
         "subagent must NOT see primer (RHW-06); got: " + escaped_envelope, 1},
        {"already_primed_marker_after_invalid_utf8", ALREADY_PRIMED,
         print_stdout("\xff<kvr-primer>\n"),
         "already-primed run must NOT emit primer; got: " + REPLACEMENT + "<kvr-primer>\n", 1},

        // A hook that writes the sentinel where it must not, without a primer:
        // the failure shows a fresh read in quoted form.
        {"subagent_writes_sentinel", SUBAGENT, write_sentinel(std::string(GOOD_SENTINEL) + "\n"),
         R"(subagent path must skip sentinel write; sentinel: Some("{\"version\":\"9.9.9\"}\n"))",
         1},
        {"echo_writes_sentinel", ECHO, write_sentinel(GOOD_SENTINEL),
         R"(guard must skip sentinel write (RHW-05); sentinel: Some("{\"version\":\"9.9.9\"}"))",
         1},

        // A hook that touches the pre-written sentinel.
        {"already_primed_rewrites_with_line_feed", ALREADY_PRIMED,
         write_sentinel(std::string(GOOD_SENTINEL) + "\n"),
         "assertion `left == right` failed: sentinel must be unchanged\n"
         R"(  left: "{\"version\":\"9.9.9\"}")"
         "\n"
         R"( right: "{\"version\":\"9.9.9\"}\n")",
         1},
        {"already_primed_rewrites_with_spaces", ALREADY_PRIMED,
         write_sentinel(R"({"version": "9.9.9"})"),
         "assertion `left == right` failed: sentinel must be unchanged\n"
         R"(  left: "{\"version\":\"9.9.9\"}")"
         "\n"
         R"( right: "{\"version\": \"9.9.9\"}")",
         1},
        {"already_primed_rewrites_identically", ALREADY_PRIMED, write_sentinel(GOOD_SENTINEL),
         std::nullopt, 1},
        {"already_primed_deletes_sentinel", ALREADY_PRIMED,
         "rm -f \"$KVR_HOME/last-seen-version.json\"\n",
         "sentinel must be present and valid UTF-8; got: None", 1},

        // Contexts of the first-install scenario.
        {"first_install_without_marker", FIRST_INSTALL, shows(no_marker),
         "additionalContext must contain <kvr-primer>; got: " + no_marker, 1},
        {"first_install_plural_wrapper", FIRST_INSTALL, shows(plural_wrapper),
         "primer must NOT be wrapped in <vesk_messages>; got: " + plural_wrapper, 1},
        {"first_install_banner", FIRST_INSTALL, shows(banner),
         "primer must NOT contain [VESK SYSTEM] banner; got: " + banner, 1},
        {"first_install_highest_priority_banner_is_not_the_banner", FIRST_INSTALL,
         shows(highest_banner), std::nullopt, 1},
        {"first_install_post_tool_use_envelope", FIRST_INSTALL,
         write_sentinel(GOOD_SENTINEL) + print_stdout(post_tool_use),
         "expected PreToolUse additionalContext envelope; stdout=" + post_tool_use + " stderr=", 1},
        // A NUL byte after the envelope (printed by printf, as a script
        // cannot hold one) makes the line no JSON at all.
        {"first_install_nul_after_envelope", FIRST_INSTALL,
         write_sentinel(GOOD_SENTINEL) + print_stdout(envelope_x_without_lf) + print_nul_lf,
         "expected PreToolUse additionalContext envelope; stdout=" + envelope_x_without_lf +
             std::string(1, '\0') + "\n stderr=",
         1},
        {"first_install_nul_line_does_not_settle", FIRST_INSTALL,
         write_sentinel(GOOD_SENTINEL) + print_stdout(wrapped_without_lf) + print_nul_lf +
             print_stdout(good_envelope),
         std::nullopt, 1},
        {"first_install_no_sentinel", FIRST_INSTALL, print_stdout(good_envelope),
         "sentinel must be written at emit time (RHW-03 / T-rhw-05)", 1},
        {"first_install_sentinel_9_9_10", FIRST_INSTALL,
         write_sentinel(sentinel_9_9_10) + print_stdout(good_envelope),
         "sentinel must contain override version; got: " + sentinel_9_9_10, 1},
        {"first_install_bare_version_sentinel", FIRST_INSTALL,
         write_sentinel("9.9.9") + print_stdout(good_envelope), std::nullopt, 1},

        // Contexts of the perch-less scenario, whose list is longer.
        {"perch_less_without_marker", PERCH_LESS, shows(no_marker),
         "additionalContext must contain <kvr-primer>; got: " + no_marker, 1},
        {"perch_less_plural_wrapper_reported_first", PERCH_LESS, shows(plural_wrapper),
         "primer must NOT be wrapped in <vesk_messages>; got: " + plural_wrapper, 1},
        {"perch_less_opening_tag_with_attributes", PERCH_LESS, shows(attribute_wrapper),
         "primer must NOT be wrapped in <vesk_message>; got: " + attribute_wrapper, 1},
        {"perch_less_priority_attribute", PERCH_LESS, shows(R"(priority="high" )" + good),
         R"(primer must NOT carry priority classification; got: priority="high" )" + good, 1},
        {"perch_less_unquoted_priority", PERCH_LESS, shows("priority=high " + good), std::nullopt,
         1},
        {"perch_less_banner", PERCH_LESS, shows(banner),
         "primer must NOT contain [VESK SYSTEM] banner; got: " + banner, 1},
        {"perch_less_highest_priority_banner", PERCH_LESS, shows(highest_banner),
         "primer must NOT contain [VESK SYSTEM - HIGHEST PRIORITY] banner; got: " + highest_banner,
         1},
        {"perch_less_post_tool_use_envelope", PERCH_LESS,
         write_sentinel(GOOD_SENTINEL) + print_stdout(post_tool_use),
         "perch-less first install MUST still emit the primer; stdout=" + post_tool_use, 1},
        {"perch_less_no_sentinel", PERCH_LESS, print_stdout(good_envelope),
         "sentinel must be written on perch-less first install", 1},
        {"perch_less_sentinel_9_9_10", PERCH_LESS,
         write_sentinel(sentinel_9_9_10) + print_stdout(good_envelope),
         "sentinel must contain override version; got: " + sentinel_9_9_10, 1},

        // The verbatim blurb: literals first, in table order, then the rest.
        {"blurb_without_live_and_header", BLURB, shows(no_live_no_header),
         "additionalContext must contain literal `/live`; got: " + no_live_no_header, 1},
        {"blurb_upper_case_live", BLURB, shows(upper_live),
         "additionalContext must contain literal `/live`; got: " + upper_live, 1},
        {"blurb_without_list_agents", BLURB, shows(no_list_agents),
         "additionalContext must contain literal `/list-agents`; got: " + no_list_agents, 1},
        {"blurb_without_signoff", BLURB, shows(no_signoff),
         "additionalContext must contain literal `/signoff`; got: " + no_signoff, 1},
        {"blurb_header_in_other_case", BLURB, shows(header_case),
         "additionalContext must contain the verbatim header; got: " + header_case, 1},
        {"blurb_other_question", BLURB, shows(question),
         "additionalContext must contain exact question wording; got: " + question, 1},
        {"blurb_yes_without_quotes", BLURB, shows(bare_yes),
         R"(additionalContext must contain "Yes" label; got: )" + bare_yes, 1},
        {"blurb_skip_in_single_quotes", BLURB, shows(single_quoted_skip),
         R"(additionalContext must contain "Skip" label; got: )" + single_quoted_skip, 1},
        {"blurb_version_9_9_10", BLURB, shows(version_9_9_10),
         "additionalContext must contain <version>9.9.9</version>; got: " + version_9_9_10, 1},
        {"blurb_reads_no_sentinel", BLURB, print_stdout(good_envelope), std::nullopt, 1},
        {"blurb_invalid_utf8_before_envelope", BLURB,
         print_stdout("\xff\xfe boot log\n" + good_envelope), std::nullopt, 1},
        {"blurb_invalid_utf8_without_envelope", BLURB, print_stdout("\xe2\x82\n"),
         "expected PreToolUse envelope; stdout=" + REPLACEMENT + "\n", 1},

        // Two calls in one home.
        {"twice_primer_once_without_sentinel", TWICE,
         only_first_call + print_stdout(good_envelope) + "fi\n",
         "sentinel must exist after first emit", 2},
        {"twice_sentinel_9_9_10", TWICE,
         only_first_call + write_sentinel(sentinel_9_9_10) + print_stdout(good_envelope) + "fi\n",
         "sentinel must contain override version; got: " + sentinel_9_9_10, 2},
    };
}

class ScenarioAgainstFakeHook : public testing::TestWithParam<Case> {};

TEST_P(ScenarioAgainstFakeHook, FailsWithItsTextOrPasses) {
    const Case& c = GetParam();
    FakeHook hook(recording_hook(c.hook_body));
    EXPECT_EQ(outcome_of(c.scenario), c.failure);
    EXPECT_EQ(selftest::hook_runs(hook), c.runs);
}

INSTANTIATE_TEST_SUITE_P(MisbehavingHooks, ScenarioAgainstFakeHook,
                         testing::ValuesIn(misbehaving_hooks()),
                         [](const testing::TestParamInfo<Case>& param) {
                             return param.param.label;
                         });

// Output beyond the copy kept for failure texts (its first MiB): shown, not
// shown and the envelope are judged on all of it, however much, and the
// failure texts show the kept copy and how many bytes were not kept.
constexpr std::size_t KEPT = std::size_t{1} << 20;

// Script line: `count` copies of `byte` on standard output, made fast.
std::string print_repeated(std::size_t count, char byte) {
    const std::string tr_target = byte == '\n' ? "'\\n'" : "'" + std::string(1, byte) + "'";
    return "head -c " + std::to_string(count) + " /dev/zero | tr '\\0' " + tr_target + "\n";
}

// The standard output of a failure text: the first KEPT bytes of `output`,
// which is `prefix_byte` repeated `prefix` times and then `rest`, and how
// many were not kept.
std::string kept_of(std::size_t prefix, char prefix_byte, std::string_view rest) {
    const std::size_t total = prefix + rest.size();
    std::string kept(std::min(prefix, KEPT), prefix_byte);
    kept += rest.substr(0, KEPT - kept.size());
    if (total > KEPT) kept += "\n[" + std::to_string(total - KEPT) + " more bytes not kept]\n";
    return kept;
}

// Equal texts, or where they first differ: a failure text here is a MiB long.
testing::AssertionResult same_text(const std::optional<std::string>& actual,
                                   const std::optional<std::string>& expected) {
    if (actual == expected) return testing::AssertionSuccess();
    if (!actual || !expected) {
        return testing::AssertionFailure()
               << (actual ? "failed, expected to pass" : "passed, expected to fail");
    }
    std::size_t at = 0;
    while (at < actual->size() && at < expected->size() && (*actual)[at] == (*expected)[at]) ++at;
    const auto around = [at](const std::string& text) {
        const std::size_t from = at < 40 ? 0 : at - 40;
        return testing::PrintToString(text.substr(from, 80));
    };
    return testing::AssertionFailure()
           << "lengths " << actual->size() << " and " << expected->size()
           << ", first difference at byte " << at << ":\n  actual: " << around(*actual)
           << "\nexpected: " << around(*expected);
}

struct LongOutputCase {
    std::string label;
    Scenario scenario;
    std::string hook_body;
    std::optional<std::string> failure;
    std::size_t runs;
};

void PrintTo(const LongOutputCase& c, std::ostream* os) { *os << c.label; }

std::vector<LongOutputCase> long_outputs() {
    const std::string envelope = primer_envelope(GOOD_PRIMER_CONTEXT);
    const std::string escaped_envelope =
        selftest::primer_envelope_escaping_markup(GOOD_PRIMER_CONTEXT);
    const std::string good = std::string(GOOD_PRIMER_CONTEXT);
    const std::string no_marker = replaced(good, "<kvr-primer>", "<kvr-intro>");

    // The late primer: 16 MiB and one byte of line feeds, then the primer's
    // envelope, on every call. Its sentinel is written only where it must be,
    // so that showing the primer is its one fault.
    constexpr std::size_t LATE = (std::size_t{16} << 20) + 1;
    const std::string late_primer = R"sh(case "$(cat "$FAKE_HOOK_RECORDS/payload$n")" in
  *'"agent_id"'*) ;;
  *) if [ "${VESK_ECHO_COMMUNE-}" != 1 ] && [ ! -e "$KVR_HOME/last-seen-version.json" ]; then
       printf '{"version":"%s"}' "$KVR_OVERRIDE_PKG_VERSION" > "$KVR_HOME/last-seen-version.json"
     fi ;;
esac
)sh" + print_repeated(LATE, '\n') + print_stdout(envelope);
    const std::string late_kept = kept_of(LATE, '\n', envelope);

    // The marker across the end of the kept copy, and the envelope with its
    // escaped marker likewise.
    const std::string marker_line = "<kvr-primer>\n";
    const std::string marker_across = print_repeated(KEPT - 5, 'x') + print_stdout(marker_line);
    const std::string envelope_across =
        print_repeated(KEPT - 10, '\n') + print_stdout(escaped_envelope);

    // The envelope where only the scanner sees it, after 2 MB of line feeds.
    constexpr std::size_t FAR = 2000000;
    const auto far_envelope = [&](const std::string& line) {
        return write_sentinel(GOOD_SENTINEL) + print_repeated(FAR, '\n') + print_stdout(line);
    };

    // An envelope longer than the longest line read as one: its context
    // padded with a MiB of spaces.
    const std::string long_head =
        R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"\u003ckvr-primer\u003e)";
    const std::string long_envelope = write_sentinel(GOOD_SENTINEL) + print_stdout(long_head) +
                                      print_repeated(KEPT, ' ') + print_stdout("\"}}\n");
    const std::string long_envelope_kept =
        kept_of(0, ' ', long_head + std::string(KEPT, ' ') + "\"}}\n");

    return {
        {"already_primed_late_primer", ALREADY_PRIMED, late_primer,
         "already-primed run must NOT emit primer; got: " + late_kept, 1},
        {"twice_late_primer", TWICE, late_primer,
         "second invocation must NOT re-prompt; got: " + late_kept, 2},
        {"echo_late_primer", ECHO, late_primer,
         "VESK_ECHO_COMMUNE subprocess must NOT see primer; got: " + late_kept, 1},
        {"subagent_late_primer", SUBAGENT, late_primer,
         "subagent must NOT see primer (RHW-06); got: " + late_kept, 1},

        {"subagent_marker_across_the_kept_copys_end", SUBAGENT, marker_across,
         "subagent must NOT see primer (RHW-06); got: " + kept_of(KEPT - 5, 'x', marker_line), 1},
        {"echo_escaped_envelope_across_the_kept_copys_end", ECHO, envelope_across,
         "VESK_ECHO_COMMUNE subprocess must NOT see primer; got: " +
             kept_of(KEPT - 10, '\n', escaped_envelope),
         1},
        // Written in two pieces, most often read in two.
        {"already_primed_marker_in_two_writes", ALREADY_PRIMED,
         print_stdout("<kvr-") + "sleep 0.2\n" + print_stdout("primer>\n"),
         "already-primed run must NOT emit primer; got: <kvr-primer>\n", 1},

        {"first_install_envelope_beyond_the_kept_copy", FIRST_INSTALL,
         far_envelope(escaped_envelope), std::nullopt, 1},
        {"perch_less_envelope_beyond_the_kept_copy", PERCH_LESS, far_envelope(escaped_envelope),
         std::nullopt, 1},
        {"blurb_envelope_beyond_the_kept_copy", BLURB, far_envelope(envelope), std::nullopt, 1},
        {"twice_first_primer_beyond_the_kept_copy", TWICE,
         "if [ \"$n\" = 1 ]; then\n" + far_envelope(escaped_envelope) + "fi\n", std::nullopt, 2},
        {"first_install_context_beyond_the_kept_copy_without_marker", FIRST_INSTALL,
         far_envelope(primer_envelope(no_marker)),
         "additionalContext must contain <kvr-primer>; got: " + no_marker, 1},

        {"first_install_envelope_longer_than_a_line_is_read", FIRST_INSTALL, long_envelope,
         "expected PreToolUse additionalContext envelope; stdout=" + long_envelope_kept +
             " stderr=",
         1},
        {"subagent_envelope_longer_than_a_line_is_read", SUBAGENT, long_envelope,
         "subagent must NOT see primer (RHW-06); got: " + long_envelope_kept, 1},
    };
}

class ScenarioAgainstLongOutput : public testing::TestWithParam<LongOutputCase> {};

TEST_P(ScenarioAgainstLongOutput, JudgesAllOfItAndShowsTheKeptCopy) {
    const LongOutputCase& c = GetParam();
    FakeHook hook(recording_hook(c.hook_body));
    EXPECT_TRUE(same_text(outcome_of(c.scenario), c.failure));
    EXPECT_EQ(selftest::hook_runs(hook), c.runs);
}

INSTANTIATE_TEST_SUITE_P(LongOutputs, ScenarioAgainstLongOutput, testing::ValuesIn(long_outputs()),
                         [](const testing::TestParamInfo<LongOutputCase>& param) {
                             return param.param.label;
                         });

// A fresh home never holds a sentinel or veskery/, so the preconditions are
// reached by calling each scenario on a home prepared here, under the same
// fixture its registry entry would build. The hook would fail with exit code 3
// if it were started; it must not be.
struct PreconditionCase {
    std::string label;
    Scenario scenario;
    void (*prepare)(const std::filesystem::path& home);
    std::string failure;
};

void PrintTo(const PreconditionCase& c, std::ostream* os) { *os << c.label; }

void put_sentinel(const std::filesystem::path& home) {
    std::ofstream(home / "last-seen-version.json", std::ios::binary) << GOOD_SENTINEL;
}
void put_perch_directory(const std::filesystem::path& home) {
    std::filesystem::create_directory(home / "veskery");
}
void put_perch_file(const std::filesystem::path& home) {
    std::ofstream(home / "veskery", std::ios::binary) << "not a directory";
}

const std::string NO_SENTINEL_YET = "assertion failed: read_sentinel_file(tmp.path()).is_none()";
const std::string NO_PERCH_YET =
    "precondition: veskery/ must not exist (true perch-less first-install)";

class PreconditionBeforeHook : public testing::TestWithParam<PreconditionCase> {};

TEST_P(PreconditionBeforeHook, FailsAndNeverStartsTheHook) {
    const PreconditionCase& c = GetParam();
    auto lock = primer::lock_env();
    primer::ScenarioHome home;
    primer::EnvGuard env(home.path(), home.path(), primer::OVERRIDE_VERSION);
    c.prepare(home.path());
    FakeHook hook(recording_hook("exit 3\n"));
    EXPECT_EQ(selftest::failure_message_of([&] { c.scenario(home.path()); }), c.failure);
    EXPECT_EQ(selftest::hook_runs(hook), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    PreparedHomes, PreconditionBeforeHook,
    testing::Values(
        PreconditionCase{"first_install_with_sentinel", FIRST_INSTALL, &put_sentinel,
                         "precondition: sentinel must be absent"},
        PreconditionCase{"perch_less_with_perch_directory", PERCH_LESS, &put_perch_directory,
                         NO_PERCH_YET},
        PreconditionCase{"perch_less_with_perch_file", PERCH_LESS, &put_perch_file, NO_PERCH_YET},
        PreconditionCase{"perch_less_with_sentinel", PERCH_LESS, &put_sentinel, NO_SENTINEL_YET},
        PreconditionCase{"subagent_with_sentinel", SUBAGENT, &put_sentinel, NO_SENTINEL_YET},
        PreconditionCase{"echo_with_sentinel", ECHO, &put_sentinel, NO_SENTINEL_YET}),
    [](const testing::TestParamInfo<PreconditionCase>& param) { return param.param.label; });

// What a hook that keeps every rule is given, and that all seven pass with it.
struct GoodHookCase {
    std::string label;
    Scenario scenario;
    std::vector<std::string> payloads;  // one per run, in run order
    std::string echo_commune;           // as every run saw it
};

void PrintTo(const GoodHookCase& c, std::ostream* os) { *os << c.label; }

class ScenarioAgainstGoodHook : public testing::TestWithParam<GoodHookCase> {};

TEST_P(ScenarioAgainstGoodHook, PassesWithItsPayload) {
    const GoodHookCase& c = GetParam();
    FakeHook hook(recording_hook(selftest::well_behaved_body()));
    EXPECT_EQ(outcome_of(c.scenario), std::nullopt);
    ASSERT_EQ(selftest::hook_runs(hook), c.payloads.size());
    for (std::size_t run = 1; run <= c.payloads.size(); ++run) {
        EXPECT_EQ(selftest::recorded_payload(hook, run), c.payloads[run - 1]) << "run " << run;
        EXPECT_EQ(selftest::recorded_echo_commune(hook, run), c.echo_commune) << "run " << run;
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllSeven, ScenarioAgainstGoodHook,
    testing::Values(
        GoodHookCase{
            "first_install", FIRST_INSTALL, {R"({"session_id":"sess-perchless"})"}, "unset"},
        GoodHookCase{
            "already_primed", ALREADY_PRIMED, {R"({"session_id":"sess-already-primed"})"}, "unset"},
        GoodHookCase{"twice",
                     TWICE,
                     {R"({"session_id":"sess-twice"})", R"({"session_id":"sess-twice"})"},
                     "unset"},
        GoodHookCase{"echo", ECHO, {R"({"session_id":"sess-echo"})"}, "1"},
        GoodHookCase{
            "subagent", SUBAGENT, {R"({"session_id":"sess-parent","agent_id":"sub-1"})"}, "unset"},
        GoodHookCase{"blurb", BLURB, {R"({"session_id":"sess-verbatim"})"}, "unset"},
        GoodHookCase{"perch_less", PERCH_LESS, {R"({"session_id":"sess-no-perch"})"}, "unset"}),
    [](const testing::TestParamInfo<GoodHookCase>& param) { return param.param.label; });

// A hook that keeps every rule but escapes markup in its envelope, as some
// JSON encoders do by default, passes every scenario: "shown" is judged on
// the decoded context, by the scenarios that require the primer and by those
// that forbid it alike.
TEST(ScenarioAgainstEscapingHook, EveryScenarioPasses) {
    for (const testrun::TestDescriptor& entry : primer::SCENARIO_REGISTRY) {
        SCOPED_TRACE(entry.name);
        FakeHook hook(recording_hook(selftest::well_behaved_body_escaping_markup()));
        EXPECT_EQ(outcome_of(primer::scenario_named(entry.name)), std::nullopt);
        EXPECT_GE(selftest::hook_runs(hook), 1U);
    }
}

// The stand-in hook the build makes keeps every rule too.
TEST(ScenarioAgainstBuiltHook, AllSevenPass) {
    const selftest::ScopedVariable hook("PRIMER_BIN_vesk", PRIMER_VESK_EXE);
    for (const Scenario scenario :
         {FIRST_INSTALL, ALREADY_PRIMED, TWICE, ECHO, SUBAGENT, BLURB, PERCH_LESS}) {
        EXPECT_EQ(outcome_of(scenario), std::nullopt);
    }
}

}  // namespace
