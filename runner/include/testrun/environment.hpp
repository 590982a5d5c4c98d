// How the runner reads environment variables: through this interface, so that
// tests can hand it any environment without touching the process's own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testrun {

class Environment {
public:
    virtual ~Environment() = default;
    // The value, or nothing when the variable is unset or not valid UTF-8.
    virtual std::optional<std::string> get(std::string_view name) const = 0;
};

class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override;
};

class MapEnvironment final : public Environment {
public:
    MapEnvironment() = default;
    MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> values)
        : values_(values) {}
    void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
    std::optional<std::string> get(std::string_view name) const override;

private:
    std::map<std::string, std::string, std::less<>> values_;
};

// Names of the runner's own variables.
inline constexpr std::string_view ENV_NOCAPTURE = "TESTRUN_NOCAPTURE";
inline constexpr std::string_view ENV_SHUFFLE = "TESTRUN_SHUFFLE";
inline constexpr std::string_view ENV_SHUFFLE_SEED = "TESTRUN_SHUFFLE_SEED";
inline constexpr std::string_view ENV_TIME_UNIT = "TESTRUN_TIME_UNIT";
inline constexpr std::string_view ENV_TIME_INTEGRATION = "TESTRUN_TIME_INTEGRATION";
inline constexpr std::string_view ENV_TIME_DOC = "TESTRUN_TIME_DOC";
inline constexpr std::string_view ENV_UNSTABLE = "TESTRUN_UNSTABLE";
inline constexpr std::string_view ENV_THREADS = "TESTRUN_THREADS";
inline constexpr std::string_view ENV_MIN_STACK = "TESTRUN_MIN_STACK";
inline constexpr std::string_view ENV_BACKTRACE = "TESTRUN_BACKTRACE";

}  // namespace testrun
