// Everything the runner asks of the operating system that differs between
// Windows and POSIX systems, so that no other file needs to know which one it
// is built for. platform.cpp serves POSIX systems, platform_windows.cpp
// Windows; CMake compiles one of them (see runner/CMakeLists.txt for the other
// files that come in such pairs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace testrun {

class Console;

namespace platform {

// The C library's descriptors of the standard streams, the same numbers on
// every platform.
inline constexpr int STDOUT_FD = 1;
inline constexpr int STDERR_FD = 2;

// Writes at most `size` bytes to descriptor `fd` once: the count written, or
// -1 with errno set.
std::ptrdiff_t write_some(int fd, const void* data, std::size_t size);

// Whether descriptor `fd` is a terminal. On Windows a console counts, and so
// does the pipe of an MSYS or Cygwin pseudo-terminal (mintty), known by its
// name.
bool is_terminal(int fd);

// Lines end with a line feed alone on every platform: on Windows this turns
// off the text mode that would write CRLF; elsewhere it does nothing.
void use_binary_mode(int fd);

// Creates or empties the file at `path` for writing, without waiting for a
// reader (a FIFO nobody reads fails at once), not inherited by children: the
// descriptor, or -1 with errno set.
int open_log_file(const std::string& path);
void close_file(int fd);

// The system's message for an errno value.
std::string error_message(int error_number);

// A closed standard output must end the run with an error, not a signal:
// ignores SIGPIPE where there is one.
void ignore_broken_pipe();

// Ends the process with `status` at once, without destroying objects with
// static storage (abandoned tests may still use them). Streams of the C
// library are flushed first.
[[noreturn]] void exit_now(int status);

// The operating system's id of the calling thread.
std::uint64_t current_thread_id();

// Gives the calling thread the name debuggers and system tools show: `name`
// cut to what the system keeps.
void set_current_thread_system_name(std::string_view name);

// The least stack a thread may be created with.
std::size_t minimum_thread_stack();

// A thread started by start_thread; joined or detached exactly once.
struct ThreadHandle {
    std::uintptr_t value = 0;
};
using ThreadEntry = void (*)(void* argument);

// Starts `entry(argument)` on a new thread with a stack of `stack_size` bytes:
// 0, or the errno value of the refusal (EAGAIN when the system has no thread
// to give for now).
int start_thread(std::size_t stack_size, ThreadEntry entry, void* argument, ThreadHandle& started);
void join_thread(ThreadHandle thread);
void detach_thread(ThreadHandle thread);

// The console functions of the Windows console; null where there is none.
std::unique_ptr<Console> open_system_console();

}  // namespace platform
}  // namespace testrun
