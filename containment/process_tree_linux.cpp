#include "process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "containment.hpp"

namespace primer {
namespace {

using Clock = std::chrono::steady_clock;

struct ProcessEntry {
    pid_t pid;
    pid_t parent;
    char state;  // as /proc shows it: 'Z' for a process whose main thread has ended
};

// A /proc directory open for one sweep; everything is read relative to it.
class ProcDir {
public:
    ProcDir() = default;
    ProcDir(const ProcDir&) = delete;
    ProcDir& operator=(const ProcDir&) = delete;
    ~ProcDir() {
        if (fd_ >= 0) ::close(fd_);
    }

    // 0, or the error that keeps /proc from being read. A /proc whose "self"
    // is not this process (an empty file system mounted over it, or the /proc
    // of another PID namespace) is no /proc for this one.
    int open() noexcept {
        fd_ = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return errno;
        char link[32] = {};
        if (::readlinkat(fd_, "self", link, sizeof link - 1) < 0) return errno;
        if (std::strtol(link, nullptr, 10) != ::getpid()) return ENOENT;
        return 0;
    }
    int get() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// Reads the whole file `path` below `dir_fd` into `text` (at most `limit`
// bytes). False when it cannot be opened or read.
bool read_small_file(int dir_fd, const char* path, std::string& text, std::size_t limit) {
    const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buffer[512];
    bool ok = true;
    while (text.size() < limit) {
        const ssize_t got = retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (got < 0) ok = false;
        if (got <= 0) break;
        text.append(buffer, std::min(static_cast<std::size_t>(got), limit - text.size()));
    }
    ::close(fd);
    return ok;
}

// The state and parent of `pid` from PID/stat. The name in brackets may hold
// anything, brackets and spaces included, so the fields are counted from the
// last ')'. A small buffer is enough: the fields needed come first.
bool read_entry(int proc_fd, pid_t pid, ProcessEntry& entry) noexcept {
    char path[32];
    char text[160];
    std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
    const int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got = 0;
    got = retry_on_eintr([&] { return ::read(fd, text, sizeof text - 1); });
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

// Calls `each` with every number-named entry of the directory `path` below
// `dir_fd` (the pids of /proc, the threads of PID/task). False when the
// directory cannot be opened.
template <typename Each>
bool for_each_number(int dir_fd, const char* path, Each&& each) {
    const int fd = ::openat(dir_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    try {
        while (const dirent* item = ::readdir(dir)) {
            const char* name = item->d_name;
            if (*name < '1' || *name > '9') continue;
            char* end = nullptr;
            const long number = std::strtol(name, &end, 10);
            if (*end == '\0') each(static_cast<pid_t>(number));
        }
    } catch (...) {
        ::closedir(dir);
        throw;
    }
    ::closedir(dir);
    return true;
}

// Whether threads other than the ended main one still run in `pid`: /proc
// shows such a process as 'Z', as it shows one that has ended for good.
bool other_threads_run(int proc_fd, pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "%d/task", static_cast<int>(pid));
    int threads = 0;
    for_each_number(proc_fd, path, [&threads](pid_t) { ++threads; });
    return threads > 1;
}

bool contains(std::span<const pid_t> pids, pid_t pid) noexcept {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// The tree below `self` (without it), found by the kernel's children lists.
void tree_from_children_lists(int proc_fd, pid_t self, std::span<const pid_t> kept,
                              bool kill_below_kept, std::vector<ProcessEntry>& below) {
    std::vector<pid_t> pids;
    list_descendants(proc_fd, self, kept, kill_below_kept, pids);
    below.clear();
    for (const pid_t pid : pids) {
        ProcessEntry entry{};
        if (read_entry(proc_fd, pid, entry)) below.push_back(entry);  // else gone meanwhile
    }
}

// The tree below `self` (without it), found among every process /proc lists:
// it lists them by pid, not parents before children, so the tree is grown
// until it stops growing.
void tree_from_every_process(int proc_fd, pid_t self, std::span<const pid_t> kept,
                             bool kill_below_kept, std::vector<ProcessEntry>& table,
                             std::vector<ProcessEntry>& below) {
    table.clear();
    for_each_number(proc_fd, ".", [&](pid_t pid) {
        ProcessEntry entry{};
        if (read_entry(proc_fd, pid, entry)) table.push_back(entry);  // else gone meanwhile
    });
    std::unordered_set<pid_t> tree{self};
    for (bool grew = true; grew;) {
        grew = false;
        for (const ProcessEntry& entry : table) {
            if (tree.contains(entry.pid) || !tree.contains(entry.parent)) continue;
            if (contains(kept, entry.parent) && !kill_below_kept) continue;
            tree.insert(entry.pid);
            grew = true;
        }
    }
    below.clear();
    for (const ProcessEntry& entry : table) {
        if (entry.pid != self && tree.contains(entry.pid)) below.push_back(entry);
    }
}

// Kills `pid`, which was seen below this process, unless it has become
// someone else's meanwhile: a pidfd pins the process, and its parent read
// again after opening it tells whether it is still one of ours.
void kill_if_still_below(int proc_fd, pid_t pid, const std::unordered_set<pid_t>& tree) noexcept {
    const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pid_fd < 0) return;  // gone
    ProcessEntry now{};
    if (read_entry(proc_fd, pid, now) && tree.contains(now.parent)) {
        ::syscall(SYS_pidfd_send_signal, pid_fd, SIGKILL, nullptr, 0);
    }
    ::close(pid_fd);
}

// A process name as a terminal may show it: printable ASCII as it is, a
// backslash doubled, every other byte as \xHH.
void append_safe(std::string& out, std::string_view name) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (const char ch : name) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += ch;
        } else {
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        }
    }
}

// "PID (name), ..." for the first LEFT_NAMED of `pids`, then how many more.
std::string describe(int proc_fd, const std::vector<pid_t>& pids) {
    std::string text;
    for (std::size_t i = 0; i < pids.size() && i < LEFT_NAMED; ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(pids[i]);
        char path[32];
        std::snprintf(path, sizeof path, "%d/comm", static_cast<int>(pids[i]));
        std::string name;
        // A name is at most 15 bytes and a line feed; a longer file is no name.
        if (read_small_file(proc_fd, path, name, 64) && !name.empty()) {
            if (name.back() == '\n') name.pop_back();
            text += " (";
            append_safe(text, name);
            text += ')';
        }
    }
    if (pids.size() > LEFT_NAMED)
        text += ", and " + std::to_string(pids.size() - LEFT_NAMED) + " more";
    return text;
}

TreeSource source_for(int proc_fd) noexcept {
    if (tree_source_for_tests != TreeSource::Automatic) return tree_source_for_tests;
    // The kernel's build does not change while this process runs.
    static std::atomic<int> lists{-1};
    int known = lists.load();
    if (known < 0) {
        known = ::faccessat(proc_fd, "thread-self/children", F_OK, 0) == 0 ? 1 : 0;
        lists.store(known);
    }
    return known == 1 ? TreeSource::ChildrenLists : TreeSource::EveryProcess;
}

}  // namespace

bool list_descendants(int proc_fd, pid_t root, std::span<const pid_t> kept, bool below_kept,
                      std::vector<pid_t>& found) {
    found.clear();
    std::unordered_set<pid_t> seen{root};
    std::string listed;
    char path[32];
    char list_path[64];
    // `found` doubles as the queue: the processes from `next` on are still
    // to be asked for their children.
    std::size_t next = 0;
    for (pid_t parent = root;;) {
        std::snprintf(path, sizeof path, "%d/task", static_cast<int>(parent));
        // Each thread lists the children it started, and those handed to it.
        const bool has_tasks = for_each_number(proc_fd, path, [&](pid_t thread) {
            std::snprintf(list_path, sizeof list_path, "%d/task/%d/children",
                          static_cast<int>(parent), static_cast<int>(thread));
            if (!read_small_file(proc_fd, list_path, listed, std::string::npos)) return;
            const char* at = listed.c_str();
            for (;;) {
                char* end = nullptr;
                const long child = std::strtol(at, &end, 10);
                if (end == at) break;
                at = end;
                if (child > 0 && seen.insert(static_cast<pid_t>(child)).second) {
                    found.push_back(static_cast<pid_t>(child));
                }
            }
        });
        if (parent == root && !has_tasks) return false;
        // The next process whose children are wanted.
        while (next < found.size() && !below_kept && contains(kept, found[next])) ++next;
        if (next == found.size()) return true;
        parent = found[next++];
    }
}

bool kernel_lists_children() noexcept {
    ProcDir proc;
    if (proc.open() != 0) return false;
    return ::faccessat(proc.get(), "thread-self/children", F_OK, 0) == 0;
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
    // Every descendant has a live ancestor among this process's children (a
    // process whose parent ends comes here): with none, there is none.
    if (!has_other_children(kept)) return result;
    const pid_t self = ::getpid();
    const auto give_up = Clock::now() + patience;
    try {
        ProcDir proc;
        if (const int error = proc.open(); error != 0) {
            result.proc_error = error;
            return result;
        }
        const int proc_fd = proc.get();
        const bool every_process = source_for(proc_fd) == TreeSource::EveryProcess;
        result.read_every_process = every_process;
        std::vector<ProcessEntry> table;
        std::vector<ProcessEntry> below;
        std::unordered_set<pid_t> tree;
        std::vector<pid_t> alive;
        int quiet_rounds = 0;
        for (;;) {
            if (every_process) {
                tree_from_every_process(proc_fd, self, kept, kill_below_kept, table, below);
            } else {
                tree_from_children_lists(proc_fd, self, kept, kill_below_kept, below);
            }
            tree.clear();
            tree.insert(self);
            for (const ProcessEntry& entry : below) tree.insert(entry.pid);
            alive.clear();
            for (const ProcessEntry& entry : below) {
                if (contains(kept, entry.pid)) continue;
                if (entry.state == 'Z' && !other_threads_run(proc_fd, entry.pid)) {
                    // Ended: reaped if it is ours; otherwise its parent, if
                    // killed too, hands it up as it ends.
                    siginfo_t info{};
                    if (entry.parent == self) {
                        ::waitid(P_PID, static_cast<id_t>(entry.pid), &info, WEXITED | WNOHANG);
                    }
                    continue;
                }
                // Running, or a main thread that has ended while another
                // runs: a signal reaches the whole process either way.
                alive.push_back(entry.pid);
                if (entry.parent == self) {
                    ::kill(entry.pid, SIGKILL);  // an unreaped child: its pid cannot be reused
                } else {
                    kill_if_still_below(proc_fd, entry.pid, tree);
                }
            }
            if (alive.empty()) {
                // A process whose parent ended while the tree was read may
                // have been missed: it is this process's child by now. With
                // nothing kept, no child left means nothing left; otherwise
                // a second quiet round must find nothing either.
                if (kept.empty() ? !has_other_children(kept) : ++quiet_rounds >= 2) return result;
            } else {
                quiet_rounds = 0;
            }
            if (Clock::now() >= give_up) {
                if (alive.empty()) return result;
                result.left_running = true;
                result.left = describe(proc_fd, alive);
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
