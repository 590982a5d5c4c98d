// Worker threads: one per running test, named after the test, with the stack
// size the environment asks for.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "system/platform.hpp"

namespace testrun {

class WorkerThread {
public:
    // Starts `body` on a new thread whose system name is `name` cut to 15
    // bytes and whose runner name (current_thread_name) is all of it. Returns
    // the thread, or the error number the system gave.
    static std::variant<WorkerThread, int> spawn(std::string name, std::function<void()> body);

    WorkerThread(WorkerThread&& other) noexcept;
    WorkerThread& operator=(WorkerThread&&) = delete;
    WorkerThread(const WorkerThread&) = delete;
    // A thread never joined is detached: an abandoned test ends with the
    // process.
    ~WorkerThread();

    // Waits for the thread to end; true when it ended abnormally (an
    // exception escaped its body).
    bool join();

private:
    WorkerThread(platform::ThreadHandle thread, std::shared_ptr<std::atomic<bool>> abnormal)
        : thread_(thread), abnormal_(std::move(abnormal)), joinable_(true) {}

    platform::ThreadHandle thread_{};
    std::shared_ptr<std::atomic<bool>> abnormal_;
    bool joinable_ = false;
};

inline constexpr std::size_t DEFAULT_STACK_SIZE = 2 * 1024 * 1024;
// The smallest stack a worker gets, whatever the variable asks. Measured with
// 16 workers (RelWithDebInfo): a passing run needs 17 KiB (16 KiB overflows
// every time), a failing run that prints stack traces 28 KiB; 64 KiB leaves
// more than twice that. Where the system's own least thread stack
// (PTHREAD_STACK_MIN) is larger, that is the floor: 128 KiB on aarch64 Linux.
inline constexpr std::size_t MIN_STACK_FLOOR = 64 * 1024;

// The stack size a value of the stack-size variable asks for: a whole number
// of bytes, else the default (no message).
std::size_t stack_size_from(const std::optional<std::string>& value);

// The stack size of worker threads, read from the process environment at the
// first call and kept; never below MIN_STACK_FLOOR nor the system minimum.
std::size_t worker_stack_size();

// Worker threads whose body has not yet finished.
std::size_t live_worker_count();

}  // namespace testrun
