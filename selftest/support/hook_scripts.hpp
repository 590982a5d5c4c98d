// Building blocks for fake `vesk` scripts: lines that print exact bytes or
// write the sentinel, the primer envelope, a hook that keeps every rule, and
// the records each fake hook leaves of its runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_hook.hpp"

namespace selftest {

// A primer context that passes every test the scenarios make on it.
inline constexpr std::string_view GOOD_PRIMER_CONTEXT =
    "<kvr-primer>\n"
    "--- KVR Getting Started ---\n"
    "The KVR plugin is installed! Do you want a brief primer?\n"
    "Answer \"Yes\" for a tour or \"Skip\" to carry on.\n"
    "Commands: /live /clear /commune /list-agents /send /signoff\n"
    "<version>9.9.9</version>\n"
    "</kvr-primer>";

inline constexpr std::string_view GOOD_SENTINEL = R"({"version":"9.9.9"})";

// `text` with the first `from` (which must be there) replaced by `to`.
std::string replaced(std::string_view text, std::string_view from, std::string_view to);

// The PreToolUse envelope line carrying `context`, line feed included.
std::string primer_envelope(std::string_view context);

// The same envelope as an encoder that escapes markup writes it: every "<",
// ">" and "&" of the context as \u003c, \u003e and \u0026.
std::string primer_envelope_escaping_markup(std::string_view context);

// Script lines: print the bytes exactly (no line feed added), to standard
// output or standard error; write them as the whole sentinel file.
std::string print_stdout(std::string_view bytes);
std::string print_stderr(std::string_view bytes);
std::string write_sentinel(std::string_view bytes);

// A whole script: it first records its run, its payload and the value of
// VESK_ECHO_COMMUNE it saw (shell variable n is then the run's number, 1 for
// the first), and then runs `body`.
std::string recording_hook(std::string_view body);

// The body of a hook that keeps every rule: silent for a subagent, for an echo
// call and when a sentinel is there; otherwise it writes the sentinel with its
// version and shows the primer.
std::string well_behaved_body();
// The same, its envelope written by primer_envelope_escaping_markup.
std::string well_behaved_body_escaping_markup();

// How often the hook was started, and what run `run` (from 1) was given: its
// payload, or its VESK_ECHO_COMMUNE value ("unset" when it had none).
std::size_t hook_runs(const FakeHook& hook);
std::string recorded_payload(const FakeHook& hook, std::size_t run);
std::string recorded_echo_commune(const FakeHook& hook, std::size_t run);

// Script line: records the pid that `pid_expression` gives ("$$", "$!") as
// one the hook started, to be checked after the suite has ended.
std::string record_pid(std::string_view pid_expression);

// How start_detached starts a process that is meant to outlive the hook.
enum class Detached {
    Holder,            // a session of its own, the hook's output kept (setsid ... &)
    EmptyEnvironment,  // the same with none of the suite's variables (env -i setsid ... &)
    Daemon,            // as daemon(3) does: a session of its own, its parent gone, streams closed
    NonDumpable,       // a holder running an execute-only copy of sleep (as nobody: /proc/PID/fd
                       // unreadable)
};

// Script lines: starts `command` (a shell command without single quotes) in
// the background the way `how` says, waits until it runs and records its pid
// as one the hook started. For NonDumpable, `command` is the arguments of sleep.
std::string start_detached(Detached how, std::string_view command);

// Script line: sets the shell variable `suite` to the suite's pid. The hook's
// parent is the suite's reaper, which starts every hook; the suite is the
// reaper's parent. A build without a reaper (the portable POSIX one) starts
// the hook from the suite itself.
std::string find_suite();

// A duration for sleep that no other process has: the argument "300.N" with
// N unique in this process and over time, so that the processes a hook
// started can be found by it even where their pids mean nothing outside (in
// a PID namespace of their own).
std::string unique_sleep_argument();

// The processes whose arguments hold `argument`, once the processes killed
// have had up to `patience` to die. Kills the ones it returns, as
// still_running does.
std::vector<pid_t> running_with_argument(
    const std::string& argument, std::chrono::milliseconds patience = std::chrono::seconds(10));

// The pids the hook recorded with record_pid.
std::vector<pid_t> recorded_pids(const FakeHook& hook);

// Of `pids`, those still running (a zombie has ended) once the processes
// killed have had up to `patience` to die. Kills the ones it returns, so a
// failed check leaves nothing running.
std::vector<pid_t> still_running(const std::vector<pid_t>& pids,
                                 std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace selftest
