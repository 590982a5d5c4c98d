// The steps of each scenario once its fixture stands (ENV_LOCK taken, home
// created, variables pointed at it). Each scenario calls its own; our tests
// call them on a home they prepared themselves, to reach the preconditions a
// fresh home never breaks (a sentinel or a veskery/ already there) and to show
// that the hook is then never started.
#pragma once

#include <filesystem>

namespace primer {

void first_install_emits_primer_and_writes_sentinel_steps(const std::filesystem::path& home);
void sentinel_present_no_emit_steps(const std::filesystem::path& home);
void second_invocation_does_not_re_prompt_steps(const std::filesystem::path& home);
void vesk_echo_commune_guard_skips_emission_steps(const std::filesystem::path& home);
void subagent_invocation_skips_primer_steps(const std::filesystem::path& home);
void primer_body_contains_verbatim_blurb_steps(const std::filesystem::path& home);
void no_sentinel_first_install_does_not_require_perch_steps(const std::filesystem::path& home);

}  // namespace primer
