// The reader of the hook's standard output: whether it showed the primer, and
// its PreToolUse envelope. It never fails: whatever cannot be read counts as
// nothing.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testrun/utf8.hpp"  // decode_lossy

namespace primer {

using testrun::decode_lossy;

// What tells that the hook showed the primer.
inline constexpr std::string_view PRIMER_MARKER = "<kvr-primer>";

// The longest line, counted from its first "{" to its end (the line feed and
// a carriage return before it left out), that is read as an envelope: a
// line that may be one is held until it ends, and no longer than this. A
// longer line is never the envelope; but when its strings, escapes resolved,
// hold both "PreToolUse" and the marker, it counts as showing the marker, so
// that no hook hides a primer by making its envelope long.
inline constexpr std::size_t ENVELOPE_LINE_LIMIT = std::size_t{1} << 20;  // 1 MiB

// Reads standard output as it streams past, in pieces split anywhere, for
// what the scenarios judge: whether the hook showed the marker, and the
// envelope. The rules are those of the two readers below; memory stays
// within a few copies of `line_limit` however much is fed, since only a line
// that may be an envelope (its first byte that is not JSON white space is
// "{") is held, and once the answers are settled nothing more is.
class OutputScanner {
public:
    explicit OutputScanner(std::string_view marker, std::size_t line_limit = ENVELOPE_LINE_LIMIT);

    // The next bytes, as the hook wrote them (not decoded). Never throws:
    // when memory runs out the line at hand counts as one too long to read.
    void feed(std::string_view bytes) noexcept;
    // After the last bytes: a final line without a line feed counts too.
    void finish() noexcept;

    // The marker stands anywhere in the output, or in the decoded
    // additionalContext of any PreToolUse envelope line.
    bool shown() const noexcept { return shown_; }
    // The additionalContext of the first envelope line; nothing when there
    // is none or its context is not a string.
    const std::optional<std::string>& context() const noexcept { return context_; }

private:
    // Finds one text in characters given one at a time.
    class Matcher {
    public:
        explicit Matcher(std::string_view text);
        // Whether the characters given so far end with the text.
        bool step(char c) noexcept;
        void reset() noexcept { matched_ = 0; }
        bool idle() const noexcept { return matched_ == 0; }

    private:
        std::string text_;
        std::vector<std::size_t> fallback_;  // Knuth-Morris-Pratt failure lengths
        std::size_t matched_ = 0;
    };

    enum class LineState { Start, Other, Candidate, TooLong };
    enum class StringState { Outside, Inside, Escape, Unicode };

    bool settled() const noexcept { return shown_ && envelope_found_; }
    void find_marker(std::string_view bytes) noexcept;
    void scan_strings(std::string_view bytes) noexcept;
    void see(char c) noexcept;
    void hold(std::string_view bytes) noexcept;
    void end_line() noexcept;
    void judge_line() noexcept;

    std::string marker_;
    std::size_t line_limit_;
    std::string tail_;     // the last bytes fed, one fewer than the marker
    std::string scratch_;  // the tail and the start of the next piece
    LineState line_state_ = LineState::Start;
    StringState string_state_ = StringState::Outside;
    unsigned unicode_digits_ = 0;
    unsigned unicode_value_ = 0;
    Matcher event_matcher_;
    Matcher marker_matcher_;
    // The bytes a string's scan stops at: while a match is under way, those
    // of the two texts, '"' and '\\'; otherwise only their first bytes.
    std::array<bool, 256> stops_{};
    std::array<bool, 256> starts_{};
    bool line_has_event_ = false;   // "PreToolUse" in one of its decoded strings
    bool line_has_marker_ = false;  // the marker in one of its decoded strings
    std::string line_;              // a candidate line from its "{", at most line_limit_
    bool shown_ = false;
    bool envelope_found_ = false;
    std::optional<std::string> context_;
};

// The additionalContext of the first line whose hookSpecificOutput.hookEventName
// is "PreToolUse"; nothing when there is none or its context is not a string.
std::optional<std::string> find_additional_context(std::string_view decoded_stdout);

// Whether the hook showed `marker`: it stands anywhere in the decoded standard
// output itself, or in the additionalContext of any PreToolUse envelope line
// once the JSON escapes are resolved (many encoders write "<" as \u003c). The
// scenarios that require the primer and those that forbid it judge alike.
bool output_shows(std::string_view decoded_stdout, std::string_view marker);

}  // namespace primer
