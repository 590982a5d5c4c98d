// What posix_io.hpp does with a call only Linux has (and the BSDs, but not
// macOS): pipe2's atomic close-on-exec.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "posix_io.hpp"

namespace primer {

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    pipe.read_end = above_standard_streams(std::move(pipe.read_end));
    pipe.write_end = above_standard_streams(std::move(pipe.write_end));
    return pipe;
}

}  // namespace primer
