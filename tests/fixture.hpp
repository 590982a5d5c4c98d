// What isolates a scenario: the process-wide lock, a fresh temporary home and
// the guard that points the plugin's variables at it.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "native_handle.hpp"

namespace primer {

inline constexpr std::string_view OVERRIDE_VERSION = "9.9.9";

// The plugin's variables that EnvGuard points at the scenario home.
inline constexpr std::string_view HOME_VARIABLE = "KVR_HOME";
inline constexpr std::string_view PLUGIN_ROOT_VARIABLE = "CLAUDE_PLUGIN_ROOT";
inline constexpr std::string_view VERSION_VARIABLE = "KVR_OVERRIDE_PKG_VERSION";

// A non-re-entrant lock that remembers (and then ignores) that a holder's
// scenario failed while holding it.
class PoisonableLock {
public:
    PoisonableLock() noexcept = default;
    bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

private:
    friend class EnvLockGuard;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

class EnvLockGuard {
public:
    explicit EnvLockGuard(PoisonableLock& lock);
    ~EnvLockGuard();  // marks the lock poisoned when a failure is unwinding
    EnvLockGuard(const EnvLockGuard&) = delete;
    EnvLockGuard& operator=(const EnvLockGuard&) = delete;

private:
    PoisonableLock& lock_;
    int uncaught_at_start_;
};

extern PoisonableLock ENV_LOCK;

// Takes ENV_LOCK, waiting while another scenario holds it.
[[nodiscard]] EnvLockGuard lock_env();

// A fresh directory ".tmpXXXXXX" (mode 0700) in the system temporary
// directory, removed with everything in it when dropped. It is made by the
// suite's reaper when one runs (reaper.hpp), which so knows it before it
// exists. The home is held by a descriptor from its creation and removed
// through it (home_removal.hpp):
// links inside are removed, never followed, and if the hook moved the home or
// put something else in its place, nothing outside the home is touched. A
// home that cannot be removed is named in one line on standard error.
class ScenarioHome {
public:
    ScenarioHome();  // ends the scenario with a failure notice when it cannot
    ~ScenarioHome();
    ScenarioHome(const ScenarioHome&) = delete;
    ScenarioHome& operator=(const ScenarioHome&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// A new descriptor (O_CLOEXEC) of the live scenario home whose path is exactly
// `path`, for reading it without going through the path again; owning nothing
// when no live home has that path.
UniqueFd open_live_home(const std::filesystem::path& path) noexcept;

// Sets KVR_HOME, CLAUDE_PLUGIN_ROOT and KVR_OVERRIDE_PKG_VERSION (or removes the
// last when no version is given) and puts the former values back when dropped.
class EnvGuard {
public:
    EnvGuard(const std::filesystem::path& home, const std::filesystem::path& plugin_root,
             std::optional<std::string_view> version);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::optional<std::string> saved_home_;
    std::optional<std::string> saved_plugin_root_;
    std::optional<std::string> saved_version_;
};

}  // namespace primer
