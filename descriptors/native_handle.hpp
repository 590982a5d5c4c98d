// The system's handle to an open file, directory or pipe, and its owner: a
// descriptor (int) on POSIX systems, a HANDLE on Windows. The one place that
// knows which, so that the scenarios, the containment library and the
// stand-in hook name the same types on every system.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace primer {

#ifdef _WIN32
using NativeHandle = void*;       // HANDLE, without <windows.h> in every file
using ProcessId = unsigned long;  // DWORD
#else
using NativeHandle = int;
using ProcessId = pid_t;
#endif

// Owns one handle (a descriptor on POSIX systems); is_open() is false when it
// owns none. Named for the descriptors it began with; on Windows it owns a
// HANDLE the same way, INVALID_HANDLE_VALUE and null both meaning none.
class UniqueFd {
public:
    UniqueFd() noexcept;
    explicit UniqueFd(NativeHandle fd) noexcept;
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    NativeHandle get() const noexcept { return fd_; }
    bool is_open() const noexcept;
    // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
    void reset() noexcept;
    // Closes it now and answers close's result (the last chance to see a
    // failed write): 0, or -1 with the error (errno; GetLastError on Windows).
    int close() noexcept;
    // Gives the handle up to the caller, who closes it.
    NativeHandle release() noexcept;

private:
    NativeHandle fd_;
};

}  // namespace primer
