// The portable POSIX build has no reaper (reaper.hpp): without a child
// subreaper, the processes a hook starts are not kept below it, and without
// SOCK_SEQPACKET and PR_SET_PDEATHSIG its protocol and its watch would need
// another shape (docs/porting.md). Every call answers that no reaper runs, so
// the suite makes its homes and starts and ends its hooks itself; a suite
// killed by SIGKILL may then leave homes and hook processes behind
// (guarantees.hpp says so once per run).
#include "reaper.hpp"

#include <atomic>

namespace primer::reaper {
namespace {

std::atomic<bool> started{false};

}  // namespace

// Only notes that this process is the suite: every child it has is a hook.
void start() noexcept { started.store(true); }

void finish() noexcept {}

pid_t reaper_pid() noexcept { return 0; }

// Not a subreaper here: what a hook starts stays below the suite only while
// the hook's own line of parents lasts, which is all a sweep can find.
bool owns_children() noexcept { return started.load(); }

std::optional<MadeHome> make_home(int, const char*) noexcept { return std::nullopt; }

void forget_home(std::uint64_t) noexcept {}

std::optional<SysResult<ProcessId>> start_hook(const HookStart&) noexcept { return std::nullopt; }

std::optional<HookEnd> end_hook(pid_t) noexcept { return std::nullopt; }

std::optional<SweepResult> kill_all_hooks() noexcept { return std::nullopt; }

}  // namespace primer::reaper
