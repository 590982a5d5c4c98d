// The Windows command line a hook is started with (command_line.hpp): each
// argument must come back from the child's C runtime byte for byte. Plain
// text, so checked on every system; windows_hook_run_test checks the same
// table through a real child under wine.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"

namespace {

struct Quoting {
    std::vector<std::string> arguments;
    std::optional<std::string> line;
};

TEST(CommandLine, QuotesEachArgumentByTheCRuntimeRules) {
    const Quoting cases[] = {
        {{"vesk.exe", "hook-check"}, "vesk.exe hook-check"},
        {{"p", ""}, R"(p "")"},
        {{"p", "a b"}, R"(p "a b")"},
        {{"p", "a\tb"}, "p \"a\tb\""},
        {{"p", "a\nb"}, "p \"a\nb\""},
        {{"p", "a\vb"}, "p \"a\vb\""},
        {{"p", R"(a"b)"}, R"(p "a\"b")"},
        // Backslashes are plain unless a quote follows them.
        {{"p", R"(C:\dir\file)"}, R"(p C:\dir\file)"},
        {{"p", R"(\\server\share)"}, R"(p \\server\share)"},
        {{"p", R"(a\"b)"}, R"(p "a\\\"b")"},
        {{"p", R"(a\\"b)"}, R"(p "a\\\\\"b")"},
        // Before the closing quote they are doubled.
        {{"p", R"(a b\)"}, R"(p "a b\\")"},
        {{"p", R"(a\\ b\\)"}, R"(p "a\\ b\\\\")"},
        {{"p", "ü 日本"}, "p \"ü 日本\""},
        {{"p", "a", "b c", ""}, R"(p a "b c" "")"},
        // The program's name: quotes only delimit it.
        {{R"(C:\Program Files\vesk.exe)", "x"}, R"("C:\Program Files\vesk.exe" x)"},
        {{R"(C:\dir\)", "x"}, R"(C:\dir\ x)"},
        {{""}, R"("")"},
        {{R"(a"b)"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Quoting& c : cases) {
        EXPECT_EQ(primer::quoted_command_line(c.arguments), c.line)
            << (c.arguments.empty() ? "(none)" : c.arguments.back());
    }
}

}  // namespace
