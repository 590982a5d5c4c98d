// The suite's own variables: which others it names in its warning, and that
// the warning leaves the run as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "suite_variables.hpp"
#include "support/golden.hpp"
#include "support/suite_child.hpp"
#include "support/text_scan.hpp"

namespace {

const std::string READS =
    "it reads PRIMER_BIN_vesk, PRIMER_HOOK_RUNNER, PRIMER_HOOK_TIMEOUT, "
    "PRIMER_HOOK_TRANSCRIPTS and PRIMER_HOOK_ISOLATION\n";

std::string warning_for(std::vector<const char*> environment) {
    environment.push_back(nullptr);
    return primer::unknown_variables_warning(environment.data());
}

TEST(UnknownVariablesWarning, NamesEveryOtherPrimerVariableInAnyCase) {
    struct Case {
        const char* what;
        std::vector<const char*> environment;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"none at all", {"PATH=/bin", "HOME=/root"}, ""},
        {"only the suite's own",
         {"PRIMER_BIN_vesk=/x", "PRIMER_HOOK_RUNNER=valgrind", "PRIMER_HOOK_TIMEOUT=3",
          "PRIMER_HOOK_TRANSCRIPTS=/t", "PRIMER_HOOK_ISOLATION=pid"},
         ""},
        {"the hook's path in the wrong case",
         {"PRIMER_BIN_VESK=/broken"},
         "warning: PRIMER_BIN_VESK is set but not read by this suite; " + READS},
        {"a family member for another program",
         {"PRIMER_BIN_other=/x"},
         "warning: PRIMER_BIN_other is set but not read by this suite; " + READS},
        {"lower case, and our own test tooling's",
         {"primer_hook_timeout=3", "PATH=/bin", "PRIMER_UPDATE_GOLDEN=1", "Primer_Hook_Runner=x"},
         "warning: primer_hook_timeout, PRIMER_UPDATE_GOLDEN and Primer_Hook_Runner are set but "
         "not "
         "read by this suite; " +
             READS},
        {"the bare prefix, an empty value, no value",
         {"PRIMER_=", "PRIMER_X"},
         "warning: PRIMER_ and PRIMER_X are set but not read by this suite; " + READS},
        {"not the family", {"PRIMERX=1", "PRIME_BIN_vesk=1", "XPRIMER_BIN_vesk=1"}, ""},
        {"a name a terminal would mangle",
         {"PRIMER_\x1b[2J=1"},
         "warning: \"PRIMER_\\u{1b}[2J\" is set but not read by this suite; " + READS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(warning_for(c.environment), c.warning);
    }
}

// With the hook's variable in the wrong case, the suite runs the stand-in
// beside it as it would anyway, and says on standard error that the
// variable was not read; its report is the same as without it.
TEST(UnknownVariablesWarning, TheRunGoesOnUnchanged) {
    const selftest::SuiteRun plain{
        .args = {"--test-threads", "1"},
        .env = {{"PRIMER_BIN_vesk", std::nullopt}, {"TESTRUN_NOCAPTURE", std::nullopt}}};
    selftest::SuiteRun misspelt = plain;
    misspelt.env.emplace_back("PRIMER_BIN_VESK", "/path/to/broken");
    const selftest::SuiteResult without = selftest::run_suite(plain);
    const selftest::SuiteResult with = selftest::run_suite(misspelt);
    EXPECT_EQ(with.describe(), "exit 0") << with.err;
    EXPECT_EQ(without.err, "");
    EXPECT_EQ(with.err, "warning: PRIMER_BIN_VESK is set but not read by this suite; " + READS);
    EXPECT_EQ(selftest::normalise_finish_time(with.out),
              selftest::normalise_finish_time(without.out));
}

}  // namespace
