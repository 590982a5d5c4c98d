// Reading the colour sequences of a terminal from its capability description
// (terminfo), expanded once so that the description can be freed at once.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace testrun {

// The expanded sequences a report needs, read once from a description.
struct TerminalSequences {
    unsigned colours = 0;  // 0 unless the description has both setaf and setab
    // setaf expanded for palette colours 0..7 (only those below `colours`).
    std::array<std::string, 8> foreground{};
    std::string reset;  // the first of sgr0, sgr, op; may be empty
};

// The sequences of the description named `term`, found by the usual search
// (TERMINFO, TERMINFO_DIRS, ~/.terminfo, the system directories, read from the
// process environment); nothing when no description is found.
std::optional<TerminalSequences> read_terminal_description(const std::string& term);

// The built-in description used for mintty when none is found: 8 colours,
// ESC "[3" digit "m" and ESC "[0m".
TerminalSequences mintty_sequences();

}  // namespace testrun
