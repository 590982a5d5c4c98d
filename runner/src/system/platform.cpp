// The POSIX side of platform.hpp (Linux and its kin); platform_windows.cpp is
// the Windows side.
#include "system/platform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "system/console_attribute_terminal.hpp"
#include "system/thread_name.hpp"

namespace testrun::platform {
namespace {

struct ThreadStart {
    ThreadEntry entry;
    void* argument;
};

void* thread_trampoline(void* raw) {
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.entry(start.argument);
    return nullptr;
}

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer);
// overloading on the result takes whichever the C library declares.
[[maybe_unused]] const char* error_text(const char* gnu_result, const char*) { return gnu_result; }
[[maybe_unused]] const char* error_text(int, const char* buffer) { return buffer; }

}  // namespace

std::ptrdiff_t write_some(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size);
}

bool is_terminal(int fd) { return ::isatty(fd) != 0; }

void use_binary_mode(int /*fd*/) {}

// Opened without blocking: a FIFO nobody reads would otherwise hold the run
// before it starts; it fails with ENXIO like any log that cannot be opened.
// Writes block again afterwards, so a slow reader is waited for.
int open_log_file(const std::string& path) {
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void close_file(int fd) { ::close(fd); }

std::string error_message(int error_number) {
    char buffer[256] = {};
    return error_text(::strerror_r(error_number, buffer, sizeof buffer), buffer);
}

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

void exit_now(int status) {
    std::fflush(nullptr);
    std::quick_exit(status);
}

// The system's id of the calling thread. POSIX has none: the portable build
// (no GNU extensions) gives the process's, macOS an id of its own.
std::uint64_t current_thread_id() {
#if defined(_GNU_SOURCE)
    return static_cast<std::uint64_t>(::gettid());
#elif defined(__APPLE__)
    std::uint64_t id = 0;
    ::pthread_threadid_np(nullptr, &id);
    return id;
#else
    return static_cast<std::uint64_t>(::getpid());
#endif
}

// POSIX has no thread names: only where the C library offers them.
void set_current_thread_system_name(std::string_view name) {
#if defined(_GNU_SOURCE)
    ::pthread_setname_np(::pthread_self(), system_thread_name(name).c_str());
#elif defined(__APPLE__)
    ::pthread_setname_np(system_thread_name(name).c_str());  // the calling thread's only
#else
    (void)name;
#endif
}

std::size_t minimum_thread_stack() { return static_cast<std::size_t>(PTHREAD_STACK_MIN); }

int start_thread(std::size_t stack_size, ThreadEntry entry, void* argument, ThreadHandle& started) {
    pthread_attr_t attributes;
    if (const int error = ::pthread_attr_init(&attributes); error != 0) return error;
    if (const int error = ::pthread_attr_setstacksize(&attributes, stack_size); error != 0) {
        ::pthread_attr_destroy(&attributes);
        return error;
    }
    auto* start = new (std::nothrow) ThreadStart{entry, argument};
    if (start == nullptr) {
        ::pthread_attr_destroy(&attributes);
        return EAGAIN;
    }
    pthread_t thread{};
    const int error = ::pthread_create(&thread, &attributes, thread_trampoline, start);
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete start;
        return error;
    }
    started.value = static_cast<std::uintptr_t>(thread);
    return 0;
}

void join_thread(ThreadHandle thread) {
    ::pthread_join(static_cast<pthread_t>(thread.value), nullptr);
}

void detach_thread(ThreadHandle thread) { ::pthread_detach(static_cast<pthread_t>(thread.value)); }

std::unique_ptr<Console> open_system_console() { return nullptr; }

}  // namespace testrun::platform
