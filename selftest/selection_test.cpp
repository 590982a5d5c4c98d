// Which tests a run or listing takes, against a registry of seven names that
// share pieces (as the suite's do) plus one that marks tests ignored and
// expected to fail.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "run/selection.hpp"

namespace {

using testrun::FailureExpectation;
using testrun::IgnoredPolicy;
using testrun::RunOptions;
using testrun::TestDescriptor;

// "red" is in 0, 2 and 5, "blue" in 0, 1 and 4; "green" and "amber" each in
// one name.
constexpr TestDescriptor NAMED[] = {
    {.name = "red_blue_one"}, {.name = "blue_two"},  {.name = "red_three"},
    {.name = "green_four"},   {.name = "blue_five"}, {.name = "amber_red_six"},
    {.name = "plain_seven"},
};

// Covers a test with neither mark, one only ignored, two expected to fail (without and with a
// message) and one that is both. The last shows how the two marks act together. Adding an entry
// changes the expected lists and the total of 5 used below.
constexpr TestDescriptor MARKED[] = {
    {.name = "plain"},
    {.name = "slow", .ignored = true, .ignore_reason = "takes minutes"},
    {.name = "should_fail", .expectation = FailureExpectation::expected()},
    {.name = "should_fail_with", .expectation = FailureExpectation::expected_with("boom")},
    {.name = "slow_should_fail", .ignored = true, .expectation = FailureExpectation::expected()},
};

// Equality covers the name and the mark, so comparing two vectors of these also checks order and
// length.
struct Picked {
    std::string name;
    bool ignored;
    bool operator==(const Picked&) const = default;
};

// Takes the mark from the selected copy, not from the registry, so a selection that clears it
// shows up here as false.
std::vector<Picked> picked(const testrun::Selection& selection) {
    std::vector<Picked> out;
    for (const TestDescriptor& test : selection.tests)
        out.push_back({std::string(test.name), test.ignored});
    return out;
}

// Builds the expected list from positions in NAMED. The mark is always false because no entry
// there sets it. Indices are not range-checked and must stay within 0 to 6.
std::vector<Picked> named(std::initializer_list<int> indices) {
    std::vector<Picked> out;
    for (const int i : indices) out.push_back({std::string(NAMED[i].name), false});
    return out;
}

// One exact flag governs both the filters and the skips. The ignored policy and the
// expected-failure switch keep their defaults.
RunOptions with_filters(std::vector<std::string> filters, bool exact = false,
                        std::vector<std::string> skip = {}) {
    RunOptions options;
    options.filters = std::move(filters);
    options.exact = exact;
    options.skip = std::move(skip);
    return options;
}

TEST(Selection, FiltersAndSkipsOnTestNames) {
    struct Case {
        const char* what;
        RunOptions options;
        std::vector<Picked> expected;
    };
    // Expected lists follow registry order, not filter order: "amber" is given before "green", yet
    // index 3 precedes 5. In the last case "red" takes 0, 2 and 5, then skipping "amb" removes 5
    // and leaves 0 and 2.
    const std::vector<Case> cases = {
        {"no filter", RunOptions{}, named({0, 1, 2, 3, 4, 5, 6})},
        {"substring", with_filters({"red"}), named({0, 2, 5})},
        {"exact needs the whole name", with_filters({"red"}, true), {}},
        {"exact whole name", with_filters({"blue_five"}, true), named({4})},
        {"empty filter matches all", with_filters({""}), named({0, 1, 2, 3, 4, 5, 6})},
        {"empty exact filter matches none", with_filters({""}, true), {}},
        {"any of two filters, registry order", with_filters({"amber", "green"}), named({3, 5})},
        {"case-sensitive", with_filters({"RED"}), {}},
        {"skip by substring", with_filters({}, false, {"blue"}), named({2, 3, 5, 6})},
        {"exact applies to skips", with_filters({}, true, {"blue"}), named({0, 1, 2, 3, 4, 5, 6})},
        {"exact skip of a whole name", with_filters({}, true, {"blue_five"}),
         named({0, 1, 2, 3, 5, 6})},
        {"skip after filter", with_filters({"red"}, false, {"amb"}), named({0, 2})},
    };
    for (const Case& c : cases) {
        const auto selection = testrun::select_tests(c.options, NAMED);
        EXPECT_EQ(picked(selection), c.expected) << c.what;
        // 7 is the size of NAMED. The filter "red" selects three tests, so four must be counted as
        // filtered out.
        EXPECT_EQ(selection.filtered_out, 7 - c.expected.size()) << c.what;
    }
}

TEST(Selection, IgnoredPoliciesAndExpectedFailures) {
    // Leaves filters and skips empty, so only the policy and the expected-failure switch can
    // remove a test.
    const auto options_with = [](IgnoredPolicy policy, bool exclude_expected) {
        RunOptions options;
        options.ignored_policy = policy;
        options.exclude_expected_failures = exclude_expected;
        return options;
    };
    struct Case {
        const char* what;
        RunOptions options;
        std::vector<Picked> expected;
    };
    // Exclude does not remove ignored tests here; they stay selected with the mark set. In the
    // last case slow_should_fail satisfies Only but is still dropped as an expected failure, which
    // leaves just slow.
    const std::vector<Case> cases = {
        {"exclude keeps marked tests, still marked",
         options_with(IgnoredPolicy::Exclude, false),
         {{"plain", false},
          {"slow", true},
          {"should_fail", false},
          {"should_fail_with", false},
          {"slow_should_fail", true}}},
        {"include clears the mark",
         options_with(IgnoredPolicy::Include, false),
         {{"plain", false},
          {"slow", false},
          {"should_fail", false},
          {"should_fail_with", false},
          {"slow_should_fail", false}}},
        {"only keeps marked tests and clears the mark",
         options_with(IgnoredPolicy::Only, false),
         {{"slow", false}, {"slow_should_fail", false}}},
        {"expected failures dropped",
         options_with(IgnoredPolicy::Exclude, true),
         {{"plain", false}, {"slow", true}}},
        {"expected failures dropped before only",
         options_with(IgnoredPolicy::Only, true),
         {{"slow", false}}},
    };
    for (const Case& c : cases) {
        const auto selection = testrun::select_tests(c.options, MARKED);
        EXPECT_EQ(picked(selection), c.expected) << c.what;
        // Tests removed by policy or expectation count as filtered out too: Only without the
        // exclusion keeps two of the five, so the count is 3.
        EXPECT_EQ(selection.filtered_out, 5 - c.expected.size()) << c.what;
    }
}

TEST(Selection, NoTestMarkedSoOnlyIgnoredSelectsNothing) {
    RunOptions options;
    options.ignored_policy = IgnoredPolicy::Only;
    const auto selection = testrun::select_tests(options, NAMED);
    EXPECT_TRUE(selection.tests.empty());
    // No entry in NAMED is ignored, so the whole registry counts as filtered out even though no
    // name filter was given.
    EXPECT_EQ(selection.filtered_out, 7u);
}

}  // namespace
