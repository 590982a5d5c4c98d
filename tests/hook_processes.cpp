#include "hook_processes.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "reaper.hpp"

namespace primer {
namespace {

// How long an early end waits, at most, for killed hooks to be gone.
constexpr std::chrono::seconds LEADER_END_PATIENCE{1};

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
        reaper::track_group(pid);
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
    // Forgotten before the leader is reaped: once it is, its id may be reused.
    reaper::untrack_group(group);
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
    // A kill only starts the end: give the leaders a moment to be gone before
    // the caller goes on (to removing their homes). Not reaped here: that is
    // left to the scenario that started each, which waits on the lock.
    const auto give_up = std::chrono::steady_clock::now() + LEADER_END_PATIENCE;
    for (const pid_t group : live.groups) {
        for (;;) {
            siginfo_t info{};
            const int rc = ::waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOHANG | WNOWAIT);
            if ((rc == 0 && info.si_pid == group) || (rc != 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() >= give_up) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

}  // namespace primer
