/*
 * Answers the containment library's questions about its platform with Linux facilities:
 * /proc/self/exe for the program's own path, getrandom for random bits, O_PATH descriptors for
 * directories. No state is kept between calls, so they may come in any order.
 */
#include "system.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

// What system.hpp does with calls only Linux has; system.cpp holds what
// every build shares.
namespace primer {

const char* signal_abbreviation(int signal) noexcept { return ::sigabbrev_np(signal); }

void remember_invocation(const char*) noexcept {}  // /proc/self/exe tells

const std::string_view OWN_EXECUTABLE_SOURCE = "/proc/self/exe";

SysResult<std::filesystem::path> own_executable_path() {
    std::error_code ec;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return SysResult<std::filesystem::path>::failure(ec.value());
    return executable;
}

std::optional<std::uint64_t> random_from_os() noexcept {
    std::uint64_t value = 0;
    // A short count is a failure just as -1 is, so a partly filled value is not handed out.
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
        return std::nullopt;
    return value;
}

SysResult<UniqueFd> open_directory_for_search(const std::filesystem::path& path,
                                              bool follow_last) noexcept {
    // O_PATH asks for no read permission on the directory; the descriptor can be a base for openat
    // but cannot list entries. O_NOFOLLOW concerns the last component alone: links earlier in the
    // path are still followed.
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd.is_open()) return SysResult<UniqueFd>::failure(errno);
    return fd;
}

SysResult<UniqueFd> open_directory_for_search_at(int dir_fd, const char* name) noexcept {
    UniqueFd fd(::openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.is_open()) return SysResult<UniqueFd>::failure(errno);
    return fd;
}

}  // namespace primer
