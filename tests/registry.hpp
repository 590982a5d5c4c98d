// The scenarios as the runner sees them, and as our own tests reach them.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "testrun/records.hpp"

namespace primer {

// A scenario: one function holding all its checks, run on a home that its
// fixture has prepared.
using Scenario = void (*)(const std::filesystem::path& home);

// The seven entries in ascending byte order of name; defined in
// primer_first_run.cpp beside the scenarios.
extern const std::span<const testrun::TestDescriptor> SCENARIO_REGISTRY;

// The scenario registered under `name` (std::invalid_argument for a name the
// registry lacks), for tests that prepare a home themselves.
Scenario scenario_named(std::string_view name);

// What each registry entry does around its scenario: takes ENV_LOCK, creates a
// fresh home and points the plugin's variables at it, in that order, runs the
// scenario, and releases them in reverse order, also when a failure ends it.
void run_in_fresh_home(Scenario scenario);

}  // namespace primer
