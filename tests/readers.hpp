// Readers of what the hook leaves behind. They never fail: whatever cannot be
// read counts as nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "testrun/utf8.hpp"  // decode_lossy

namespace primer {

using testrun::decode_lossy;

// The additionalContext of the first line whose hookSpecificOutput.hookEventName
// is "PreToolUse"; nothing when there is none or its context is not a string.
std::optional<std::string> find_additional_context(std::string_view decoded_stdout);

// The whole content of <home>/last-seen-version.json, when it is valid UTF-8.
std::optional<std::string> read_sentinel_file(const std::filesystem::path& home);

// Writes {"version":"<version>"} to <home>/last-seen-version.json; ends the
// scenario with a failure notice when it cannot.
void write_sentinel_file(const std::filesystem::path& home, std::string_view version);

}  // namespace primer
