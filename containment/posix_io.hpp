// The descriptor, pipe and spawn wrappers every process runner here shares:
// the hook runner of the suite, the one our own tests start programs with,
// and the floor benchmark. Each owns one POSIX resource and releases it on
// every path.
#pragma once

#include <spawn.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.hpp"

namespace primer {

// Throws std::system_error for `error_number`, naming the call that failed.
[[noreturn]] void throw_errno(int error_number, const char* what);

// Moves a descriptor above the three standard ones, so that wiring a child's
// streams with dup2 can never overwrite another pipe end (possible when this
// process runs with a standard stream closed). Throws std::system_error.
UniqueFd above_standard_streams(UniqueFd fd);

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Close-on-exec from the start, so no child started meanwhile holds an end
// open and delays the end of input or output; both ends above the standard
// streams. Throws std::system_error.
Pipe make_pipe();

// What a child does with its descriptors as it starts. Each call throws
// std::system_error when the action cannot be recorded.
class SpawnActions {
public:
    SpawnActions();
    ~SpawnActions();
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    void dup_to(int fd, int target);
    void open_at(int target, const char* path, int flags);
    void close_fd(int target);
    void change_directory(const char* path);
    const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Which signals a child starts at their default action. Its signal mask is
// always empty: it must not inherit the signals a runner blocks in its threads.
enum class ChildSignals {
    SigpipeDefault,  // only SIGPIPE, which the parent ignores
    AllDefault,      // every signal, as a shell starts a pipeline
};

class SpawnAttributes {
public:
    // With `own_process_group`, the child leads a group of its own, so that
    // everything it starts can be signalled at once without reaching us.
    SpawnAttributes(ChildSignals signals, bool own_process_group);
    ~SpawnAttributes();
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const noexcept { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// Null-terminated array of pointers into `strings`, as exec wants it.
std::vector<char*> c_array(std::vector<std::string>& strings);

// Ignores SIGPIPE for the whole process (once), so writing to a child that has
// gone away fails with EPIPE instead of killing us.
void ignore_sigpipe();

// Whether `text` holds a NUL byte, which no C string (an argument, an
// environment entry, a path) can carry.
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Milliseconds for poll: -1 without a deadline, 0 once it has passed.
int poll_timeout(const std::optional<std::chrono::steady_clock::time_point>& deadline);

}  // namespace primer
