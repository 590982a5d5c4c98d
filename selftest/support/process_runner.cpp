#include "support/process_runner.hpp"

#include <cerrno>
#include <csignal>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "posix_io.hpp"

namespace selftest {
namespace {

using Clock = std::chrono::steady_clock;
using primer::c_array;
using primer::ChildSignals;
using primer::ignore_sigpipe;
using primer::make_pipe;
using primer::Pipe;
using primer::poll_timeout;
using primer::SpawnActions;
using primer::SpawnAttributes;
using primer::throw_errno;
using primer::UniqueFd;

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

// Appends what `fd` has to `sink`; closes it at the end of the stream or on an
// error.
void drain_once(UniqueFd& fd, std::string& sink) {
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
void feed_once(UniqueFd& fd, std::string_view& pending) {
    const ssize_t count = ::write(fd.get(), pending.data(), pending.size());
    if (count >= 0) {
        pending.remove_prefix(static_cast<std::size_t>(count));
    } else if (errno != EINTR && errno != EAGAIN) {
        fd.reset();
    }
    if (pending.empty()) fd.reset();
}

// Feeds `pending` into `in` and drains `out` and `err` until all three are
// closed. False when the deadline passed first.
bool exchange(UniqueFd& in, std::string_view pending, UniqueFd& out, UniqueFd& err,
              ProcessResult& result, const std::optional<Clock::time_point>& deadline) {
    if (pending.empty()) in.reset();
    while (in.is_open() || out.is_open() || err.is_open()) {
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
    if (request.stdout_consumer_gone) out.read_end.reset();

    SpawnActions actions;
    if (request.input) {
        actions.dup_to(in.read_end.get(), STDIN_FILENO);
    } else if (request.input_from_null_device) {
        actions.open_at(STDIN_FILENO, "/dev/null", O_RDONLY);
    } else {
        actions.close_fd(STDIN_FILENO);
    }
    actions.dup_to(out.write_end.get(), STDOUT_FILENO);
    actions.dup_to(err.write_end.get(), STDERR_FILENO);
    if (request.working_directory) actions.change_directory(request.working_directory->c_str());
    const SpawnAttributes attributes(
        request.default_signals ? ChildSignals::AllDefault : ChildSignals::SigpipeDefault,
        request.own_process_group);

    std::vector<std::string> argv_strings = request.argv;
    std::vector<std::string> env_strings = request.environment;
    std::vector<char*> argv = c_array(argv_strings);
    std::vector<char*> envp = c_array(env_strings);
    pid_t pid = 0;
    const int spawn_error =
        ::posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
    if (spawn_error != 0) throw_errno(spawn_error, "posix_spawn");
    Child child(pid);
    in.read_end.reset();
    out.write_end.reset();
    err.write_end.reset();

    // Non-blocking, so a large input never stalls the draining of the outputs.
    if (in.write_end.is_open()) ::fcntl(in.write_end.get(), F_SETFL, O_NONBLOCK);
    const std::string_view pending =
        request.input ? std::string_view(*request.input) : std::string_view();

    ProcessResult result;
    std::optional<int> status;
    if (exchange(in.write_end, pending, out.read_end, err.read_end, result, deadline)) {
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
