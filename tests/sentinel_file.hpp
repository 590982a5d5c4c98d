// The reader and writer of the sentinel file the hook leaves in a home. The
// reader never fails: whatever cannot be read counts as nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace primer {

// Sentinels larger than this read as nothing: a hook cannot make the suite
// read without bound.
inline constexpr std::size_t SENTINEL_READ_LIMIT = std::size_t{1} << 20;  // 1 MiB

// The whole content of <home>/last-seen-version.json, when it is a regular
// file (not a link, FIFO, device or directory) of at most SENTINEL_READ_LIMIT
// bytes of valid UTF-8; nothing otherwise. It never blocks. For a live
// scenario home the file is opened through the home's descriptor, so a home
// the hook moved or replaced by a link is never read through its path.
std::optional<std::string> read_sentinel_file(const std::filesystem::path& home);

// Writes {"version":"<version>"} to <home>/last-seen-version.json (through the
// home's descriptor when it is a live scenario home, and never through a link
// at the file's name); ends the scenario with a failure notice when it cannot.
void write_sentinel_file(const std::filesystem::path& home, std::string_view version);

}  // namespace primer
