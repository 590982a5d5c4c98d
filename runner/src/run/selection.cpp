/*
 * Narrows the registry to the tests a run or listing takes, keeping registry order. A test must
 * pass the name filters, the skip patterns, the expected-failure switch and the ignored policy in
 * turn.
 */
#include "run/selection.hpp"

#include <algorithm>
#include <string_view>

namespace testrun {
namespace {

bool matches(std::string_view pattern, std::string_view name, bool exact) {
    return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view name, bool exact) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return matches(pattern, name, exact); });
}

}  // namespace

Selection select_tests(const RunOptions& options, std::span<const TestDescriptor> registry) {
    Selection selection;
    for (const TestDescriptor& test : registry) {
        // No filters means everything is taken; with several, one match is enough.
        if (!options.filters.empty() && !any_matches(options.filters, test.name, options.exact)) {
            continue;
        }
        // Skipping beats filtering: a test that matches both is left out.
        if (any_matches(options.skip, test.name, options.exact)) continue;
        if (options.exclude_expected_failures &&
            test.expectation.kind != FailureExpectation::Kind::NotExpected) {
            continue;
        }
        // The policy changes a copy, so the registry keeps its own marks.
        TestDescriptor kept = test;
        switch (options.ignored_policy) {
            case IgnoredPolicy::Include: kept.ignored = false; break;
            case IgnoredPolicy::Only:
                if (!kept.ignored) continue;
                kept.ignored = false;
                break;
            case IgnoredPolicy::Exclude: break;
        }
        selection.tests.push_back(kept);
    }
    // Counts every kind of rejection: 10 registered and 4 kept gives 6.
    selection.filtered_out = registry.size() - selection.tests.size();
    return selection;
}

}  // namespace testrun
