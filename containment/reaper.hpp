// A small process that starts the hooks and cleans up after the suite when it
// dies without doing so itself: by SIGKILL, by a crash, by anything.
//
// The suite forks it first, before any thread exists. It makes every scenario
// home and starts every hook on the suite's behalf, so it knows each home
// before the home exists and each hook before the hook runs, and it is a child
// subreaper: whatever a hook starts stays below it, whatever session, group
// or environment it moves to. When the suite's end of the socket closes (the
// suite has exited, however it ended), it kills everything below it and
// removes the homes still on its list, then exits. After a clean run its list
// is empty and the suite waits for it to end, so nothing is left running.
//
// The reaper ignores every signal it can (a hook may send it any), and is
// continued when the suite dies while a hook has stopped it. A reaper that
// does not answer within a few seconds, even when continued, or that has
// gone, is killed; the suite says so in one line and goes on without it,
// doing the same work itself (it is a child subreaper too, so the hooks and
// what they started come back to it).
//
// Every call answers nothing (std::nullopt) when no reaper answers: none runs
// (our own tests that link the suite without starting one, or a system that
// refused the fork), or it was given up. The owner of the operation
// (home.hpp, hook_processes.hpp) then does the work itself.
//
// On Windows (reaper_client_windows.cpp) each hook's Job Object ends what the
// hook started when the suite dies, so the helper there only keeps homes: the
// suite's own executable, started with a private argument, is handed a
// duplicate of each home's handle before the hook can see the home, and
// removes what it still holds when the suite is gone. start_hook, end_hook
// and kill_all_hooks answer nothing there, and owns_children is false.
#pragma once

#include <cstdint>
#include <optional>

#include "hook_start.hpp"
#include "native_handle.hpp"
#include "process_tree.hpp"

namespace primer::reaper {

// Forks the reaper and makes this process a child subreaper. Call before any
// thread is started: only a single-threaded process can fork safely. Says one
// line on standard error when it cannot.
void start() noexcept;

// Closes the socket and waits, a few seconds at most, for the reaper to end.
// Registered to run at exit and at quick exit by start(); safe to call more
// than once.
void finish() noexcept;

// The reaper's process id, or 0 when none runs.
ProcessId reaper_pid() noexcept;

// Whether start() was called: this process is then a child subreaper, and
// every child it has is a hook, something a hook started, or the reaper.
bool owns_children() noexcept;

// The directory `name` made (mode 0700) by the reaper in the directory open
// at `parent_fd` (on Windows made by the suite and held by the helper):
// `error` is 0 and `home_fd` the new directory open (O_DIRECTORY,
// close-on-exec), or `error` is the error of mkdirat or openat and `home_fd`
// owns nothing. `ticket` is what forget_home takes.
struct MadeHome {
    int error = 0;
    UniqueFd home_fd;
    std::uint64_t ticket = 0;
};
std::optional<MadeHome> make_home(NativeHandle parent_fd, const char* name) noexcept;

// The suite has removed the home (or left it, having said so).
void forget_home(std::uint64_t ticket) noexcept;

// Starts a hook (hook_start.hpp) as a child of the reaper; PATH is looked up
// as this process's PATH is now: its process id, or the error of its start.
// Nothing when the reaper did not answer.
std::optional<SysResult<ProcessId>> start_hook(const HookStart& start) noexcept;

// How a hook run ended: the leader's wait status and what the sweep of its
// descendants met (process_tree.hpp).
struct HookEnd {
    int wait_status = 0;
    SweepResult sweep;
};

// Kills what is left in the leader's group, reaps the leader and, when no
// other hook runs, kills every process below the reaper. Nothing when no
// reaper answers: the leader is then a child of this process, to be ended here.
std::optional<HookEnd> end_hook(ProcessId leader) noexcept;

// Kills every hook's group and every process below the reaper; leaders are
// not reaped (their runs end them).
std::optional<SweepResult> kill_all_hooks() noexcept;

// Called right after a request has been sent, before its answer is read.
// Only our tests set it, to end the suite at that exact moment.
inline void (*after_request_sent_for_tests)() noexcept = nullptr;

}  // namespace primer::reaper
