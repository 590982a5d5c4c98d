/*
 * Asks the reaper first and takes its answer as final, error included; the directory is made and
 * opened here only when the reaper returns nothing.
 */
#include "home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "reaper.hpp"

namespace primer {

NewHome make_home(int parent_fd, const char* name) noexcept {
    if (std::optional<reaper::MadeHome> made = reaper::make_home(parent_fd, name)) {
        return NewHome{made->error, std::move(made->home_fd), made->ticket};
    }
    if (::mkdirat(parent_fd, name, 0700) != 0) return NewHome{errno, {}, 0};
    // O_NOFOLLOW makes this fail if a symbolic link has replaced the new directory since mkdirat.
    UniqueFd home_fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!home_fd.is_open()) {
        // Kept because unlinkat may overwrite errno.
        const int error = errno;
        ::unlinkat(parent_fd, name, AT_REMOVEDIR);
        return NewHome{error, {}, 0};
    }
    return NewHome{0, std::move(home_fd), 0};
}

bool home_name_taken(int error) noexcept { return error == EEXIST || error == EADDRINUSE; }

}  // namespace primer
