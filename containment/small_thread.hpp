// A thread with a small stack of a fixed size, for the short helpers of a
// hook run (the payload writer and the two output readers). std::thread takes
// its stack size from RLIMIT_STACK, which a user may set far too small (64 KiB
// and less) or large; these helpers need a few kilobytes, whatever the limit.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "testrun/capture.hpp"

namespace primer {

class SmallThread {
public:
    // The runner's floor for TESTRUN_MIN_STACK: enough for any helper here,
    // the sanitizers' instrumentation and a fatal signal's line included.
    static constexpr std::size_t STACK_SIZE = 64 * 1024;

    // Starts `function` (which may own what it holds: a descriptor) with the
    // starting thread's capture and crash name, as testrun::Thread does.
    // Throws std::system_error when no thread can start.
    template <class F>
    explicit SmallThread(F&& function)
        : SmallThread(
              std::unique_ptr<Task>(new TaskOf<std::decay_t<F>>(std::forward<F>(function)))) {}
    ~SmallThread();  // joins
    SmallThread(const SmallThread&) = delete;
    SmallThread& operator=(const SmallThread&) = delete;
    void join() noexcept;

private:
    struct Task {
        virtual ~Task() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct TaskOf final : Task {
        explicit TaskOf(F&& f) : function(std::move(f)) {}
        explicit TaskOf(const F& f) : function(f) {}
        void run() override { function(); }
        F function;
    };
    struct Start;
    static std::size_t stack_size() noexcept;
    explicit SmallThread(std::unique_ptr<Task> task);
    static void* run(void* raw) noexcept;
    pthread_t thread_{};
    bool joinable_ = false;
};

}  // namespace primer
