// Finding the hook's PreToolUse envelope in its standard output.
#include <nlohmann/json.hpp>

#include "readers.hpp"

namespace primer {
namespace {

constexpr std::string_view ENVELOPE_EVENT = "PreToolUse";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Calls `visit` with each line in order until it returns true. Lines end at a
// line feed, which takes a carriage return just before it along; a final line
// without a line feed counts when it is not empty.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            visit(text);
            return;
        }
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (visit(line)) return;
        text.remove_prefix(end + 1);
    }
}

// Only an object can hold the envelope, so a line whose first byte after JSON
// white space is not "{" is passed over without asking the JSON reader, which
// would build an error message for every log line.
bool may_hold_object(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && line[first] == '{';
}

// One strict JSON document, or nothing. The reader would skip a leading
// byte-order mark, which JSON text does not allow, and would take a NUL byte
// for the end of its input, so that a line like `{...}` NUL `junk` parsed as
// its first value; a raw NUL is JSON nowhere (escaped in strings, not white
// space outside them). Both are refused here.
// (A blank line needs no test of its own: it never parses.)
std::optional<nlohmann::json> parse_line(std::string_view line) {
    if (line.starts_with(BYTE_ORDER_MARK) || line.find('\0') != std::string_view::npos) return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The member `name` of `value` when `value` is an object that has it.
const nlohmann::json* member(const nlohmann::json& value, const char* name) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

// The hookSpecificOutput of `line` when the line is a PreToolUse envelope.
std::optional<nlohmann::json> envelope_output(std::string_view line) {
    if (!may_hold_object(line)) return std::nullopt;
    const std::optional<nlohmann::json> value = parse_line(line);
    if (!value) return std::nullopt;
    const nlohmann::json* output = member(*value, "hookSpecificOutput");
    const nlohmann::json* event = output ? member(*output, "hookEventName") : nullptr;
    if (event == nullptr || !event->is_string() ||
        event->get_ref<const std::string&>() != ENVELOPE_EVENT) {
        return std::nullopt;
    }
    return *output;
}

// The envelope's additionalContext when it is a string.
std::optional<std::string> string_context(const nlohmann::json& output) {
    const nlohmann::json* context = member(output, "additionalContext");
    if (context == nullptr || !context->is_string()) return std::nullopt;
    return context->get<std::string>();
}

}  // namespace

std::optional<std::string> find_additional_context(std::string_view decoded_stdout) {
    std::optional<std::string> found;
    for_each_line(decoded_stdout, [&found](std::string_view line) {
        const std::optional<nlohmann::json> output = envelope_output(line);
        if (!output) return false;
        // The first envelope settles the result, context or not.
        found = string_context(*output);
        return true;
    });
    return found;
}

bool output_shows(std::string_view decoded_stdout, std::string_view marker) {
    if (decoded_stdout.find(marker) != std::string_view::npos) return true;
    bool shown = false;
    for_each_line(decoded_stdout, [&](std::string_view line) {
        const std::optional<nlohmann::json> output = envelope_output(line);
        if (!output) return false;
        const std::optional<std::string> context = string_context(*output);
        shown = context && context->find(marker) != std::string::npos;
        return shown;
    });
    return shown;
}

}  // namespace primer
