// The suite's own environment variables, and what it makes of them before a
// run: a warning naming any other variable that looks like one of them (a
// wrong case, a typo), and the transcript directory opened.
#pragma once

#include <string>

namespace primer {

// Names of the suite's variables in the warning's order.
inline constexpr const char* SUITE_VARIABLES[] = {"PRIMER_BIN_vesk", "PRIMER_HOOK_RUNNER",
                                                  "PRIMER_HOOK_TIMEOUT", "PRIMER_HOOK_TRANSCRIPTS",
                                                  "PRIMER_HOOK_ISOLATION"};

// One line naming the variables of `environment` (NAME=value entries, ended
// by a null pointer, in the order given) whose name begins with "PRIMER_" in
// any letter case and is none of SUITE_VARIABLES, followed by the names the
// suite reads:
//   warning: PRIMER_BIN_VESK is set but not read by this suite; it reads ...
// Empty when there is none.
std::string unknown_variables_warning(const char* const* environment);

// Called by the runner before a run (testrun::BeforeRun): writes the warning
// to standard error, then opens the transcript directory, which may end the
// run with a failure notice.
void prepare_run();

}  // namespace primer
