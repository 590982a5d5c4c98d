/*
 * Writes text to a ReportOutput, setting and resetting the colour around it when both the caller
 * and the output allow that, then flushes.
 */
#include "console_emit.hpp"

namespace testrun {

void emit_plain(ReportOutput& output, std::string_view text) {
    output.write(text);
    output.flush();
}

void emit_colored(ReportOutput& output, bool use_colour, std::string_view word, unsigned colour) {
    if (use_colour && output.is_color_terminal()) {
        output.set_foreground(colour);
        output.write(word);
        output.reset_colour();
    } else {
        output.write(word);
    }
    output.flush();
}

}  // namespace testrun
