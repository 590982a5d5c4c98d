// Finding the hook's PreToolUse envelope, and the marker, in its standard
// output as it streams past.
#include <nlohmann/json.hpp>

#include <new>
#include <utility>

#include "envelope.hpp"

namespace primer {
namespace {

constexpr std::string_view ENVELOPE_EVENT = "PreToolUse";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// JSON white space; a line whose first other byte is not "{" holds no object.
constexpr bool is_json_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Stands for a decoded character that is in no text we look for (which are
// ASCII), such as any character beyond U+007F.
constexpr char NO_TEXT = '\xFF';

// What one line says when it is a PreToolUse envelope, read by the JSON
// library's event interface: no tree of the line is built, so a line of
// many small values costs no more than its own size. Members are read as
// the library's tree would give them: of a name that occurs twice in an
// object, the later value counts.
class EnvelopeReader {
public:
    using json = nlohmann::json;

    bool is_envelope() const noexcept { return output_is_object_ && event_matches_; }
    std::optional<std::string>& context() noexcept { return context_; }

    bool null() { return value(nullptr); }
    bool boolean(bool) { return value(nullptr); }
    bool number_integer(json::number_integer_t) { return value(nullptr); }
    bool number_unsigned(json::number_unsigned_t) { return value(nullptr); }
    bool number_float(json::number_float_t, const std::string&) { return value(nullptr); }
    bool binary(json::binary_t&) { return value(nullptr); }
    bool string(std::string& text) { return value(&text); }
    bool start_object(std::size_t) {
        value(nullptr);
        if (depth_ == 1 && member_is_output_) output_is_object_ = inside_output_ = true;
        ++depth_;
        return true;
    }
    bool end_object() {
        if (--depth_ == 1) inside_output_ = false;
        return true;
    }
    bool start_array(std::size_t) {
        value(nullptr);
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool key(std::string& name) {
        if (depth_ == 1) member_is_output_ = name == "hookSpecificOutput";
        if (depth_ == 2 && inside_output_) {
            output_member_ = name == "hookEventName"       ? OutputMember::Event
                             : name == "additionalContext" ? OutputMember::Context
                                                           : OutputMember::Other;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

private:
    enum class OutputMember { Other, Event, Context };

    // A value begins at the current depth; `text` for a string, null for
    // anything else (a container's members follow).
    bool value(std::string* text) {
        if (depth_ == 1 && member_is_output_) {
            // A later hookSpecificOutput replaces an earlier one whole.
            output_is_object_ = false;
            event_matches_ = false;
            context_.reset();
        } else if (depth_ == 2 && inside_output_) {
            if (output_member_ == OutputMember::Event) {
                event_matches_ = text != nullptr && *text == ENVELOPE_EVENT;
            } else if (output_member_ == OutputMember::Context) {
                context_.reset();
                if (text != nullptr) context_ = std::move(*text);
            }
        }
        return true;
    }

    std::size_t depth_ = 0;          // containers open
    bool member_is_output_ = false;  // the root member at hand is hookSpecificOutput
    bool inside_output_ = false;     // within that member's object
    OutputMember output_member_ = OutputMember::Other;
    bool output_is_object_ = false;
    bool event_matches_ = false;
    std::optional<std::string> context_;
};

// Whether `line` (decoded, starting at its "{") alone is one strict JSON
// document whose hookSpecificOutput.hookEventName is "PreToolUse"; `reader`
// then holds its context. The library would skip a leading byte-order mark,
// which JSON text does not allow, and would take a NUL byte for the end of
// its input, so that a line like `{...}` NUL `junk` parsed as its first
// value; a raw NUL is JSON nowhere (escaped in strings, not white space
// outside them). Both are refused here.
bool read_envelope(std::string_view line, EnvelopeReader& reader) {
    if (line.starts_with(BYTE_ORDER_MARK) || line.find('\0') != std::string_view::npos)
        return false;
    return nlohmann::json::sax_parse(line, &reader) && reader.is_envelope();
}

// The character a JSON escape `\c` stands for, when it is one of the short ones.
char short_escape(char c) noexcept {
    switch (c) {
        case '"':
        case '\\':
        case '/': return c;
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return NO_TEXT;
    }
}

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

OutputScanner::Matcher::Matcher(std::string_view text) : text_(text), fallback_(text.size(), 0) {
    for (std::size_t i = 1, length = 0; i < text_.size(); ++i) {
        while (length > 0 && text_[i] != text_[length]) length = fallback_[length - 1];
        if (text_[i] == text_[length]) ++length;
        fallback_[i] = length;
    }
}

bool OutputScanner::Matcher::step(char c) noexcept {
    if (text_.empty()) return true;
    while (matched_ > 0 && c != text_[matched_]) matched_ = fallback_[matched_ - 1];
    if (c == text_[matched_]) ++matched_;
    if (matched_ < text_.size()) return false;
    matched_ = fallback_[matched_ - 1];
    return true;
}

OutputScanner::OutputScanner(std::string_view marker, std::size_t line_limit)
    : marker_(marker),
      line_limit_(line_limit),
      event_matcher_(ENVELOPE_EVENT),
      marker_matcher_(marker),
      shown_(marker.empty()) {
    for (const std::string_view text :
         {ENVELOPE_EVENT, std::string_view(marker_), std::string_view("\"\\")}) {
        for (const char c : text) stops_[static_cast<unsigned char>(c)] = true;
        if (!text.empty()) starts_[static_cast<unsigned char>(text.front())] = true;
    }
    starts_[static_cast<unsigned char>('\\')] = true;
    // Both stay within these from here on: feeding allocates nothing for them.
    tail_.reserve(2 * marker_.size());
    scratch_.reserve(2 * marker_.size());
}

void OutputScanner::find_marker(std::string_view bytes) noexcept {
    if (shown_ || bytes.empty()) return;
    const std::size_t keep = marker_.size() - 1;
    if (!tail_.empty()) {
        // A marker split between the pieces.
        scratch_.assign(tail_);
        scratch_.append(bytes.substr(0, keep));
        if (scratch_.find(marker_) != std::string::npos) shown_ = true;
    }
    if (bytes.find(marker_) != std::string_view::npos) shown_ = true;
    if (bytes.size() >= keep) {
        tail_.assign(bytes.substr(bytes.size() - keep));
    } else {
        tail_.append(bytes);
        tail_.erase(0, tail_.size() > keep ? tail_.size() - keep : 0);
    }
}

void OutputScanner::see(char c) noexcept {
    if (event_matcher_.step(c)) line_has_event_ = true;
    if (marker_matcher_.step(c)) line_has_marker_ = true;
}

// Follows the strings of a candidate line, resolving their escapes, for the
// two texts that make a line worth reading whole: an envelope holds
// "PreToolUse" in a string, and shows the marker only with it in a string.
// For a line that is JSON this is exact; for one that is not, it only
// decides what a line too long to be read counts as.
void OutputScanner::scan_strings(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        switch (string_state_) {
            case StringState::Outside: {
                const std::size_t quote = bytes.find('"', i);
                if (quote == std::string_view::npos) return;
                i = quote;
                string_state_ = StringState::Inside;
                event_matcher_.reset();
                marker_matcher_.reset();
                break;
            }
            case StringState::Inside:
                if (const auto& stops =
                        event_matcher_.idle() && marker_matcher_.idle() ? starts_ : stops_;
                    !stops[static_cast<unsigned char>(c)]) {
                    // A run of bytes that neither begins nor (when a match
                    // is under way) goes on with a text: past it at once.
                    std::size_t end = i + 1;
                    while (end < bytes.size() && !stops[static_cast<unsigned char>(bytes[end])])
                        ++end;
                    event_matcher_.reset();
                    marker_matcher_.reset();
                    i = end - 1;
                } else if (c == '"') {
                    string_state_ = StringState::Outside;
                } else if (c == '\\') {
                    string_state_ = StringState::Escape;
                } else {
                    see(c);
                }
                break;
            case StringState::Escape:
                if (c == 'u') {
                    string_state_ = StringState::Unicode;
                    unicode_digits_ = 0;
                    unicode_value_ = 0;
                } else {
                    see(short_escape(c));
                    string_state_ = StringState::Inside;
                }
                break;
            case StringState::Unicode: {
                const int digit = hex_digit(c);
                if (digit < 0) {
                    // No JSON; read on as if the escape had ended before `c`.
                    see(NO_TEXT);
                    string_state_ = c == '"'    ? StringState::Outside
                                    : c == '\\' ? StringState::Escape
                                                : StringState::Inside;
                    if (string_state_ == StringState::Inside) see(c);
                    break;
                }
                unicode_value_ = unicode_value_ * 16 + static_cast<unsigned>(digit);
                if (++unicode_digits_ == 4) {
                    see(unicode_value_ < 0x80 ? static_cast<char>(unicode_value_) : NO_TEXT);
                    string_state_ = StringState::Inside;
                }
                break;
            }
        }
    }
}

void OutputScanner::hold(std::string_view bytes) noexcept {
    if (line_state_ != LineState::Candidate) return;
    // One byte more than the limit: the carriage return of a CR LF ending.
    const std::size_t room = line_limit_ + 1;
    const std::size_t needed = line_.size() + bytes.size();
    if (needed > room) {
        line_state_ = LineState::TooLong;
        line_.clear();
        return;
    }
    try {
        // Grows as a string would, but never past the limit.
        if (needed > line_.capacity()) {
            line_.reserve(std::min(room, std::max(line_.capacity() * 2, needed)));
        }
        line_.append(bytes);
    } catch (const std::bad_alloc&) {
        line_state_ = LineState::TooLong;
        line_.clear();
    }
}

void OutputScanner::judge_line() noexcept {
    try {
        std::string_view line = line_;
        // Undecodable bytes read as U+FFFD, as in the decoded output.
        std::string decoded;
        if (!testrun::is_valid_utf8(line)) {
            decoded = decode_lossy(line);
            line = decoded;
        }
        EnvelopeReader reader;
        if (!read_envelope(line, reader)) return;
        std::optional<std::string>& context = reader.context();
        if (context && context->find(marker_) != std::string::npos) shown_ = true;
        if (!envelope_found_) {
            envelope_found_ = true;
            context_ = std::move(context);
        }
    } catch (...) {
        // Memory ran out: read as a line too long to be read.
        if (line_has_event_ && line_has_marker_) shown_ = true;
    }
}

void OutputScanner::end_line() noexcept {
    if (line_state_ == LineState::Candidate) {
        if (line_.ends_with('\r')) line_.pop_back();
        if (line_.size() > line_limit_) line_state_ = LineState::TooLong;
    }
    if (line_state_ == LineState::Candidate) {
        // Only a line with "PreToolUse" in a string can be an envelope, and
        // once the first is found, only one that may show the marker matters.
        if (line_has_event_ && (!envelope_found_ || (!shown_ && line_has_marker_))) judge_line();
    } else if (line_state_ == LineState::TooLong) {
        if (line_has_event_ && line_has_marker_) shown_ = true;
    }
    line_.clear();
    line_state_ = LineState::Start;
    string_state_ = StringState::Outside;
    line_has_event_ = false;
    line_has_marker_ = false;
}

void OutputScanner::feed(std::string_view bytes) noexcept {
    if (settled()) return;
    find_marker(bytes);
    while (!bytes.empty() && !settled()) {
        switch (line_state_) {
            case LineState::Start: {
                // Blanks, and the line feeds of blank lines, in one step (a
                // plain loop: a flood of line feeds is read at memory speed).
                std::size_t first = 0;
                while (first < bytes.size() && is_json_blank(bytes[first])) ++first;
                if (first == bytes.size()) return;
                bytes.remove_prefix(first);
                line_state_ = bytes.front() == '{' ? LineState::Candidate : LineState::Other;
                break;
            }
            case LineState::Other: {
                const std::size_t end = bytes.find('\n');
                if (end == std::string_view::npos) return;
                bytes.remove_prefix(end + 1);
                line_state_ = LineState::Start;
                break;
            }
            case LineState::Candidate:
            case LineState::TooLong: {
                const std::size_t end = bytes.find('\n');
                const std::string_view part = bytes.substr(0, end);
                scan_strings(part);
                hold(part);
                if (end == std::string_view::npos) return;
                end_line();
                bytes.remove_prefix(end + 1);
                break;
            }
        }
    }
}

void OutputScanner::finish() noexcept {
    if (!settled()) end_line();
}

std::optional<std::string> find_additional_context(std::string_view decoded_stdout) {
    OutputScanner scanner(PRIMER_MARKER);
    scanner.feed(decoded_stdout);
    scanner.finish();
    return scanner.context();
}

bool output_shows(std::string_view decoded_stdout, std::string_view marker) {
    OutputScanner scanner(marker);
    scanner.feed(decoded_stdout);
    scanner.finish();
    return scanner.shown();
}

}  // namespace primer
