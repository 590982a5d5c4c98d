#include "testrun/environment.hpp"

#include <cstdlib>
#include <string>

#include "testrun/utf8.hpp"

namespace testrun {
namespace {

// A value that is not valid Unicode text counts as not set.
std::optional<std::string> usable(std::string_view value) {
    if (!is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
    // A name with a NUL byte cannot name any variable.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return usable(value);
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return usable(found->second);
}

}  // namespace testrun
