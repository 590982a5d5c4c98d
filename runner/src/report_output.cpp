/*
 * Picks the destination of report bytes and hands it out as a ReportOutput. With try_terminal set,
 * escape sequences are tried first, then on Windows the console attributes, and plain standard
 * output is the fallback.
 */
#include "testrun/report_output.hpp"

#include "console_attribute_terminal.hpp"
#include "escape_sequence_terminal.hpp"
#include "standard_output.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace testrun {
namespace {

class StringOutput final : public ReportOutput {
public:
    explicit StringOutput(std::string& into) : into_(into) {}
    void write(std::string_view bytes) override { into_.append(bytes); }
    void flush() override {}

private:
    // Held by reference, so the caller's string must outlive this object.
    std::string& into_;
};

}  // namespace

std::unique_ptr<ReportOutput> open_standard_output(const Environment& env, bool try_terminal) {
#ifdef _WIN32
    // Lines end with a line feed alone on every platform: no text-mode CRLF.
    ::_setmode(1, _O_BINARY);
#endif
    if (try_terminal) {
        // Each attempt gets a StandardOutput of its own, since ownership moves into open; a null
        // result just leads on to the next choice.
        if (auto terminal = EscapeSequenceTerminal::open(env, std::make_unique<StandardOutput>())) {
            return terminal;
        }
#ifdef _WIN32
        if (auto console = ConsoleAttributeTerminal::open_standard(std::make_unique<StandardOutput>())) {
            return console;
        }
#endif
    }
    return std::make_unique<StandardOutput>();
}

std::unique_ptr<ReportOutput> string_output(std::string& into) {
    return std::make_unique<StringOutput>(into);
}

bool stdout_is_terminal() {
#ifdef _WIN32
    return ::_isatty(1) != 0;
#else
    return ::isatty(1) != 0;
#endif
}

}  // namespace testrun
