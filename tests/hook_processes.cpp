#include "hook_processes.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <set>

namespace primer {
namespace {

struct LiveGroups {
    std::mutex mutex;
    std::set<pid_t> groups;
    bool closing = false;
};

LiveGroups& live_groups() {
    // Never destroyed: abandoned scenarios may still use it while the process ends.
    static auto* groups = new LiveGroups;
    return *groups;
}

}  // namespace

int start_live_group(const std::function<int(pid_t&)>& spawn) {
    LiveGroups& live = live_groups();
    std::lock_guard lock(live.mutex);
    if (live.closing) return RUN_ENDING;
    pid_t pid = 0;
    if (const int error = spawn(pid); error != 0) return error;
    try {
        live.groups.insert(pid);
    } catch (...) {
        // Not recorded, so not left running either.
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return ENOMEM;
    }
    return 0;
}

void kill_live_group(pid_t group) noexcept { ::kill(-group, SIGKILL); }

std::optional<int> end_live_group(pid_t group) noexcept {
    LiveGroups& live = live_groups();
    std::lock_guard lock(live.mutex);
    ::kill(-group, SIGKILL);
    live.groups.erase(group);
    int status = 0;
    while (::waitpid(group, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    return status;
}

void kill_live_hook_groups() noexcept {
    LiveGroups& live = live_groups();
    std::lock_guard lock(live.mutex);
    live.closing = true;
    for (const pid_t group : live.groups) ::kill(-group, SIGKILL);
}

}  // namespace primer
