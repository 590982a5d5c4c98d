// The example hooks of the README's section for hook writers, run as they
// stand there: the suite must pass each of them whole, so the contract the
// README writes down stays the one the scenarios check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "registry.hpp"
#include "support/golden.hpp"
#include "support/private_dir.hpp"
#include "support/suite_child.hpp"
#include "support/text_assertions.hpp"

namespace {

namespace fs = std::filesystem;

// The fenced code blocks of README.md that begin with `shebang`.
std::vector<std::string> examples_starting_with(const std::string& shebang) {
    // If the README cannot be opened, the loop never runs and the result is empty, which the
    // caller's count assertion then reports.
    std::ifstream file(std::string(PRIMER_SOURCE_DIR) + "/README.md");
    std::vector<std::string> examples;
    std::string block;
    bool in_block = false;
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("```")) {
            // The same fence test serves both ends of a block: the text is judged only when a
            // fence closes one. The opening fence line, with any language tag, never enters the
            // block, and a block still open at the end of the file is dropped.
            if (in_block && block.starts_with(shebang)) examples.push_back(block);
            in_block = !in_block;
            block.clear();
        } else if (in_block) {
            // std::getline strips the line feed, so it is put back: the shebangs looked for end in
            // one, and the script is written out as it stands.
            block += line + "\n";
        }
    }
    return examples;
}

TEST(ReadmeHooks, EachExampleHookPassesEveryScenario) {
    // The line feed makes the match cover the whole first line, so "#!/bin/sh -e" would not count
    // as the shell example.
    const std::vector<std::string> shebangs = {"#!/bin/sh\n", "#!/usr/bin/env python3\n"};
    for (const std::string& shebang : shebangs) {
        SCOPED_TRACE(shebang);
        const std::vector<std::string> examples = examples_starting_with(shebang);
        // This has to stop the test, because front() below needs at least one element.
        ASSERT_EQ(examples.size(), 1u)
            << "README.md has no single example hook starting " << shebang;
        const selftest::PrivateDir dir("readmehook");
        const fs::path hook = dir.path() / "hook";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before the suite starts it.
        std::ofstream(hook, std::ios::binary) << examples.front();
        fs::permissions(hook, fs::perms::owner_all);
        const selftest::SuiteResult result =
            selftest::run_suite({.args = {},
                                 .env = {{"PRIMER_BIN_vesk", hook.string()},
                                         {"TMPDIR", dir.path().string()},
                                         {"TESTRUN_NOCAPTURE", std::nullopt},
                                         {"TESTRUN_THREADS", std::nullopt},
                                         {"PRIMER_HOOK_RUNNER", std::nullopt},
                                         {"PRIMER_HOOK_TIMEOUT", std::nullopt}}});
        EXPECT_EQ(result.describe(), "exit 0") << result.out << result.err;
        // The leading line feed ties the match to the start of a line. The count comes from the
        // registry, so with seven entries the text sought is "test result: ok. 7 passed; 0
        // failed;".
        EXPECT_TRUE(selftest::contains(selftest::normalise_finish_time(result.out),
                                       "\ntest result: ok. " +
                                           std::to_string(primer::SCENARIO_REGISTRY.size()) +
                                           " passed; 0 failed;"));
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
