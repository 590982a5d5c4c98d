// Terminal descriptions from terminfo, through ncurses; Windows has none
// (terminal_description_windows.cpp).
#include "system/terminal_description.hpp"

// ncurses' headers define macros such as `lines`, `columns` and
// `set_foreground`: kept to this file.
#include <curses.h>
#include <term.h>

namespace testrun {
namespace {

// tputs hands its bytes to a plain function; this is where they go.
thread_local std::string* tputs_target = nullptr;

int collect_byte(int byte) {
    tputs_target->push_back(static_cast<char>(static_cast<unsigned char>(byte)));
    return byte;
}

// tputs strips the padding markers ($<..>) that a capability may contain.
std::string put_through_tputs(const char* expanded) {
    std::string bytes;
    if (expanded == nullptr) return bytes;
    tputs_target = &bytes;
    ::tputs(expanded, 1, collect_byte);
    tputs_target = nullptr;
    return bytes;
}

// tigetstr answers null for an absent capability and -1 for a name that is
// not a string capability.
const char* string_capability(const char* name) {
    char* value = ::tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<char*>(-1)) return nullptr;
    return value;
}

}  // namespace

std::optional<TerminalSequences> read_terminal_description(const std::string& term) {
    TERMINAL* const previous = cur_term;
    int error = 0;
    // The result pointer keeps setupterm from printing or exiting on failure.
    if (::setupterm(term.c_str(), 1, &error) != OK) {
        ::set_curterm(previous);
        return std::nullopt;
    }
    TERMINAL* const mine = cur_term;

    TerminalSequences sequences;
    const char* setaf = string_capability("setaf");
    const char* setab = string_capability("setab");
    const int colour_count = ::tigetnum("colors");
    if (setaf != nullptr && setab != nullptr && colour_count > 0) {
        sequences.colours = static_cast<unsigned>(colour_count);
    }
    for (unsigned colour = 0; colour < sequences.foreground.size() && colour < sequences.colours;
         ++colour) {
        sequences.foreground[colour] = put_through_tputs(::tiparm(setaf, static_cast<int>(colour)));
    }
    if (const char* sgr0 = string_capability("sgr0")) {
        sequences.reset = put_through_tputs(::tiparm(sgr0));
    } else if (const char* sgr = string_capability("sgr")) {
        sequences.reset = put_through_tputs(::tiparm(sgr, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    } else if (const char* op = string_capability("op")) {
        sequences.reset = put_through_tputs(::tiparm(op));
    }

    ::set_curterm(previous);
    ::del_curterm(mine);
    return sequences;
}

}  // namespace testrun
