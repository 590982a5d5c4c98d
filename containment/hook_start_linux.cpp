#include "hook_start.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "containment.hpp"
#include "posix_io.hpp"

namespace primer {
namespace {

// Where posix_spawnp looks when PATH is unset.
constexpr const char* DEFAULT_SEARCH_PATH = "/bin:/usr/bin";

[[noreturn]] void report_and_end(int report_fd, int error) noexcept {
    [[maybe_unused]] const ssize_t ignored = ::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

// The program looked up on `search` as posix_spawnp does: the first that
// starts wins; "permission denied" is kept over "not found".
[[noreturn]] void exec_on_path(const HookStart& start, const char* search, int report_fd) noexcept {
    const char* name = start.argv[0];
    const std::size_t name_length = std::strlen(name);
    int error = ENOENT;
    for (const char* dir = search;;) {
        const char* end = std::strchr(dir, ':');
        const std::size_t dir_length =
            end != nullptr ? static_cast<std::size_t>(end - dir) : std::strlen(dir);
        char candidate[PATH_MAX];
        if (dir_length + 1 + name_length < sizeof candidate) {
            std::size_t at = 0;
            if (dir_length == 0) {
                candidate[at++] = '.';  // an empty entry is the working directory
            } else {
                std::memcpy(candidate, dir, dir_length);
                at = dir_length;
            }
            candidate[at++] = '/';
            std::memcpy(candidate + at, name, name_length + 1);
            ::execve(candidate, start.argv, start.envp);
            if (errno == EACCES) {
                error = EACCES;
            } else if (errno != ENOENT && errno != ENOTDIR) {
                report_and_end(report_fd, errno);
            }
        }
        if (end == nullptr) break;
        dir = end + 1;
    }
    report_and_end(report_fd, error);
}

// The lines that map one user and one group, this process's, to themselves:
// what any user may write for a user namespace it made itself.
struct SelfMap {
    char uid_line[32];
    char gid_line[32];
};

// Writes `content` to /proc/self/`name`. 0 or an error number.
int write_own_proc_file(const char* name, const char* content) noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/%s", name);
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const std::size_t length = std::strlen(content);
    const int error = ::write(fd, content, length) == static_cast<ssize_t>(length) ? 0 : errno;
    ::close(fd);
    return error;
}

// Maps the user namespace this process has just entered. 0 or an error number.
int map_self(const SelfMap& map) noexcept {
    if (const int error = write_own_proc_file("setgroups", "deny"); error != 0) return error;
    if (const int error = write_own_proc_file("uid_map", map.uid_line); error != 0) return error;
    return write_own_proc_file("gid_map", map.gid_line);
}

// The child's side, between clone and exec. The caller may have other
// threads: only async-signal-safe calls, no allocation.
[[noreturn]] void become_isolated_hook(const HookStart& start, const char* search,
                                       bool in_user_namespace, const SelfMap& map,
                                       int report_fd) noexcept {
    // The suite is not dumpable, and so neither is this copy of it until it
    // execs: its /proc files would be root's, and its maps unwritable.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    if (in_user_namespace) {
        if (const int error = map_self(map); error != 0)
            report_and_end(report_fd, NAMESPACE_REFUSED | error);
    }
    // Its own /proc, showing its namespace; only once no mount made here can
    // reach the suite's mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    }
    // The hook itself runs in a user namespace below the one that owns its
    // mounts: root in it (a hook run by root is root there) holds no
    // capability over its mounts (it cannot unmount its /proc to look past
    // it) nor over anything outside.
    if (::unshare(CLONE_NEWUSER) != 0) report_and_end(report_fd, NAMESPACE_REFUSED | errno);
    if (const int error = map_self(map); error != 0)
        report_and_end(report_fd, NAMESPACE_REFUSED | error);
    ::setpgid(0, 0);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        ::sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int target = 0; target < 3; ++target) {
        if (::dup2(start.streams[target], target) < 0) report_and_end(report_fd, errno);
    }
    if (start.search_path) exec_on_path(start, search, report_fd);
    ::execve(start.argv[0], start.argv, start.envp);
    report_and_end(report_fd, errno);
}

SysResult<pid_t> start_in_pid_namespace(const HookStart& start) noexcept {
    // Root may make the PID and mount namespaces itself; anyone else through
    // a user namespace first.
    const bool privileged = ::geteuid() == 0;
    const char* path = std::getenv("PATH");
    const char* search = path != nullptr ? path : DEFAULT_SEARCH_PATH;
    SelfMap map{};
    std::snprintf(map.uid_line, sizeof map.uid_line, "%u %u 1", static_cast<unsigned>(::geteuid()),
                  static_cast<unsigned>(::geteuid()));
    std::snprintf(map.gid_line, sizeof map.gid_line, "%u %u 1", static_cast<unsigned>(::getegid()),
                  static_cast<unsigned>(::getegid()));
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return SysResult<pid_t>::failure(errno);
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);
    const unsigned long flags = CLONE_NEWPID | CLONE_NEWNS | (privileged ? 0 : CLONE_NEWUSER);
    // Like fork: the child gets a copy of this process, and its own stack.
    const long child = ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (child == 0) {
        report_read.reset();
        become_isolated_hook(start, search, !privileged, map, report_write.get());
    }
    if (child < 0) return SysResult<pid_t>::failure(NAMESPACE_REFUSED | errno);
    report_write.reset();
    // Closed at exec: nothing to read means it runs.
    int error = 0;
    int reported = 0;
    ssize_t got = 0;
    got = retry_on_eintr([&] { return ::read(report_read.get(), &reported, sizeof reported); });
    if (got == static_cast<ssize_t>(sizeof reported)) error = reported;
    if (error != 0) {
        ::kill(static_cast<pid_t>(child), SIGKILL);
        int status = 0;
        retry_on_eintr([&] { return ::waitpid(static_cast<pid_t>(child), &status, 0); });
        return SysResult<pid_t>::failure(error);
    }
    return static_cast<pid_t>(child);
}

}  // namespace

SysResult<pid_t> start_hook_process(const HookStart& start) noexcept {
    if (start.own_pid_namespace) return start_in_pid_namespace(start);
    return spawn_in_own_group(start);
}

}  // namespace primer
