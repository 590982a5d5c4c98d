// Variables of this process set (or removed) for one scope and put back
// afterwards, for tests of code that reads the process environment itself.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace selftest {

class ScopedVariable {
public:
    // Nothing changed yet; set() changes variables for the scope.
    ScopedVariable() = default;
    // A null value (or nothing) removes the variable for the scope.
    ScopedVariable(std::string name, const char* value) { set(std::move(name), value); }
    ScopedVariable(std::string name, const std::optional<std::string>& value) {
        set(std::move(name), value);
    }
    // Every variable back as it was before its first change, the latest
    // change undone first.
    ~ScopedVariable() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            put(it->first, it->second ? it->second->c_str() : nullptr);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

    void set(std::string name, const char* value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        put(name, value);
    }
    void set(std::string name, const std::optional<std::string>& value) {
        set(std::move(name), value ? value->c_str() : nullptr);
    }

private:
    static void put(const std::string& name, const char* value) {
#ifdef _WIN32  // no setenv; an empty value removes the variable
        ::_putenv_s(name.c_str(), value != nullptr ? value : "");
#else
        if (value != nullptr) {
            ::setenv(name.c_str(), value, 1);
        } else {
            ::unsetenv(name.c_str());
        }
#endif
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace selftest
