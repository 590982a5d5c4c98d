/*
 * Runs one task on a pthread with a chosen stack size. The constructor gathers the task and the
 * starting thread's capture and crash name in a heap block, which passes to run in the new thread;
 * join, also called by the destructor, waits for its end.
 */
#include "small_thread.hpp"

#include <algorithm>
#include <climits>
#include <system_error>
#include <utility>

#include "testrun/fatal_signal.hpp"

namespace primer {

struct SmallThread::Start {
    std::unique_ptr<Task> task;
    std::shared_ptr<testrun::detail::CaptureBuffer> capture;
    std::string crash_name;
};

std::size_t SmallThread::stack_size() noexcept {
#ifdef PTHREAD_STACK_MIN  // Windows' pthreads (winpthreads) have no floor
    // pthread_attr_setstacksize refuses a size below the system's floor: a floor of 128 KiB gives
    // 128 KiB, one of 16 KiB leaves 64 KiB.
    return std::max(STACK_SIZE, static_cast<std::size_t>(PTHREAD_STACK_MIN));
#else
    return STACK_SIZE;
#endif
}

SmallThread::SmallThread(std::unique_ptr<Task> task) {
    auto start = std::make_unique<Start>(Start{std::move(task), testrun::detail::current_capture(),
                                               testrun::detail::fatal_signal_thread_name()});
    pthread_attr_t attributes;
    if (const int error = ::pthread_attr_init(&attributes); error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_attr_init");
    }
    int error = ::pthread_attr_setstacksize(&attributes, stack_size());
    if (error == 0) error = ::pthread_create(&thread_, &attributes, run, start.get());
    ::pthread_attr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
    // Only after success: on failure the block is still owned here and freed by the throw.
    start.release();  // the thread's now
    joinable_ = true;
}

SmallThread::~SmallThread() { join(); }

void SmallThread::join() noexcept {
    if (!joinable_) return;
    ::pthread_join(thread_, nullptr);
    joinable_ = false;
}

void* SmallThread::run(void* raw) noexcept {
    // Declared first, so destroyed last: the crash name outlives crash_scope.
    const std::unique_ptr<Start> start(static_cast<Start*>(raw));
    const testrun::detail::FatalSignalScope crash_scope(start->crash_name, stack_size());
    testrun::detail::set_current_capture(std::move(start->capture));
    start->task->run();
    return nullptr;
}

}  // namespace primer
