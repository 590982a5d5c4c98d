#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "child_process_platform.hpp"
#include "containment.hpp"
#include "hook_processes.hpp"
#include "hook_start.hpp"
#include "kept_output.hpp"
#include "posix_io.hpp"
#include "reaper.hpp"
#include "small_thread.hpp"

// Declared by <unistd.h> only where the C library's extensions are on, and
// by POSIX nowhere; with C linkage here, so that both declarations agree
// wherever they meet.
extern "C" {
extern char** environ;
}

namespace primer {
namespace {

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

using Clock = std::chrono::steady_clock;

using child_process_platform::StopEvent;

// Kills the group and reaps its leader when the normal path could not, and
// tells the threads to stop, since nothing waits for the child any more.
struct GroupEnder {
    pid_t group;
    StopEvent& stop;
    bool ended = false;
    GroupEnder(pid_t leader, StopEvent& event) noexcept : group(leader), stop(event) {}
    GroupEnder(const GroupEnder&) = delete;
    GroupEnder& operator=(const GroupEnder&) = delete;
    ~GroupEnder() {
        if (ended) return;
        kill_live_group(group);
        stop.signal();
        (void)end_live_group(group);
    }
};

// Gives up when told to stop or at the deadline: a child that never reads
// its input must not keep the writer (and the run) waiting.
void write_all(UniqueFd fd, std::string_view bytes, int stop_fd,
               std::optional<Clock::time_point> deadline) {
    if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) return;
    while (!bytes.empty()) {
        const ssize_t written =
            retry_on_eintr([&] { return ::write(fd.get(), bytes.data(), bytes.size()); });
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno != EAGAIN) return;  // the child went away or closed its input: not an error
        pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {stop_fd, POLLIN, 0}};
        const int ready = retry_on_eintr([&] { return ::poll(fds, 2, poll_timeout(deadline)); });
        if (ready <= 0 || (fds[1].revents & POLLIN) != 0) return;
    }
}  // closing `fd` here is the child's end of input

// What one read takes at most. On the heap: the readers run on small stacks.
constexpr std::size_t READ_SIZE = 65536;

using Watch = std::function<void(std::string_view)>;

// Reads to the end of the stream; once told to stop, for at most `grace`.
// `watch`, when given and set, sees every byte read.
void read_all(UniqueFd fd, Collected& target, std::size_t limit, const Watch* watch, int stop_fd,
              std::chrono::milliseconds grace) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[READ_SIZE]);
    if (buffer == nullptr) {
        target.bytes.clear();  // as for a stream that could not be read
        return;
    }
    std::optional<Clock::time_point> stop_by;
    for (;;) {
        if (stop_by && Clock::now() >= *stop_by) return;
        pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop_by ? -1 : stop_fd, POLLIN, 0}};
        if (retry_on_eintr([&] { return ::poll(fds, 2, poll_timeout(stop_by)); }) < 0) {
            target.bytes.clear();
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) stop_by = Clock::now() + grace;
        if (fds[0].revents == 0) continue;
        const ssize_t count = ::read(fd.get(), buffer.get(), READ_SIZE);
        if (count == 0) {
            target.ended = true;
            return;
        }
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            target.bytes.clear();  // a stream that could not be read counts as empty
            return;
        }
        keep(target, buffer.get(), static_cast<std::size_t>(count), limit);
        if (watch != nullptr && *watch)
            (*watch)(std::string_view(buffer.get(), static_cast<std::size_t>(count)));
    }
}

// Waits for the child to end without reaping it, so its pid (and group id)
// stays reserved. False at the deadline. The child may be the reaper's, not
// ours: a pidfd (`pid_fd`) tells of the end of any process; without one, the
// end is asked for every few milliseconds.
bool wait_for_end(pid_t pid, int pid_fd, std::optional<Clock::time_point> deadline) {
    for (;;) {
        if (pid_fd >= 0) {
            pollfd fd{pid_fd, POLLIN, 0};
            const int ready =
                retry_on_eintr([&] { return ::poll(&fd, 1, poll_timeout(deadline)); });
            if (ready < 0) throw_errno(errno, "poll");
            return ready > 0;
        }
        if (hook_has_ended(pid)) return true;
        if (deadline && Clock::now() >= *deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ino_t pipe_inode(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

}  // namespace

void child_process_platform::StopEvent::signal() noexcept {
    if (signalled_) return;  // once is enough: it stays readable
    signalled_ = true;
    const std::uint64_t one = 1;  // an eventfd takes eight bytes; a pipe as many
    const int target = write_end_.is_open() ? write_end_.get() : read_end_.get();
    retry_on_eintr([&] { return ::write(target, &one, sizeof one); });
}

std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    for (const EnvChange& change : changes) {
        if (change.name.empty() || change.name.find('=') != std::string::npos ||
            holds_nul(change.name) || (change.value && holds_nul(*change.value))) {
            throw_errno(EINVAL, "environment");
        }
        std::erase_if(entries,
                      [&](const std::string& entry) { return name_of(entry) == change.name; });
        if (change.value) entries.push_back(change.name + "=" + *change.value);
    }
    return entries;
}

ChildResult run_child(const ChildRequest& request) {
    ignore_sigpipe();

    std::vector<std::string> argv_strings;
    argv_strings.push_back(request.program);
    argv_strings.insert(argv_strings.end(), request.arguments.begin(), request.arguments.end());
    for (const auto& argument : argv_strings) {
        if (holds_nul(argument)) throw_errno(EINVAL, "argument");
    }
    std::vector<std::string> env_strings = child_environment(request.env_changes);
    std::vector<char*> argv = c_array(argv_strings);
    std::vector<char*> envp = c_array(env_strings);

    Pipe input = make_pipe();
    Pipe output = make_pipe();
    Pipe errors = make_pipe();
    const std::vector<ino_t> output_inodes = {pipe_inode(output.read_end.get()),
                                              pipe_inode(errors.read_end.get())};

    StopEvent stop;

    Collected collected_output;
    Collected collected_errors;
    // Declared before the group ender: if starting a thread fails, the ender
    // kills the group and stops the threads already running, which then end.
    std::optional<SmallThread> writer;
    std::optional<SmallThread> output_reader;
    std::optional<SmallThread> error_reader;

    const HookStart start{argv.data(),
                          envp.data(),
                          request.program.find('/') == std::string::npos,
                          {input.read_end.get(), output.write_end.get(), errors.write_end.get()},
                          request.own_pid_namespace};
    const SysResult<pid_t> started = start_live_group(start);
    if (!started) {
        const int rc = started.error();
        if (rc == RUN_ENDING) throw ChildRefused();
        if (rc > 0 && (rc & NAMESPACE_REFUSED) != 0)
            throw NamespaceRefused(rc & ~NAMESPACE_REFUSED);
        throw_errno(rc, "posix_spawn");
    }
    const pid_t pid = *started;
    std::optional<Clock::time_point> deadline;
    if (request.time_limit) deadline = Clock::now() + *request.time_limit;
    GroupEnder ender{pid, stop};
    // Readable once the child has ended; without one (old kernels) the wait polls.
    const UniqueFd pid_fd = child_process_platform::open_end_watch(pid);

    // The child holds its own ends now; ours must go, or the readers would
    // never see the end of output.
    input.read_end.reset();
    output.write_end.reset();
    errors.write_end.reset();

    const std::string_view payload = request.stdin_bytes;
    const int stop_fd = stop.get();
    const std::size_t limit = request.kept_bytes;
    const auto grace = request.output_grace;
    writer.emplace([fd = std::move(input.write_end), payload, stop_fd, deadline]() mutable {
        write_all(std::move(fd), payload, stop_fd, deadline);
    });
    const Watch* watch_output = &request.watch_stdout;
    output_reader.emplace([fd = std::move(output.read_end), &collected_output, limit, watch_output,
                           stop_fd, grace]() mutable {
        read_all(std::move(fd), collected_output, limit, watch_output, stop_fd, grace);
    });
    error_reader.emplace(
        [fd = std::move(errors.read_end), &collected_errors, limit, stop_fd, grace]() mutable {
            read_all(std::move(fd), collected_errors, limit, nullptr, stop_fd, grace);
        });

    writer->join();
    ChildResult result;
    if (!wait_for_end(pid, pid_fd.get(), deadline)) {
        result.timed_out = true;
        kill_live_group(pid);
        wait_for_end(pid, pid_fd.get(), std::nullopt);
    }
    // Whatever the child left running in its group goes with it.
    kill_live_group(pid);
    stop.signal();
    output_reader->join();
    error_reader->join();
    // Below a subreaper, such holders are descendants, killed as the run ends;
    // otherwise only their open descriptors tell of them (on Linux).
    if ((!collected_output.ended || !collected_errors.ended) && !reaper::owns_children()) {
        child_process_platform::kill_pipe_holders(output_inodes);
    }

    ender.ended = true;
    GroupEnd end = end_live_group(pid);
    if (!end.wait_status) throw_errno(end.wait_status.error(), "waitpid");
    result.wait_status = *end.wait_status;
    result.sweep_left = std::move(end.sweep_left);
    result.stdout_bytes = std::move(collected_output.bytes);
    result.stderr_bytes = std::move(collected_errors.bytes);
    result.stdout_not_kept = collected_output.not_kept;
    result.stderr_not_kept = collected_errors.not_kept;
    return result;
}

}  // namespace primer
