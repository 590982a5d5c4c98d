// What a hook run (child_process.cpp) does differently by platform:
// child_process_linux.cpp with an eventfd, pidfds and /proc,
// child_process_posix.cpp with POSIX.1-2008 alone.
#pragma once

#include <sys/types.h>

#include <vector>

#include "posix_io.hpp"

namespace primer::child_process_platform {

// Told to every thread of one run at once: the child has ended and its group
// is gone. Once signalled it stays readable for every poller.
class StopEvent {
public:
    StopEvent();  // throws std::system_error
    int get() const noexcept { return read_end_.get(); }
    void signal() noexcept;

private:
    UniqueFd read_end_;
    UniqueFd write_end_;  // where signal() writes; none: to read_end_ (an eventfd)
    bool signalled_ = false;
};

// A descriptor that becomes readable when the process `pid` has ended, any
// process, not only a child (a pidfd); none where the system has none, and
// then the end is asked for every few milliseconds.
UniqueFd open_end_watch(pid_t pid) noexcept;

// Kills the processes (outside this one) that still hold one of the pipes
// `inodes` open: they left the child's group but kept its output. Only Linux
// can find them (/proc); elsewhere they are not looked for (guarantees.hpp).
void kill_pipe_holders(const std::vector<ino_t>& inodes);

}  // namespace primer::child_process_platform
