// The shapes our tests normalise output with: a shape that matched too little
// would fail honest runs, one that matched too much would hide a wrong text.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/text_scan.hpp"

namespace {

using selftest::contains_shape;
using selftest::matches_shape;
using selftest::replace_shape;

// The shape must cover the whole text: one character too many fails just as one too few does.
TEST(TextScan, WholeMatchesOfEachItemAndRepeat) {
    struct Case {
        const char* text;
        const char* shape;
        bool matches;
    };
    // {6} takes exactly six characters. [1-9][0-9]* refuses "0" because its first digit may not be
    // zero. For "a:b:1:2:" the first repeat takes the whole text, then gives back "1:2:" and the
    // colon before it, keeping "a:b"; a line feed is outside its class, so the next row cannot
    // match.
    const std::vector<Case> cases = {
        {".tmpAb3xY9", R"(\.tmp[A-Za-z0-9]{6})", true},
        {".tmpAb3xY", R"(\.tmp[A-Za-z0-9]{6})", false},    // one short
        {".tmpAb3xY9Z", R"(\.tmp[A-Za-z0-9]{6})", false},  // one over
        {"xtmpAb3xY9", R"(\.tmp[A-Za-z0-9]{6})", false},   // escaped dot is literal
        {".tmpAb-xY9", R"(\.tmp[A-Za-z0-9]{6})", false},
        {"a stack of 8 bytes", "a stack of [1-9][0-9]* bytes", true},
        {"a stack of 0 bytes", "a stack of [1-9][0-9]* bytes", false},
        {"a stack of 1048576 bytes", "a stack of [1-9][0-9]* bytes", true},
        {"(42)", R"(\(\d+\))", true},
        {"()", R"(\(\d+\))", false},
        {"", "", true},
        {"x", "", false},
        // Greedy repeats give back what the rest needs.
        {"a:b:1:2:", "[^\n]*:[0-9]+:[0-9]+:", true},
        {"line\nbreak:1:2:", "[^\n]*:[0-9]+:[0-9]+:", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matches_shape(c.text, c.shape), c.matches) << '"' << c.text << "\" ~ " << c.shape;
    }
}

TEST(TextScan, ContainsFindsAMatchAnywhere) {
    EXPECT_TRUE(contains_shape("test t ... \x1b[32mok\x1b[0m <0.250s>\n",
                               "\x1b[^\n]* <[0-9]+\\.[0-9]{3}s>\n"));
    EXPECT_FALSE(contains_shape("test t ... ok <0.250s>\n", "\x1b[^\n]* <[0-9]+\\.[0-9]{3}s>\n"));
    // The repeat may not cross a line feed, so an escape on one line does not count for a time on
    // the next.
    EXPECT_FALSE(contains_shape("\x1b[32m\n <0.250s>\n", "\x1b[^\n]* <[0-9]+\\.[0-9]{3}s>\n"));
}

TEST(TextScan, ReplacesEachLeftmostMatchAndLeavesTheRest) {
    struct Case {
        const char* text;
        const char* shape;
        const char* replacement;
        const char* expected;
    };
    // In the first row 1.2s stays because the shape wants three decimals. In the third, the x is
    // no digit or dot, so only the first exec_time changes.
    const std::vector<Case> cases = {
        {"ok a <0.012s>\nok b <12.345s>\nok c <1.2s>\n", " <[0-9]+\\.[0-9]{3}s>\n", " <T>\n",
         "ok a <T>\nok b <T>\nok c <1.2s>\n"},
        {"{red}x{reset} {Red}", R"(\{[a-z]+\})", "", "x {Red}"},
        {R"({"exec_time": 0.25, "exec_time": x})", R"("exec_time": [0-9.]+)", R"("exec_time": S)",
         R"({"exec_time": S, "exec_time": x})"},
        {"thread 'a' (12) failed at f.cpp:3:4:\nthread 'b' (7) failed at g:h.cpp:10:2:\n",
         "' \\([0-9]+\\) failed at [^\n]*:[0-9]+:[0-9]+:\n", "' (ID) failed at FILE:LINE:COL:\n",
         "thread 'a' (ID) failed at FILE:LINE:COL:\nthread 'b' (ID) failed at FILE:LINE:COL:\n"},
        {"nothing here", "[0-9]+", "N", "nothing here"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(replace_shape(c.text, c.shape, c.replacement), c.expected) << c.shape;
    // A replacement made from the match keeps what it is given.
    EXPECT_EQ(replace_shape("at runner/src/run.cpp:12:5: x", R"(runner/src/[a-z_]+\.cpp:\d+:\d+:)",
                            [](std::string_view match) {
                                // For "runner/src/run.cpp:12:5:" find gives 14, and adding 4 keeps
                                // the 18 characters up to the end of ".cpp", without the colon,
                                // which the replacement brings itself.
                                return std::string(match.substr(0, match.find(".cpp:") + 4)) +
                                       ":LINE:COL:";
                            }),
              "at runner/src/run.cpp:LINE:COL: x");
}

TEST(TextScan, AMalformedShapeIsAnError) {
    // An unclosed class, a lone backslash, and braces without a number must throw: if they merely
    // failed to match, a mistyped shape would satisfy a check that expects no match.
    for (const char* shape : {"[a-z", "\\", "a{}", "a{x}"}) {
        EXPECT_THROW(matches_shape("a", shape), std::invalid_argument) << shape;
    }
}

}  // namespace
