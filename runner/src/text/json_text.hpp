// Text pieces of the JSON event stream: string escaping and the number form of
// durations. The JUnit document shares the duration form.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace testrun {

// Escapes every byte on its own (quote, backslash, the short control escapes,
// other controls and DEL as \u00xx); every other byte, non-ASCII included,
// passes unchanged. The solidus is never escaped.
std::string json_escape(std::string_view bytes);
void append_json_escaped(std::string& into, std::string_view bytes);

// The shortest decimal digit string that reads back as `value`, never in
// exponent notation and without a fraction when the value is whole:
// 0, 2, 0.042, 0.000000001, 1000000000000000000000.
std::string format_shortest_decimal(double value);

// A duration in seconds (whole seconds plus nanoseconds / 10^9) in the form
// of format_shortest_decimal.
std::string format_seconds(std::chrono::nanoseconds duration);

}  // namespace testrun
