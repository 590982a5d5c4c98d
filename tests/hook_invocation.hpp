// Running `vesk hook-check` the way the plugin's host does, and what it left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace primer {

// Names the hook's path: PRIMER_BIN_vesk.
inline constexpr std::string_view HOOK_PATH_VARIABLE_PREFIX = "PRIMER_BIN_";
// A program (and its first arguments, split at single spaces) to start the hook
// through, such as "valgrind -q".
inline constexpr std::string_view HOOK_RUNNER_VARIABLE = "PRIMER_HOOK_RUNNER";
// Whole seconds one hook run may take (0: no bound); unset, the default.
inline constexpr std::string_view HOOK_TIMEOUT_VARIABLE = "PRIMER_HOOK_TIMEOUT";
inline constexpr std::uint64_t DEFAULT_HOOK_TIMEOUT_SECONDS = 30;
// "pid": each hook run in a PID namespace of its own, so that whatever it
// starts ends with it, even where /proc cannot be read; unset or empty: none.
inline constexpr std::string_view HOOK_ISOLATION_VARIABLE = "PRIMER_HOOK_ISOLATION";

// How the child ended.
struct ExitStatus {
    bool exited = true;      // false: ended by a signal
    std::uint32_t code = 0;  // exit code when exited
    int signal = 0;          // signal number otherwise

    bool success() const noexcept { return exited && code == 0; }
    // "ExitStatus(ExitStatus(2))"; for a signal, "ExitStatus(signal: 9 (SIGKILL))".
    std::string render() const;
};

// Each stream keeps at most its first 1 MiB, for failure texts; a stream that
// had more ends with the line "[N more bytes not kept]" after them, so every
// failure text that shows it says so. Whether the primer was shown, and the
// envelope, are read from all of standard output, however much.
struct HookOutput {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::uint64_t stdout_not_kept = 0;
    std::uint64_t stderr_not_kept = 0;
    bool primer_shown = false;                    // PRIMER_MARKER, as OutputScanner judges it
    std::optional<std::string> envelope_context;  // of the first envelope line
};

struct HookCommand {
    std::string program;
    std::vector<std::string> leading_arguments;  // from the runner prefix
};

using ExtraEnv = std::span<const std::pair<std::string_view, std::string_view>>;

// Finds the executable: the PRIMER_BIN_<name> variable, else beside the suite
// executable (the parent when that directory is "deps"). Ends the scenario with
// a failure notice when it is not there or not a regular file. A path without a
// slash comes back as "./" and the path, so the file checked is the one started.
HookCommand locate_hook_executable(std::string_view name);

// Runs `vesk hook-check` with the payload on standard input and waits for it,
// at most PRIMER_HOOK_TIMEOUT seconds: at that bound the hook and its process
// group are killed and the scenario fails with a notice. Whatever the hook
// left running in its group is killed before this returns.
HookOutput run_hook_check(const std::filesystem::path& home, std::string_view payload,
                          ExtraEnv extra = {});

}  // namespace primer
