/*
 * Parses a shape into a list of items and matches that list against text by backtracking. The
 * public functions start from parse, which throws std::invalid_argument on a malformed shape, and
 * then run match_at, either once over the whole text or from one start after another. Text and
 * shapes are handled as single bytes, and nothing is kept between calls.
 */
#include "support/text_scan.hpp"

#include <bitset>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <vector>

namespace selftest {
namespace {

// The largest size_t, so in match_at the end of the text stops the run first.
constexpr std::size_t UNBOUNDED = static_cast<std::size_t>(-1);

// One position of a shape: the byte values it accepts and how often it may repeat. Without a
// repeat mark it stands for exactly one character.
struct Item {
    std::bitset<256> accepts;
    std::size_t min = 1;
    std::size_t max = 1;
};

// A plain char may be signed; converted directly, a negative one would become a huge index, for
// which bitset throws.
unsigned char byte(char c) { return static_cast<unsigned char>(c); }

// Reads one item per round, then its repeat mark if one follows. A mark with no item before it, as
// in `+a`, is a literal character.
std::vector<Item> parse(std::string_view shape) {
    const auto malformed = [&] {
        return std::invalid_argument("malformed shape: " + std::string(shape));
    };
    std::vector<Item> items;
    std::size_t at = 0;
    while (at < shape.size()) {
        Item item;
        const char c = shape[at++];
        if (c == '\\') {
            if (at == shape.size()) throw malformed();
            const char escaped = shape[at++];
            if (escaped == 'd') {
                for (char d = '0'; d <= '9'; ++d) item.accepts.set(byte(d));
            } else {
                item.accepts.set(byte(escaped));
            }
        } else if (c == '[') {
            const bool negated = at < shape.size() && shape[at] == '^';
            if (negated) ++at;
            bool closed = false;
            while (at < shape.size()) {
                char first = shape[at++];
                if (first == ']') {
                    closed = true;
                    break;
                }
                // In brackets the backslash only makes the next character literal: `[\]]` accepts
                // a closing bracket, and `[\d]` the letter d.
                if (first == '\\' && at < shape.size()) first = shape[at++];
                char last = first;
                // A `-` right before the closing bracket is no range, so `[a-]` accepts a and the
                // hyphen itself.
                if (at + 1 < shape.size() && shape[at] == '-' && shape[at + 1] != ']') {
                    last = shape[at + 1];
                    at += 2;
                }
                for (int b = byte(first); b <= byte(last); ++b)
                    item.accepts.set(static_cast<std::size_t>(b));
            }
            if (!closed) throw malformed();
            if (negated) item.accepts.flip();
        } else {
            item.accepts.set(byte(c));
        }
        if (at < shape.size()) {
            if (shape[at] == '+') {
                item.max = UNBOUNDED;
                ++at;
            } else if (shape[at] == '*') {
                item.min = 0;
                item.max = UNBOUNDED;
                ++at;
            } else if (shape[at] == '{') {
                const std::size_t close = shape.find('}', at);
                if (close == std::string_view::npos || close == at + 1) throw malformed();
                std::size_t count = 0;
                for (std::size_t d = at + 1; d < close; ++d) {
                    if (shape[d] < '0' || shape[d] > '9') throw malformed();
                    count = count * 10 + static_cast<std::size_t>(shape[d] - '0');
                }
                // `\d{4}` gives min and max 4; `{0}` makes the item match nothing but the empty
                // string.
                item.min = item.max = count;
                at = close + 1;
            }
        }
        items.push_back(item);
    }
    return items;
}

// The end of the first match of items[k..] at `from`, trying the longest run
// of each item first; with `to_end`, only a match that ends the text counts.
std::optional<std::size_t> match_at(const std::vector<Item>& items, std::size_t k,
                                    std::string_view text, std::size_t from, bool to_end) {
    if (k == items.size()) {
        if (to_end && from != text.size()) return std::nullopt;
        return from;
    }
    const Item& item = items[k];
    std::size_t run = 0;
    while (run < item.max && from + run < text.size() && item.accepts.test(byte(text[from + run])))
        ++run;
    if (run < item.min) return std::nullopt;
    // Counts down from run to item.min, both included. For `a*ab` on "aab" the run is 2, which
    // leaves no a for the next item; taking 1 lets the rest match.
    for (std::size_t taken = run + 1; taken-- > item.min;) {
        if (const auto end = match_at(items, k + 1, text, from + taken, to_end)) return end;
    }
    return std::nullopt;
}

}  // namespace

bool matches_shape(std::string_view text, std::string_view shape) {
    return match_at(parse(shape), 0, text, 0, true).has_value();
}

bool contains_shape(std::string_view text, std::string_view shape) {
    const auto items = parse(shape);
    // The end of the text is a start too, so a shape that can be empty, such as `a*`, is found
    // even in an empty text.
    for (std::size_t from = 0; from <= text.size(); ++from) {
        if (match_at(items, 0, text, from, false)) return true;
    }
    return false;
}

std::string replace_shape(std::string_view text, std::string_view shape,
                          const std::function<std::string(std::string_view match)>& replace) {
    const auto items = parse(shape);
    std::string result;
    std::size_t copied = 0;
    std::size_t from = 0;
    while (from <= text.size()) {
        const auto end = match_at(items, 0, text, from, false);
        if (!end) {
            ++from;
            continue;
        }
        // The text between the last match and this one is copied unchanged: "id 42, id 7" with
        // `\d+` replaced by "N" becomes "id N, id N".
        result.append(text, copied, from - copied);
        result += replace(text.substr(from, *end - from));
        copied = *end;
        // An empty match moves on by one character, as regex_replace does.
        from = *end > from ? *end : from + 1;
    }
    result.append(text, copied);
    return result;
}

std::string replace_shape(std::string_view text, std::string_view shape,
                          std::string_view replacement) {
    // The replacement goes in literally; `$1` has no special meaning in it.
    return replace_shape(text, shape, [&](std::string_view) { return std::string(replacement); });
}

}  // namespace selftest
