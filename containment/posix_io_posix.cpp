// What posix_io.hpp does where POSIX.1-2008 is all there is.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "posix_io.hpp"

namespace primer {
namespace {

void close_on_exec(const UniqueFd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFD);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFD, flags | FD_CLOEXEC) != 0)
        throw_errno(errno, "fcntl");
}

}  // namespace

// No pipe2: the ends are made close-on-exec a moment after they exist, and a
// program another thread starts in that moment inherits them (it then holds
// a hook's output open until it ends). The scenarios start one hook at a
// time; macOS closes them in the hook itself (POSIX_SPAWN_CLOEXEC_DEFAULT,
// docs/porting.md).
Pipe make_pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw_errno(errno, "pipe");
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    close_on_exec(pipe.read_end);
    close_on_exec(pipe.write_end);
    pipe.read_end = above_standard_streams(std::move(pipe.read_end));
    pipe.write_end = above_standard_streams(std::move(pipe.write_end));
    return pipe;
}

}  // namespace primer
