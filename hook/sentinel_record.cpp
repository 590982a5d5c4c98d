/*
 * Converts between a version and its JSON record; unusable content gives nullopt, not an
 * exception.
 */
#include "sentinel_record.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "sentinel.hpp"

namespace vesk {

std::string record_text(const std::string& version) {
    return nlohmann::json{{"version", version}}.dump();
}

std::size_t read_bound(const std::string& record) {
    return std::max(MAX_SENTINEL_BYTES, record.size());
}

std::optional<std::string> recorded_version(std::string_view content, std::size_t most) {
    // Readers ask for `most` + 1 bytes, so an overlong file is caught here, not truncated.
    if (content.size() > most) return std::nullopt;
    if (content.find('\0') != std::string_view::npos) return std::nullopt;
    const auto record = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
    // A failed parse gives a discarded value, which is no object either.
    if (!record.is_object()) return std::nullopt;
    const auto version = record.find("version");
    if (version == record.end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
}

}  // namespace vesk
