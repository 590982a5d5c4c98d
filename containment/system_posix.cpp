#include "system.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

// What system.hpp does with POSIX.1-2008 alone; system.cpp holds what every
// build shares.
namespace primer {
namespace {

struct SignalName {
    int number;
    const char* name;
};

// The signals POSIX.1-2008 names, and the two common ones it leaves out.
constexpr SignalName SIGNAL_NAMES[] = {
    {SIGHUP, "HUP"},       {SIGINT, "INT"},   {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},
    {SIGTRAP, "TRAP"},     {SIGABRT, "ABRT"}, {SIGBUS, "BUS"},   {SIGFPE, "FPE"},
    {SIGKILL, "KILL"},     {SIGUSR1, "USR1"}, {SIGSEGV, "SEGV"}, {SIGUSR2, "USR2"},
    {SIGPIPE, "PIPE"},     {SIGALRM, "ALRM"}, {SIGTERM, "TERM"}, {SIGCHLD, "CHLD"},
    {SIGCONT, "CONT"},     {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"}, {SIGTTIN, "TTIN"},
    {SIGTTOU, "TTOU"},     {SIGURG, "URG"},   {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},
    {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGSYS, "SYS"},
#ifdef SIGWINCH
    {SIGWINCH, "WINCH"},
#endif
#ifdef SIGIO
    {SIGIO, "IO"},
#endif
};

// What remember_invocation kept.
std::filesystem::path& invocation() {
    static auto* path = new std::filesystem::path;  // never destroyed: read up to the end
    return *path;
}

}  // namespace

// No sigabbrev_np: the table above. A signal it lacks has no name, as for
// sigabbrev_np one it does not know.
const char* signal_abbreviation(int signal) noexcept {
    for (const SignalName& known : SIGNAL_NAMES) {
        if (known.number == signal) return known.name;
    }
    return nullptr;
}

// Where own_executable_path looks: the name remember_invocation kept.
const std::string_view OWN_EXECUTABLE_SOURCE = "the name the suite was started by";

void remember_invocation(const char* argv0) noexcept {
    if (argv0 == nullptr || *argv0 == '\0') return;
    try {
        const std::string_view name(argv0);
        std::filesystem::path& kept = invocation();
        if (name.find('/') != std::string_view::npos) {
            kept = std::filesystem::absolute(name);
            return;
        }
        // A bare name was found on PATH by whoever started this process.
        const char* search = std::getenv("PATH");
        std::string_view rest = search != nullptr ? search : "/bin:/usr/bin";
        for (;;) {
            const std::size_t colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            std::filesystem::path candidate =
                std::filesystem::path(dir.empty() ? "." : dir) / std::string(name);
            if (::access(candidate.c_str(), X_OK) == 0) {
                kept = std::filesystem::absolute(candidate);
                return;
            }
            if (colon == std::string_view::npos) return;
            rest.remove_prefix(colon + 1);
        }
    } catch (...) {
        // Out of memory: the path stays unknown.
    }
}

// POSIX has no /proc/self/exe: the name this process was started by leads to
// it, unless it was started by another name (a link, or exec with any argv[0]).
SysResult<std::filesystem::path> own_executable_path() {
    const std::filesystem::path& kept = invocation();
    if (kept.empty()) return SysResult<std::filesystem::path>::failure(ENOENT);
    return kept;
}

std::optional<std::uint64_t> random_from_os() noexcept {
    const UniqueFd device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!device.is_open()) return std::nullopt;
    std::uint64_t value = 0;
    const ssize_t count =
        retry_on_eintr([&] { return ::read(device.get(), &value, sizeof value); });
    if (count != static_cast<ssize_t>(sizeof value)) return std::nullopt;
    return value;
}

// No O_PATH: a directory is opened for reading, which needs read permission
// as well as search permission (O_SEARCH, which would not, is not in glibc);
// O_NONBLOCK, so that whatever replaced it meanwhile does not block the open.
constexpr int SEARCH_FLAGS = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;

SysResult<UniqueFd> open_directory_for_search(const std::filesystem::path& path,
                                              bool follow_last) noexcept {
    UniqueFd fd(::open(path.c_str(), SEARCH_FLAGS | (follow_last ? 0 : O_NOFOLLOW)));
    if (!fd.is_open()) return SysResult<UniqueFd>::failure(errno);
    return fd;
}

SysResult<UniqueFd> open_directory_for_search_at(int dir_fd, const char* name) noexcept {
    UniqueFd fd(::openat(dir_fd, name, SEARCH_FLAGS | O_NOFOLLOW));
    if (!fd.is_open()) return SysResult<UniqueFd>::failure(errno);
    return fd;
}

}  // namespace primer
