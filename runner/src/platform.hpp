// Everything the runner asks of the operating system that differs between
// Windows and POSIX systems, so that no other file needs to know which one it
// is built for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace testrun {

class Console;

namespace platform {

// Writes at most `size` bytes to descriptor `fd` once: the count written, or
// -1 with errno set.
std::ptrdiff_t write_some(int fd, const void* data, std::size_t size);

// Whether descriptor `fd` is a terminal.
bool is_terminal(int fd);

// Lines end with a line feed alone on every platform: on Windows this turns
// off the text mode that would write CRLF; elsewhere it does nothing.
void use_binary_mode(int fd);

// The operating system's id of the calling thread.
std::uint64_t current_thread_id();

// The console functions of the Windows console; null where there is none.
std::unique_ptr<Console> open_system_console();

}  // namespace platform
}  // namespace testrun
