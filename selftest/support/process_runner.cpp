#include "support/process_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace selftest {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const noexcept { return fd_; }
    bool open() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Close-on-exec, so the child keeps only the ends it is given as 0, 1 and 2.
Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    // The child starts with no blocked signals and SIGPIPE, or every signal,
    // at its default action.
    SpawnAttributes(bool all_signals_default, bool own_process_group) {
        ::posix_spawnattr_init(&attributes_);
        sigset_t signals;
        sigemptyset(&signals);
        ::posix_spawnattr_setsigmask(&attributes_, &signals);
        if (all_signals_default) {
            sigfillset(&signals);
        } else {
            sigaddset(&signals, SIGPIPE);
        }
        ::posix_spawnattr_setsigdefault(&attributes_, &signals);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (own_process_group) {
            ::posix_spawnattr_setpgroup(&attributes_, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        ::posix_spawnattr_setflags(&attributes_, flags);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const noexcept { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// A started child. Unless it was waited for, it is killed (it may be blocked
// on a pipe nobody drains) and reaped when dropped, so no zombie is left.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (pid_ > 0) kill_and_reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) throw_errno(errno, "waitpid");
        }
        pid_ = -1;
        return status;
    }

    // The status, or nothing when the child is still running at `deadline`.
    std::optional<int> wait_until(Clock::time_point deadline) {
        for (;;) {
            int status = 0;
            const pid_t waited = ::waitpid(pid_, &status, WNOHANG);
            if (waited == pid_) {
                pid_ = -1;
                return status;
            }
            if (waited < 0 && errno != EINTR) throw_errno(errno, "waitpid");
            if (Clock::now() >= deadline) return std::nullopt;
            // Called once both streams have ended: the exit is at most moments away.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    int kill_and_reap() noexcept {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
};

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

void ignore_sigpipe() {
    static const bool ignored = [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGPIPE, &action, nullptr) == 0;
    }();
    (void)ignored;
}

// Appends what `fd` has to `sink`; closes it at the end of the stream or on an
// error.
void drain_once(Fd& fd, std::string& sink) {
    char buffer[65536];
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count > 0) {
        sink.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
        fd.reset();
    }
}

// Writes as much of `pending` as the pipe takes; closes it when all is written
// or the child stopped reading.
void feed_once(Fd& fd, std::string_view& pending) {
    const ssize_t count = ::write(fd.get(), pending.data(), pending.size());
    if (count >= 0) {
        pending.remove_prefix(static_cast<std::size_t>(count));
    } else if (errno != EINTR && errno != EAGAIN) {
        fd.reset();
    }
    if (pending.empty()) fd.reset();
}

// Milliseconds for poll: -1 (no limit) without a deadline, 0 once it passed.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Feeds `pending` into `in` and drains `out` and `err` until all three are
// closed. False when the deadline passed first.
bool exchange(Fd& in, std::string_view pending, Fd& out, Fd& err, ProcessResult& result,
              const std::optional<Clock::time_point>& deadline) {
    if (pending.empty()) in.reset();
    while (in.open() || out.open() || err.open()) {
        if (deadline && Clock::now() >= *deadline) return false;
        // A closed descriptor (-1) is skipped by poll.
        pollfd fds[3] = {{in.get(), POLLOUT, 0}, {out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        if (::poll(fds, 3, poll_timeout(deadline)) < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "poll");
        }
        if (fds[0].revents != 0) feed_once(in, pending);
        if (fds[1].revents != 0) drain_once(out, result.out);
        if (fds[2].revents != 0) drain_once(err, result.err);
    }
    return true;
}

}  // namespace

std::string ProcessResult::describe() const {
    if (hung) return "hung";
    if (!exited) return "signal " + std::to_string(signal);
    return "exit " + std::to_string(exit_code);
}

ProcessResult run_process(const ProcessRequest& request) {
    ignore_sigpipe();
    std::optional<Clock::time_point> deadline;
    if (request.watchdog) deadline = Clock::now() + *request.watchdog;

    Pipe in;
    if (request.input) in = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    if (request.stdout_consumer_gone) out.read.reset();

    SpawnActions actions;
    if (request.input) {
        ::posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO);
    } else if (request.input_from_null_device) {
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    } else {
        ::posix_spawn_file_actions_addclose(actions.get(), STDIN_FILENO);
    }
    ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
    if (request.working_directory) {
        ::posix_spawn_file_actions_addchdir_np(actions.get(), request.working_directory->c_str());
    }
        const SpawnAttributes attributes(request.default_signals, request.own_process_group);

    std::vector<char*> argv = c_strings(request.argv);
    std::vector<char*> envp = c_strings(request.environment);
    pid_t pid = 0;
    const int spawn_error =
        ::posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
    if (spawn_error != 0) throw_errno(spawn_error, "posix_spawn");
    Child child(pid);
    in.read.reset();
    out.write.reset();
    err.write.reset();

    // Non-blocking, so a large input never stalls the draining of the outputs.
    if (in.write.open()) ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
    const std::string_view pending = request.input ? std::string_view(*request.input) : std::string_view();

    ProcessResult result;
    std::optional<int> status;
    if (exchange(in.write, pending, out.read, err.read, result, deadline)) {
        status = deadline ? child.wait_until(*deadline) : child.wait();
    }
    if (!status) {
        result.hung = true;
        status = child.kill_and_reap();
    }
    if (WIFEXITED(*status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(*status);
    } else if (WIFSIGNALED(*status)) {
        result.signal = WTERMSIG(*status);
    }
    return result;
}

}  // namespace selftest
