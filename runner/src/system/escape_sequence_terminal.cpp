/*
 * Chooses the escape sequences for the terminal that the environment describes and writes them
 * into the same sink as the text. Since both share that one stream, a colour change keeps its
 * place without a flush.
 */
#include "system/escape_sequence_terminal.hpp"

namespace testrun {

TerminalSequences mintty_sequences() {
    TerminalSequences sequences;
    sequences.colours = 8;
    for (unsigned colour = 0; colour < 8; ++colour) {
        // Colour 1, for example, becomes ESC [31m.
        sequences.foreground[colour] = "\x1b[3" + std::to_string(colour) + "m";
    }
    sequences.reset = "\x1b[0m";
    return sequences;
}

std::optional<TerminalSequences> EscapeSequenceTerminal::load_sequences(const Environment& env) {
    const std::optional<std::string> term = env.get("TERM");
    if (!term) return std::nullopt;
    if (auto sequences = read_terminal_description(*term)) return sequences;
    // Reached only when TERM is set but has no readable description, so a description that is
    // found wins over the built-in one.
    if (env.get("MSYSCON") == "mintty.exe") return mintty_sequences();
    return std::nullopt;
}

std::unique_ptr<EscapeSequenceTerminal> EscapeSequenceTerminal::open(
    const Environment& env, std::unique_ptr<ReportOutput> sink) {
    std::optional<TerminalSequences> sequences = load_sequences(env);
    if (!sequences) return nullptr;
    return std::make_unique<EscapeSequenceTerminal>(std::move(*sequences), std::move(sink));
}

EscapeSequenceTerminal::EscapeSequenceTerminal(TerminalSequences sequences,
                                               std::unique_ptr<ReportOutput> sink)
    : sequences_(std::move(sequences)), sink_(std::move(sink)) {}

bool EscapeSequenceTerminal::set_foreground(unsigned colour) {
    // The terminal may claim more colours than the array holds, so the second test keeps the index
    // in range; a refused colour writes nothing.
    if (colour >= sequences_.colours || colour >= sequences_.foreground.size()) return false;
    sink_->write(sequences_.foreground[colour]);
    return true;
}

bool EscapeSequenceTerminal::reset_colour() {
    if (sequences_.reset.empty()) return false;
    sink_->write(sequences_.reset);
    return true;
}

}  // namespace testrun
