// The two writing primitives of the console reports. Each piece is flushed at
// once, so a result is on screen the moment it is known.
#pragma once

#include <string_view>

#include "testrun/report_output.hpp"

namespace testrun {

void emit_plain(ReportOutput& output, std::string_view text);

// Colour only on a colour terminal and only when the run uses colour; a colour
// operation without effect leaves the word plain.
void emit_colored(ReportOutput& output, bool use_colour, std::string_view word, unsigned colour);

}  // namespace testrun
