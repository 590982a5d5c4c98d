// How a hook process is started, by the suite or by its reaper on the suite's
// behalf: the same way from either, so that where it is started from changes
// nothing the hook can see but its parent.
#pragma once

#include <sys/types.h>

namespace primer {

struct HookStart {
    char* const* argv;  // argv[0] is the program; null-terminated
    char* const* envp;  // its whole environment; null-terminated
    // argv[0] holds no slash: looked up on the PATH of the calling process.
    bool search_path = false;
    int streams[3] = {-1, -1, -1};  // become its standard input, output and error
};

// Starts the program as the leader of a process group of its own (so that
// everything it starts there can be killed at once), with every signal at its
// default action and an empty signal mask (it must not inherit what the suite
// ignores or blocks). Returns 0 and sets `pid`, or returns an error number.
int start_hook_process(const HookStart& start, pid_t& pid) noexcept;

}  // namespace primer
