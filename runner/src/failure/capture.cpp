/*
 * Sends output to the calling thread's capture buffer when it has one, else to the real descriptor
 * under one process-wide lock. The standard C++ streams reach that choice through a replaced
 * stream buffer once install_capture_streams has run, while write_stdout and write_stderr make it
 * directly. The capture is thread-local, so a new thread starts with none until
 * set_current_capture is called on it.
 */
#include "testrun/capture.hpp"

#include <cerrno>
#include <iostream>
#include <mutex>
#include <optional>
#include <streambuf>

#include "failure/capture_internal.hpp"
#include "system/platform.hpp"

namespace testrun {
namespace detail {
namespace {

thread_local std::shared_ptr<CaptureBuffer> current;
// Unset differs from empty: only an unset name reads as "<unnamed>".
thread_local std::optional<std::string> thread_name;

// An unbuffered stream buffer: each write goes at once to the writing
// thread's capture, or to the real descriptor when that thread has none.
class RoutingStreambuf final : public std::streambuf {
public:
    explicit RoutingStreambuf(int fd) : fd_(fd) {}

protected:
    int_type overflow(int_type ch) override {
        // An eof argument carries no character, and returning eof would signal failure, so another
        // value reports success.
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        return route(std::string_view(&c, 1)) ? ch : traits_type::eof();
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        if (count <= 0) return 0;
        // All or nothing: a write that fails midway still reports 0.
        return route(std::string_view(data, static_cast<std::size_t>(count))) ? count : 0;
    }

private:
    bool route(std::string_view bytes) const {
        if (current) {
            current->append(bytes);
            return true;
        }
        return write_fd_locked(fd_, bytes);
    }
    int fd_;
};

}  // namespace

std::recursive_mutex& standard_streams_lock() {
    // Leaked on purpose: abandoned workers may still write while the process
    // exits, after static destructors would have run.
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

bool write_fd_locked(int fd, std::string_view bytes) {
    // Held across the whole loop, so a text written in several parts is not split by another
    // thread's.
    std::lock_guard lock(standard_streams_lock());
    while (!bytes.empty()) {
        const std::ptrdiff_t written = platform::write_some(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // After a short write the rest goes round again: 4 of 10 bytes written leaves 6.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void install_capture_streams() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Text pending in the old buffers must leave before the swap, since later flushes reach
        // only the new ones.
        std::cout.flush();
        std::cerr.flush();
        // Leaked on purpose, like the lock: std::cout outlives every static.
        auto* out = new RoutingStreambuf(platform::STDOUT_FD);
        auto* err = new RoutingStreambuf(platform::STDERR_FD);
        std::cout.rdbuf(out);
        std::cerr.rdbuf(err);
        std::clog.rdbuf(err);
    });
}

std::shared_ptr<CaptureBuffer> current_capture() { return current; }

void set_current_capture(std::shared_ptr<CaptureBuffer> capture) { current = std::move(capture); }

}  // namespace detail

// The view points into this thread's own string, so it ends with the next set_current_thread_name
// or the thread.
std::string_view current_thread_name() {
    if (detail::thread_name) return *detail::thread_name;
    return "<unnamed>";
}

void set_current_thread_name(std::string name) { detail::thread_name = std::move(name); }

void write_stdout(std::string_view bytes) {
    if (detail::current) {
        detail::current->append(bytes);
    } else {
        detail::write_fd_locked(platform::STDOUT_FD, bytes);
    }
}

void write_stderr(std::string_view bytes) {
    if (detail::current) {
        detail::current->append(bytes);
    } else {
        detail::write_fd_locked(platform::STDERR_FD, bytes);
    }
}

}  // namespace testrun
