// How a hook process is started, by the suite or by its reaper on the suite's
// behalf: the same way from either, so that where it is started from changes
// nothing the hook can see but its parent.
#pragma once

#include "native_handle.hpp"

#include "containment.hpp"

namespace primer {

struct HookStart {
    char* const* argv;  // argv[0] is the program; null-terminated
    char* const* envp;  // its whole environment; null-terminated
    // argv[0] holds no slash: looked up on the PATH of the calling process.
    bool search_path = false;
    int streams[3] = {-1, -1, -1};  // become its standard input, output and error
    // In a PID namespace of its own (and a mount namespace, for its own /proc):
    // when it ends, the kernel kills everything it started, however hidden.
    bool own_pid_namespace = false;
};

// Or'ed into the error number start_hook_process fails with when the kernel
// refused the namespaces, not the program.
inline constexpr int NAMESPACE_REFUSED = 1 << 20;

// Starts the program as the leader of a process group of its own (so that
// everything it starts there can be killed at once), with every signal at its
// default action and an empty signal mask (it must not inherit what the suite
// ignores or blocks). Its process id, or the error number.
//
// In a PID namespace of its own, the hook is its first process (pid 1, its
// parent pid 0): as init, it ignores the signals it has no handler for that
// come from inside the namespace, its own included. Its /proc shows its
// namespace when the kernel lets a mount namespace of its own mount one (the
// suite's mounts are made private there first, so nothing outside changes);
// otherwise it sees the suite's. It runs in a user namespace of its own too,
// below the one that owns its mounts, which maps the suite's user and group
// to themselves and nothing else: root there (a hook run by root) holds no
// capability over its mounts or outside its namespaces. Not run as root, the
// suite makes a user namespace first, to make the others in.
SysResult<ProcessId> start_hook_process(const HookStart& start) noexcept;

// The start of a hook that is not isolated, as the leader of a process group
// of its own with default signals and an empty mask: posix_spawn.
SysResult<ProcessId> spawn_in_own_group(const HookStart& start) noexcept;

}  // namespace primer
