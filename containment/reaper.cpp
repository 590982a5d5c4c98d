#include "reaper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "home_removal.hpp"

namespace primer::reaper {
namespace {

using Clock = std::chrono::steady_clock;

// The suite waits this long for an answer, continuing the reaper every slice
// in case a hook stopped it, before it gives the reaper up. Every request is
// answered at once (nothing the reaper does for one waits on a hook).
constexpr std::chrono::milliseconds ANSWER_SLICE{50};
constexpr std::chrono::seconds ANSWER_PATIENCE{5};
// How long the reaper waits for the processes it killed to end.
constexpr std::chrono::seconds SWEEP_PATIENCE{2};
// While a hook runs, the reaper looks this often whether the suite has been
// stopped (a hook may stop it: it is the hook's parent's parent), and a timer
// of its own continues the reaper within this time if a hook stopped it.
constexpr long WATCH_SLICE_MS = 100;
// A hook's arguments and environment; far above what exec accepts.
constexpr off_t LARGEST_PLAN = off_t{256} << 20;

enum class Kind : std::uint8_t {
    MakeHome = 1,
    ForgetHome,
    RemoveHome,
    StartHook,
    EndHook,
    KillAll
};

// One request a datagram: the socket keeps their boundaries, so a request is
// read whole or not at all. Descriptors travel beside it.
struct Request {
    Kind kind;
    std::uint64_t ticket;
    pid_t pid;
    std::uint16_t name_length;
    char name[NAME_MAX + 1];
};

struct Reply {
    std::uint64_t ticket;
    int error;
    pid_t pid;
    int wait_status;
    int proc_error;
    bool left_running;
    bool read_every_process = false;
    char left[LEFT_LONGEST + 1] = {};  // SweepResult::left, NUL-terminated
};

// What a sweep met, as a reply carries it.
void put_sweep(Reply& reply, const SweepResult& sweep) noexcept {
    reply.proc_error = sweep.proc_error;
    reply.left_running = sweep.left_running;
    reply.read_every_process = sweep.read_every_process;
    const std::size_t length = std::min(sweep.left.size(), LEFT_LONGEST);
    std::memcpy(reply.left, sweep.left.data(), length);
    reply.left[length] = '\0';
}

SweepResult sweep_of(const Reply& reply) noexcept {
    SweepResult sweep;
    sweep.proc_error = reply.proc_error;
    sweep.left_running = reply.left_running;
    sweep.read_every_process = reply.read_every_process;
    try {
        sweep.left.assign(reply.left, ::strnlen(reply.left, sizeof reply.left));
    } catch (...) {
    }
    return sweep;
}

constexpr int MOST_DESCRIPTORS = 4;  // a hook's three streams and its plan

// Sends one datagram with `count` descriptors. 0 or an error number.
int send_datagram(int socket, const void* data, std::size_t size, const int* fds,
                  int count) noexcept {
    iovec part{const_cast<void*>(data), size};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MOST_DESCRIPTORS)] = {};
    if (count > 0) {
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(count));
        cmsghdr* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(count));
        std::memcpy(CMSG_DATA(rights), fds, sizeof(int) * static_cast<std::size_t>(count));
    }
    for (;;) {
        if (::sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// Receives one datagram and the descriptors that came with it (close-on-exec;
// any beyond `capacity` are closed). The byte count, 0 at the end of the
// stream, -1 with errno. `truncated`: descriptors were sent that this process
// had no room for.
ssize_t receive_datagram(int socket, void* data, std::size_t size, int* fds, int capacity,
                         int& count, bool& truncated) noexcept {
    count = 0;
    truncated = false;
    iovec part{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MOST_DESCRIPTORS)];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0) return got;
    truncated = (header.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* piece = CMSG_FIRSTHDR(&header); piece != nullptr;
         piece = CMSG_NXTHDR(&header, piece)) {
        if (piece->cmsg_level != SOL_SOCKET || piece->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t n = (piece->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(piece) + i * sizeof(int), sizeof fd);
            if (count < capacity) {
                fds[count++] = fd;
            } else {
                ::close(fd);
            }
        }
    }
    return got;
}

void close_all(const int* fds, int count) noexcept {
    for (int i = 0; i < count; ++i) ::close(fds[i]);
}

void say(std::string_view line) noexcept {
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

// ---------------------------------------------------------------- the reaper

struct ReaperHome {
    int parent_fd;
    int home_fd;
    std::string name;
};

// A hook's plan: its arguments, environment, and the PATH to look it up on,
// each NUL-terminated after a header of counts and flags. It travels in a memfd,
// since an environment can be larger than any datagram.
struct PlanHeader {
    std::uint32_t argument_count;
    std::uint32_t environment_count;
    std::uint32_t search_path;
    std::uint32_t has_path;
    std::uint32_t own_pid_namespace;
};

// Whatever a hook does, the suite is not left stopped while a hook runs:
// the reaper reads the suite's state every slice and continues it. A hook may
// stop the reaper too: a timer continues it (its SIGCONT, like anyone's,
// continues a stopped process as it is sent; the handler only keeps the
// signal from being ignored, which would leave the timer unarmed). Together
// they cost one small read and at most two signals each slice, and only while
// hooks run.
class SuiteWatch {
public:
    explicit SuiteWatch(pid_t suite) noexcept {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(suite));
        stat_fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
        pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, suite, 0));
        struct sigaction wake {};
        wake.sa_handler = [](int) {};
        wake.sa_flags = SA_RESTART;
        ::sigaction(SIGCONT, &wake, nullptr);
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGCONT;
        has_timer_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    }

    // Called at every turn of the reaper's loop; `hooks_run` says whether to
    // watch. Arming again at each turn also mends a timer whose signal a
    // stop discarded while it was pending.
    void tend(bool hooks_run) noexcept {
        if (has_timer_) {
            const timespec slice{0, WATCH_SLICE_MS * 1'000'000};
            const itimerspec period{hooks_run ? slice : timespec{}, hooks_run ? slice : timespec{}};
            ::timer_settime(timer_, 0, &period, nullptr);
        }
        if (hooks_run && suite_stopped()) {
            ::syscall(SYS_pidfd_send_signal, pid_fd_, SIGCONT, nullptr, 0);
        }
    }

private:
    // Stopped by a signal ('T'); a stop under a debugger ('t') is left alone.
    bool suite_stopped() const noexcept {
        if (stat_fd_ < 0 || pid_fd_ < 0) return false;
        char text[512];
        ssize_t got = 0;
        while ((got = ::pread(stat_fd_, text, sizeof text - 1, 0)) < 0 && errno == EINTR) {
        }
        if (got <= 0) return false;
        text[got] = '\0';
        const char* end_of_name = std::strrchr(text, ')');
        return end_of_name != nullptr && end_of_name[1] == ' ' && end_of_name[2] == 'T';
    }

    int stat_fd_ = -1;
    int pid_fd_ = -1;
    timer_t timer_{};
    bool has_timer_ = false;
};

class Service {
public:
    Service(int socket, pid_t suite) : socket_(socket), watch_(suite) {}

    [[noreturn]] void serve() {
        for (;;) {
            watch_.tend(!runs_.empty());
            pollfd ready{socket_, POLLIN, 0};
            // EINTR or a slice with nothing to read; nothing else can fail here.
            if (::poll(&ready, 1, runs_.empty() ? -1 : static_cast<int>(WATCH_SLICE_MS)) <= 0)
                continue;
            Request request{};
            int fds[MOST_DESCRIPTORS];
            int count = 0;
            bool truncated = false;
            const ssize_t got = receive_datagram(socket_, &request, sizeof request, fds,
                                                 MOST_DESCRIPTORS, count, truncated);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) break;  // the suite has gone: clean up after it
            handle(request, static_cast<std::size_t>(got), fds, count);
        }
        clean_up();
        ::_exit(0);
    }

private:
    void answer(const Request& request, Reply reply, const int* fds = nullptr,
                int count = 0) noexcept {
        reply.ticket = request.ticket;
        // A suite that has gone learns nothing; the end of the stream comes next.
        send_datagram(socket_, &reply, sizeof reply, fds, count);
    }

    void handle(Request& request, std::size_t size, int* fds, int count) {
        if (size < offsetof(Request, name) || request.name_length > NAME_MAX ||
            size < offsetof(Request, name) + request.name_length) {
            close_all(fds, count);
            return answer(request, Reply{0, EBADMSG, 0, 0, 0, false});
        }
        request.name[request.name_length] = '\0';
        switch (request.kind) {
            case Kind::MakeHome:
                if (count == 1) return make_home(request, fds[0]);
                break;
            case Kind::ForgetHome:
                close_all(fds, count);
                return forget_home(request.ticket, false);
            case Kind::RemoveHome:
                close_all(fds, count);
                return forget_home(request.ticket, true);
            case Kind::StartHook:
                if (count == MOST_DESCRIPTORS) return start_hook(request, fds);
                break;
            case Kind::EndHook:
                close_all(fds, count);
                return end_hook(request);
            case Kind::KillAll:
                close_all(fds, count);
                return kill_all(request);
        }
        close_all(fds, count);
        answer(request, Reply{0, EBADMSG, 0, 0, 0, false});
    }

    // Made here, so the home is on the list before it exists: a suite that
    // dies at any moment leaves none behind.
    void make_home(const Request& request, int parent_fd) {
        const char* name = request.name;
        int error = 0;
        int home_fd = -1;
        if (::mkdirat(parent_fd, name, 0700) != 0) {
            error = errno;
        } else {
            home_fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (home_fd < 0) {
                error = errno;
                ::unlinkat(parent_fd, name, AT_REMOVEDIR);
            }
        }
        if (error != 0) {
            ::close(parent_fd);
            return answer(request, Reply{0, error, 0, 0, 0, false});
        }
        try {
            homes_.emplace(request.ticket, ReaperHome{parent_fd, home_fd, name});
        } catch (...) {
            ::unlinkat(parent_fd, name, AT_REMOVEDIR);
            ::close(home_fd);
            ::close(parent_fd);
            return answer(request, Reply{0, ENOMEM, 0, 0, 0, false});
        }
        answer(request, Reply{0, 0, 0, 0, 0, false}, &home_fd, 1);
    }

    void forget_home(std::uint64_t ticket, bool remove) noexcept {
        const auto found = homes_.find(ticket);
        if (found == homes_.end()) return;
        ReaperHome& home = found->second;
        if (remove) remove_home_at(home.parent_fd, home.name.c_str(), home.home_fd);
        ::close(home.parent_fd);
        ::close(home.home_fd);
        homes_.erase(found);
    }

    static int read_plan(int fd, std::string& plan) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return errno;
        if (info.st_size < static_cast<off_t>(sizeof(PlanHeader)) || info.st_size > LARGEST_PLAN)
            return E2BIG;
        plan.assign(static_cast<std::size_t>(info.st_size), '\0');
        std::size_t done = 0;
        while (done < plan.size()) {
            const ssize_t got =
                ::pread(fd, plan.data() + done, plan.size() - done, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return got < 0 ? errno : EBADMSG;
            done += static_cast<std::size_t>(got);
        }
        return 0;
    }

    // The plan's strings as exec takes them, pointing into `plan`.
    static int parse_plan(std::string& plan, std::vector<char*>& argv, std::vector<char*>& envp,
                          PlanHeader& header, const char*& path) {
        std::memcpy(&header, plan.data(), sizeof header);
        std::size_t at = sizeof header;
        const auto next = [&plan, &at]() -> char* {
            const std::size_t end = plan.find('\0', at);
            if (end == std::string::npos) return nullptr;
            char* text = plan.data() + at;
            at = end + 1;
            return text;
        };
        if (header.argument_count == 0) return EBADMSG;
        for (std::uint32_t i = 0; i < header.argument_count; ++i) {
            char* text = next();
            if (text == nullptr) return EBADMSG;
            argv.push_back(text);
        }
        argv.push_back(nullptr);
        for (std::uint32_t i = 0; i < header.environment_count; ++i) {
            char* text = next();
            if (text == nullptr) return EBADMSG;
            envp.push_back(text);
        }
        envp.push_back(nullptr);
        path = nullptr;
        if (header.has_path != 0 && (path = next()) == nullptr) return EBADMSG;
        return 0;
    }

    void start_hook(const Request& request, const int* fds) {
        Reply reply{0, 0, 0, 0, 0, false};
        try {
            std::string plan;
            std::vector<char*> argv;
            std::vector<char*> envp;
            PlanHeader header{};
            const char* path = nullptr;
            reply.error = read_plan(fds[3], plan);
            if (reply.error == 0) reply.error = parse_plan(plan, argv, envp, header, path);
            if (reply.error == 0) {
                // posix_spawnp looks the program up on the PATH of the process
                // that starts it: the suite's as it is now, not as it was
                // when the reaper was forked.
                if (path != nullptr) {
                    ::setenv("PATH", path, 1);
                } else {
                    ::unsetenv("PATH");
                }
                HookStart start{argv.data(),
                                envp.data(),
                                header.search_path != 0,
                                {fds[0], fds[1], fds[2]},
                                header.own_pid_namespace != 0};
                pid_t pid = 0;
                reply.error = start_hook_process(start, pid);
                if (reply.error == 0) {
                    reply.pid = pid;
                    try {
                        runs_.push_back(pid);
                    } catch (...) {
                        ::kill(-pid, SIGKILL);
                        siginfo_t info{};
                        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
                        reply = Reply{0, ENOMEM, 0, 0, 0, false};
                    }
                }
            }
        } catch (...) {
            reply.error = ENOMEM;
        }
        // The hook holds its own copies now; ours would keep its output open.
        close_all(fds, MOST_DESCRIPTORS);
        answer(request, reply);
    }

    void end_hook(const Request& request) {
        const auto run = std::find(runs_.begin(), runs_.end(), request.pid);
        if (run == runs_.end()) return answer(request, Reply{0, ESRCH, 0, 0, 0, false});
        Reply reply{0, 0, request.pid, 0, 0, false};
        // The leader has ended (or been killed) and is not reaped yet, so its
        // group id is still its own.
        ::kill(-request.pid, SIGKILL);
        ::kill(request.pid, SIGKILL);
        while (::waitpid(request.pid, &reply.wait_status, 0) < 0 && errno == EINTR) {
        }
        runs_.erase(run);
        // What the hook left outside its group is below this process now. With
        // another hook still running, an orphan could be that one's: the last
        // run to end kills them all.
        if (runs_.empty()) {
            put_sweep(reply, sweep_after_group(request.pid, SWEEP_PATIENCE));
            remember_told(reply);
        }
        answer(request, reply);
    }

    void kill_all(const Request& request) noexcept {
        for (const pid_t leader : runs_) {
            ::kill(-leader, SIGKILL);
            ::kill(leader, SIGKILL);  // in case it moved to another group
        }
        Reply reply{};
        put_sweep(reply, kill_descendants(runs_, true, SWEEP_PATIENCE));
        remember_told(reply);
        answer(request, reply);
    }

    // The suite has gone, however it ended.
    void clean_up() noexcept {
        // Hooks first, so that none writes into a home while it is removed.
        for (const pid_t leader : runs_) {
            ::kill(-leader, SIGKILL);
            ::kill(leader, SIGKILL);
        }
        const SweepResult sweep = kill_descendants({}, true, SWEEP_PATIENCE);
        // What the suite was told of last, it has said already.
        if (sweep.left_running && sweep.left != told_left_) {
            try {
                say(left_running_warning(sweep.left, SWEEP_PATIENCE));
            } catch (...) {
            }
        }
        if (sweep.proc_error != 0) {
            // The sweep could not wait for them: the leaders at least are known.
            for (const pid_t leader : runs_) {
                int status = 0;
                while (::waitpid(leader, &status, 0) < 0 && errno == EINTR) {
                }
            }
            // After a clean run the suite has said so already, if it had to.
            if (!runs_.empty() && has_other_children({})) {
                try {
                    say(unseen_descendants_warning(sweep.proc_error));
                } catch (...) {
                }
            }
        }
        for (auto& [ticket, home] : homes_) {
            remove_home_at(home.parent_fd, home.name.c_str(), home.home_fd);
            ::close(home.parent_fd);
            ::close(home.home_fd);
        }
    }

    void remember_told(const Reply& reply) noexcept {
        try {
            told_left_ = reply.left;
        } catch (...) {
            told_left_.clear();  // said again at the end, at worst
        }
    }

    int socket_;
    SuiteWatch watch_;
    std::map<std::uint64_t, ReaperHome> homes_;
    std::vector<pid_t> runs_;  // hook leaders started and not yet ended
    std::string told_left_;    // what the last sweep the suite was told of left running
};

// The child's side: out of the suite's process group (a signal sent to the
// whole group, or a kill of the group by a CI system, must leave it standing),
// deaf to every signal it may ignore (a hook may send it any; the kernel's own
// SIGHUP to an orphaned group with a stopped member included), continued when
// the suite dies, no standard input or output of its own (a pipeline reading
// the suite's output ends with the suite), only its socket and standard error
// kept.
[[noreturn]] void become_reaper(int socket, pid_t suite) {
    ::setpgid(0, 0);
    // Not readable or writable through /proc by the hooks it starts, even
    // those of its own user (see start()).
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ::prctl(PR_SET_NAME, "primer-reaper", 0, 0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // A hook may have stopped it, and the suite that would continue it is
    // gone: the kernel continues it as the suite ends.
    ::prctl(PR_SET_PDEATHSIG, SIGCONT, 0, 0, 0);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        // SIGCHLD keeps its default: ignored, ended children would be reaped
        // by the kernel, and a hook's exit status lost.
        if (signal_number == SIGKILL || signal_number == SIGSTOP || signal_number == SIGCHLD ||
            signal_number == SIGCONT) {
            continue;
        }
        ::signal(signal_number, SIG_IGN);  // those glibc keeps for itself refuse: fine
    }
    if (const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC); null_device >= 0) {
        ::dup2(null_device, STDIN_FILENO);
        ::dup2(null_device, STDOUT_FILENO);
        if (null_device > STDERR_FILENO) ::close(null_device);
    }
    constexpr int KEPT = STDERR_FILENO + 1;
    if (socket != KEPT) {
        if (::dup3(socket, KEPT, O_CLOEXEC) < 0) ::_exit(0);
        ::close(socket);
    }
    ::close_range(KEPT + 1, ~0U, 0);
    Service(KEPT, suite).serve();
}

// ---------------------------------------------------------------- the suite's side

// The suite's end of the socket. Guarded: one request and its answer at a
// time, and a scenario abandoned at exit never sends on a descriptor that
// finish() closed and something else reused.
struct Link {
    std::mutex mutex;
    int socket = -1;
    std::atomic<pid_t> pid{0};
    std::atomic<bool> owns_children{false};
    std::uint64_t next_ticket = 1;
};

Link& link() {
    // Never destroyed: abandoned scenarios may still send while the process ends.
    static Link* state = new Link;
    return *state;
}

constexpr std::string_view FALLBACK_CONSEQUENCE =
    "a suite killed by SIGKILL may leave homes and hook processes behind\n";

void say_not_started(const char* what, int error) noexcept {
    std::string line = "warning: could not start the process that cleans up after an abrupt end (";
    line += what;
    line += ": ";
    line += std::strerror(error);
    line += "); ";
    line += FALLBACK_CONSEQUENCE;
    say(line);
}

// Waits up to `patience` for the reaper to end and reaps it. Whether it did.
bool reap_reaper(pid_t pid, std::chrono::milliseconds patience) noexcept {
    const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto give_up = Clock::now() + patience;
    bool ended = false;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
            if (errno == EINTR) continue;
            ended = true;  // not ours to wait for any more
            break;
        }
        if (info.si_pid == pid) {
            ended = true;
            break;
        }
        const auto now = Clock::now();
        if (now >= give_up) break;
        // Stopped by a hook, it would never end: continue it.
        ::kill(pid, SIGCONT);
        const auto wait = std::min<Clock::duration>(give_up - now, ANSWER_SLICE);
        const int milliseconds =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        if (pid_fd >= 0) {
            pollfd ready{pid_fd, POLLIN, 0};
            ::poll(&ready, 1, milliseconds);
        } else {
            ::usleep(static_cast<useconds_t>(milliseconds) * 1000);
        }
    }
    if (pid_fd >= 0) ::close(pid_fd);
    return ended;
}

// Gives the reaper up: killed and reaped, so that by the time this returns
// what it started has come back to this process (the kernel hands a
// process's children to the subreaper as it ends, before it can be waited
// for). Called with the link locked.
void lose_reaper(Link& state, std::string_view why) noexcept {
    const pid_t pid = state.pid.load();
    ::close(state.socket);
    state.socket = -1;
    state.pid.store(0);
    ::kill(pid, SIGKILL);
    reap_reaper(pid, std::chrono::seconds(2));
    std::string line = "warning: the process that cleans up after an abrupt end ";
    line += why;
    line += "; the suite goes on without it, and ";
    line += FALLBACK_CONSEQUENCE;
    say(line);
}

// Waits until the socket is ready for `events`, continuing the reaper in case
// a hook stopped it. False when it gave the reaper up.
bool await_socket(Link& state, short events) noexcept {
    const auto give_up = Clock::now() + ANSWER_PATIENCE;
    for (;;) {
        pollfd ready{state.socket, events, 0};
        const int count = ::poll(&ready, 1, static_cast<int>(ANSWER_SLICE.count()));
        if (count > 0) return true;  // an error or the end shows at the next call
        if (count < 0 && errno == EINTR) continue;
        if (Clock::now() >= give_up) {
            lose_reaper(state,
                        "did not answer within " + std::to_string(ANSWER_PATIENCE.count()) + " s");
            return false;
        }
        ::kill(state.pid.load(), SIGCONT);
    }
}

// Sends the request with `fds`; with `reply`, waits for the answer and takes
// the descriptors that come with it. False when no reaper answers.
bool exchange(Request& request, const int* fds, int count, Reply* reply = nullptr,
              int* received = nullptr, int capacity = 0, int* received_count = nullptr,
              bool* truncated = nullptr) noexcept {
    Link& state = link();
    std::lock_guard lock(state.mutex);
    if (state.socket < 0) return false;
    if (request.ticket == 0) request.ticket = state.next_ticket++;
    for (;;) {
        const int error = send_datagram(state.socket, &request,
                                        offsetof(Request, name) + request.name_length, fds, count);
        if (error == 0) break;
        if (error != EAGAIN) {
            lose_reaper(state, "has gone");
            return false;
        }
        if (!await_socket(state, POLLOUT)) return false;
    }
    if (after_request_sent_for_tests != nullptr) after_request_sent_for_tests();
    if (reply == nullptr) return true;
    for (;;) {
        if (!await_socket(state, POLLIN)) return false;
        int got_count = 0;
        bool cut = false;
        int ignored[1];
        const ssize_t got =
            receive_datagram(state.socket, reply, sizeof *reply, received ? received : ignored,
                             received ? capacity : 0, got_count, cut);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got != static_cast<ssize_t>(sizeof *reply) || reply->ticket != request.ticket) {
            close_all(received ? received : ignored, got_count);
            lose_reaper(state, "has gone");
            return false;
        }
        if (received_count != nullptr) *received_count = got_count;
        if (truncated != nullptr) *truncated = cut;
        return true;
    }
}

Request request_of(Kind kind) noexcept {
    Request request{};
    request.kind = kind;
    return request;
}

}  // namespace

void start() noexcept {
    Link& state = link();
    if (state.owns_children.load()) return;
    // Whatever a hook leaves comes back to the suite if the reaper goes.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // No hook, even one of the suite's own user, may read or write the
    // suite's memory (/proc/PID/mem), descriptors or environment, or trace
    // it. The cost: no core dump of the suite, and its /proc/PID files belong
    // to root. Programs it starts are dumpable again once they exec.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const pid_t suite = ::getpid();
    state.owns_children.store(true);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        say_not_started("socketpair", errno);
        return;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        say_not_started("fork", error);
        return;
    }
    if (pid == 0) {
        ::close(ends[0]);
        become_reaper(ends[1], suite);
    }
    ::close(ends[1]);
    state.socket = ends[0];
    state.pid.store(pid);
    std::atexit(finish);
    std::at_quick_exit(finish);
}

void finish() noexcept {
    Link& state = link();
    std::lock_guard lock(state.mutex);
    if (state.socket < 0) return;
    ::close(state.socket);
    state.socket = -1;
    const pid_t pid = state.pid.exchange(0);
    // Whatever is still on its list goes now; once the reaper has ended,
    // nothing of the run is left running.
    if (!reap_reaper(pid, ANSWER_PATIENCE)) {
        say("warning: the process that cleans up after an abrupt end had not ended " +
            std::to_string(ANSWER_PATIENCE.count()) +
            " s after the run; the suite exits without it\n");
    }
}

pid_t reaper_pid() noexcept { return link().pid.load(); }

bool owns_children() noexcept { return link().owns_children.load(); }

bool make_home(int parent_fd, const char* name, MadeHome& made) noexcept {
    Request request = request_of(Kind::MakeHome);
    const std::size_t length = std::strlen(name);
    if (length > NAME_MAX) {
        made = MadeHome{ENAMETOOLONG, -1, 0};
        return true;
    }
    request.name_length = static_cast<std::uint16_t>(length);
    std::memcpy(request.name, name, length);
    Reply reply{};
    int home_fd = -1;
    int count = 0;
    bool truncated = false;
    if (!exchange(request, &parent_fd, 1, &reply, &home_fd, 1, &count, &truncated)) return false;
    made = MadeHome{reply.error, -1, request.ticket};
    if (reply.error != 0) return true;
    if (count == 1) {
        made.home_fd = home_fd;
        return true;
    }
    // No room here for its descriptor (too few left): the reaper takes the
    // home back, empty as it is.
    Request remove = request_of(Kind::RemoveHome);
    remove.ticket = request.ticket;
    exchange(remove, nullptr, 0);
    made = MadeHome{truncated ? EMFILE : EBADMSG, -1, 0};
    return true;
}

void forget_home(std::uint64_t ticket) noexcept {
    if (ticket == 0) return;
    Request request = request_of(Kind::ForgetHome);
    request.ticket = ticket;
    exchange(request, nullptr, 0);
}

bool start_hook(const HookStart& start, int& error, pid_t& pid) noexcept {
    if (reaper_pid() == 0) return false;
    try {
        PlanHeader header{};
        std::string plan(sizeof header, '\0');
        for (char* const* argument = start.argv; *argument != nullptr; ++argument) {
            plan.append(*argument).push_back('\0');
            ++header.argument_count;
        }
        for (char* const* entry = start.envp; *entry != nullptr; ++entry) {
            plan.append(*entry).push_back('\0');
            ++header.environment_count;
        }
        header.search_path = start.search_path ? 1 : 0;
        header.own_pid_namespace = start.own_pid_namespace ? 1 : 0;
        if (const char* path = std::getenv("PATH")) {
            header.has_path = 1;
            plan.append(path).push_back('\0');
        }
        std::memcpy(plan.data(), &header, sizeof header);
        const int plan_fd = ::memfd_create("primer-hook-plan", MFD_CLOEXEC);
        if (plan_fd < 0) {
            error = errno;
            return true;
        }
        for (std::size_t done = 0; done < plan.size();) {
            const ssize_t wrote = ::write(plan_fd, plan.data() + done, plan.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) {
                error = errno;
                ::close(plan_fd);
                return true;
            }
            done += static_cast<std::size_t>(wrote);
        }
        Request request = request_of(Kind::StartHook);
        const int fds[MOST_DESCRIPTORS] = {start.streams[0], start.streams[1], start.streams[2],
                                           plan_fd};
        Reply reply{};
        const bool answered = exchange(request, fds, MOST_DESCRIPTORS, &reply);
        ::close(plan_fd);
        if (!answered) return false;
        error = reply.error;
        pid = reply.pid;
        return true;
    } catch (...) {
        error = ENOMEM;
        return true;
    }
}

bool end_hook(pid_t leader, HookEnd& end) noexcept {
    Request request = request_of(Kind::EndHook);
    request.pid = leader;
    Reply reply{};
    if (!exchange(request, nullptr, 0, &reply)) return false;
    if (reply.error != 0) return false;  // not one of its hooks: end it here
    end.wait_status = reply.wait_status;
    end.sweep = sweep_of(reply);
    return true;
}

bool kill_all_hooks(SweepResult& sweep) noexcept {
    Request request = request_of(Kind::KillAll);
    Reply reply{};
    if (!exchange(request, nullptr, 0, &reply)) return false;
    sweep = sweep_of(reply);
    return true;
}

}  // namespace primer::reaper
