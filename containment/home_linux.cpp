/*
 * Makes a home through the reaper, whose result is passed on even when it is an error, or else
 * with mkdirat and openat, where ticket 0 marks a home no reaper knows.
 */
#include "home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "reaper.hpp"

namespace primer {

NewHome make_home(int parent_fd, const char* name) noexcept {
    if (const std::optional<reaper::MadeHome> made = reaper::make_home(parent_fd, name)) {
        return NewHome{made->error, made->home_fd, made->ticket};
    }
    if (::mkdirat(parent_fd, name, 0700) != 0) return NewHome{errno, -1, 0};
    const int home_fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (home_fd < 0) {
        // Read before the cleanup below, which can change errno.
        const int error = errno;
        ::unlinkat(parent_fd, name, AT_REMOVEDIR);
        return NewHome{error, -1, 0};
    }
    return NewHome{0, home_fd, 0};
}

}  // namespace primer
