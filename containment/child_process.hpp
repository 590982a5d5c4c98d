// Starting a program with pipes on all three standard streams, feeding its
// standard input, draining both outputs at once and waiting for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace primer {

// One change to the environment the child inherits: set (value) or remove
// (no value). Later changes to a name replace earlier ones.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

// How much of each output stream is kept; the rest is read and counted. What
// a failure text shows: seven failing scenarios keep a few MiB in all.
inline constexpr std::size_t DEFAULT_KEPT_BYTES = std::size_t{1} << 20;
// How long output is still read after the child has ended and its process
// group has been killed: only a process that left the group can still hold it.
inline constexpr std::chrono::milliseconds OUTPUT_GRACE{2000};

struct ChildRequest {
    std::string program;                 // looked up on PATH when it holds no slash
    std::vector<std::string> arguments;  // after the program's own name
    std::vector<EnvChange> env_changes;  // applied in order to a copy of environ
    std::string_view stdin_bytes;        // written whole, then end of input
    // How long the child may take, counted from its start; nothing: no bound.
    std::optional<std::chrono::milliseconds> time_limit;
    std::size_t kept_bytes = DEFAULT_KEPT_BYTES;  // of each output stream
    // Given every byte of standard output in order as it is read, kept or
    // not, on the thread that drains it; it must not throw. It is done with
    // when run_child returns or throws.
    std::function<void(std::string_view)> watch_stdout;
    std::chrono::milliseconds output_grace = OUTPUT_GRACE;
    // The child, and all it starts, in a PID namespace of its own: they all
    // end with it, whatever they do (hook_start.hpp says what it sees then).
    bool own_pid_namespace = false;
};

struct ChildResult {
    int wait_status = 0;     // as waitpid reports it
    bool timed_out = false;  // killed at the time limit
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::uint64_t stdout_not_kept = 0;  // bytes read beyond kept_bytes
    std::uint64_t stderr_not_kept = 0;
    // What the child started that the sweep after it could not end, as
    // "PID (name), ..." (process_tree.hpp); empty when nothing was left.
    std::string sweep_left;
};

// The kernel refused the PID namespace the request asked for.
class NamespaceRefused : public std::system_error {
public:
    explicit NamespaceRefused(int error)
        : std::system_error(error, std::generic_category(), "PID namespace") {}
};

// The run is ending (an interruption, fail-fast): no child starts any more.
class ChildRefused : public std::runtime_error {
public:
    ChildRefused() : std::runtime_error("the run is ending; no new hook is started") {}
};

// Runs the child to its end, as the leader of a process group of its own, with
// default signal dispositions and an empty signal mask, started by the reaper
// when one runs (hook_processes.hpp). When it has ended (or at the time limit,
// when it is killed) every process left in its group is killed before this
// returns; output still held open by a process that left the group is read
// for at most `output_grace` more, and then everything the child started is
// killed, wherever it went (below a subreaper; otherwise the holders of its
// output, found through /proc). A child that exits without reading its input is no error (the write
// fails with EPIPE, which is ignored). Throws std::system_error when the child
// cannot be started or waited for (NamespaceRefused when the kernel refused
// its PID namespace), ChildRefused when the run is ending; every
// pipe is closed, no thread is left running and the group is killed on every
// path.
ChildResult run_child(const ChildRequest& request);

// The environment a child gets: environ with the changes applied in order.
// Throws std::system_error (EINVAL) for a name that is empty or holds '=' or
// NUL, or a value holding NUL.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes);

}  // namespace primer
