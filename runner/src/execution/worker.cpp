/*
 * Runs a function on a new thread and lets the owner learn whether an exception escaped it. spawn
 * hands a heap-allocated request to worker_entry, which names the thread, runs the body and
 * records an escape in a flag shared with the WorkerThread. The owner reads that flag through
 * join; a handle dropped without joining detaches its thread. A count of live workers is kept
 * alongside.
 */
#include "execution/worker.hpp"

#include <algorithm>
#include <climits>

#include "failure/forced_unwind.hpp"
#include "system/platform.hpp"
#include "testrun/capture.hpp"
#include "testrun/environment.hpp"
#include "testrun/fatal_signal.hpp"
#include "testrun/options.hpp"

namespace testrun {
namespace {

// Trivially destructible, so abandoned workers may still touch it while the
// process exits.
std::atomic<std::size_t> live_workers{0};

struct StartRequest {
    std::string name;
    std::function<void()> body;
    std::shared_ptr<std::atomic<bool>> abnormal;
    std::size_t stack_size;
};

void worker_entry(void* raw) {
    auto request = std::unique_ptr<StartRequest>(static_cast<StartRequest*>(raw));
    platform::set_current_thread_system_name(request->name);
    set_current_thread_name(request->name);
    const detail::FatalSignalScope crash_scope(request->name, request->stack_size);
    const auto abnormal = request->abnormal;
    try {
        request->body();
    } catch (...) {
        abnormal->store(true);
        if (detail::is_forced_unwind()) {
            // Thread cancellation must run to its end.
            request.reset();
            live_workers.fetch_sub(1);
            throw;
        }
    }
    // The body and what it holds are destroyed before the count drops, so a worker no longer
    // counted has released them.
    request.reset();
    live_workers.fetch_sub(1);
}

}  // namespace

std::variant<WorkerThread, int> WorkerThread::spawn(std::string name, std::function<void()> body) {
    const std::size_t stack_size = worker_stack_size();
    auto abnormal = std::make_shared<std::atomic<bool>>(false);
    auto request = std::make_unique<StartRequest>(
        StartRequest{std::move(name), std::move(body), abnormal, stack_size});
    // Counted before the thread starts: a quick worker could otherwise subtract first and wrap the
    // unsigned count below zero. A failed start takes it back.
    live_workers.fetch_add(1);
    platform::ThreadHandle thread;
    const int error = platform::start_thread(stack_size, worker_entry, request.get(), thread);
    if (error != 0) {
        live_workers.fetch_sub(1);
        return error;
    }
    // Released only after a successful start; on the error path above, the unique_ptr still frees
    // the request.
    request.release();  // owned by the thread now
    return WorkerThread(thread, std::move(abnormal));
}

WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : thread_(other.thread_), abnormal_(std::move(other.abnormal_)), joinable_(other.joinable_) {
    // The moved-from handle must not detach the thread in its destructor, as the new handle owns
    // it.
    other.joinable_ = false;
}

WorkerThread::~WorkerThread() {
    if (joinable_) platform::detach_thread(thread_);
}

bool WorkerThread::join() {
    if (joinable_) {
        platform::join_thread(thread_);
        joinable_ = false;
    }
    // Read after the join, when the worker can no longer set it. A second call skips the join and
    // gives the same answer.
    return abnormal_ && abnormal_->load();
}

// A missing value and one that does not parse as a number both give the default.
std::size_t stack_size_from(const std::optional<std::string>& value) {
    if (!value) return DEFAULT_STACK_SIZE;
    const auto parsed = parse_number(*value);
    if (const auto* bytes = std::get_if<std::uint64_t>(&parsed)) {
        return static_cast<std::size_t>(*bytes);
    }
    return DEFAULT_STACK_SIZE;
}

// The largest of the three wins, so a small setting cannot go below the floor or the platform's
// minimum. Worked out at the first call and kept, so later changes to the environment have no
// effect.
std::size_t worker_stack_size() {
    static const std::size_t size =
        std::max({stack_size_from(ProcessEnvironment{}.get(ENV_MIN_STACK)), MIN_STACK_FLOOR,
                  platform::minimum_thread_stack()});
    return size;
}

std::size_t live_worker_count() { return live_workers.load(); }

}  // namespace testrun
