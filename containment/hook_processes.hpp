// The hook processes of runs still going on, and everything they start.
//
// Each hook starts as the leader of a process group of its own, so that what
// stays in its group can be killed at once; and below a child subreaper (the
// reaper, or the suite itself when it has none), so that what leaves the
// group is still found: it is a descendant, whatever session, group or
// environment it moved to. Recording the runs lets a run that ends early (an
// interruption, fail-fast, an output error) kill every hook still running.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "containment.hpp"
#include "hook_start.hpp"
#include "native_handle.hpp"

namespace primer {

// Starts the hook (hook_start.hpp), through the reaper when one runs, and
// records its group, both under one lock, so that kill_live_hook_groups never
// misses a group. Its process id, the error of the start, or RUN_ENDING
// without starting it once the run is ending.
inline constexpr int RUN_ENDING = -1;
SysResult<ProcessId> start_live_group(const HookStart& start);

// Kills every process still in the group, and the leader in case it left
// it. The leader is not reaped yet, so the ids cannot have been given to
// anyone else.
void kill_live_group(ProcessId group) noexcept;

// Kills what is left in the group, forgets it and reaps its leader, all under
// the lock: no other thread can kill the group id once it might be reused.
// Then, when no other hook runs, kills every process the hooks started,
// wherever it went; one line on standard error (once) says when /proc cannot
// be read to find them, one each time names what could not be ended, and
// one note (once) says when they had to be looked for among every process of
// the machine.
struct GroupEnd {
    SysResult<int> wait_status;  // the leader's, or why it could not be waited for
    std::string sweep_left;      // what the sweep could not end; empty when nothing
};
GroupEnd end_live_group(ProcessId group) noexcept;

// Kills every recorded group and everything the hooks started; no hook starts
// afterwards. For a run that ends with hooks still running. (On Windows:
// terminates every recorded Job Object.)
void kill_live_hook_groups() noexcept;

// On Windows, where a hook runs in a Job Object instead of a process group:
// calls `start` (which starts the hook suspended in `job`) and records the
// job, both under one lock, so that kill_live_hook_groups never misses a job
// whose hook may run. RUN_ENDING without calling it once the run is ending;
// 0 otherwise; what `start` throws is thrown, the job not recorded.
int start_live_job(NativeHandle job, const std::function<void()>& start);
// The run of the hook in `job` has ended it; kill_live_hook_groups leaves it.
void forget_live_job(NativeHandle job) noexcept;

// Whether a hook started by start_live_group has ended, without reaping it
// (it may not be this process's child).
bool hook_has_ended(ProcessId pid) noexcept;

}  // namespace primer
