// Where a report goes: standard output, plain or through a colour-capable
// terminal writer. Every write either completes or throws OutputError.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "testrun/environment.hpp"

namespace testrun {

// Palette colours the reports use.
inline constexpr unsigned COLOUR_RED = 1;
inline constexpr unsigned COLOUR_GREEN = 2;
inline constexpr unsigned COLOUR_YELLOW = 3;
inline constexpr unsigned COLOUR_CYAN = 6;

class ReportOutput {
public:
    virtual ~ReportOutput() = default;
    virtual void write(std::string_view bytes) = 0;
    virtual void flush() = 0;
    // Colour operations of a colour terminal; each says whether it had an
    // effect. Plain outputs have none.
    virtual bool is_color_terminal() const { return false; }
    virtual bool set_foreground(unsigned /*colour*/) { return false; }
    virtual bool reset_colour() { return false; }
};

// Standard output. With `try_terminal`, a colour terminal writer is tried
// first (terminal description of TERM, the mintty fallback, the Windows
// console), else plain standard output.
std::unique_ptr<ReportOutput> open_standard_output(const Environment& env, bool try_terminal);

// Plain output into a string, for tests and benchmarks.
std::unique_ptr<ReportOutput> string_output(std::string& into);

// Whether standard output is a terminal.
bool stdout_is_terminal();

}  // namespace testrun
