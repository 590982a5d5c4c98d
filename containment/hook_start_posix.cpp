// Starting a hook with POSIX.1-2008 alone: posix_spawn, as the Linux build
// starts a hook that is not isolated. There are no namespaces to isolate one.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "hook_start.hpp"
#include "posix_io.hpp"

namespace primer {

int start_hook_process(const HookStart& start, pid_t& pid) noexcept {
    if (start.own_pid_namespace) return NAMESPACE_REFUSED | ENOSYS;
    try {
        SpawnActions actions;
        actions.dup_to(start.streams[0], STDIN_FILENO);
        actions.dup_to(start.streams[1], STDOUT_FILENO);
        actions.dup_to(start.streams[2], STDERR_FILENO);
        const SpawnAttributes attributes(ChildSignals::AllDefault, true);
        return start.search_path ? ::posix_spawnp(&pid, start.argv[0], actions.get(),
                                                  attributes.get(), start.argv, start.envp)
                                 : ::posix_spawn(&pid, start.argv[0], actions.get(),
                                                 attributes.get(), start.argv, start.envp);
    } catch (const std::system_error& error) {
        return error.code().value();
    } catch (...) {
        return ENOMEM;
    }
}

}  // namespace primer
