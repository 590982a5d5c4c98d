// The helpers every golden comparison goes through.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/golden.hpp"

namespace {

TEST(NormaliseFinishTime, ReplacesEachRunTimeAndNothingElse) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"finished in 0.11s\n", "finished in S.SSs\n"},
        {"ok. 7 passed; finished in 123.45s\n", "ok. 7 passed; finished in S.SSs\n"},
        {"finished in 1.00s\nfinished in 2.50s", "finished in S.SSs\nfinished in S.SSs"},
        {"finished in finished in 0.01s", "finished in finished in S.SSs"},
        // Not a run time: no digits, one decimal, three decimals, no unit.
        {"finished in .25s", "finished in .25s"},
        {"finished in 0.1s", "finished in 0.1s"},
        {"finished in 0.123s", "finished in 0.123s"},
        {"finished in 0.12", "finished in 0.12"},
        {"finished in 0.12 s", "finished in 0.12 s"},
        {"Finished in 0.12s", "Finished in 0.12s"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(selftest::normalise_finish_time(text), expected) << text;
    }
}

}  // namespace
