// The reaper: whatever a suite that dies leaves on its list, the reaper kills
// or removes, and nothing of it is left after a clean exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/build_guarantees.hpp"
#include "support/eventually.hpp"
#include "support/hook_scripts.hpp"
#include "support/process_runner.hpp"
#include "support/suite_child.hpp"

namespace {

namespace fs = std::filesystem;
using selftest::eventually;
using selftest::still_running;
using Pids = std::vector<pid_t>;

struct Probe {
    selftest::ProcessResult result;
    pid_t reaper = 0;
    pid_t hook = 0;
    pid_t background = 0;
};

Probe run_probe(const std::string& mode, const fs::path& dir) {
    selftest::ProcessRequest request;
    request.argv = {REAPER_PROBE_EXE, mode, dir.string()};
    request.input_from_null_device = true;
    request.default_signals = true;
    request.watchdog = std::chrono::milliseconds(60000);
    Probe probe;
    probe.result = selftest::run_process(request);
    std::istringstream out(probe.result.out);
    out >> probe.reaper >> probe.hook;
    std::ifstream(dir / "background.pid") >> probe.background;
    return probe;
}

TEST(Reaper, KillsTheGroupsAndRemovesTheHomesOfASuiteKilledBySigkill) {
    SKIP_WITHOUT_GUARANTEE(cleans_up_after_sigkill,
                           "no reaper cleans up after a suite killed by SIGKILL");
    selftest::PrivateDir dir("reaper");
    const Probe probe = run_probe("kill", dir.path());
    ASSERT_FALSE(probe.result.exited) << probe.result.describe() << probe.result.err;
    ASSERT_EQ(probe.result.signal, SIGKILL);
    ASSERT_GT(probe.reaper, 0);
    ASSERT_GT(probe.hook, 0);
    ASSERT_GT(probe.background, 0);
    EXPECT_EQ(still_running({probe.hook, probe.background}), Pids{});
    EXPECT_TRUE(
        eventually([&] { return !fs::exists(fs::symlink_status(dir.path() / ".tmpPROBE")); }));
    EXPECT_EQ(still_running({probe.reaper}), Pids{});
}

// The suite asked for a home and died before the answer: the reaper made it,
// so it knows it, and removes it. (When the suite made its homes itself and
// told the reaper afterwards, a kill in between left the home behind.)
TEST(Reaper, RemovesAHomeTheSuiteDiedAskingFor) {
    SKIP_WITHOUT_GUARANTEE(cleans_up_after_sigkill,
                           "no reaper cleans up after a suite killed by SIGKILL");
    selftest::PrivateDir dir("reaper");
    const Probe probe = run_probe("request", dir.path());
    ASSERT_EQ(probe.result.signal, SIGKILL) << probe.result.describe() << probe.result.err;
    ASSERT_GT(probe.reaper, 0);
    EXPECT_EQ(probe.hook, 0) << "the probe went on after asking";
    EXPECT_TRUE(eventually([&] { return selftest::leftover_homes(dir.path()).empty(); }));
    EXPECT_EQ(still_running({probe.reaper}), Pids{});
}

// Processes whose environment holds PRIMER_PROBE_MARK=`dir`.
Pids marked_processes(const fs::path& dir) {
    const std::string mark = "PRIMER_PROBE_MARK=" + dir.string();
    Pids found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "environ", std::ios::binary);
        const std::string block{std::istreambuf_iterator<char>(file),
                                std::istreambuf_iterator<char>()};
        std::istringstream variables(block);
        for (std::string variable; std::getline(variables, variable, '\0');) {
            if (variable == mark) found.push_back(std::stoi(name));
        }
    }
    return found;
}

// The suite asked for a hook and died before the answer: the reaper started
// it, so it kills it, and what it started.
TEST(Reaper, KillsAHookTheSuiteDiedAskingFor) {
    SKIP_WITHOUT_GUARANTEE(cleans_up_after_sigkill,
                           "no reaper cleans up after a suite killed by SIGKILL");
    selftest::PrivateDir dir("reaper");
    const Probe probe = run_probe("hook-request", dir.path());
    ASSERT_EQ(probe.result.signal, SIGKILL) << probe.result.describe() << probe.result.err;
    EXPECT_EQ(probe.hook, 0) << "the probe went on after asking";
    EXPECT_TRUE(eventually([&] { return marked_processes(dir.path()).empty(); }));
    EXPECT_TRUE(eventually([&] { return selftest::leftover_homes(dir.path()).empty(); }));
    EXPECT_EQ(still_running({probe.reaper}), Pids{});
}

TEST(Reaper, IsGoneWhenTheSuiteHasExitedCleanly) {
    SKIP_WITHOUT_GUARANTEE(cleans_up_after_sigkill,
                           "no reaper cleans up after a suite killed by SIGKILL");
    selftest::PrivateDir dir("reaper");
    const Probe probe = run_probe("exit", dir.path());
    ASSERT_TRUE(probe.result.exited && probe.result.exit_code == 0)
        << probe.result.describe() << probe.result.err;
    // The suite waited for it: no moment later.
    EXPECT_EQ(still_running({probe.reaper, probe.hook}, std::chrono::milliseconds(0)), Pids{});
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / ".tmpPROBE")));
}

TEST(Reaper, EmptiesAHomeReplacedByALinkWithoutTouchingWhatTheLinkNames) {
    SKIP_WITHOUT_GUARANTEE(cleans_up_after_sigkill,
                           "no reaper cleans up after a suite killed by SIGKILL");
    selftest::PrivateDir dir("reaper");
    const fs::path outside = dir.path() / "outside";
    fs::create_directory(outside);
    fs::create_directory(outside / "inner");
    std::ofstream(outside / "keep") << "outside data";
    ::chmod((outside / "inner").c_str(), 0500);

    const Probe probe = run_probe("swap", dir.path());
    ASSERT_EQ(probe.result.signal, SIGKILL) << probe.result.describe() << probe.result.err;
    EXPECT_EQ(still_running({probe.reaper, probe.hook}), Pids{});

    // The home was emptied through its descriptor where the hook moved it...
    EXPECT_TRUE(fs::is_empty(dir.path() / "moved-home"));
    // ...and what the link in its place names is as it was.
    EXPECT_TRUE(fs::is_symlink(dir.path() / ".tmpPROBE"));
    std::string text;
    std::getline(std::ifstream(outside / "keep"), text);
    EXPECT_EQ(text, "outside data");
    EXPECT_TRUE(fs::is_directory(outside / "inner"));
    struct stat info {};
    ASSERT_EQ(::stat((outside / "inner").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0500u);
    ::chmod((outside / "inner").c_str(), 0700);
}

}  // namespace
