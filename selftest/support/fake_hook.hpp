// Fake hooks for our own tests: a shell script standing in for `vesk`, written
// into a private directory and named by PRIMER_BIN_vesk while the object lives.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/private_dir.hpp"
#include "support/scoped_variable.hpp"

namespace selftest {

class FakeHook {
public:
    // `shell_body` runs under /bin/sh with the hook's arguments; it sees the
    // environment the suite gives the hook (KVR_HOME, ...).
    explicit FakeHook(std::string_view shell_body);
    FakeHook(const FakeHook&) = delete;
    FakeHook& operator=(const FakeHook&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // A scratch directory beside the script where the hook may leave records
    // for the test (exported to the hook as FAKE_HOOK_RECORDS).
    const std::filesystem::path& records() const noexcept { return records_; }

private:
    PrivateDir dir_{"fakehook"};
    std::filesystem::path path_;
    std::filesystem::path records_;
    // Declared last: the variables are put back before the script goes.
    ScopedVariable variables_;
};

// A JSON line the suite reads as the PreToolUse envelope with `context`
// (which must already be JSON-escaped), followed by a line feed.
std::string envelope_line(std::string_view escaped_context);

}  // namespace selftest
