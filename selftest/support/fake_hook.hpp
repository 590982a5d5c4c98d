// Fake hooks for our own tests: a shell script standing in for `vesk`, written
// into a private directory and named by PRIMER_BIN_vesk while the object lives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace selftest {

class FakeHook {
public:
    // `shell_body` runs under /bin/sh with the hook's arguments; it sees the
    // environment the suite gives the hook (KVR_HOME, ...).
    explicit FakeHook(std::string_view shell_body);
    ~FakeHook();
    FakeHook(const FakeHook&) = delete;
    FakeHook& operator=(const FakeHook&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // A scratch directory beside the script where the hook may leave records
    // for the test (exported to the hook as FAKE_HOOK_RECORDS).
    const std::filesystem::path& records() const noexcept { return records_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
    std::filesystem::path records_;
    std::optional<std::string> saved_bin_;
    std::optional<std::string> saved_records_;
};

// A JSON line the suite reads as the PreToolUse envelope with `context`
// (which must already be JSON-escaped), followed by a line feed.
std::string envelope_line(std::string_view escaped_context);

}  // namespace selftest
