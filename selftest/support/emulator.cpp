/*
 * Splits the build's emulator command into words ahead of a program's arguments, and cuts that
 * emulator's signal lines out of captured standard error.
 */
#include "support/emulator.hpp"

#include <string_view>

namespace selftest {

std::vector<std::string> through_emulator(std::vector<std::string> argv) {
#ifdef PRIMER_EMULATOR
    // The emulator's command line, its words joined by single spaces.
    std::vector<std::string> command;
    std::string_view rest = PRIMER_EMULATOR;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        command.emplace_back(rest.substr(0, space));
        // Two spaces in a row would give an empty argument; a trailing space gives none.
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    argv.insert(argv.begin(), command.begin(), command.end());
#endif
    return argv;
}

std::string without_emulator_notes(std::string err) {
#ifdef PRIMER_EMULATOR
    static constexpr std::string_view NOTE = "qemu: uncaught target signal ";
    for (std::size_t start = 0; start < err.size();) {
        const std::size_t end = err.find('\n', start);
        const std::size_t next = end == std::string::npos ? err.size() : end + 1;
        if (std::string_view(err).substr(start, NOTE.size()) == NOTE) {
            // The next line moves up to `start`, so `start` stays; a last line without a line feed
            // goes too.
            err.erase(start, next - start);
        } else {
            start = next;
        }
    }
#endif
    return err;
}

}  // namespace selftest
