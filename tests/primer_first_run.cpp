// The seven scenarios that check, from the outside, how `vesk hook-check`
// behaves on a first install and where it must stay silent, and the registry
// that hands them to the test runner. Failure texts are what the suite reports:
// each is spelled out in full, the rule tables adding only "; got: " and context.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "envelope.hpp"
#include "fixture.hpp"
#include "hook_invocation.hpp"
#include "registry.hpp"
#include "sentinel_file.hpp"
#include "termination_code.hpp"
#include "testrun/failure.hpp"
#include "testrun/records.hpp"
#include "testrun/test_clock.hpp"

namespace primer {
namespace {

using std::filesystem::path;

// Checked in this order, so the first one missing is the one reported.
constexpr std::array<std::string_view, 6> COMMAND_LITERALS = {"/live",        "/clear", "/commune",
                                                              "/list-agents", "/send",  "/signoff"};

// One test on the primer context; a failing one reports its text, "; got: "
// and the context.
struct ContextRule {
    std::string_view text;
    bool must_contain;
    std::string_view failure;
};

constexpr std::array<ContextRule, 3> FIRST_INSTALL_RULES = {{
    {"<kvr-primer>", true, "additionalContext must contain <kvr-primer>"},
    {"<vesk_messages>", false, "primer must NOT be wrapped in <vesk_messages>"},
    {"[VESK SYSTEM]", false, "primer must NOT contain [VESK SYSTEM] banner"},
}};

constexpr std::array<ContextRule, 5> VERBATIM_BLURB_RULES = {{
    {"--- KVR Getting Started ---", true, "additionalContext must contain the verbatim header"},
    {"The KVR plugin is installed! Do you want a brief primer?", true,
     "additionalContext must contain exact question wording"},
    {R"("Yes")", true, R"(additionalContext must contain "Yes" label)"},
    {R"("Skip")", true, R"(additionalContext must contain "Skip" label)"},
    {"<version>9.9.9</version>", true, "additionalContext must contain <version>9.9.9</version>"},
}};

// "<vesk_message" has no closing bracket so that it also catches an opening
// tag with attributes; it comes after "<vesk_messages>" so that a plural
// wrapper is reported as such.
constexpr std::array<ContextRule, 6> PERCH_LESS_RULES = {{
    {"<kvr-primer>", true, "additionalContext must contain <kvr-primer>"},
    {"<vesk_messages>", false, "primer must NOT be wrapped in <vesk_messages>"},
    {"<vesk_message", false, "primer must NOT be wrapped in <vesk_message>"},
    {R"(priority=")", false, "primer must NOT carry priority classification"},
    {"[VESK SYSTEM]", false, "primer must NOT contain [VESK SYSTEM] banner"},
    {"[VESK SYSTEM - HIGHEST PRIORITY]", false,
     "primer must NOT contain [VESK SYSTEM - HIGHEST PRIORITY] banner"},
}};

using EnvPair = std::pair<std::string_view, std::string_view>;
constexpr std::array<EnvPair, 1> ECHO_COMMUNE_ENV = {{{"VESK_ECHO_COMMUNE", "1"}}};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

void check_context(const std::string& context, std::span<const ContextRule> rules,
                   std::source_location where = std::source_location::current()) {
    for (const ContextRule& rule : rules) {
        if (contains(context, rule.text) != rule.must_contain) {
            testrun::fail(std::string(rule.failure) + "; got: " + context, where);
        }
    }
}

void check_override_version(const std::string& sentinel,
                            std::source_location where = std::source_location::current()) {
    if (!contains(sentinel, OVERRIDE_VERSION)) {
        testrun::fail("sentinel must contain override version; got: " + sentinel, where);
    }
}

// The check reads as the assertion it stands for, `tmp` being the home.
void check_no_sentinel_yet(const path& home,
                           std::source_location where = std::source_location::current()) {
    if (read_sentinel_file(home)) {
        testrun::fail("assertion failed: read_sentinel_file(tmp.path()).is_none()", where);
    }
}

// A sentinel that must be readable; our own wording for when it is not.
std::string require_sentinel(const path& home,
                             std::source_location where = std::source_location::current()) {
    std::optional<std::string> sentinel = read_sentinel_file(home);
    if (!sentinel) testrun::fail("sentinel must be present and valid UTF-8; got: None", where);
    return std::move(*sentinel);
}

// A fresh read in its optional quoted form: None, or Some("...").
std::string sentinel_read_form(const path& home) {
    const std::optional<std::string> sentinel = read_sentinel_file(home);
    if (!sentinel) return "None";
    return "Some(" + testrun::debug_quote(*sentinel) + ")";
}

// Where the name of a scenario stands in this file, recorded by PRIMER_SCENARIO.
template <Scenario scenario>
struct ScenarioSite;

// Defines the scenario NAME, one function holding all its checks, run on a
// home its fixture has prepared, and records the line of its name. Written at
// the start of a line, as every scenario here is, the name begins in
// NAME_COLUMN.
#define PRIMER_SCENARIO(NAME)                           \
    void NAME(const path& home);                        \
    template <>                                         \
    struct ScenarioSite<&NAME> {                        \
        static constexpr std::string_view name = #NAME; \
        static constexpr std::uint32_t line = __LINE__; \
    };                                                  \
    void NAME(const path& home)

constexpr std::uint32_t NAME_COLUMN = sizeof("PRIMER_SCENARIO(");

PRIMER_SCENARIO(first_install_emits_primer_and_writes_sentinel) {
    if (read_sentinel_file(home)) testrun::fail("precondition: sentinel must be absent");
    const HookOutput out = run_hook_check(home, R"({"session_id":"sess-perchless"})");
    const std::string out_text = decode_lossy(out.stdout_bytes);
    const std::string err_text = decode_lossy(out.stderr_bytes);
    if (!out.status.success()) {
        testrun::fail("exit non-zero: " + out.status.render() + " stderr=" + err_text +
                      " stdout=" + out_text);
    }
    const std::optional<std::string>& context = out.envelope_context;
    if (!context) {
        testrun::fail("expected PreToolUse additionalContext envelope; stdout=" + out_text +
                      " stderr=" + err_text);
    }
    check_context(*context, FIRST_INSTALL_RULES);
    const std::optional<std::string> sentinel = read_sentinel_file(home);
    if (!sentinel) testrun::fail("sentinel must be written at emit time (RHW-03 / T-rhw-05)");
    check_override_version(*sentinel);
}

PRIMER_SCENARIO(sentinel_present_no_emit) {
    write_sentinel_file(home, OVERRIDE_VERSION);
    const std::string before = require_sentinel(home);
    const HookOutput out = run_hook_check(home, R"({"session_id":"sess-already-primed"})");
    if (!out.status.success()) testrun::fail("exit non-zero: " + out.status.render());
    if (out.primer_shown) {
        testrun::fail("already-primed run must NOT emit primer; got: " +
                      decode_lossy(out.stdout_bytes));
    }
    const std::string after = require_sentinel(home);
    testrun::check_eq(before, after, "sentinel must be unchanged");
}

PRIMER_SCENARIO(second_invocation_does_not_re_prompt) {
    constexpr std::string_view payload = R"({"session_id":"sess-twice"})";
    const HookOutput out1 = run_hook_check(home, payload);
    TESTRUN_CHECK(out1.status.success());
    if (!out1.primer_shown) {
        testrun::fail("first invocation must emit primer; got: " + decode_lossy(out1.stdout_bytes));
    }
    const HookOutput out2 = run_hook_check(home, payload);
    TESTRUN_CHECK(out2.status.success());
    if (out2.primer_shown) {
        testrun::fail("second invocation must NOT re-prompt; got: " +
                      decode_lossy(out2.stdout_bytes));
    }
    const std::optional<std::string> sentinel = read_sentinel_file(home);
    if (!sentinel) testrun::fail("sentinel must exist after first emit");
    check_override_version(*sentinel);
}

PRIMER_SCENARIO(vesk_echo_commune_guard_skips_emission) {
    check_no_sentinel_yet(home);
    const HookOutput out = run_hook_check(home, R"({"session_id":"sess-echo"})", ECHO_COMMUNE_ENV);
    if (!out.status.success()) testrun::fail("exit non-zero: " + out.status.render());
    if (out.primer_shown) {
        testrun::fail("VESK_ECHO_COMMUNE subprocess must NOT see primer; got: " +
                      decode_lossy(out.stdout_bytes));
    }
    if (read_sentinel_file(home)) {
        testrun::fail("guard must skip sentinel write (RHW-05); sentinel: " +
                      sentinel_read_form(home));
    }
}

PRIMER_SCENARIO(subagent_invocation_skips_primer) {
    check_no_sentinel_yet(home);
    const HookOutput out =
        run_hook_check(home, R"({"session_id":"sess-parent","agent_id":"sub-1"})");
    if (!out.status.success()) testrun::fail("exit non-zero: " + out.status.render());
    if (out.primer_shown) {
        testrun::fail("subagent must NOT see primer (RHW-06); got: " +
                      decode_lossy(out.stdout_bytes));
    }
    if (read_sentinel_file(home)) {
        testrun::fail("subagent path must skip sentinel write; sentinel: " +
                      sentinel_read_form(home));
    }
}

PRIMER_SCENARIO(primer_body_contains_verbatim_blurb) {
    const HookOutput out = run_hook_check(home, R"({"session_id":"sess-verbatim"})");
    if (!out.status.success()) testrun::fail("exit non-zero: " + out.status.render());
    const std::optional<std::string>& context = out.envelope_context;
    if (!context)
        testrun::fail("expected PreToolUse envelope; stdout=" + decode_lossy(out.stdout_bytes));
    for (const std::string_view literal : COMMAND_LITERALS) {
        if (!contains(*context, literal)) {
            testrun::fail("additionalContext must contain literal `" + std::string(literal) +
                          "`; got: " + *context);
        }
    }
    check_context(*context, VERBATIM_BLURB_RULES);
}

PRIMER_SCENARIO(no_sentinel_first_install_does_not_require_perch) {
    std::error_code ignored;
    if (std::filesystem::exists(std::filesystem::symlink_status(home / "veskery", ignored))) {
        testrun::fail("precondition: veskery/ must not exist (true perch-less first-install)");
    }
    check_no_sentinel_yet(home);
    const HookOutput out = run_hook_check(home, R"({"session_id":"sess-no-perch"})");
    if (!out.status.success()) testrun::fail("exit non-zero: " + out.status.render());
    const std::optional<std::string>& context = out.envelope_context;
    if (!context) {
        testrun::fail("perch-less first install MUST still emit the primer; stdout=" +
                      decode_lossy(out.stdout_bytes));
    }
    check_context(*context, PERCH_LESS_RULES);
    const std::optional<std::string> sentinel = read_sentinel_file(home);
    if (!sentinel) testrun::fail("sentinel must be written on perch-less first install");
    check_override_version(*sentinel);
}

constexpr std::string_view SUITE_SOURCE = "tests/primer_first_run.cpp";

// The body of every registry entry: the fixture around one scenario.
template <Scenario scenario>
void in_fresh_home() {
    run_in_fresh_home(scenario);
}

template <Scenario scenario>
constexpr testrun::TestDescriptor entry_for() {
    using Site = ScenarioSite<scenario>;
    return testrun::TestDescriptor{
        .name = Site::name,
        .category = testrun::TestCategory::Integration,
        .source_file = SUITE_SOURCE,
        .start_line = Site::line,
        .start_col = NAME_COLUMN,
        .end_line = Site::line,
        .end_col = NAME_COLUMN + static_cast<std::uint32_t>(Site::name.size()),
        .body = &run_operation<&in_fresh_home<scenario>>,
    };
}

// One list of the scenarios gives both the registry and the functions behind it.
template <Scenario... scenarios>
struct ScenarioTable {
    static constexpr std::array<testrun::TestDescriptor, sizeof...(scenarios)> ENTRIES = {
        entry_for<scenarios>()...};
    static constexpr std::array<Scenario, sizeof...(scenarios)> FUNCTIONS = {scenarios...};
};

// The runner lists and starts the entries in this order, which must be name order.
using Suite =
    ScenarioTable<&first_install_emits_primer_and_writes_sentinel,
                  &no_sentinel_first_install_does_not_require_perch,
                  &primer_body_contains_verbatim_blurb, &second_invocation_does_not_re_prompt,
                  &sentinel_present_no_emit, &subagent_invocation_skips_primer,
                  &vesk_echo_commune_guard_skips_emission>;

static_assert(std::adjacent_find(Suite::ENTRIES.begin(), Suite::ENTRIES.end(),
                                 [](const testrun::TestDescriptor& left,
                                    const testrun::TestDescriptor& right) {
                                     return left.name >= right.name;
                                 }) == Suite::ENTRIES.end(),
              "the scenarios must be listed in strictly ascending byte order of name");

}  // namespace

constexpr std::span<const testrun::TestDescriptor> SCENARIO_REGISTRY = Suite::ENTRIES;

Scenario scenario_named(std::string_view name) {
    for (std::size_t i = 0; i < Suite::ENTRIES.size(); ++i) {
        if (Suite::ENTRIES[i].name == name) return Suite::FUNCTIONS[i];
    }
    throw std::invalid_argument("no scenario named " + std::string(name));
}

// Acquired in the order lock, home, variables; released in reverse order on
// every way out, a failure notice included. The scenario's run time (its
// time limit, its 60-second notice) counts from when it holds the lock: the
// wait for the scenarios before it is not its own work, and an interruption
// meanwhile names it as waiting.
void run_in_fresh_home(Scenario scenario) {
    testrun::wait_for_own_work();
    auto lock = lock_env();
    testrun::restart_test_clock();
    ScenarioHome home;
    EnvGuard env(home.path(), home.path(), OVERRIDE_VERSION);
    scenario(home.path());
}

}  // namespace primer
