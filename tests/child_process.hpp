// Starting a program with pipes on all three standard streams, feeding its
// standard input, draining both outputs at once and waiting for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace primer {

// One change to the environment the child inherits: set (value) or remove
// (no value). Later changes to a name replace earlier ones.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

struct ChildRequest {
    std::string program;  // looked up on PATH when it holds no slash
    std::vector<std::string> arguments;  // after the program's own name
    std::vector<EnvChange> env_changes;  // applied in order to a copy of environ
    std::string_view stdin_bytes;        // written whole, then end of input
};

struct ChildResult {
    int wait_status = 0;  // as waitpid reports it
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// Runs the child to its end. The child starts with default signal dispositions
// and an empty signal mask. A child that exits without reading its input is no
// error (the write fails with EPIPE, which is ignored). Throws std::system_error
// when the child cannot be started or waited for; every pipe is closed and no
// thread is left running on any path.
ChildResult run_child(const ChildRequest& request);

// The environment a child gets: environ with the changes applied in order.
// Throws std::system_error (EINVAL) for a name that is empty or holds '=' or
// NUL, or a value holding NUL.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes);

// Ignores SIGPIPE for the whole process (once), so writing to a child that has
// gone away fails with EPIPE instead of killing the suite.
void ignore_sigpipe();

}  // namespace primer
