// The early-end clean-ups: registered by tests, run once by whatever ends the
// run early (interruption.cpp, interruption_windows.cpp, the process entry).
#include <mutex>
#include <vector>

#include "testrun/early_end.hpp"

namespace testrun {
namespace {

struct Cleanups {
    std::mutex mutex;
    std::vector<EarlyEndCleanup> functions;
    bool ran = false;
    std::once_flag once;
};

Cleanups& cleanups() {
    // Never destroyed: abandoned tests may register while the process ends.
    static auto* registered = new Cleanups;
    return *registered;
}

}  // namespace

void at_early_end(EarlyEndCleanup cleanup) {
    Cleanups& registered = cleanups();
    std::unique_lock lock(registered.mutex);
    for (const EarlyEndCleanup known : registered.functions) {
        if (known == cleanup) return;
    }
    registered.functions.push_back(cleanup);
    if (registered.ran) {
        lock.unlock();
        cleanup();
    }
}

void run_early_end_cleanups() noexcept {
    Cleanups& registered = cleanups();
    std::call_once(registered.once, [&registered] {
        std::vector<EarlyEndCleanup> functions;
        {
            std::lock_guard lock(registered.mutex);
            registered.ran = true;
            functions = registered.functions;
        }
        for (const EarlyEndCleanup cleanup : functions) cleanup();
    });
}

}  // namespace testrun
