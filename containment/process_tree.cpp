// What every build shares of the process tree: the children this process
// has, which waitid tells, and what a sweep says.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "containment.hpp"
#include "process_tree.hpp"

namespace primer {
namespace {

// How long a sweep after a hook waits for the processes of its killed group
// to end before it looks for the rest.
constexpr std::chrono::milliseconds GROUP_END_PATIENCE{500};

}  // namespace

bool has_other_children(std::span<const pid_t> kept) noexcept {
    for (;;) {
        siginfo_t info{};
        const int waited =
            retry_on_eintr([&] { return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT); });
        if (waited != 0) return false;  // ECHILD: no child at all
        // A live child, or an ended one that must stay unreaped: only the
        // process table can tell whether anything else is there.
        if (info.si_pid == 0 || std::find(kept.begin(), kept.end(), info.si_pid) != kept.end())
            return true;
        retry_on_eintr([&] {
            return ::waitid(P_PID, static_cast<id_t>(info.si_pid), &info, WEXITED | WNOHANG);
        });
    }
}

std::string unseen_descendants_warning(int proc_error) {
    std::string line = "warning: /proc cannot be read (";
    line += std::strerror(proc_error);
    line +=
        "): processes a hook started outside its process group cannot be found, and may outlive "
        "the "
        "run; PRIMER_HOOK_ISOLATION=pid ends them with the hook\n";
    return line;
}

std::string left_running_warning(const std::string& left, std::chrono::milliseconds patience) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(patience).count();
    return "warning: processes a hook started could not be ended within " +
           std::to_string(seconds) + " s of being killed, and may outlive the run: " + left + "\n";
}

std::string every_process_note() {
    return "note: a hook left processes running outside its process group; this kernel does not "
           "list a process's children (/proc/PID/task/TID/children), so they are looked for "
           "among every process on the machine, which takes longer the more processes run; "
           "PRIMER_HOOK_ISOLATION=pid ends them with the hook instead\n";
}

SweepResult sweep_after_group(pid_t group, std::chrono::milliseconds patience) noexcept {
    // The group's processes were killed with it; those whose parent ended come
    // here and are reaped by has_other_children. The group is gone once the
    // last of them is.
    const auto give_up = std::chrono::steady_clock::now() + std::min(patience, GROUP_END_PATIENCE);
    while (has_other_children({})) {
        if ((::kill(-group, 0) != 0 && errno == ESRCH) ||
            std::chrono::steady_clock::now() >= give_up) {
            return kill_descendants({}, true, patience);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
}

}  // namespace primer
