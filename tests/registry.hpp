// The seven scenarios as the runner sees them.
#pragma once

#include <array>

#include "testrun/records.hpp"

namespace primer {

inline constexpr std::size_t SCENARIO_COUNT = 7;
// In ascending byte order of name; defined in primer_first_run.cpp.
extern const std::array<testrun::TestDescriptor, SCENARIO_COUNT> SCENARIO_REGISTRY;

// The scenarios themselves, callable directly by our own tests.
void first_install_emits_primer_and_writes_sentinel();
void sentinel_present_no_emit();
void second_invocation_does_not_re_prompt();
void vesk_echo_commune_guard_skips_emission();
void subagent_invocation_skips_primer();
void primer_body_contains_verbatim_blurb();
void no_sentinel_first_install_does_not_require_perch();

}  // namespace primer
