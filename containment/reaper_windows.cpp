// No helper process yet on Windows: every hook run's Job Object ends what the
// hook started when the suite dies (child_process_windows.cpp), and homes are
// made and removed by the suite itself, so every call answers that no helper
// runs.
#include "reaper.hpp"

namespace primer::reaper {

void start() noexcept {}
void finish() noexcept {}
ProcessId reaper_pid() noexcept { return 0; }
bool owns_children() noexcept { return false; }
std::optional<MadeHome> make_home(NativeHandle, const char*) noexcept { return std::nullopt; }
void forget_home(std::uint64_t) noexcept {}
std::optional<SysResult<ProcessId>> start_hook(const HookStart&) noexcept { return std::nullopt; }
std::optional<HookEnd> end_hook(ProcessId) noexcept { return std::nullopt; }
std::optional<SweepResult> kill_all_hooks() noexcept { return std::nullopt; }

}  // namespace primer::reaper
