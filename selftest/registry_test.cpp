// SCENARIO_REGISTRY as the runner takes it for granted: seven entries in name
// order whose recorded positions point at the scenario definitions in the
// suite source, each running its own scenario in a fresh fixture under the
// termination-code rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "registry.hpp"
#include "support/fake_hook.hpp"
#include "support/hook_scripts.hpp"
#include "support/notice_capture.hpp"
#include "support/scoped_variable.hpp"
#include "support/suite_child.hpp"
#include "termination_code.hpp"
#include "testrun/failure.hpp"
#include "testrun/records.hpp"

namespace {

using primer::SCENARIO_REGISTRY;
using testrun::TestDescriptor;

// Looks an entry up by its exact name and returns a reference into the registry itself. An unknown
// name throws instead of dereferencing end(), so a misspelt name in a test shows up as a failure
// that carries the name.
const TestDescriptor& entry_named(std::string_view name) {
    const auto found = std::find_if(SCENARIO_REGISTRY.begin(), SCENARIO_REGISTRY.end(),
                                    [&](const TestDescriptor& d) { return d.name == name; });
    if (found == SCENARIO_REGISTRY.end()) throw std::invalid_argument(std::string(name));
    return *found;
}

std::vector<std::string> source_lines(std::string_view relative_path) {
    std::ifstream file(std::string(PRIMER_SOURCE_DIR) + "/" + std::string(relative_path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// Pins the seven scenarios the suite is specified with, on purpose: a new
// scenario fails here until this number is changed with it.
TEST(ScenarioRegistry, HoldsSevenIntegrationTestsInNameOrder) {
    ASSERT_EQ(SCENARIO_REGISTRY.size(), 7U);
    // Starts at 1 because each entry is compared with the one before it: seven entries give six
    // comparisons. The strict less-than also rules out two entries of the same name.
    for (std::size_t i = 1; i < SCENARIO_REGISTRY.size(); ++i) {
        EXPECT_LT(SCENARIO_REGISTRY[i - 1].name, SCENARIO_REGISTRY[i].name) << "entry " << i;
    }
    for (const TestDescriptor& d : SCENARIO_REGISTRY) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(d.category, testrun::TestCategory::Integration);
        EXPECT_EQ(d.source_file, "tests/primer_first_run.cpp");
        EXPECT_FALSE(d.ignored);
        EXPECT_EQ(d.ignore_reason, std::nullopt);
        EXPECT_EQ(d.expectation.kind, testrun::FailureExpectation::Kind::NotExpected);
        EXPECT_FALSE(d.compile_fail);
        EXPECT_FALSE(d.no_run);
        EXPECT_NE(d.body, nullptr);
    }
}

// The lines are captured where each scenario is defined; the columns follow
// from how the definitions are written, which this reads back.
TEST(ScenarioRegistry, PositionsPointAtTheScenarioDefinitions) {
    const std::vector<std::string> lines = source_lines("tests/primer_first_run.cpp");
    ASSERT_FALSE(lines.empty()) << "cannot read the suite source";
    for (const TestDescriptor& d : SCENARIO_REGISTRY) {
        SCOPED_TRACE(d.name);
        // These three checks stop the test because the unsigned arithmetic and the indexing below
        // rely on them: a line or column of 0 would wrap round when one is subtracted, and a line
        // past the end would index outside the vector.
        ASSERT_GE(d.start_line, 1U);
        ASSERT_LE(d.start_line, lines.size());
        ASSERT_GE(d.start_col, 1U);
        EXPECT_EQ(d.end_line, d.start_line);
        // The end column lies one past the last character of the name. For
        // sentinel_present_no_emit, 24 characters long and preceded by the 16 characters of
        // "PRIMER_SCENARIO(", the start column is 17 and the end column 41.
        EXPECT_EQ(d.end_col - d.start_col, d.name.size());
        const std::string& line = lines[d.start_line - 1];
        const std::size_t name_at = d.start_col - 1;
        EXPECT_EQ(line.substr(0, name_at), "PRIMER_SCENARIO(")
            << "line " << d.start_line << ": " << line;
        // Compares everything from the name to the end of the line, so a trailing comment or a
        // definition wrapped over two lines fails here too.
        EXPECT_EQ(line.substr(name_at), std::string(d.name) + ") {")
            << "line " << d.start_line << ": " << line;
    }
}

TEST(ScenarioRegistry, ScenariosAreDefinedInTheirFixedOrder) {
    // This order differs from the name order of the registry, so it can only be checked through
    // the recorded lines. Comparing neighbours is enough, since "less than" carries over from pair
    // to pair.
    const std::vector<std::string_view> definition_order = {
        "first_install_emits_primer_and_writes_sentinel",
        "sentinel_present_no_emit",
        "second_invocation_does_not_re_prompt",
        "vesk_echo_commune_guard_skips_emission",
        "subagent_invocation_skips_primer",
        "primer_body_contains_verbatim_blurb",
        "no_sentinel_first_install_does_not_require_perch",
    };
    for (std::size_t i = 1; i < definition_order.size(); ++i) {
        EXPECT_LT(entry_named(definition_order[i - 1]).start_line,
                  entry_named(definition_order[i]).start_line)
            << definition_order[i];
    }
}

// Each scenario sends its own payload first, which tells which one a body ran.
TEST(ScenarioRegistry, EachBodyRunsItsOwnScenario) {
    // The payloads are all different, so a body wired to the wrong scenario is caught even if that
    // scenario passes. The subagent one differs in shape as well, as it carries an agent_id.
    const std::vector<std::pair<std::string_view, std::string_view>> first_payloads = {
        {"first_install_emits_primer_and_writes_sentinel", R"({"session_id":"sess-perchless"})"},
        {"no_sentinel_first_install_does_not_require_perch", R"({"session_id":"sess-no-perch"})"},
        {"primer_body_contains_verbatim_blurb", R"({"session_id":"sess-verbatim"})"},
        {"second_invocation_does_not_re_prompt", R"({"session_id":"sess-twice"})"},
        {"sentinel_present_no_emit", R"({"session_id":"sess-already-primed"})"},
        {"subagent_invocation_skips_primer", R"({"session_id":"sess-parent","agent_id":"sub-1"})"},
        {"vesk_echo_commune_guard_skips_emission", R"({"session_id":"sess-echo"})"},
    };
    for (const auto& [name, payload] : first_payloads) {
        SCOPED_TRACE(name);
        // A new hook for each entry keeps the run count and the records separate, so run 1 below
        // is the first run of this scenario.
        selftest::FakeHook hook(selftest::recording_hook(selftest::well_behaved_body()));
        EXPECT_EQ(entry_named(name).body(), std::nullopt);
        // At least one run is required before its payload is read. The count is not fixed at one,
        // because second_invocation_does_not_re_prompt starts the hook twice.
        ASSERT_GE(selftest::hook_runs(hook), 1U);
        EXPECT_EQ(selftest::recorded_payload(hook, 1), payload);
    }
}

TEST(ScenarioRegistry, FailureNoticePassesThroughTheBodyUnchanged) {
    selftest::FakeHook hook(selftest::recording_hook("exit 2\n"));
    // The lambda drops what body() returns, so the text can only arrive as a failure raised inside
    // the scenario. A body that caught it and returned it as a value would leave no message here.
    const auto message =
        selftest::failure_message_of([] { entry_named("sentinel_present_no_emit").body(); });
    EXPECT_EQ(message, "exit non-zero: ExitStatus(ExitStatus(2))");
}

TEST(ScenarioRegistry, EachNameGivesItsScenarioAndNoOtherNameDoes) {
    for (const TestDescriptor& d : SCENARIO_REGISTRY) {
        EXPECT_NE(primer::scenario_named(d.name), nullptr) << d.name;
    }
    // Asking twice must give the same function and asking for two names must give two, so a lookup
    // that ignored its argument would fail. The throws below show that a mere prefix of a name, or
    // no name, matches nothing.
    EXPECT_EQ(primer::scenario_named("sentinel_present_no_emit"),
              primer::scenario_named("sentinel_present_no_emit"));
    EXPECT_NE(primer::scenario_named("sentinel_present_no_emit"),
              primer::scenario_named("subagent_invocation_skips_primer"));
    EXPECT_THROW(primer::scenario_named("sentinel"), std::invalid_argument);
    EXPECT_THROW(primer::scenario_named(""), std::invalid_argument);
}

// What a scenario saw of its fixture, recorded from inside it, and what a
// thread that waited for ENV_LOCK meanwhile found once it got it.
struct FixtureSeen {
    std::filesystem::path home;
    bool fresh_directory = false;
    std::optional<std::string> home_variable;
    std::optional<std::string> plugin_root_variable;
    std::optional<std::string> version_variable;
    // Atomic because the waiter may read it while the scenario's thread writes it, which is the
    // very case the test looks for. The other fields are plain: they are written before the waiter
    // starts, or by the waiter and read only after it is joined.
    std::atomic<bool> scenario_returned{false};
    bool waiter_came_after_scenario = false;
    bool waiter_found_home_gone = false;
};
FixtureSeen seen;
// Kept outside the scenario because the scenario cannot join it: the waiter needs a lock that is
// held until the scenario has ended, so both would wait for ever. The test joins it instead, and
// must do so before the next case, since assigning to a joinable std::thread terminates the
// program.
std::thread waiter;

// Tells an unset variable (no value) from one set to an empty string. The name is copied because a
// string_view need not end in a NUL, and the value because a later change to the environment may
// invalidate the pointer from getenv.
std::optional<std::string> variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void recording_scenario(const std::filesystem::path& home) {
    seen.home = home;
    std::error_code ignored;
    // The overloads taking an error code do not throw, so a missing home is recorded as false and
    // reported by the test rather than ending the scenario early.
    seen.fresh_directory =
        std::filesystem::is_directory(home, ignored) && std::filesystem::is_empty(home, ignored);
    seen.home_variable = variable(primer::HOME_VARIABLE);
    seen.plugin_root_variable = variable(primer::PLUGIN_ROOT_VARIABLE);
    seen.version_variable = variable(primer::VERSION_VARIABLE);
    // The lock is released last: a waiter gets it only after the home is gone.
    waiter = std::thread([] {
        auto lock = primer::lock_env();
        seen.waiter_came_after_scenario = seen.scenario_returned.load();
        std::error_code error;
        // exists() also returns false when the lookup itself fails, so the home counts as gone
        // only if there was no error.
        seen.waiter_found_home_gone = !std::filesystem::exists(seen.home, error) && !error;
    });
    // Time for a waiter that is not held back to show itself; never a failure
    // when the lock works.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set after the pause, so a waiter that got the lock during it reads false and gives itself
    // away.
    seen.scenario_returned = true;
}

// The recording runs to its end before the failure is raised, so scenario_returned is already true
// when the fixture is torn down on this path.
void recording_then_failing_scenario(const std::filesystem::path& home) {
    recording_scenario(home);
    testrun::fail("scenario failed");
}

// The fixture every entry runs its scenario in, on the way in and on both
// ways out.
TEST(ScenarioFixture, HomeAndVariablesStandDuringTheScenarioAndAreGoneAfterIt) {
    struct Case {
        primer::Scenario scenario;
        std::optional<std::string> failure;
    };
    for (const Case& c : {Case{&recording_scenario, std::nullopt},
                          Case{&recording_then_failing_scenario, "scenario failed"}}) {
        SCOPED_TRACE(c.failure.value_or("passes"));
        selftest::PrivateDir tmpdir("registrytmp");
        // Points new homes into a directory of this case alone, so the parent check and the search
        // for leftovers below cannot be confused by homes of other tests.
        selftest::ScopedVariable tmp("TMPDIR", tmpdir.path().string());
        // The three variables start in different states: two hold values and one is unset. The
        // checks at the end therefore cover both putting an old value back and removing a variable
        // that was not there.
        selftest::ScopedVariable home_before(std::string(primer::HOME_VARIABLE).c_str(), "before");
        selftest::ScopedVariable root_before(std::string(primer::PLUGIN_ROOT_VARIABLE).c_str(),
                                             nullptr);
        selftest::ScopedVariable version_before(std::string(primer::VERSION_VARIABLE).c_str(),
                                                "1.0.0");
        // The record is shared by both cases. Without this reset the second waiter would read the
        // true left by the first and could never show that it came too early.
        seen.scenario_returned = false;
        const auto failure =
            selftest::failure_message_of([&] { primer::run_in_fresh_home(c.scenario); });
        // Fails plainly if the scenario never ran, since joining a thread that was not started
        // throws. The join must come before the checks below, which read what the waiter wrote.
        ASSERT_TRUE(waiter.joinable());
        waiter.join();
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(seen.home.parent_path(), tmpdir.path());
        EXPECT_EQ(seen.home.filename().string().substr(0, 4), ".tmp");
        EXPECT_TRUE(seen.fresh_directory);
        EXPECT_TRUE(seen.waiter_came_after_scenario);
        EXPECT_TRUE(seen.waiter_found_home_gone);
        EXPECT_EQ(seen.home_variable, seen.home.string());
        EXPECT_EQ(seen.plugin_root_variable, seen.home.string());
        EXPECT_EQ(seen.version_variable, "9.9.9");
        EXPECT_EQ(selftest::leftover_homes(tmpdir.path()), std::vector<std::string>{});
        EXPECT_EQ(variable(primer::HOME_VARIABLE), "before");
        EXPECT_EQ(variable(primer::PLUGIN_ROOT_VARIABLE), std::nullopt);
        EXPECT_EQ(variable(primer::VERSION_VARIABLE), "1.0.0");
    }
}

void returns_nothing() {}
int returns_zero() { return 0; }
int returns_three() { return 3; }
// A negative 64-bit value shows that the code is reported with its sign, as -1, and not cut down
// to an exit status such as 255.
std::int64_t returns_minus_one() { return -1; }

TEST(TerminationCode, OnlyCodeZeroIsSuccess) {
    const auto failure_for = [](std::string_view code) {
        return "the test returned a termination value with a non-zero status code (" +
               std::string(code) + ") which indicates a failure";
    };
    // Each instantiation wraps one operation as a test body taking no arguments. Returning nothing
    // and returning 0 both give no failure, while 3 gives the text with "(3)" in it.
    const std::vector<std::pair<testrun::TestBody, std::optional<std::string>>> cases = {
        {&primer::run_operation<&returns_nothing>, std::nullopt},
        {&primer::run_operation<&returns_zero>, std::nullopt},
        {&primer::run_operation<&returns_three>, failure_for("3")},
        {&primer::run_operation<&returns_minus_one>, failure_for("-1")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].first(), cases[i].second) << "case " << i;
    }
}

}  // namespace
