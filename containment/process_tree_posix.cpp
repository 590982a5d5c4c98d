// The process tree with POSIX.1-2008 alone: no child subreaper keeps what a
// hook starts below the suite, no /proc lists processes, no pidfd pins one.
// What a hook leaves in its process group is killed with the group
// (hook_processes.hpp); beyond it, a sweep finds only what the system's child
// lists show below this process (child_lists.hpp: none on POSIX, libproc's on
// macOS), that is, what has kept its line of parents. The Linux build finds
// the rest (process_tree_linux.cpp).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unordered_set>

#include "child_lists.hpp"
#include "containment.hpp"
#include "process_tree.hpp"

namespace primer {
namespace {

using Clock = std::chrono::steady_clock;

bool contains(std::span<const pid_t> pids, pid_t pid) noexcept {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// The descendants of this process that the child lists show, parents before
// their children; below a process in `kept` only with `below_kept`. False
// when the system lists no children.
bool listed_descendants(std::span<const pid_t> kept, bool below_kept, std::vector<pid_t>& found) {
    found.clear();
    std::unordered_set<pid_t> seen{::getpid()};
    std::vector<pid_t> children;
    if (!list_children(::getpid(), children)) return false;
    for (std::size_t next = 0;;) {
        for (const pid_t child : children) {
            if (seen.insert(child).second) found.push_back(child);
        }
        while (next < found.size() && !below_kept && contains(kept, found[next])) ++next;
        if (next == found.size()) return true;
        if (!list_children(found[next++], children)) children.clear();
    }
}

std::string describe(const std::vector<pid_t>& pids) {
    std::string text;
    for (std::size_t i = 0; i < pids.size() && i < LEFT_NAMED; ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(pids[i]);
    }
    if (pids.size() > LEFT_NAMED)
        text += ", and " + std::to_string(pids.size() - LEFT_NAMED) + " more";
    return text;
}

}  // namespace

bool list_descendants(int, pid_t, std::span<const pid_t>, bool, std::vector<pid_t>& found) {
    found.clear();
    return false;  // no /proc
}

bool kernel_lists_children() noexcept { return false; }

bool process_has_ended(pid_t pid) noexcept {
    // Without a pidfd, a process that has ended and is not reaped yet looks
    // alive; the hooks are this process's children, whose end waitid tells.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

SweepResult kill_descendants(std::span<const pid_t> kept, bool kill_below_kept,
                             std::chrono::milliseconds patience) noexcept {
    SweepResult result;
    if (!has_other_children(kept)) return result;
    const auto give_up = Clock::now() + patience;
    try {
        std::vector<pid_t> below;
        std::vector<pid_t> alive;
        for (;;) {
            if (!listed_descendants(kept, kill_below_kept, below)) return result;
            alive.clear();
            for (const pid_t pid : below) {
                if (contains(kept, pid)) continue;
                // Seen below this process a moment ago; without a pidfd the
                // pid could be another's by now if it ended meanwhile, which
                // only a process that is not this one's child can do unseen.
                // An ended process its parent does not reap accepts the
                // signal too: it counts as alive until the patience runs out
                // (a first run on a Mac checks what the child lists show).
                if (::kill(pid, SIGKILL) == 0) alive.push_back(pid);
            }
            has_other_children(kept);  // reaps the children that ended
            if (alive.empty()) return result;
            if (Clock::now() >= give_up) {
                result.left_running = true;
                result.left = describe(alive);
                return result;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (...) {
        result.left_running = true;  // out of memory: whatever was left stays
        return result;
    }
}

}  // namespace primer
