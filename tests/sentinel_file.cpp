// The sentinel file the hook leaves in the home: reading it back, and writing
// one before a run.
#include <optional>
#include <string>
#include <utility>

#include "fixture.hpp"

#include "sentinel_file.hpp"
#include "system.hpp"
#include "testrun/failure.hpp"
#include "testrun/utf8.hpp"

namespace primer {
namespace {

constexpr std::string_view SENTINEL_FILE_NAME = "last-seen-version.json";

// The directory that holds the sentinel: the live home's own descriptor, so a
// home the hook replaced by a link is never read through; otherwise the path,
// opened without following a link at its end.
SysResult<UniqueFd> open_home_directory(const std::filesystem::path& home) noexcept {
    UniqueFd fd = open_live_home(home);
    if (fd.is_open()) return fd;
    return open_directory_for_search(home, false);
}

}  // namespace

std::optional<std::string> read_sentinel_file(const std::filesystem::path& home) {
    const SysResult<UniqueFd> directory = open_home_directory(home);
    if (!directory) return std::nullopt;
    SysResult<std::string> content = read_regular_file_at(
        directory->get(), std::string(SENTINEL_FILE_NAME), SENTINEL_READ_LIMIT);
    if (!content) return std::nullopt;
    if (content->size() > SENTINEL_READ_LIMIT) return std::nullopt;
    if (!testrun::is_valid_utf8(*content)) return std::nullopt;
    return std::move(*content);
}

void write_sentinel_file(const std::filesystem::path& home, std::string_view version) {
    const std::filesystem::path path = home / SENTINEL_FILE_NAME;
    std::string text = R"({"version":")";
    text += version;
    text += R"("})";

    const auto fail_with = [&](int error) {
        testrun::fail("failed to write sentinel file " + testrun::debug_quote(path_text(path)) +
                      ": " + describe_error(error));
    };
    const SysResult<UniqueFd> directory = open_home_directory(home);
    if (!directory) fail_with(directory.error());
    if (const int error = write_file_at(directory->get(), std::string(SENTINEL_FILE_NAME), text);
        error != 0) {
        fail_with(error);
    }
}

}  // namespace primer
