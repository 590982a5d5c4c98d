// The reaper's side: what runs in the process the suite forks (reaper.hpp).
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
#include <array>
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

#include "containment.hpp"
#include "home_removal.hpp"
#include "posix_io.hpp"
#include "reaper_protocol.hpp"

namespace primer::reaper {
namespace {

using namespace protocol;

// How long the reaper waits for the processes it killed to end.
constexpr std::chrono::seconds SWEEP_PATIENCE{2};
// While a hook runs, the reaper looks this often whether the suite has been
// stopped (a hook may stop it: it is the hook's parent's parent), and a timer
// of its own continues the reaper within this time if a hook stopped it.
constexpr long WATCH_SLICE_MS = 100;
// And for this long after the last hook ended: a stop a hook sent just before
// it exited may take effect only after the suite has told the reaper of the
// exit (the kernel stops a process when one of its threads takes the signal,
// and on a busy machine another thread can run first).
constexpr std::chrono::seconds WATCH_LINGER{2};

// The descriptors that came with one request.
using Descriptors = std::array<UniqueFd, MOST_DESCRIPTORS>;

struct ReaperHome {
    UniqueFd parent_fd;
    UniqueFd home_fd;
    std::string name;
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
        stat_fd_ = UniqueFd(::open(path, O_RDONLY | O_CLOEXEC));
        pid_fd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, suite, 0)));
        struct sigaction wake {};
        wake.sa_handler = [](int) {};
        wake.sa_flags = SA_RESTART;
        ::sigaction(SIGCONT, &wake, nullptr);
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGCONT;
        for (Timer& timer : timers_) {
            timer.made = ::timer_create(CLOCK_MONOTONIC, &event, &timer.id) == 0;
        }
    }

    // Called at every turn of the reaper's loop; `hooks_run` says whether to
    // watch. A stop discards a SIGCONT still pending, and the kernel re-arms
    // a periodic timer only when its signal is delivered: a stop that comes
    // while a timer's signal waits for a busy machine to deliver it ends that
    // timer until it is armed again here. So there are two, half a slice
    // apart, and a stop must come while both wait to lose them both; arming
    // again at each turn mends one that was lost.
    void tend(bool hooks_run) noexcept {
        const long slice_ns = WATCH_SLICE_MS * 1'000'000;
        for (std::size_t i = 0; i < timers_.size(); ++i) {
            if (!timers_[i].made) continue;
            const timespec first{0, slice_ns / static_cast<long>(i + 1)};
            const timespec period{0, slice_ns};
            const itimerspec arming{hooks_run ? period : timespec{},
                                    hooks_run ? first : timespec{}};
            ::timer_settime(timers_[i].id, 0, &arming, nullptr);
        }
        if (hooks_run && suite_stopped()) {
            ::syscall(SYS_pidfd_send_signal, pid_fd_.get(), SIGCONT, nullptr, 0);
        }
    }

private:
    // Stopped by a signal ('T'); a stop under a debugger ('t') is left alone.
    bool suite_stopped() const noexcept {
        if (!stat_fd_.is_open() || !pid_fd_.is_open()) return false;
        char text[512];
        ssize_t got = 0;
        got = retry_on_eintr([&] { return ::pread(stat_fd_.get(), text, sizeof text - 1, 0); });
        if (got <= 0) return false;
        text[got] = '\0';
        const char* end_of_name = std::strrchr(text, ')');
        return end_of_name != nullptr && end_of_name[1] == ' ' && end_of_name[2] == 'T';
    }

    UniqueFd stat_fd_;
    UniqueFd pid_fd_;
    struct Timer {
        timer_t id{};
        bool made = false;
    };
    std::array<Timer, 2> timers_{};
};

class Service {
public:
    Service(UniqueFd socket, pid_t suite) : socket_(std::move(socket)), watch_(suite) {}

    [[noreturn]] void serve() {
        for (;;) {
            const bool watching = !runs_.empty() || std::chrono::steady_clock::now() < linger_end_;
            watch_.tend(watching);
            pollfd ready{socket_.get(), POLLIN, 0};
            // EINTR or a slice with nothing to read; nothing else can fail here.
            if (::poll(&ready, 1, watching ? static_cast<int>(WATCH_SLICE_MS) : -1) <= 0) continue;
            Request request{};
            Descriptors fds;
            int count = 0;
            bool truncated = false;
            const ssize_t got = receive_datagram(socket_.get(), &request, sizeof request,
                                                 fds.data(), MOST_DESCRIPTORS, count, truncated);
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
        send_datagram(socket_.get(), &reply, sizeof reply, fds, count);
    }

    // What came with a request is closed when its handler returns, unless
    // the handler kept it.
    void handle(Request& request, std::size_t size, Descriptors& fds, int count) {
        if (size < offsetof(Request, name) || request.name_length > NAME_MAX ||
            size < offsetof(Request, name) + request.name_length) {
            return answer(request, Reply{0, EBADMSG, 0, 0, 0, false});
        }
        request.name[request.name_length] = '\0';
        switch (request.kind) {
            case Kind::MakeHome:
                if (count == 1) return make_home(request, std::move(fds[0]));
                break;
            case Kind::ForgetHome: return forget_home(request.ticket, false);
            case Kind::RemoveHome: return forget_home(request.ticket, true);
            case Kind::StartHook:
                if (count == MOST_DESCRIPTORS) return start_hook(request, fds);
                break;
            case Kind::EndHook: return end_hook(request);
            case Kind::KillAll: return kill_all(request);
        }
        answer(request, Reply{0, EBADMSG, 0, 0, 0, false});
    }

    // Made here, so the home is on the list before it exists: a suite that
    // dies at any moment leaves none behind.
    void make_home(const Request& request, UniqueFd parent_fd) {
        const char* name = request.name;
        int error = 0;
        UniqueFd home_fd;
        if (::mkdirat(parent_fd.get(), name, 0700) != 0) {
            error = errno;
        } else {
            home_fd = UniqueFd(
                ::openat(parent_fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!home_fd.is_open()) {
                error = errno;
                ::unlinkat(parent_fd.get(), name, AT_REMOVEDIR);
            }
        }
        if (error != 0) return answer(request, Reply{0, error, 0, 0, 0, false});
        ReaperHome* home = nullptr;
        try {
            // The entry first, its descriptors after: what may throw comes
            // while they are still here to be closed.
            home = &homes_.try_emplace(request.ticket, ReaperHome{{}, {}, name}).first->second;
        } catch (...) {
            ::unlinkat(parent_fd.get(), name, AT_REMOVEDIR);
            return answer(request, Reply{0, ENOMEM, 0, 0, 0, false});
        }
        home->parent_fd = std::move(parent_fd);
        home->home_fd = std::move(home_fd);
        const int sent_fd = home->home_fd.get();
        answer(request, Reply{0, 0, 0, 0, 0, false}, &sent_fd, 1);
    }

    void forget_home(std::uint64_t ticket, bool remove) noexcept {
        const auto found = homes_.find(ticket);
        if (found == homes_.end()) return;
        ReaperHome& home = found->second;
        if (remove) remove_home_at(home.parent_fd.get(), home.name.c_str(), home.home_fd.get());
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
            const ssize_t got = retry_on_eintr([&] {
                return ::pread(fd, plan.data() + done, plan.size() - done,
                               static_cast<off_t>(done));
            });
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

    void start_hook(const Request& request, Descriptors& fds) {
        Reply reply{0, 0, 0, 0, 0, false};
        try {
            std::string plan;
            std::vector<char*> argv;
            std::vector<char*> envp;
            PlanHeader header{};
            const char* path = nullptr;
            reply.error = read_plan(fds[3].get(), plan);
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
                                {fds[0].get(), fds[1].get(), fds[2].get()},
                                header.own_pid_namespace != 0};
                const SysResult<pid_t> started = start_hook_process(start);
                reply.error = started ? 0 : started.error();
                if (started) {
                    const pid_t pid = *started;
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
        for (UniqueFd& fd : fds) fd.reset();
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
        retry_on_eintr([&] { return ::waitpid(request.pid, &reply.wait_status, 0); });
        runs_.erase(run);
        linger_end_ = std::chrono::steady_clock::now() + WATCH_LINGER;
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
                retry_on_eintr([&] { return ::waitpid(leader, &status, 0); });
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
            remove_home_at(home.parent_fd.get(), home.name.c_str(), home.home_fd.get());
            home.parent_fd.reset();
            home.home_fd.reset();
        }
    }

    void remember_told(const Reply& reply) noexcept {
        try {
            told_left_ = reply.left;
        } catch (...) {
            told_left_.clear();  // said again at the end, at worst
        }
    }

    UniqueFd socket_;
    SuiteWatch watch_;
    std::map<std::uint64_t, ReaperHome> homes_;
    std::vector<pid_t> runs_;                             // hook leaders started and not yet ended
    std::chrono::steady_clock::time_point linger_end_{};  // of the watch after the last end
    std::string told_left_;  // what the last sweep the suite was told of left running
};
}  // namespace

// The child's side: out of the suite's process group (a signal sent to the
// whole group, or a kill of the group by a CI system, must leave it standing),
// deaf to every signal it may ignore (a hook may send it any; the kernel's own
// SIGHUP to an orphaned group with a stopped member included), continued when
// the suite dies, no standard input or output of its own (a pipeline reading
// the suite's output ends with the suite), only its socket and standard error
// kept.
[[noreturn]] void protocol::become_reaper(UniqueFd socket, pid_t suite) {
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
    if (UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC)); null_device.is_open()) {
        ::dup2(null_device.get(), STDIN_FILENO);
        ::dup2(null_device.get(), STDOUT_FILENO);
        // The standard streams were all closed: it is one of them now.
        if (null_device.get() <= STDERR_FILENO) null_device.release();
    }
    constexpr int KEPT = STDERR_FILENO + 1;
    UniqueFd kept;
    if (socket.get() == KEPT) {
        kept = std::move(socket);
    } else {
        kept = UniqueFd(::dup3(socket.get(), KEPT, O_CLOEXEC));
        if (!kept.is_open()) ::_exit(0);
        socket.reset();
    }
    ::close_range(KEPT + 1, ~0U, 0);
    Service(std::move(kept), suite).serve();
}

}  // namespace primer::reaper
