// Windows has no terminal-capability database: no description is ever found,
// so an escape-sequence terminal comes only from the built-in mintty
// description (TERM set and MSYSCON=mintty.exe), and a console gets its
// colours through the console functions instead.
#include "system/terminal_description.hpp"

namespace testrun {

std::optional<TerminalSequences> read_terminal_description(const std::string& /*term*/) {
    return std::nullopt;
}

}  // namespace testrun
