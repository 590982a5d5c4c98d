/*
 * Starts POSIX threads that run a given function and remember whether an exception left it. spawn
 * packs the function, its name and a shared flag into a heap request; worker_entry takes that over
 * on the new thread and sets the flag if the function throws. The handle later joins and reads the
 * flag, or detaches if it is destroyed unjoined. A process-wide count rises before a thread is
 * created and falls as it ends.
 */
#include "worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <climits>

#include "forced_unwind.hpp"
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

void* worker_entry(void* raw) {
    auto request = std::unique_ptr<StartRequest>(static_cast<StartRequest*>(raw));
    ::pthread_setname_np(::pthread_self(), system_thread_name(request->name).c_str());
    set_current_thread_name(request->name);
    const detail::FatalSignalScope crash_scope(request->name, request->stack_size);
    const auto abnormal = request->abnormal;
    try {
        request->body();
    } catch (...) {
        // An ordinary exception stops here and survives only as this flag; the thread then ends
        // normally through the cleanup below.
        abnormal->store(true);
        if (detail::is_forced_unwind()) {
            // Thread cancellation must run to its end.
            request.reset();
            live_workers.fetch_sub(1);
            throw;
        }
    }
    // Destroys the body and what it captured before the count falls, so whoever sees the count
    // drop knows this body is gone.
    request.reset();
    live_workers.fetch_sub(1);
    return nullptr;
}

}  // namespace

std::variant<WorkerThread, int> WorkerThread::spawn(std::string name,
                                                     std::function<void()> body) {
    pthread_attr_t attributes;
    if (const int error = ::pthread_attr_init(&attributes); error != 0) return error;
    const std::size_t stack_size = worker_stack_size();
    if (const int error = ::pthread_attr_setstacksize(&attributes, stack_size); error != 0) {
        ::pthread_attr_destroy(&attributes);
        return error;
    }
    auto abnormal = std::make_shared<std::atomic<bool>>(false);
    auto request = std::make_unique<StartRequest>(
        StartRequest{std::move(name), std::move(body), abnormal, stack_size});
    // Counted before creation: a quick worker could otherwise subtract first and wrap the unsigned
    // count.
    live_workers.fetch_add(1);
    pthread_t thread{};
    const int error = ::pthread_create(&thread, &attributes, worker_entry, request.get());
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
        live_workers.fetch_sub(1);
        return error;
    }
    // The thread may already have deleted the request, so nothing here may read it after a
    // successful creation.
    request.release();  // owned by the thread now
    return WorkerThread(thread, std::move(abnormal));
}

WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : thread_(other.thread_), abnormal_(std::move(other.abnormal_)), joinable_(other.joinable_) {
    // Leaves one handle responsible, so the thread is not joined or detached twice.
    other.joinable_ = false;
}

WorkerThread::~WorkerThread() {
    if (joinable_) ::pthread_detach(thread_);
}

// A second call skips the wait and returns the flag again; a moved-from handle has no flag and
// gives false.
bool WorkerThread::join() {
    if (joinable_) {
        ::pthread_join(thread_, nullptr);
        joinable_ = false;
    }
    return abnormal_ && abnormal_->load();
}

std::size_t stack_size_from(const std::optional<std::string>& value) {
    if (!value) return DEFAULT_STACK_SIZE;
    const auto parsed = parse_number(*value);
    if (const auto* bytes = std::get_if<std::uint64_t>(&parsed)) {
        return static_cast<std::size_t>(*bytes);
    }
    return DEFAULT_STACK_SIZE;
}

// The variable is read once, at the first call, so later changes to it have no effect. A value of
// 1 is raised to the larger of the two floors.
std::size_t worker_stack_size() {
    static const std::size_t size =
        std::max({stack_size_from(ProcessEnvironment{}.get(ENV_MIN_STACK)), MIN_STACK_FLOOR,
                  static_cast<std::size_t>(PTHREAD_STACK_MIN)});
    return size;
}

std::string system_thread_name(std::string_view name) {
    constexpr std::size_t LIMIT = 15;  // the kernel keeps 16 bytes with the terminator
    if (name.size() <= LIMIT) return std::string(name);
    // With 14 ASCII bytes and then a two-byte character, name[15] is a continuation byte, so the
    // cut moves to 14 and drops the whole character.
    std::size_t cut = LIMIT;
    // Back up over UTF-8 continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

std::size_t live_worker_count() { return live_workers.load(); }

}  // namespace testrun
