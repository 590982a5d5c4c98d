/*
 * Wraps the POSIX calls that prepare a child process: descriptor placement, spawn file actions,
 * spawn attributes and the argument array. The two spawn classes initialise their object in the
 * constructor, fill it in and destroy it with themselves, so they must outlive the spawn call that
 * uses get(). Failures of the recorded actions surface as std::system_error.
 */
#include "posix_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <system_error>
#include <utility>

// Not in POSIX.1-2008, but in glibc (2.29) and macOS (10.15) alike; glibc
// declares it only with its GNU extensions, which the portable build hides.
#if defined(__GLIBC__) && !defined(_GNU_SOURCE)
extern "C" int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t* actions,
                                                    const char* path);
#endif

namespace primer {

void throw_errno(int error_number, const char* what) {
    throw std::system_error(error_number, std::generic_category(), what);
}

// A descriptor of 3 or more comes back unchanged. A lower one is duplicated to the lowest free
// number from 3 up, so 1 becomes 3 if that is free, and the original closes with `fd`.
UniqueFd above_standard_streams(UniqueFd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) throw_errno(errno, "fcntl");
    return UniqueFd(moved);
}

SpawnActions::SpawnActions() {
    // The posix_spawn family returns its error number instead of setting errno, so `rc` is what
    // gets thrown.
    if (const int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0)
        throw_errno(rc, "posix_spawn");
}

SpawnActions::~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }

void SpawnActions::dup_to(int fd, int target) {
    if (const int rc = ::posix_spawn_file_actions_adddup2(&actions_, fd, target); rc != 0) {
        throw_errno(rc, "posix_spawn");
    }
}

void SpawnActions::open_at(int target, const char* path, int flags) {
    if (const int rc = ::posix_spawn_file_actions_addopen(&actions_, target, path, flags, 0);
        rc != 0) {
        throw_errno(rc, "posix_spawn");
    }
}

void SpawnActions::close_fd(int target) {
    if (const int rc = ::posix_spawn_file_actions_addclose(&actions_, target); rc != 0) {
        throw_errno(rc, "posix_spawn");
    }
}

void SpawnActions::change_directory(const char* path) {
    if (const int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, path); rc != 0) {
        throw_errno(rc, "posix_spawn");
    }
}

SpawnAttributes::SpawnAttributes(ChildSignals signals, bool own_process_group) {
    if (const int rc = ::posix_spawnattr_init(&attributes_); rc != 0)
        throw_errno(rc, "posix_spawn");
    sigset_t defaults;
    sigset_t none;
    sigemptyset(&none);
    if (signals == ChildSignals::AllDefault) {
        sigfillset(&defaults);
    } else {
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec, so without this the child would inherit the
        // parent's ignored SIGPIPE.
        sigaddset(&defaults, SIGPIPE);
    }
    ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // Group 0 makes the child's own pid its group id.
    if (own_process_group) {
        ::posix_spawnattr_setpgroup(&attributes_, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(&attributes_, static_cast<short>(flags));
}

SpawnAttributes::~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }

// The pointers lead into the strings' own storage, so `strings` must stay alive and unchanged
// while the array is in use.
std::vector<char*> c_array(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

int poll_timeout(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    if (!deadline) return -1;
    // Rounds up, so 0.4 ms left gives 1; rounding down would give 0 and make a polling loop spin
    // until the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
            .count();
    // A passed deadline must not come out negative, which poll takes as no timeout. A wait beyond
    // INT_MAX milliseconds is cut short, so poll may time out before the deadline.
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace primer
