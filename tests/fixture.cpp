#include "fixture.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "home.hpp"
#include "home_removal.hpp"
#include "hook_processes.hpp"
#include "reaper.hpp"
#include "system.hpp"
#include "testrun/early_end.hpp"
#include "testrun/failure.hpp"
#include "testrun/utf8.hpp"

namespace fs = std::filesystem;

namespace primer {

// Constant-initialised wherever std::mutex can be (not with Windows' pthreads).
PoisonableLock ENV_LOCK;

EnvLockGuard::EnvLockGuard(PoisonableLock& lock)
    : lock_(lock), uncaught_at_start_(std::uncaught_exceptions()) {
    // A poisoned mark left by an earlier failure changes nothing here.
    lock_.mutex_.lock();
}

EnvLockGuard::~EnvLockGuard() {
    if (std::uncaught_exceptions() > uncaught_at_start_)
        lock_.poisoned_.store(true, std::memory_order_relaxed);
    lock_.mutex_.unlock();
}

EnvLockGuard lock_env() { return EnvLockGuard(ENV_LOCK); }

namespace {

constexpr std::string_view HOME_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view HOME_PREFIX = ".tmp";
constexpr std::size_t HOME_RANDOM_CHARS = 6;
constexpr int HOME_ATTEMPTS = 65536;
constexpr int RESEED_BEFORE_ATTEMPT = 3;
// The suite's notice for an error result nobody expected to handle.
constexpr std::string_view UNEXPECTED_ERROR = "unexpected error result";

[[noreturn]] void fail_home_creation(const fs::path& path, std::string_view error) {
    std::string message(UNEXPECTED_ERROR);
    message += ": PathError { path: ";
    message += testrun::debug_quote(path_text(path));
    message += ", error: ";
    message += error;
    message += " }";
    testrun::fail(std::move(message));
}

std::mt19937_64& home_name_generator() {
    // Cheap seed: collisions only cost another attempt, and a few of them
    // bring in the operating system's random source.
    static std::atomic<std::uint64_t> streams{0};
    thread_local std::mt19937_64 generator(
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        std::hash<std::thread::id>{}(std::this_thread::get_id()) ^ (streams.fetch_add(1) << 48));
    return generator;
}

void reseed_from_os(std::mt19937_64& generator) {
    if (const std::optional<std::uint64_t> seed = random_from_os()) generator.seed(*seed);
}

// Checked here rather than by temp_directory_path, whose error differs between
// standard libraries (a missing directory is "not found" in GCC's and "not a
// directory" in LLVM's) and carries no path.
fs::path temporary_base() {
    fs::path base = configured_temporary_directory();
    const SysResult<FileType> type = file_type_of(base);
    if (!type) fail_home_creation(base, describe_error(type.error()));
    if (*type != FileType::Directory)
        fail_home_creation(base, describe_error(SYSTEM_ERRORS.not_a_directory));
    std::error_code ec;
    if (!base.is_absolute()) {
        const fs::path cwd = fs::current_path(ec);
        if (ec) fail_home_creation(base, describe_error(ec.value()));
        base = cwd / base;
    }
    return base;
}

// Homes still owned by scenarios, each with the descriptors it is removed
// through. A run that ends early (an interruption, fail-fast, an output
// error) leaves scenarios running; its clean-up removes their homes so that
// none is left behind.
struct LiveHome {
    UniqueFd parent_fd;  // the temporary directory, as it was when the home was made
    UniqueFd home_fd;
    std::string name;                 // the home's entry in the temporary directory
    std::uint64_t reaper_ticket = 0;  // the reaper removes it if the suite dies first
};

struct LiveHomes {
    std::mutex mutex;
    std::map<fs::path, LiveHome> homes;
    bool closing = false;
};

LiveHomes& live_homes() {
    // Never destroyed: abandoned scenarios may still use it while the process ends.
    static LiveHomes* homes = new LiveHomes;
    return *homes;
}

// Called with the registry locked, so that remove_live_homes never returns
// while a removal it did not see is still under way.
void remove_live_home(const fs::path& path, LiveHome& home) noexcept {
    const RemovalResult removal =
        remove_home_at(home.parent_fd.get(), home.name.c_str(), home.home_fd.get());
    if (!removal.gone) report_home_left(path_text(path), removal.trouble);
    reaper::forget_home(home.reaper_ticket);
    home.home_fd.reset();
    home.parent_fd.reset();
}

void remove_live_homes() noexcept {
    LiveHomes& homes = live_homes();
    std::lock_guard lock(homes.mutex);
    homes.closing = true;
    for (auto& [path, home] : homes.homes) remove_live_home(path, home);
    homes.homes.clear();
}

// Hooks first: a hook still running could otherwise write into a home again
// after it was removed.
void end_scenarios_early() noexcept {
    kill_live_hook_groups();
    remove_live_homes();
}

void end_scenarios_on_early_end() {
    static std::once_flag once;
    std::call_once(once, [] { testrun::at_early_end(end_scenarios_early); });
}

}  // namespace

UniqueFd open_live_home(const fs::path& path) noexcept {
    LiveHomes& homes = live_homes();
    std::lock_guard lock(homes.mutex);
    const auto it = homes.homes.find(path);
    if (it == homes.homes.end()) return {};
    SysResult<UniqueFd> copy = duplicate(it->second.home_fd.get());
    return copy ? std::move(*copy) : UniqueFd();
}

ScenarioHome::ScenarioHome() {
    end_scenarios_on_early_end();
    const fs::path base = temporary_base();
    // Only a place to make entries in: search permission is all it needs.
    SysResult<UniqueFd> base_fd = open_directory_for_search(base, true);
    if (!base_fd) fail_home_creation(base, describe_error(base_fd.error()));
    std::mt19937_64& generator = home_name_generator();
    std::uniform_int_distribution<std::size_t> pick(0, HOME_ALPHABET.size() - 1);
    for (int attempt = 0; attempt < HOME_ATTEMPTS; ++attempt) {
        if (attempt == RESEED_BEFORE_ATTEMPT) reseed_from_os(generator);
        std::string name(HOME_PREFIX);
        for (std::size_t i = 0; i < HOME_RANDOM_CHARS; ++i) name += HOME_ALPHABET[pick(generator)];
        fs::path candidate = base / name;
        LiveHomes& homes = live_homes();
        std::unique_lock lock(homes.mutex);
        if (homes.closing) {
            lock.unlock();
            base_fd->reset();
            testrun::fail("the run is ending; no new scenario home is created");
        }
        NewHome made = make_home(base_fd->get(), name.c_str());
        const int error = made.error;
        if (error == 0) {
            homes.homes.emplace(candidate, LiveHome{std::move(*base_fd), std::move(made.home_fd),
                                                    name, made.reaper_ticket});
            path_ = std::move(candidate);
            return;
        }
        lock.unlock();
        if (home_name_taken(error)) continue;
        base_fd->reset();
        fail_home_creation(candidate, describe_error(error));
    }
    base_fd->reset();
    fail_home_creation(
        base, R"(Custom { kind: AlreadyExists, error: "too many temporary files exist" })");
}

ScenarioHome::~ScenarioHome() {
    LiveHomes& homes = live_homes();
    std::lock_guard lock(homes.mutex);
    const auto node = homes.homes.extract(path_);
    // Empty when remove_live_homes has removed it already.
    if (!node.empty()) remove_live_home(path_, node.mapped());
}

namespace {

std::optional<std::string> read_unicode_variable(std::string_view name) {
    std::optional<std::string> value = environment_variable(name);
    if (!value || !testrun::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

void set_variable(std::string_view name, std::string_view value) {
    if (const int error = set_environment_variable(name, value); error != 0) {
        testrun::fail("failed to set environment variable `" + testrun::debug_quote(name) +
                      "` to `" + testrun::debug_quote(value) + "`: " + describe_error(error));
    }
}

void remove_variable(std::string_view name) {
    if (const int error = remove_environment_variable(name); error != 0) {
        testrun::fail("failed to remove environment variable `" + testrun::debug_quote(name) +
                      "`: " + describe_error(error));
    }
}

// Restoring cannot be refused: the names are fixed and the saved values came
// out of the environment itself. A destructor must not throw in any case.
void restore_variable(std::string_view name, const std::optional<std::string>& saved) noexcept {
    if (saved) {
        set_environment_variable(name, *saved);
    } else {
        remove_environment_variable(name);
    }
}

}  // namespace

EnvGuard::EnvGuard(const fs::path& home, const fs::path& plugin_root,
                   std::optional<std::string_view> version)
    : saved_home_(read_unicode_variable(HOME_VARIABLE)),
      saved_plugin_root_(read_unicode_variable(PLUGIN_ROOT_VARIABLE)),
      saved_version_(read_unicode_variable(VERSION_VARIABLE)) {
    try {
        set_variable(HOME_VARIABLE, path_text(home));
        set_variable(PLUGIN_ROOT_VARIABLE, path_text(plugin_root));
        if (version) {
            set_variable(VERSION_VARIABLE, *version);
        } else {
            remove_variable(VERSION_VARIABLE);
        }
    } catch (...) {
        // No destructor runs for a half-made guard: undo what was set.
        restore_variable(HOME_VARIABLE, saved_home_);
        restore_variable(PLUGIN_ROOT_VARIABLE, saved_plugin_root_);
        restore_variable(VERSION_VARIABLE, saved_version_);
        throw;
    }
}

EnvGuard::~EnvGuard() {
    restore_variable(HOME_VARIABLE, saved_home_);
    restore_variable(PLUGIN_ROOT_VARIABLE, saved_plugin_root_);
    restore_variable(VERSION_VARIABLE, saved_version_);
}

}  // namespace primer
