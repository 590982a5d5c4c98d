// The containment library: what the suite asks of the operating system.
//
// Its two concepts, each a header with its platform's implementation beside
// it (X_linux.cpp for Linux-only calls, X.cpp for portable code; a port adds
// X_windows.cpp or X_posix.cpp): a hook run (hook_processes.hpp,
// child_process.hpp: start with arguments, environment changes and standard
// input, a bounded wait, capture, and the end of everything it started,
// through the reaper, reaper.hpp) and a home (home.hpp makes one,
// home_removal.hpp removes it without following links or entering mounts).
// system.hpp has the few small calls the scenarios need besides, files.hpp
// the files and directories the transcripts reach through descriptors.
//
// Conventions, one each:
// - A system call's failure travels as a SysResult<T> (below): the value, or
//   the errno. Only the scenario side turns it into a failure of the test
//   (testrun::fail) or an exception. The one exception is a hook run as a
//   whole: run_child (child_process.hpp) throws std::system_error, and so do
//   the pipes, spawn actions and threads it is built of (posix_io.hpp,
//   small_thread.hpp), since any failure of theirs ends the run and the
//   scenario reports it; nothing between them and the scenario could do more
//   with the errno than pass it up.
// - A descriptor (a HANDLE on Windows: NativeHandle) is owned by a UniqueFd
//   (descriptors/native_handle.hpp), closed on every path.
// - A call that EINTR interrupts is repeated by retry_on_eintr
//   (descriptors/retry_on_eintr.hpp, included here), not by a loop of its own.
// - A home is made in one place: make_home (home.hpp), which asks the reaper
//   and makes it itself only when no reaper answers.
#pragma once

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "retry_on_eintr.hpp"

namespace primer {

// The value of a system call that succeeded, or its errno.
template <class T>
class SysResult {
public:
    SysResult(T value) : value_(std::move(value)) {}  // NOLINT: a value is a success
    static SysResult failure(int error) noexcept { return SysResult(Failure{}, error); }

    explicit operator bool() const noexcept { return value_.has_value(); }
    int error() const noexcept { return error_; }
    T& operator*() noexcept { return *value_; }
    const T& operator*() const noexcept { return *value_; }
    T* operator->() noexcept { return &*value_; }
    const T* operator->() const noexcept { return &*value_; }

private:
    // Tagged, so that a SysResult<int> (a wait status, say) has both.
    struct Failure {};
    SysResult(Failure, int error) noexcept : error_(error) {}

    std::optional<T> value_;
    int error_ = 0;
};

// Whether `text` holds a NUL byte, which no C string (an argument, an
// environment entry, a path) can carry.
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace primer
