// find_additional_context over arbitrary decoded output: it never throws, and
// agrees with a plain restatement of the line rule built on nlohmann's reader.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "readers.hpp"
#include "reference_utf8.hpp"
#include "testrun/utf8.hpp"

namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool blank(std::string_view line) {
    for (const char32_t c : fuzzref::decode_code_points(line)) {
        if (!is_unicode_space(c)) return false;
    }
    return true;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::string> reference_context(std::string_view text) {
    for (const std::string_view line : lines_of(text)) {
        if (blank(line)) continue;
        // RFC 8259 text has no byte-order mark, which nlohmann would skip.
        if (line.starts_with("\xEF\xBB\xBF")) continue;
        const auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded() || !value.is_object()) continue;
        const auto specific = value.find("hookSpecificOutput");
        if (specific == value.end() || !specific->is_object()) continue;
        const auto event = specific->find("hookEventName");
        if (event == specific->end() || !event->is_string() ||
            event->get<std::string>() != "PreToolUse") {
            continue;
        }
        const auto context = specific->find("additionalContext");
        if (context == specific->end() || !context->is_string()) return std::nullopt;
        return context->get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The suite hands the reader decoded output, never raw bytes.
    const std::string text =
        testrun::decode_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    std::optional<std::string> found;
    try {
        found = primer::find_additional_context(text);
    } catch (...) {
        fuzzref::property_failed("find_additional_context threw");
    }
    fuzzref::require(found == reference_context(text),
                     "find_additional_context disagrees with the reference line rule");
    return 0;
}
