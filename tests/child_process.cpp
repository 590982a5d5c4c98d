#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "testrun/capture.hpp"

extern char** environ;

namespace primer {
namespace {

[[noreturn]] void throw_errno(int error_number, const char* what) {
    throw std::system_error(error_number, std::generic_category(), what);
}

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    void reset() noexcept {
        // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Moves a descriptor above the three standard ones, so that wiring the child's
// streams with dup2 can never overwrite another pipe end (possible when the
// suite itself runs with a standard stream closed).
UniqueFd above_standard_streams(UniqueFd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) throw_errno(errno, "fcntl");
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Close-on-exec from the start, so no other child started meanwhile holds an
// end open and delays the end of input or output.
Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    pipe.read_end = above_standard_streams(std::move(pipe.read_end));
    pipe.write_end = above_standard_streams(std::move(pipe.write_end));
    return pipe;
}

class SpawnActions {
public:
    SpawnActions() {
        if (const int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) throw_errno(rc, "posix_spawn");
    }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    void dup_to(int fd, int target) {
        if (const int rc = ::posix_spawn_file_actions_adddup2(&actions_, fd, target); rc != 0) {
            throw_errno(rc, "posix_spawn");
        }
    }
    const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Default dispositions for every signal and an empty mask: the child must not
// inherit the suite's ignored SIGPIPE or a signal mask of the calling thread.
class SpawnAttributes {
public:
    SpawnAttributes() {
        if (const int rc = ::posix_spawnattr_init(&attributes_); rc != 0) throw_errno(rc, "posix_spawn");
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        ::posix_spawnattr_setsigdefault(&attributes_, &all);
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setflags(&attributes_, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const noexcept { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// Null-terminated array of pointers into `strings`, as exec wants it.
std::vector<char*> c_array(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Reaps the child when the normal path could not: kills it first, since
// nothing drains its pipes any more.
struct ChildReaper {
    pid_t pid;
    bool reaped = false;
    explicit ChildReaper(pid_t child) noexcept : pid(child) {}
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;
    ~ChildReaper() {
        if (reaped) return;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
};

void write_all(UniqueFd fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // the child went away or closed its input: not an error
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}  // closing `fd` here is the child's end of input

void read_all(UniqueFd fd, std::string& target) {
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count == 0) return;
        if (count < 0) {
            if (errno == EINTR) continue;
            target.clear();  // a stream that could not be read counts as empty
            return;
        }
        target.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    for (const EnvChange& change : changes) {
        if (change.name.empty() || change.name.find('=') != std::string::npos || holds_nul(change.name) ||
            (change.value && holds_nul(*change.value))) {
            throw_errno(EINVAL, "environment");
        }
        std::erase_if(entries, [&](const std::string& entry) { return name_of(entry) == change.name; });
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

    SpawnActions actions;
    actions.dup_to(input.read_end.get(), STDIN_FILENO);
    actions.dup_to(output.write_end.get(), STDOUT_FILENO);
    actions.dup_to(errors.write_end.get(), STDERR_FILENO);
    const SpawnAttributes attributes;

    ChildResult result;
    // Declared before the reaper: if starting a thread fails, the reaper kills
    // and reaps the child first, so the threads already running can end.
    std::optional<testrun::Thread> writer;
    std::optional<testrun::Thread> output_reader;
    std::optional<testrun::Thread> error_reader;

    pid_t pid = 0;
    const bool search_path = request.program.find('/') == std::string::npos;
    const int rc = search_path
                       ? ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data())
                       : ::posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0) throw_errno(rc, "posix_spawn");
    ChildReaper reaper{pid};

    // The child holds its own ends now; ours must go, or the readers would
    // never see the end of output.
    input.read_end.reset();
    output.write_end.reset();
    errors.write_end.reset();

    const std::string_view payload = request.stdin_bytes;
    writer.emplace([fd = std::move(input.write_end), payload]() mutable { write_all(std::move(fd), payload); });
    output_reader.emplace(
        [fd = std::move(output.read_end), &target = result.stdout_bytes]() mutable { read_all(std::move(fd), target); });
    error_reader.emplace(
        [fd = std::move(errors.read_end), &target = result.stderr_bytes]() mutable { read_all(std::move(fd), target); });

    writer->join();
    int status = 0;
    int wait_error = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            wait_error = errno;
            break;
        }
    }
    // Whether or not the wait worked, the child cannot be waited for again.
    reaper.reaped = true;
    output_reader->join();
    error_reader->join();
    if (wait_error != 0) throw_errno(wait_error, "waitpid");
    result.wait_status = status;
    return result;
}

}  // namespace primer
