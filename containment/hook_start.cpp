// What starting a hook does the same way in the Linux and the portable POSIX
// builds: posix_spawn, for a hook that is not isolated.
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "hook_start.hpp"
#include "posix_io.hpp"

namespace primer {

SysResult<pid_t> spawn_in_own_group(const HookStart& start) noexcept {
    pid_t pid = 0;
    int error = 0;
    try {
        SpawnActions actions;
        actions.dup_to(start.streams[0], STDIN_FILENO);
        actions.dup_to(start.streams[1], STDOUT_FILENO);
        actions.dup_to(start.streams[2], STDERR_FILENO);
        const SpawnAttributes attributes(ChildSignals::AllDefault, true);
        error = start.search_path ? ::posix_spawnp(&pid, start.argv[0], actions.get(),
                                                   attributes.get(), start.argv, start.envp)
                                  : ::posix_spawn(&pid, start.argv[0], actions.get(),
                                                  attributes.get(), start.argv, start.envp);
    } catch (const std::system_error& failure) {
        error = failure.code().value();
    } catch (...) {
        error = ENOMEM;
    }
    if (error != 0) return SysResult<pid_t>::failure(error);
    return pid;
}

}  // namespace primer
