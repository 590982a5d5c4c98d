// The portable side of child_process_platform.hpp: POSIX.1-2008 has no
// eventfd, no pidfd and no /proc.
#include "child_process_platform.hpp"

namespace primer::child_process_platform {

// A pipe whose bytes are never read stays readable.
StopEvent::StopEvent() {
    Pipe pipe = make_pipe();
    read_end_ = std::move(pipe.read_end);
    write_end_ = std::move(pipe.write_end);
}

// The wait asks waitid instead: the hook is this process's own child (there
// is no reaper here).
UniqueFd open_end_watch(pid_t) noexcept { return UniqueFd(); }

// Who holds a pipe open cannot be asked: the output of a process that left
// the hook's group is given up after the grace, and it may outlive the run.
// A Mac can find it through proc_pidinfo (docs/porting.md).
void kill_pipe_holders(const std::vector<ino_t>&) {}

}  // namespace primer::child_process_platform
