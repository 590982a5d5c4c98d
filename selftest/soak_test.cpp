// Soak: many whole runs in a row, and many hook calls in one process. Kept to a
// few seconds by default; scripts/soak raises the counts through
// PRIMER_SOAK_RUNS and PRIMER_SOAK_HOOK_CALLS for a long run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "envelope.hpp"
#include "fixture.hpp"
#include "hook_invocation.hpp"
#include "registry.hpp"
#include "support/golden.hpp"
#include "support/sanitizers.hpp"
#include "support/scoped_variable.hpp"
#include "support/suite_child.hpp"
#include "support/text_assertions.hpp"
#include "testrun/environment.hpp"
#include "testrun/failure.hpp"

namespace {

using selftest::ends_with;
using selftest::none_left;
using selftest::PrivateDir;
using selftest::ScopedVariable;

using selftest::SANITIZED;

std::size_t count_from_environment(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    return static_cast<std::size_t>(std::strtoull(value, nullptr, 10));
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

std::size_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    }
    return 0;
}

TEST(Soak, ManyFullRunsWithSeveralWorkersAllPassAndLeaveNoHome) {
    // Under a sanitizer every process start is slow, and its runtime finds
    // leaks and bad accesses on the first run as on the sixth.
    const std::size_t runs = count_from_environment("PRIMER_SOAK_RUNS", SANITIZED ? 2 : 6);
    PrivateDir tmpdir("soaktmp");
    for (std::size_t run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        selftest::SuiteRun child;
        child.args = {"--test-threads", run % 2 == 0 ? "4" : "3"};
        // The stand-in hook beside the suite; nothing in the developer's
        // environment may redirect the run.
        child.env = {{"TMPDIR", tmpdir.path().string()},
                     {"PRIMER_BIN_vesk", std::nullopt},
                     {"PRIMER_HOOK_RUNNER", std::nullopt},
                     {std::string(testrun::ENV_THREADS), std::nullopt},
                     {std::string(testrun::ENV_NOCAPTURE), std::nullopt}};
        const selftest::SuiteResult result = selftest::run_suite(child);
        ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe() << "\nstdout:\n"
                                                            << result.out << "\nstderr:\n"
                                                            << result.err;
        ASSERT_TRUE(ends_with(selftest::normalise_finish_time(result.out),
                              "\ntest result: ok. " +
                                  std::to_string(primer::SCENARIO_REGISTRY.size()) +
                                  " passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
                                  "finished in S.SSs\n\n"));
        ASSERT_TRUE(none_left(selftest::leftover_homes(tmpdir.path())));
    }
}

// Each hook call opens three pipes, starts three threads and a child; none of
// it may outlive the call. Memory is compared loosely, and not at all under
// sanitizers, whose allocators keep freed memory on purpose.
TEST(Soak, RepeatedHookCallsLeakNoDescriptorsOrMemory) {
    // Without the memory check (see above), a sanitizer's build needs fewer.
    const std::size_t calls = count_from_environment("PRIMER_SOAK_HOOK_CALLS", SANITIZED ? 15 : 60);
    constexpr std::size_t WARM_UP = 5;
    constexpr std::size_t RSS_SLACK_KIB = 32 * 1024;
    PrivateDir tmpdir("soaktmp");
    ScopedVariable tmp("TMPDIR", tmpdir.path().string());
    ScopedVariable hook("PRIMER_BIN_vesk", PRIMER_VESK_EXE);
    const auto lock = primer::lock_env();

    std::size_t emitted = 0;
    const auto call_hook = [&emitted] {
        try {
            const primer::ScenarioHome home;
            const primer::HookOutput output =
                primer::run_hook_check(home.path(), R"({"session_id":"sess-soak"})");
            EXPECT_TRUE(output.status.success()) << output.status.render();
            if (primer::find_additional_context(primer::decode_lossy(output.stdout_bytes))) {
                ++emitted;
            }
        } catch (const testrun::FailureNotice& notice) {
            ADD_FAILURE() << notice.message();
        }
    };

    for (std::size_t i = 0; i < WARM_UP; ++i) call_hook();
    const std::size_t descriptors_before = open_descriptors();
    const std::size_t rss_before = resident_kib();
    for (std::size_t i = 0; i < calls; ++i) call_hook();
    const std::size_t descriptors_after = open_descriptors();
    const std::size_t rss_after = resident_kib();

    // Every call had a fresh home, so the stand-in showed its primer each time.
    EXPECT_EQ(emitted, WARM_UP + calls);
    EXPECT_EQ(descriptors_after, descriptors_before);
    if (!SANITIZED) {
        EXPECT_LT(rss_after, rss_before + RSS_SLACK_KIB)
            << "VmRSS grew from " << rss_before << " kB to " << rss_after << " kB";
    }
    EXPECT_TRUE(none_left(selftest::leftover_homes(tmpdir.path())));
}

}  // namespace
