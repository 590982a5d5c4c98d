#include "system.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

// POSIX leaves its declaration to the program.
extern "C" {
extern char** environ;
}

namespace primer {

ProcessEnd decode_wait_status(int wait_status) noexcept {
    if (WIFEXITED(wait_status)) return ProcessEnd{true, WEXITSTATUS(wait_status), 0};
    return ProcessEnd{false, 0, WTERMSIG(wait_status)};
}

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

const char* const* process_environment() noexcept { return environ; }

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

SysResult<FileType> file_type_of(const std::filesystem::path& path) noexcept {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return SysResult<FileType>::failure(errno);
    const mode_t mode = info.st_mode;
    if (S_ISREG(mode)) return FileType::Regular;
    if (S_ISDIR(mode)) return FileType::Directory;
    if (S_ISCHR(mode)) return FileType::CharacterDevice;
    if (S_ISBLK(mode)) return FileType::BlockDevice;
    if (S_ISFIFO(mode)) return FileType::Fifo;
    if (S_ISSOCK(mode)) return FileType::Socket;
    if (S_ISLNK(mode)) return FileType::Link;
    return FileType::Unknown;
}

// No getrandom: the device every POSIX system of ours has.
std::optional<std::uint64_t> random_from_os() noexcept {
    const UniqueFd device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!device.is_open()) return std::nullopt;
    std::uint64_t value = 0;
    const ssize_t count =
        retry_on_eintr([&] { return ::read(device.get(), &value, sizeof value); });
    if (count != static_cast<ssize_t>(sizeof value)) return std::nullopt;
    return value;
}

// No O_PATH: opened for reading, which needs read permission as well as
// search permission (O_SEARCH, which would not, is not in glibc).
SysResult<UniqueFd> open_directory_for_search(const std::filesystem::path& path,
                                              bool follow_last) noexcept {
    const int flags =
        O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd.is_open()) return SysResult<UniqueFd>::failure(errno);
    return fd;
}

SysResult<UniqueFd> duplicate(int fd) noexcept {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.is_open()) return SysResult<UniqueFd>::failure(errno);
    return copy;
}

SysResult<std::string> read_regular_file_at(int dir_fd, const std::string& name,
                                            std::size_t limit) {
    // O_NONBLOCK: a FIFO of that name opens at once (and is then refused).
    const UniqueFd file(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file.is_open()) return SysResult<std::string>::failure(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return SysResult<std::string>::failure(errno);
    if (!S_ISREG(info.st_mode)) return SysResult<std::string>::failure(EINVAL);
    std::string content;
    char buffer[4096];
    while (content.size() <= limit) {
        const std::size_t wanted = std::min(sizeof buffer, limit + 1 - content.size());
        const ssize_t count = retry_on_eintr([&] { return ::read(file.get(), buffer, wanted); });
        if (count == 0) break;
        if (count < 0) return SysResult<std::string>::failure(errno);
        content.append(buffer, static_cast<std::size_t>(count));
    }
    return content;
}

int write_file_at(int dir_fd, const std::string& name, std::string_view text) noexcept {
    UniqueFd file(::openat(dir_fd, name.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.is_open()) return errno;
    while (!text.empty()) {
        const ssize_t written =
            retry_on_eintr([&] { return ::write(file.get(), text.data(), text.size()); });
        if (written < 0) return errno;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    // Closing is the last chance to see a failed write.
    if (file.close() != 0) return errno;
    return 0;
}

}  // namespace primer
