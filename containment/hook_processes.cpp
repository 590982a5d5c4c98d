#include "hook_processes.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "containment.hpp"
#include "process_tree.hpp"
#include "reaper.hpp"

namespace primer {
namespace {

// How long an early end waits, at most, for killed hooks to be gone.
constexpr std::chrono::seconds LEADER_END_PATIENCE{1};
// How long a sweep here waits for the processes it killed to end.
constexpr std::chrono::seconds SWEEP_PATIENCE{2};

struct LiveGroups {
    std::mutex mutex;
    std::vector<pid_t> groups;
    bool closing = false;
};

LiveGroups& live_groups() {
    // Never destroyed: abandoned scenarios may still use it while the process ends.
    static auto* groups = new LiveGroups;
    return *groups;
}

void say(const std::string& line) noexcept {
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

// What is hidden from this process cannot be killed by it: said once, so
// that a run that leaves processes behind never looks clean. What a sweep
// could not end is named each time. `after_hook`: the sweep followed a
// hook's run (not an early end), which is when reading every process is
// worth a note, once.
void report(const SweepResult& sweep, bool after_hook) noexcept {
    static std::atomic<bool> said_unseen{false};
    static std::atomic<bool> said_every_process{false};
    try {
        if (sweep.proc_error != 0 && !said_unseen.exchange(true)) {
            say(unseen_descendants_warning(sweep.proc_error));
        }
        if (sweep.left_running) say(left_running_warning(sweep.left, SWEEP_PATIENCE));
        if (after_hook && sweep.read_every_process && !said_every_process.exchange(true)) {
            say(every_process_note());
        }
    } catch (...) {
    }
}

// Without a reaper, this process is the subreaper: what the hooks left is
// below it. Only when it owns all its children (the suite, not a test that
// links it) is every child that is not a hook leader something a hook left.
bool sweeps_here() noexcept { return reaper::owns_children() && reaper::reaper_pid() == 0; }

}  // namespace

SysResult<pid_t> start_live_group(const HookStart& start) {
    LiveGroups& live = live_groups();
    std::lock_guard lock(live.mutex);
    if (live.closing) return SysResult<pid_t>::failure(RUN_ENDING);
    try {
        live.groups.reserve(live.groups.size() + 1);  // recording it then cannot fail
    } catch (...) {
        return SysResult<pid_t>::failure(ENOMEM);
    }
    std::optional<SysResult<pid_t>> started = reaper::start_hook(start);
    if (!started) started = start_hook_process(start);
    if (*started) live.groups.push_back(**started);
    return *started;
}

void kill_live_group(pid_t group) noexcept {
    ::kill(-group, SIGKILL);
    ::kill(group, SIGKILL);
}

GroupEnd end_live_group(pid_t group) noexcept {
    LiveGroups& live = live_groups();
    std::lock_guard lock(live.mutex);
    kill_live_group(group);
    std::erase(live.groups, group);
    // Forgotten before the leader is reaped: once it is, its id may be reused.
    std::optional<reaper::HookEnd> answered = reaper::end_hook(group);
    reaper::HookEnd end;
    SysResult<int> status = SysResult<int>::failure(0);
    if (answered) {
        end = std::move(*answered);
        status = end.wait_status;
    } else {
        // This process's child: there was no reaper, or it was lost (the
        // hooks then came back here).
        int wait_status = 0;
        pid_t waited = 0;
        waited = retry_on_eintr([&] { return ::waitpid(group, &wait_status, 0); });
        status = waited == group ? SysResult<int>(wait_status) : SysResult<int>::failure(errno);
    }
    // With another hook still running, an orphan could be that one's: the
    // last run to end kills them all. Here when there is no reaper, or it was
    // lost before it could.
    if (live.groups.empty() && end.sweep.proc_error == 0 && sweeps_here()) {
        end.sweep = sweep_after_group(group, SWEEP_PATIENCE);
    }
    report(end.sweep, true);
    return GroupEnd{std::move(status), std::move(end.sweep.left)};
}

void kill_live_hook_groups() noexcept {
    LiveGroups& live = live_groups();
    std::lock_guard lock(live.mutex);
    live.closing = true;
    for (const pid_t group : live.groups) kill_live_group(group);
    SweepResult sweep;
    if (auto answered = reaper::kill_all_hooks()) {
        sweep = std::move(*answered);
    } else if (sweeps_here()) {
        sweep = kill_descendants(live.groups, true, SWEEP_PATIENCE);
    }
    report(sweep, false);
    // A kill only starts the end: give the leaders a moment to be gone before
    // the caller goes on (to removing their homes). Not reaped here: that is
    // left to the scenario that started each, which waits on the lock.
    const auto give_up = std::chrono::steady_clock::now() + LEADER_END_PATIENCE;
    for (const pid_t group : live.groups) {
        while (!hook_has_ended(group)) {
            if (std::chrono::steady_clock::now() >= give_up) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

bool hook_has_ended(pid_t pid) noexcept {
    siginfo_t info{};
    const int waited = retry_on_eintr([&] {
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    });
    if (waited == 0) return info.si_pid == pid;
    // Not this process's child: the reaper's.
    return process_has_ended(pid);
}

}  // namespace primer
