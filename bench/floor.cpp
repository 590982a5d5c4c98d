// The least work the suite's job needs, to measure the suite against: the
// same eight runs of `vesk hook-check` the seven scenarios make, each only
// creating its home, starting the hook with pipes, feeding it, reading it,
// waiting for it and removing the home. One thread, no checks of the output.
// Usage: bench_floor [VESK]   (default: the vesk beside this executable)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "posix_io.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct HookRun {
    std::string_view payload;
    bool echo_commune = false;      // VESK_ECHO_COMMUNE=1
    bool sentinel_written = false;  // the home already holds the sentinel
    bool same_home_as_previous = false;
};

// In the suite's scenario order; the second-invocation scenario runs twice in one home.
constexpr std::array<HookRun, 8> RUNS = {{
    {R"({"session_id":"sess-perchless"})"},
    {R"({"session_id":"sess-no-perch"})"},
    {R"({"session_id":"sess-verbatim"})"},
    {R"({"session_id":"sess-twice"})"},
    {R"({"session_id":"sess-twice"})", false, false, true},
    {R"({"session_id":"sess-already-primed"})", false, true},
    {R"({"session_id":"sess-parent","agent_id":"sub-1"})"},
    {R"({"session_id":"sess-echo"})", true},
}};

constexpr std::string_view SENTINEL_TEXT = R"({"version":"9.9.9"})";

// Failures unwind to main, so every home, pipe and child is cleaned up on the way.
[[noreturn]] void die(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A fresh ".tmpXXXXXX" home in the temporary directory, removed when dropped.
class Home {
public:
    Home() {
        const char* tmpdir = std::getenv("TMPDIR");
        std::string pattern =
            (tmpdir != nullptr && *tmpdir != '\0' ? std::string(tmpdir) : "/tmp") + "/.tmpXXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
        path_ = pattern;
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;
    ~Home() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const noexcept { return path_; }

private:
    fs::path path_;
};

// Kills and reaps the child unless it was waited for.
struct Reaper {
    pid_t pid;
    bool reaped = false;
    explicit Reaper(pid_t child) noexcept : pid(child) {}
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;
    ~Reaper() {
        if (reaped) return;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
};

void write_sentinel(const fs::path& home) {
    const std::string file = (home / "last-seen-version.json").native();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("open sentinel");
    const primer::UniqueFd file_fd(fd);
    if (::write(fd, SENTINEL_TEXT.data(), SENTINEL_TEXT.size()) !=
        static_cast<ssize_t>(SENTINEL_TEXT.size())) {
        die("write sentinel");
    }
}

// The environment the suite gives the hook: the home variables set, the
// guard set, the hook's own session variables removed.
std::vector<std::string> hook_environment(const fs::path& home, bool echo_commune) {
    static constexpr std::array<std::string_view, 10> REPLACED = {
        "KVR_HOME",          "CLAUDE_PLUGIN_ROOT",       "HOME",
        "USERPROFILE",       "KVR_OVERRIDE_PKG_VERSION", "KVR_TRAMPOLINE_GUARD",
        "VESK_ECHO_COMMUNE", "VESK_SESSION_ID",          "VESK_HANDOFF_CHILD",
        "VESK_SKIP_RESUME"};
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string_view r : REPLACED) replaced = replaced || r == name;
        if (!replaced) entries.emplace_back(text);
    }
    for (const char* name : {"KVR_HOME=", "CLAUDE_PLUGIN_ROOT=", "HOME=", "USERPROFILE="}) {
        entries.push_back(name + home.native());
    }
    entries.emplace_back("KVR_OVERRIDE_PKG_VERSION=9.9.9");
    entries.emplace_back("KVR_TRAMPOLINE_GUARD=1");
    if (echo_commune) entries.emplace_back("VESK_ECHO_COMMUNE=1");
    return entries;
}

void run_hook(const std::string& vesk, const fs::path& home, const HookRun& run) {
    std::vector<std::string> env_strings = hook_environment(home, run.echo_commune);
    std::vector<char*> envp = primer::c_array(env_strings);
    std::vector<std::string> argv_strings = {vesk, "hook-check"};
    std::vector<char*> argv = primer::c_array(argv_strings);

    primer::Pipe in = primer::make_pipe();
    primer::Pipe out = primer::make_pipe();
    primer::Pipe err = primer::make_pipe();
    primer::SpawnActions actions;
    actions.dup_to(in.read_end.get(), STDIN_FILENO);
    actions.dup_to(out.write_end.get(), STDOUT_FILENO);
    actions.dup_to(err.write_end.get(), STDERR_FILENO);
    // The hook starts with SIGPIPE at its default, as the suite starts it.
    const primer::SpawnAttributes attributes(primer::ChildSignals::SigpipeDefault, false);
    pid_t pid = 0;
    const int rc =
        ::posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0) primer::throw_errno(rc, "posix_spawn");
    Reaper reaper{pid};
    // Ours go, or the end of output would never come.
    in.read_end.reset();
    out.write_end.reset();
    err.write_end.reset();

    // Feed and drain in one loop: the payload is small, but a hook that
    // writes before it reads must not stall us.
    std::string_view pending = run.payload;
    std::string stdout_bytes, stderr_bytes;
    std::array<char, 65536> buffer{};
    std::array<primer::UniqueFd*, 3> owners = {&out.read_end, &err.read_end, &in.write_end};
    std::array<pollfd, 3> fds = {{{out.read_end.get(), POLLIN, 0},
                                  {err.read_end.get(), POLLIN, 0},
                                  {in.write_end.get(), POLLOUT, 0}}};
    int open_count = 3;
    const auto close_slot = [&](std::size_t i) {
        owners[i]->reset();
        fds[i].fd = -1;
        --open_count;
    };
    while (open_count > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t count = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (count > 0) {
                (i == 0 ? stdout_bytes : stderr_bytes)
                    .append(buffer.data(), static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                close_slot(i);
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t written = ::write(fds[2].fd, pending.data(), pending.size());
            if (written > 0) pending.remove_prefix(static_cast<std::size_t>(written));
            if (pending.empty() || (written < 0 && errno != EINTR)) close_slot(2);
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) die("waitpid");
    }
    reaper.reaped = true;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("vesk hook-check did not exit 0");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A hook that exits before reading its input must not kill us.
    primer::ignore_sigpipe();
    std::string vesk;
    if (argc > 1) {
        vesk = argv[1];
    } else {
        std::error_code ec;
        vesk = (fs::read_symlink("/proc/self/exe", ec).parent_path() / "vesk").native();
    }
    try {
        std::optional<Home> home;
        for (const HookRun& run : RUNS) {
            if (!run.same_home_as_previous) {
                home.reset();
                home.emplace();
                if (run.sentinel_written) write_sentinel(home->path());
            }
            run_hook(vesk, home->path(), run);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_floor: %s\n", error.what());
        return 2;
    }
    return 0;
}
