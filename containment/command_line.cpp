/*
 * Builds the line in one pass: the program's name goes first under its own rules, then each
 * further argument follows after one space, through append_quoted. A list or name that cannot be
 * expressed is turned away before any text is built, so a caller gets no partial line.
 */
#include "command_line.hpp"

#include <cstddef>
#include <string_view>

namespace primer {
namespace {

void append_quoted(std::string& line, std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        line += argument;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are plain unless a quote follows them.
        if (c == '"') {
            // Two backslashes before a quote become five, then the quote: the C runtime reads back
            // two backslashes and a plain quote.
            line.append(2 * backslashes + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line += c;
    }
    // Before the closing quote, each must stand for itself.
    line.append(2 * backslashes, '\\');
    line += '"';
}

}  // namespace

std::optional<std::string> quoted_command_line(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::nullopt;
    const std::string& program = arguments.front();
    if (program.find('"') != std::string::npos) return std::nullopt;
    std::string line;
    if (program.empty() || program.find_first_of(" \t") != std::string::npos) {
        line = '"' + program + '"';
    } else {
        line = program;
    }
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        line += ' ';
        append_quoted(line, arguments[i]);
    }
    return line;
}

}  // namespace primer
