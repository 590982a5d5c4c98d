// What a thread of the run says when a fatal signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGTRAP) ends the process: one line on standard error
// naming the thread, and "stack overflow" when it ran out of stack. The line
// is written from the thread's alternate signal stack with async-signal-safe
// calls only, then the signal ends the process as it would have without the
// handler. On Windows an unhandled exception (access violation, stack
// overflow, division by zero, ...) writes the same kind of line, naming the
// exception, and ends the process with the exception's code
// (fatal_signal_windows.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testrun {

// Installs the handlers, once per process; later calls do nothing.
void install_fatal_signal_handlers();

namespace detail {

// Aborts the process without the crash line, for a caller that has already
// said why it ends.
[[noreturn]] void abort_quietly() noexcept;

// While it lives, the constructing thread has an alternate signal stack and a
// name the handler can read (cut to a fixed buffer). `stack_size` is the size
// the thread was created with; 0 takes the size the system reports. One per
// thread at a time: its end leaves the thread unnamed again.
class FatalSignalScope {
public:
    explicit FatalSignalScope(std::string_view name, std::size_t stack_size = 0);
    ~FatalSignalScope();
    FatalSignalScope(const FatalSignalScope&) = delete;
    FatalSignalScope& operator=(const FatalSignalScope&) = delete;

private:
    // POSIX: our signal stack's mapping (guard page included) and the
    // alternate stack it replaced. Windows: the thread's identity record and
    // the one it replaced.
    void* stack_ = nullptr;
    std::size_t mapped_ = 0;
    void* previous_sp_ = nullptr;
    std::size_t previous_size_ = 0;
    int previous_flags_ = 0;
    bool replaced_ = false;
};

// The name the current thread's crash line would show: what its scope was
// given, else "<unnamed>". Threads a test starts inherit it.
std::string fatal_signal_thread_name();

}  // namespace detail
}  // namespace testrun
