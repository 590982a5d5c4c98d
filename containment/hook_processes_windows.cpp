#include "hook_processes.hpp"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace primer {
namespace {

// The jobs of hook runs still going on. Never destroyed: a run abandoned at
// the process's end may still use it.
struct LiveJobs {
    std::mutex mutex;
    std::vector<NativeHandle> jobs;
    bool ending = false;
};

LiveJobs& live_jobs() {
    static auto* jobs = new LiveJobs;
    return *jobs;
}

}  // namespace

int start_live_job(NativeHandle job, const std::function<void()>& start) {
    LiveJobs& live = live_jobs();
    std::lock_guard lock(live.mutex);
    if (live.ending) return RUN_ENDING;
    live.jobs.reserve(live.jobs.size() + 1);
    start();
    live.jobs.push_back(job);
    return 0;
}

void forget_live_job(NativeHandle job) noexcept {
    LiveJobs& live = live_jobs();
    std::lock_guard lock(live.mutex);
    std::erase(live.jobs, job);
}

void kill_live_hook_groups() noexcept {
    LiveJobs& live = live_jobs();
    std::lock_guard lock(live.mutex);
    live.ending = true;
    // Each run waits for its hook, sees it end and ends its job itself.
    for (const NativeHandle job : live.jobs) ::TerminateJobObject(job, 1);
}

}  // namespace primer
