// Starting a hook with POSIX.1-2008 alone: there are no namespaces to
// isolate one, so only the plain start (hook_start.cpp) is left.
#include <cerrno>

#include "hook_start.hpp"

namespace primer {

SysResult<pid_t> start_hook_process(const HookStart& start) noexcept {
    if (start.own_pid_namespace) return SysResult<pid_t>::failure(NAMESPACE_REFUSED | ENOSYS);
    return spawn_in_own_group(start);
}

}  // namespace primer
