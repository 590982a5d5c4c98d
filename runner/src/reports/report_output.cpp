/*
 * Delivers report bytes to a string in memory or to a file descriptor. The factory tries an
 * escape-sequence terminal first, then a console-attribute one, and settles for the plain
 * descriptor writer when neither opens or no terminal is wanted.
 */
#include "testrun/report_output.hpp"

#include <cerrno>

#include "reports/report_output_internal.hpp"
#include "system/console_attribute_terminal.hpp"
#include "system/escape_sequence_terminal.hpp"
#include "system/platform.hpp"
#include "testrun/os_error.hpp"

namespace testrun {
namespace {

class StringOutput final : public ReportOutput {
public:
    explicit StringOutput(std::string& into) : into_(into) {}
    void write(std::string_view bytes) override { into_.append(bytes); }
    void flush() override {}

private:
    // Borrowed, not owned: the string must outlive this object.
    std::string& into_;
};

}  // namespace

void StandardOutput::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::ptrdiff_t written = platform::write_some(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            // The interrupted call wrote nothing, so the same bytes are tried again.
            if (errno == EINTR) continue;
            throw OutputError(errno);
        }
        if (written == 0) throw OutputError(EIO);  // no progress: never loop forever
        // A call may take only part of the bytes: 4 written of 10 leaves 6 for the next pass.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::unique_ptr<ReportOutput> open_standard_output(const Environment& env, bool try_terminal) {
    platform::use_binary_mode(1);
    if (try_terminal) {
        // Each attempt gets a writer of its own, since ownership of it moves into the call.
        if (auto terminal = EscapeSequenceTerminal::open(env, std::make_unique<StandardOutput>())) {
            return terminal;
        }
        if (auto console =
                ConsoleAttributeTerminal::open_standard(std::make_unique<StandardOutput>())) {
            return console;
        }
    }
    return std::make_unique<StandardOutput>();
}

std::unique_ptr<ReportOutput> string_output(std::string& into) {
    return std::make_unique<StringOutput>(into);
}

bool stdout_is_terminal() { return platform::is_terminal(1); }

}  // namespace testrun
