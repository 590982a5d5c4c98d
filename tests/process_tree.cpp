#include "process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <vector>

namespace primer {
namespace {

struct ProcessEntry {
    pid_t pid;
    pid_t parent;
    char state;  // as /proc shows it: 'Z' for a process that has ended
};

// The state and parent of `pid` from /proc/PID/stat. The name in brackets may
// hold anything, brackets and spaces included, so the fields are counted from
// the last ')'. A small buffer is enough: the fields needed come first.
bool read_entry(pid_t pid, ProcessEntry& entry) noexcept {
    char path[32];
    char text[160];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got = 0;
    while ((got = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    const char* close = nullptr;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at == ')') close = at;
    }
    // ") S 1234 ..."
    if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return false;
    char* end = nullptr;
    const long parent = std::strtol(close + 4, &end, 10);
    if (end == close + 4) return false;
    entry = ProcessEntry{pid, static_cast<pid_t>(parent), close[2]};
    return true;
}

// Every process /proc lists, or the error that kept it from being read. A
// /proc whose "self" is not this process (an empty file system mounted over
// it, or the /proc of another PID namespace) is no /proc for this one.
int read_process_table(std::vector<ProcessEntry>& table) noexcept {
    table.clear();
    const pid_t self = ::getpid();
    char link[32] = {};
    if (::readlink("/proc/self", link, sizeof link - 1) < 0) return errno;
    if (std::strtol(link, nullptr, 10) != self) return ENOENT;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return errno;
    bool saw_self = false;
    try {
        while (const dirent* item = ::readdir(proc)) {
            const char* name = item->d_name;
            if (*name < '1' || *name > '9') continue;
            char* end = nullptr;
            const long pid = std::strtol(name, &end, 10);
            if (*end != '\0') continue;
            ProcessEntry entry{};
            if (!read_entry(static_cast<pid_t>(pid), entry)) continue;  // gone meanwhile
            saw_self = saw_self || entry.pid == self;
            table.push_back(entry);
        }
    } catch (...) {
        ::closedir(proc);
        return ENOMEM;
    }
    ::closedir(proc);
    return saw_self ? 0 : ENOENT;
}

bool contains(std::span<const pid_t> pids, pid_t pid) noexcept {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Kills `pid`, which was seen in `tree`, unless it has become someone else's
// meanwhile: a pidfd pins the process, and its parent read again after
// opening it tells whether it is still one of ours.
void kill_if_still_below(pid_t pid, const std::unordered_set<pid_t>& tree) noexcept {
    const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pid_fd < 0) return;  // gone
    ProcessEntry now{};
    if (read_entry(pid, now) && tree.contains(now.parent)) {
        ::syscall(SYS_pidfd_send_signal, pid_fd, SIGKILL, nullptr, 0);
    }
    ::close(pid_fd);
}

}  // namespace

bool has_other_children(std::span<const pid_t> kept) noexcept {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return false;  // ECHILD: no child at all
        }
        // A live child, or an ended one that must stay unreaped: only the
        // process table can tell whether anything else is there.
        if (info.si_pid == 0 || contains(kept, info.si_pid)) return true;
        while (::waitid(P_PID, static_cast<id_t>(info.si_pid), &info, WEXITED | WNOHANG) != 0 &&
               errno == EINTR) {
        }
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

bool process_has_ended(pid_t pid) noexcept {
    const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pid_fd < 0) return errno == ESRCH;
    pollfd ended{pid_fd, POLLIN, 0};
    const bool readable = ::poll(&ended, 1, 0) > 0;
    ::close(pid_fd);
    return readable;
}

SweepResult kill_descendants(std::span<const pid_t> kept, bool kill_below_kept,
                             std::chrono::milliseconds patience) noexcept {
    SweepResult result;
    const pid_t self = ::getpid();
    const auto give_up = std::chrono::steady_clock::now() + patience;
    try {
        std::vector<ProcessEntry> table;
        std::unordered_set<pid_t> tree;
        for (;;) {
            if (const int error = read_process_table(table); error != 0) {
                result.proc_error = error;
                return result;
            }
            // The tree below this process, grown until it stops growing:
            // /proc lists processes by pid, not parents before children.
            tree.clear();
            tree.insert(self);
            for (bool grew = true; grew;) {
                grew = false;
                for (const ProcessEntry& entry : table) {
                    if (tree.contains(entry.pid) || !tree.contains(entry.parent)) continue;
                    if (contains(kept, entry.parent) && !kill_below_kept) continue;
                    tree.insert(entry.pid);
                    grew = true;
                }
            }
            bool left = false;
            for (const ProcessEntry& entry : table) {
                if (entry.pid == self || !tree.contains(entry.pid) || contains(kept, entry.pid)) {
                    continue;
                }
                if (entry.state == 'Z') {
                    // Ended: reaped if it is ours; otherwise its parent, if
                    // killed too, hands it up as it ends.
                    siginfo_t info{};
                    if (entry.parent == self) {
                        ::waitid(P_PID, static_cast<id_t>(entry.pid), &info, WEXITED | WNOHANG);
                    }
                    continue;
                }
                left = true;
                if (entry.parent == self) {
                    ::kill(entry.pid, SIGKILL);  // an unreaped child: its pid cannot be reused
                } else {
                    kill_if_still_below(entry.pid, tree);
                }
            }
            if (!left) return result;
            if (std::chrono::steady_clock::now() >= give_up) {
                result.left_running = true;
                return result;
            }
            // Killed processes take a moment to end and hand their children up.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (...) {
        result.left_running = true;  // out of memory: whatever was left stays
        return result;
    }
}

}  // namespace primer
