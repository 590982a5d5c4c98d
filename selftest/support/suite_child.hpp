// The built suite run as a child process, the way a user or CI starts it: a
// private TMPDIR, chosen arguments and environment changes, both output
// streams collected, and the way it ended.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/private_dir.hpp"
#include "support/process_runner.hpp"

namespace selftest {

// Entries named ".tmp*" directly in `dir`: scenario homes left behind.
std::vector<std::string> leftover_homes(const std::filesystem::path& dir);

struct SuiteRun {
    std::vector<std::string> args;  // after the program path
    // Applied in order to a copy of this process's environment, which keeps
    // of the PRIMER_ variables only PRIMER_BIN_vesk, PRIMER_HOOK_RUNNER and
    // PRIMER_HOOK_TIMEOUT; nullopt removes the variable.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // The read end of the child's standard output is closed before it starts,
    // as when the consumer of a pipeline has gone away.
    bool stdout_consumer_gone = false;
    // The suite leads a process group of its own (as a shell's foreground
    // job does), so its whole group can be signalled.
    bool own_process_group = false;
    // A program (and its arguments) the suite is started through, such as
    // prlimit with a limit; empty: the suite is started directly.
    std::vector<std::string> wrapper{};
    // Where the suite starts; nothing: this process's working directory.
    std::optional<std::filesystem::path> working_directory{};
    // Only a guard against a hung child, far above any honest run; a child
    // still running then is killed (SIGKILL) and reported as hung. A test
    // that kills the suite at a chosen moment sets it that short.
    std::chrono::milliseconds watchdog{std::chrono::minutes(5)};
    // The notice of what the build lacks (guarantees.hpp; only the portable
    // POSIX build has one), which every run writes once on standard error,
    // is taken out of `err` unless this is set.
    bool keep_build_notice = false;
};

// How the suite ended and what it wrote; describe() gives "exit 101",
// "signal 6" or "hung" for assertion messages.
using SuiteResult = ProcessResult;

// Starts PRIMER_SUITE_EXE with default signal dispositions (SIGPIPE included)
// and an empty signal mask, standard input from /dev/null, and waits for it;
// its first build notice is left out of `err` (SuiteRun::keep_build_notice).
SuiteResult run_suite(const SuiteRun& run);

}  // namespace selftest
