// What posix_io.hpp does with calls only Linux has (and the BSDs, but not
// macOS): pipe2's atomic close-on-exec and posix_spawn's change of directory.
#include <fcntl.h>
#include <spawn.h>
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

void SpawnActions::change_directory(const char* path) {
    if (const int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, path); rc != 0) {
        throw_errno(rc, "posix_spawn");
    }
}

}  // namespace primer
