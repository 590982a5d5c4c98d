// Internal side of output capture: the buffer one test's output goes into,
// and the lock that holds the real standard streams.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "testrun/capture.hpp"

namespace testrun {
namespace detail {

// Shared by a test's worker and every thread the test starts.
struct CaptureBuffer {
    std::mutex mutex;
    std::string bytes;

    void append(std::string_view more) {
        std::lock_guard lock(mutex);
        bytes.append(more);
    }
    std::string take() {
        std::lock_guard lock(mutex);
        return std::move(bytes);
    }
    std::string copy() {
        std::lock_guard lock(mutex);
        return bytes;
    }
};

// Every write to the real file descriptors 1 and 2 holds this lock. It is
// recursive so that the thread that takes it for good when the process must
// end (terminate_guard.cpp) can still print its own last words.
std::recursive_mutex& standard_streams_lock();

// Writes all of `bytes` to `fd` under the standard-streams lock; false when
// the system refused a write.
bool write_fd_locked(int fd, std::string_view bytes);

// Routes std::cout, std::cerr and std::clog through the capture (once per
// process; later calls do nothing).
void install_capture_streams();

}  // namespace detail
}  // namespace testrun
