// The two ways vesk turns arbitrary bytes into text: the form a version is
// recorded and compared in, and the form of the one line vesk writes on
// standard error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

// The length of the well-formed UTF-8 sequence that starts at `at`, or 0 when
// the byte there does not start one.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

// The version as recorded in the sentinel and shown in the primer: valid UTF-8
// stays as it is, a backslash becomes `\\` and every byte outside valid UTF-8
// becomes `\xHH`. Distinct byte strings give distinct texts, so comparing the
// recorded text with this form of the current version is exact.
std::string recorded_form(std::string_view version);

// Longest standard-error reason, in bytes after escaping.
inline constexpr std::size_t MAX_REASON = 1000;

// `reason` made fit for one line of standard error: `\n`, `\r`, `\t` and `\\`
// for those characters, `\xHH` for every other control byte, DEL, the bytes
// of C1 controls and every byte outside valid UTF-8; cut to MAX_REASON bytes
// with "..." when longer, never inside an escape or a character.
std::string one_line(std::string_view reason);

}  // namespace vesk
