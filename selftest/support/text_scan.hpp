// Finding and replacing the few varying pieces of a program's output (ids,
// times, positions) with shapes written like small regular expressions, but
// without <regex>, which costs seconds to compile in every test that pulls it
// in.
//
// A shape is a sequence of items, each matching one character:
//   - a literal character; `\` makes the next character literal;
//   - `\d`: a digit;
//   - `[...]`: one of the listed characters or ranges (`[a-z_]`), `[^...]`:
//     any character but those;
// each optionally followed by `+` (one or more), `*` (any number) or `{n}`
// (exactly n). Repeats are greedy and give back as the rest needs, so a
// shape matches what the same regular expression would.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace selftest {

// Whether the whole `text` has the shape.
bool matches_shape(std::string_view text, std::string_view shape);

// Whether some part of `text` has the shape.
bool contains_shape(std::string_view text, std::string_view shape);

// `text` with each leftmost, non-overlapping match of the shape replaced by
// what `replace` makes of it.
std::string replace_shape(std::string_view text, std::string_view shape,
                          const std::function<std::string(std::string_view match)>& replace);

// `text` with each match of the shape replaced by `replacement`.
std::string replace_shape(std::string_view text, std::string_view shape,
                          std::string_view replacement);

}  // namespace selftest
