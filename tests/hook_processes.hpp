// The process groups of hook runs still going on. Each hook starts as the
// leader of a group of its own; every process it starts stays in that group
// unless it leaves it. Recording the groups lets a run that ends early (an
// interruption, fail-fast, an output error) kill every hook still running.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

namespace primer {

// Calls `spawn` (which starts a process as the leader of a new group, returns
// 0 and sets the pid, or returns an error number) and records the group, both
// under one lock, so that kill_live_hook_groups never misses a group.
// Returns 0, the error of `spawn`, or RUN_ENDING without calling it once the
// run is ending.
inline constexpr int RUN_ENDING = -1;
int start_live_group(const std::function<int(pid_t&)>& spawn);

// Kills every process still in the group. The leader is not reaped yet, so
// the group id cannot have been given to anyone else.
void kill_live_group(pid_t group) noexcept;

// Kills what is left in the group, forgets it and reaps its leader (which
// must have ended or been killed), all under the lock: no other thread can
// kill the group id once it might be reused. Returns the leader's wait status,
// or nothing when it could not be waited for (errno tells why).
std::optional<int> end_live_group(pid_t group) noexcept;

// Kills every recorded group; no group starts afterwards. For a run that
// ends with hooks still running.
void kill_live_hook_groups() noexcept;

}  // namespace primer
