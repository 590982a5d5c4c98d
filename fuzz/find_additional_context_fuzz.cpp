// find_additional_context over arbitrary decoded output: it never throws, and
// agrees with a restatement of the line rule; and the scanner fed raw output
// in pieces agrees with it. The restatement decides what is
// one JSON document with a grammar of its own, so it does not share the JSON
// library's blind spots (the library stops at a NUL byte as if its input ended
// there); the library only reads members out of lines the grammar accepted.
// Each input is checked twice: as hook output itself, and as the choices of a
// generator that writes envelope lines with NUL bytes before, inside and after
// their values, which random bytes alone would rarely reach.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "envelope.hpp"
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

// RFC 8259 JSON text: one value with only space, tab, line feed and carriage
// return around it. No other byte is white space, and no raw byte below 0x20
// (NUL included) may appear, inside a string or out. Two limits the suite's
// reader has are stated too: a number beyond the range of a double, and an
// escaped half of a surrogate pair without its other half (which names no
// character), make the line no document. Nesting is kept on a stack of its
// own, so any depth is fine.
class Grammar {
public:
    explicit Grammar(std::string_view text) : text_(text) {}

    bool whole_document() {
        std::vector<char> closers;  // of the containers still open
        skip_space();
        for (;;) {
            // A value starts here.
            if (peek() == '{' || peek() == '[') {
                const char closer = peek() == '{' ? '}' : ']';
                ++at_;
                skip_space();
                if (!eat(closer)) {
                    closers.push_back(closer);
                    if (closer == '}' && !member_name()) return false;
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // A value ended: close containers, or go on to the next element.
            for (;;) {
                skip_space();
                if (closers.empty()) return at_ == text_.size();
                if (eat(',')) {
                    skip_space();
                    if (closers.back() == '}' && !member_name()) return false;
                    break;
                }
                if (!eat(closers.back())) return false;
                closers.pop_back();
            }
        }
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;

    // The byte here as 0..255, or -1 at the end: a NUL is a byte like any other.
    int peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }

    bool eat(char c) {
        if (peek() != static_cast<unsigned char>(c)) return false;
        ++at_;
        return true;
    }

    bool eat_word(std::string_view word) {
        if (!text_.substr(at_).starts_with(word)) return false;
        at_ += word.size();
        return true;
    }

    void skip_space() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++at_;
    }

    bool member_name() {
        if (!string()) return false;
        skip_space();
        if (!eat(':')) return false;
        skip_space();
        return true;
    }

    bool scalar() {
        switch (peek()) {
            case '"': return string();
            case 't': return eat_word("true");
            case 'f': return eat_word("false");
            case 'n': return eat_word("null");
            default: return number();
        }
    }

    bool string() {
        if (!eat('"')) return false;
        for (;;) {
            const int c = peek();
            if (c < 0x20) return false;  // the end, or a raw control byte
            ++at_;
            if (c == '"') return true;
            if (c == '\\' && !escape()) return false;
        }
    }

    bool escape() {
        if (eat('"') || eat('\\') || eat('/') || eat('b') || eat('f') || eat('n') || eat('r') ||
            eat('t')) {
            return true;
        }
        const std::optional<unsigned> unit = unicode_escape_rest();
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
        if (*unit < 0xD800 || *unit > 0xDBFF) return true;
        if (!eat('\\')) return false;
        const std::optional<unsigned> low = unicode_escape_rest();
        return low && *low >= 0xDC00 && *low <= 0xDFFF;
    }

    // "u" and four hexadecimal digits: the code unit they name.
    std::optional<unsigned> unicode_escape_rest() {
        if (!eat('u')) return std::nullopt;
        unsigned unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = peek();
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
                digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
            } else {
                return std::nullopt;
            }
            unit = unit * 16 + digit;
            ++at_;
        }
        return unit;
    }

    bool digits() {
        const std::size_t from = at_;
        while (peek() >= '0' && peek() <= '9') ++at_;
        return at_ > from;
    }

    bool number() {
        const std::size_t start = at_;
        eat('-');
        if (!eat('0') && !digits()) return false;
        if (eat('.') && !digits()) return false;
        if (eat('e') || eat('E')) {
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        const std::string token(text_.substr(start, at_ - start));
        return std::isfinite(std::strtod(token.c_str(), nullptr));
    }
};

std::optional<std::string> reference_context(std::string_view text) {
    for (const std::string_view line : lines_of(text)) {
        if (blank(line)) continue;
        if (!Grammar(line).whole_document()) continue;
        const auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded())
            fuzzref::property_failed("the JSON library refuses a JSON document");
        if (!value.is_object()) continue;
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

// The input read as a generator's choices, 0 once it is used up.
class Choices {
public:
    Choices(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}
    bool used_up() const { return left_ == 0; }
    std::uint8_t next() {
        if (left_ == 0) return 0;
        --left_;
        return *data_++;
    }

private:
    const std::uint8_t* data_;
    std::size_t left_;
};

constexpr std::string_view EVENTS[] = {R"("PreToolUse")", R"("PostToolUse")", R"("pretooluse")",
                                       "null", R"("PreToolUse\u0000")"};
// An empty entry leaves the member out.
constexpr std::string_view CONTEXTS[] = {R"("a")", R"("b")",   "null", R"("a\u0000b")",
                                         "7",      R"(["a"])", ""};
constexpr std::string_view TAILS[] = {"", "", "junk", " ", "\t", "{}", "\r", "\xC2\xA0"};
constexpr std::string_view ENDS[] = {"\n", "\r\n", "\r", ""};

// One line: an envelope-shaped object, maybe a NUL byte at any position from
// before its value to after it, maybe text after it, and a line end.
std::string generated_line(Choices& choices) {
    const std::uint8_t shape = choices.next();
    std::string line = R"({"hookSpecificOutput":{"hookEventName":)";
    line += EVENTS[shape % std::size(EVENTS)];
    if (const std::string_view context = CONTEXTS[shape / std::size(EVENTS) % std::size(CONTEXTS)];
        !context.empty()) {
        line += R"(,"additionalContext":)";
        line += context;
    }
    line += "}}";
    if (const std::uint8_t nul_at = choices.next(); nul_at < 0x80) {
        line.insert(nul_at % (line.size() + 1), 1, '\0');
    }
    const std::uint8_t tail = choices.next();
    if (tail & 0x80) line.insert(0, " ");
    line += TAILS[tail % std::size(TAILS)];
    line += ENDS[choices.next() % std::size(ENDS)];
    return line;
}

std::string generated_output(Choices choices) {
    std::string output;
    while (!choices.used_up()) output += generated_line(choices);
    return output;
}

void check(const std::string& text) {
    std::optional<std::string> found;
    try {
        found = primer::find_additional_context(text);
    } catch (...) {
        fuzzref::property_failed("find_additional_context threw");
    }
    fuzzref::require(found == reference_context(text),
                     "find_additional_context disagrees with the reference line rule");
}

// The scanner the suite runs on the draining thread, fed the raw bytes in
// pieces of 1 to 16 bytes (lengths taken from the bytes themselves), gives
// what the whole-output readers give for the decoded output.
void check_pieces(std::string_view raw) {
    const std::string decoded = testrun::decode_lossy(raw);
    primer::OutputScanner scanner(primer::PRIMER_MARKER);
    for (std::size_t at = 0, next = 0; at < raw.size(); ++next) {
        const std::size_t length = 1 + static_cast<unsigned char>(raw[next % raw.size()]) % 16;
        scanner.feed(raw.substr(at, length));
        at += length;
    }
    scanner.finish();
    fuzzref::require(scanner.context() == primer::find_additional_context(decoded),
                     "the scanner fed in pieces disagrees with the whole output on the context");
    fuzzref::require(scanner.shown() == primer::output_shows(decoded, primer::PRIMER_MARKER),
                     "the scanner fed in pieces disagrees with the whole output on shown");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    // The whole-output reader is given decoded output; the scanner, raw bytes.
    check(testrun::decode_lossy(raw));
    check(generated_output(Choices(data, size)));
    check_pieces(raw);
    check_pieces(generated_output(Choices(data, size)));
    return 0;
}
