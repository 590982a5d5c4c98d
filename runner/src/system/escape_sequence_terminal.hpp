// A colour terminal driven by escape sequences taken from the terminal's
// capability description (TERM), or the built-in 8-colour description of
// mintty when no description is found.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "system/terminal_description.hpp"
#include "testrun/environment.hpp"
#include "testrun/report_output.hpp"

namespace testrun {

class EscapeSequenceTerminal final : public ReportOutput {
public:
    // The sequences for TERM: from its description, found by the usual search
    // (TERMINFO, TERMINFO_DIRS, ~/.terminfo, the system directories, read from
    // the process environment), else the mintty fallback when MSYSCON is
    // "mintty.exe"; nothing when TERM is unset or neither applies.
    static std::optional<TerminalSequences> load_sequences(const Environment& env);

    // A terminal over `sink`, or null when load_sequences finds nothing.
    static std::unique_ptr<EscapeSequenceTerminal> open(const Environment& env,
                                                        std::unique_ptr<ReportOutput> sink);

    EscapeSequenceTerminal(TerminalSequences sequences, std::unique_ptr<ReportOutput> sink);

    void write(std::string_view bytes) override { sink_->write(bytes); }
    void flush() override { sink_->flush(); }
    bool is_color_terminal() const override { return true; }
    // Writes setaf(colour) when the colour is below the colour count; colours
    // above 7 are never cached and have no effect (the reports use 1, 2, 3, 6).
    bool set_foreground(unsigned colour) override;
    bool reset_colour() override;

    const TerminalSequences& sequences() const noexcept { return sequences_; }

private:
    TerminalSequences sequences_;
    std::unique_ptr<ReportOutput> sink_;
};

}  // namespace testrun
