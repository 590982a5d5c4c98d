// scripts/check-runner-layout: the project's tree keeps the runner's layout,
// and each way of breaking it is reported, on a small tree that breaks it in
// exactly that way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/private_dir.hpp"
#include "support/process_runner.hpp"

namespace {

namespace fs = std::filesystem;

const std::string SCRIPT = std::string(PRIMER_SOURCE_DIR) + "/scripts/check-runner-layout";

// Runs the script through bash, so it needs no execute permission. The search path and the C
// locale are fixed because the tests compare its messages byte for byte, and the time limit keeps
// a hanging check from blocking the suite.
selftest::ProcessResult check_layout(const fs::path& root) {
    selftest::ProcessRequest request;
    request.argv = {"/bin/bash", SCRIPT, root.string()};
    request.environment = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C"};
    request.input_from_null_device = true;
    request.watchdog = std::chrono::seconds(60);
    return selftest::run_process(request);
}

// Creates missing parent folders, since some cases add a file to a folder the valid tree lacks,
// such as runner/src/misc. An existing file is replaced, not added to, and is closed before the
// script reads it.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A runner that keeps every rule: two folders, one using the other; a
// private header beside its source, a public header with an internal side
// and entry points named after it, a platform pair, a header-only header.
void write_valid_tree(const fs::path& root) {
    write_file(root / "runner/include/testrun/run.hpp", "#pragma once\n");
    write_file(root / "runner/src/run/run.cpp", "#include \"testrun/run.hpp\"\n");
    write_file(root / "runner/src/run/run_internal.hpp", "#pragma once\n");
    // Lets run/ include from system/, the direction the order permits; the "upward include" case
    // turns it round.
    write_file(root / "runner/src/run/run_main.cpp",
               "#include \"run/run_internal.hpp\"\n#include \"system/platform.hpp\"\n");
    write_file(root / "runner/src/system/platform.hpp", "#pragma once\n");
    write_file(root / "runner/src/system/platform.cpp", "#include \"system/platform.hpp\"\n");
    // No header is called platform_windows.hpp: this source counts as belonging to platform.hpp,
    // so the valid tree must pass with it.
    write_file(root / "runner/src/system/platform_windows.cpp",
               "#include \"system/platform.hpp\"\n");
    // Has no source on purpose. It stands for the headers listed as header-only, and one case
    // breaks that by adding option_table.cpp.
    write_file(root / "runner/src/cli/option_table.hpp", "#pragma once\n");
    // Gives the duplicate-name case something to clash with: containment/fixture.hpp is reported
    // only because this header has the same file name.
    write_file(root / "tests/fixture.hpp", "#pragma once\n");
}

TEST(RunnerLayout, TheProjectKeepsItsLayout) {
    const selftest::ProcessResult result = check_layout(PRIMER_SOURCE_DIR);
    EXPECT_EQ(result.describe(), "exit 0");
    EXPECT_EQ(result.err, "");
}

TEST(RunnerLayout, EachBreachIsReportedAndFailsTheCheck) {
    struct Case {
        std::string name;
        std::string file;  // written into the valid tree, relative to its root
        std::string text;
        // The entire expected error output, or empty if the check should pass.
        std::string report;
    };
    // The first case adds nothing and shows that the valid tree passes, so a failure in a later
    // one comes from its added file. Each report is compared whole, so an added file must break
    // one rule and no other: a second message would fail the case.
    const std::vector<Case> cases{
        {"none", "", "", ""},
        {"upward include", "runner/src/system/platform_windows.cpp",
         "#include \"run/run_internal.hpp\"\n",
         "check-runner-layout: runner/src/system/platform_windows.cpp: system/ includes run/, "
         "which "
         "comes before it (run execution reports cli failure system text)\n"},
        {"include of no folder", "runner/src/run/run.cpp", "#include \"support/golden.hpp\"\n",
         "check-runner-layout: runner/src/run/run.cpp includes \"support/...\", which is no folder "
         "of runner/src\n"},
        {"folder out of the order", "runner/src/misc/run_misc.cpp", "\n",
         "check-runner-layout: runner/src/misc: a folder missing from the order (run execution "
         "reports cli failure system text)\n"},
        {"source outside the folders", "runner/src/loose.cpp", "\n",
         "check-runner-layout: runner/src/loose.cpp: every source of the runner belongs in a "
         "folder\n"},
        {"two headers of one name", "hook/platform.hpp", "#pragma once\n",
         "check-runner-layout: two headers are called platform.hpp: hook/platform.hpp "
         "runner/src/system/platform.hpp\n"},
        {"a containment header named as a scenario header", "containment/fixture.hpp",
         "#pragma once\n",
         "check-runner-layout: two headers are called fixture.hpp: containment/fixture.hpp "
         "tests/fixture.hpp\n"},
        {"a scenario file that names a system header", "tests/fixture.cpp",
         "#include \"fixture.hpp\"\n\n#include <sys/stat.h>\n#include <cerrno>\n",
         "check-runner-layout: tests/fixture.cpp names the system header <sys/stat.h>; the "
         "containment library gives what it needs\n"},
        {"source with no header of its name", "runner/src/system/stray.cpp", "\n",
         "check-runner-layout: runner/src/system/stray.cpp: no header shares its name\n"},
        {"header with no source of its name", "runner/src/system/lonely.hpp", "#pragma once\n",
         "check-runner-layout: runner/src/system/lonely.hpp: no source shares its name (nor is it "
         "listed as header-only)\n"},
        {"header-only header with a source", "runner/src/cli/option_table.cpp", "\n",
         "check-runner-layout: runner/src/cli/option_table.hpp: listed as header-only but has a "
         "source of its name\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case keeps one breach from carrying over into the next.
        const selftest::PrivateDir root("layout");
        write_valid_tree(root.path());
        // Written after the valid tree, so a case may replace one of its files, as "include of no
        // folder" does with run.cpp.
        if (!c.file.empty()) write_file(root.path() / c.file, c.text);
        const selftest::ProcessResult result = check_layout(root.path());
        // The expected exit code follows from the report: no text means 0, any text means 1.
        EXPECT_EQ(result.describe(), c.report.empty() ? "exit 0" : "exit 1");
        EXPECT_EQ(result.err, c.report);
        // Breaches go to standard error alone, so standard output stays empty whether the check
        // passes or fails.
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
