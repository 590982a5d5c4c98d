#include "support/suite_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace selftest {
namespace {

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Closes a descriptor once, on every path.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

void open_pipe(Pipe& pipe) {
    int fds[2];
    // Close-on-exec: only the dup2 of the spawn reaches the child.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe2");
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
}

// posix_spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attr{};
    posix_spawn_file_actions_t actions{};
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<std::string> child_environment(const SuiteRun& run) {
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        values[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : run.env) {
        if (value) {
            values[name] = *value;
        } else {
            values.erase(name);
        }
    }
    std::vector<std::string> entries;
    entries.reserve(values.size());
    for (const auto& [name, value] : values) entries.push_back(name + "=" + value);
    return entries;
}

// Reads both streams until both end or the deadline passes.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err,
           std::chrono::steady_clock::time_point deadline) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    char buffer[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;  // ignored by poll from now on
            }
        }
    }
    return true;
}

}  // namespace

PrivateDir::PrivateDir(std::string_view stem) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(stem) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw_errno("mkdtemp");
    path_ = pattern;
}

PrivateDir::~PrivateDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> leftover_homes(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".tmp")) names.push_back(name);
    }
    return names;
}

std::string SuiteResult::describe() const {
    if (hung) return "hung";
    if (!exited) return "signal " + std::to_string(signal);
    return "exit " + std::to_string(exit_code);
}

SuiteResult run_suite(const SuiteRun& run) {
    Pipe out;
    Pipe err;
    open_pipe(out);
    open_pipe(err);
    if (run.stdout_consumer_gone) out.read.reset();

    SpawnSetup setup;
    // A shell starts pipelines with default dispositions and no blocked
    // signals, whatever the test harness itself has set.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setflags(&setup.attr,
                             static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);

    const std::string program = PRIMER_SUITE_EXE;
    std::vector<std::string> args{program};
    args.insert(args.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(run);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "posix_spawn");
    out.write.reset();
    err.write.reset();

    SuiteResult result;
    const auto deadline = std::chrono::steady_clock::now() + run.watchdog;
    const int out_fd = run.stdout_consumer_gone ? -1 : out.read.get();
    bool finished = drain(out_fd, err.read.get(), result.out, result.err, deadline);
    int status = 0;
    while (finished) {
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid) break;
        if (waited < 0 && errno != EINTR) throw_errno("waitpid");
        if (std::chrono::steady_clock::now() >= deadline) finished = false;
        // Both streams have ended; the exit is at most moments away.
        if (finished) ::usleep(2000);
    }
    if (!finished) {
        result.hung = true;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::string normalise_finish_time(std::string text) {
    static const std::regex FINISHED(R"(finished in [0-9]+\.[0-9]{2}s)");
    return std::regex_replace(text, FINISHED, "finished in S.SSs");
}

}  // namespace selftest
