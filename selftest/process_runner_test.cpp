// The child-process runner every end-to-end selftest stands on: how the
// child's standard streams and signals are set up, and that a hung child is
// killed and told apart from one that ended.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <pthread.h>

#include "support/process_runner.hpp"

namespace {

selftest::ProcessRequest shell(const std::string& script) {
    selftest::ProcessRequest request;
    request.argv = {"/bin/sh", "-c", script};
    request.environment = {"PATH=/usr/bin:/bin"};
    return request;
}

TEST(ProcessRunner, StandardInputIsClosedNullOrTheGivenInput) {
    // Tells what the child's fd 0 is without opening anything that could take its number.
    const std::string script =
        "if [ ! -e /proc/self/fd/0 ]; then echo closed; elif [ -p /proc/self/fd/0 ]; then cat; "
        "else readlink /proc/self/fd/0; fi";
    struct Case {
        const char* name;
        std::optional<std::string> input;
        bool from_null_device;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"no input", std::nullopt, false, "closed\n"},
        {"no input, null device", std::nullopt, true, "/dev/null\n"},
        {"input wins over the null device", "given\n", true, "given\n"},
        // Larger than a pipe's buffer, so feeding and draining must interleave.
        {"large input", std::string(1 << 20, 'x'), false, std::string(1 << 20, 'x')},
    };
    for (const Case& c : cases) {
        selftest::ProcessRequest request = shell(script);
        request.input = c.input;
        request.input_from_null_device = c.from_null_device;
        const selftest::ProcessResult result = selftest::run_process(request);
        EXPECT_EQ(result.describe(), "exit 0") << c.name << "\n" << result.err;
        EXPECT_TRUE(result.out == c.out) << c.name << ": got " << result.out.size() << " bytes";
    }
}

TEST(ProcessRunner, ChildWhoseStdoutConsumerIsGoneDiesOfSigpipeThoughThisProcessIgnoresIt) {
    selftest::ProcessRequest request = shell("echo lost; echo never >&2");
    request.stdout_consumer_gone = true;
    const selftest::ProcessResult result = selftest::run_process(request);
    EXPECT_EQ(result.describe(), "signal " + std::to_string(SIGPIPE));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

// Ignores SIGINT and blocks SIGUSR1 in this thread for the scope, as a
// harness started in the background may.
class HostileSignals {
public:
    HostileSignals() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGINT, &ignore, &previous_action_);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask_);
    }
    ~HostileSignals() {
        ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
        ::sigaction(SIGINT, &previous_action_, nullptr);
    }
    HostileSignals(const HostileSignals&) = delete;
    HostileSignals& operator=(const HostileSignals&) = delete;

private:
    struct sigaction previous_action_ {};
    sigset_t previous_mask_{};
};

std::uint64_t status_mask(const std::string& status, const std::string& field) {
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(field + ":\t", 0) == 0)
            return std::stoull(line.substr(field.size() + 2), nullptr, 16);
    }
    ADD_FAILURE() << "no " << field << " in\n" << status;
    return 0;
}

std::uint64_t bit(int signal) { return std::uint64_t{1} << (signal - 1); }

constexpr std::uint64_t STANDARD_SIGNALS = 0x7fffffff;

TEST(ProcessRunner, ChildStartsWithAnEmptyMaskAndSigpipeOrEverySignalAtItsDefault) {
    const HostileSignals hostile;
    for (const bool default_signals : {false, true}) {
        SCOPED_TRACE(default_signals ? "every signal at its default" : "only SIGPIPE reset");
        // exec keeps the shell's dispositions and mask, so the child reports its own.
        selftest::ProcessRequest request = shell("exec cat /proc/self/status");
        request.default_signals = default_signals;
        const selftest::ProcessResult result = selftest::run_process(request);
        ASSERT_EQ(result.describe(), "exit 0") << result.err;
        EXPECT_EQ(status_mask(result.out, "SigBlk"), 0u);
        // Signals 1 to 31: the C library's spawn leaves its own internal
        // real-time signals ignored in the child, whatever was asked.
        const std::uint64_t ignored = status_mask(result.out, "SigIgn") & STANDARD_SIGNALS;
        EXPECT_EQ(ignored & bit(SIGPIPE), 0u);
        // Other signals the harness was started with ignored may show here too.
        EXPECT_EQ((ignored & bit(SIGINT)) != 0, !default_signals);
        if (default_signals) {
            EXPECT_EQ(ignored, 0u);
        }
    }
}

TEST(ProcessRunner, WatchdogKillsAChildStillRunningAndReportsItHung) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::string script;
        std::string described;
        bool hung;
    };
    // exec, so the killed child leaves no grandchild behind.
    const std::vector<Case> cases = {
        {"streams still open", "exec sleep 60", "hung", true},
        {"streams closed, not exited", "exec sleep 60 >&- 2>&-", "hung", true},
        {"ends in time", "echo done; exit 3", "exit 3", false},
    };
    for (const Case& c : cases) {
        selftest::ProcessRequest request = shell(c.script);
        request.watchdog = c.hung ? 200ms : 60s;
        const selftest::ProcessResult result = selftest::run_process(request);
        EXPECT_EQ(result.describe(), c.described) << c.name;
        EXPECT_EQ(result.hung, c.hung) << c.name;
        if (c.hung) {
            EXPECT_EQ(result.signal, SIGKILL) << c.name;
        }
    }
}

TEST(ProcessRunner, UnstartableProgramThrowsAndLeavesNoDescriptorOpen) {
    const auto descriptors = [] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/self/fd"))
            ++count;
        return count;
    };
    const std::size_t before = descriptors();
    selftest::ProcessRequest request;
    request.argv = {"/nonexistent/program"};
    request.input = "never read";
    EXPECT_THROW(selftest::run_process(request), std::system_error);
    EXPECT_EQ(descriptors(), before);
}

}  // namespace
