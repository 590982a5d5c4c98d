// How a scenario's result becomes the verdict of its registry entry. A scenario
// that returns nothing has termination code 0; only code 0 means success, any
// other code is reported with a fixed message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace primer {

// Calls the scenario and turns what it returns into a termination code: no
// result is 0, a result that carries a code is that code.
template <class Scenario>
std::int32_t run_for_termination_code(Scenario&& scenario) {
    if constexpr (std::is_void_v<std::invoke_result_t<Scenario&>>) {
        scenario();
        return 0;
    } else {
        return static_cast<std::int32_t>(scenario());
    }
}

inline std::optional<std::string> verdict_of_termination_code(std::int32_t code) {
    if (code == 0) return std::nullopt;
    return "the test returned a termination value with a non-zero status code (" +
           std::to_string(code) + ") which indicates a failure";
}

// The body of a registry entry. A failure notice raised by the scenario passes
// through unchanged: the runner reports its text, never the code message.
template <auto scenario>
std::optional<std::string> run_operation() {
    return verdict_of_termination_code(run_for_termination_code(scenario));
}

}  // namespace primer
