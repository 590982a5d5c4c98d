/*
 * Builds the text printed for the help option from the option table and two fixed blocks of prose.
 * help_text walks OPTION_TABLE in order and has format_option_row lay out a row per listed option,
 * which in turn calls fold_description to wrap the description to the width of its column. Widths
 * are counted in characters rather than bytes, so padding and wrapping agree on what a column is.
 * Nothing here keeps state, and the results are returned as new strings.
 */
#include "cli/help_text.hpp"

#include <algorithm>

namespace testrun {
namespace {

// Written out as they are printed: their line breaks are part of the text.
constexpr std::string_view HELP_PARAGRAPHS =
    "The FILTER string is tested against the name of all tests, and only those\n"
    "tests whose names contain the filter are run. Multiple filter strings may\n"
    "be passed, which will run all tests matching any of the filters.\n"
    "\n"
    "By default, all tests are run in parallel. This can be altered with the\n"
    "--test-threads flag when running tests (set it to 1).\n"
    "\n"
    "By default, the tests are run in alphabetical order. Use --shuffle to run\n"
    "the tests in random order. Pass the generated \"shuffle seed\" to\n"
    "--shuffle-seed to run the tests in the same order again. Note that\n"
    "--shuffle and --shuffle-seed do not affect whether the tests are run in\n"
    "parallel.\n"
    "\n"
    "All tests have their standard output and standard error captured by default.\n"
    "This can be overridden with the --no-capture flag to a value other than \"0\".\n"
    "Logging is not captured by default.\n";

// The fields of a registry entry (TestDescriptor) that decide how it runs.
constexpr std::string_view TEST_ATTRIBUTES =
    "Test Attributes:\n"
    "\n"
    "    `body`        - A plain test: a function that takes no arguments and\n"
    "                    returns std::optional<std::string>, a message on failure.\n"
    "    `benchmark`   - A benchmark rather than a test; only --bench runs it.\n"
    "                    This suite registers none.\n"
    "    `expectation` - The test passes only if it fails. With expected_with(\"text\")\n"
    "                    its failure message must also contain \"text\".\n"
    "    `ignored`     - Normal runs skip the test (`ignore_reason` may say why);\n"
    "                    --ignored or --include-ignored runs it.\n";

// Width as a terminal shows it: UTF-8 continuation bytes take no column.
std::size_t display_width(std::string_view text) {
    // A character is counted at its first byte: "é" is the bytes C3 A9, and A9 matches the
    // 10xxxxxx pattern, so the width is 1. The cast keeps the mask independent of whether char is
    // signed.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
    }));
}

// A line feed is left out because fold_description has already split the text at line feeds before
// it looks for words.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Works in two levels: the outer loop cuts the text at its line breaks, the inner one fills rows
// with words. A row never spans two lines of the text, which is how the one-per-line value lists
// of --color and --format stay apart.
std::vector<std::string> fold_description(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::size_t line_start = 0;
    // The comparison includes text.size() so that an empty remainder after a final line break is
    // visited too; it has no words and adds no row. Without a final break, line_start becomes size
    // + 1 and the loop ends.
    while (line_start <= text.size()) {
        std::size_t line_end = text.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = text.size();
        const std::string_view line = text.substr(line_start, line_end - line_start);

        std::string row;
        std::size_t row_width = 0;
        std::size_t pos = 0;
        while (pos < line.size()) {
            while (pos < line.size() && is_blank(line[pos])) ++pos;
            std::size_t word_end = pos;
            while (word_end < line.size() && !is_blank(line[word_end])) ++word_end;
            // Reached when only blanks were left on the line. Going on would append a separating
            // space with no word after it.
            if (word_end == pos) break;
            const std::string_view word = line.substr(pos, word_end - pos);
            const std::size_t word_width = display_width(word);
            // The 1 is the space before the word. With a width of 54, a row of 50 takes a word of
            // 3 (54) but not one of 4 (55). The check for an empty row keeps an overlong word from
            // pushing out an empty line first.
            if (!row.empty() && row_width + 1 + word_width > width) {
                lines.push_back(std::move(row));
                // A moved-from string has an unspecified value, so it is cleared before being
                // filled again.
                row.clear();
                row_width = 0;
            }
            if (!row.empty()) {
                row += ' ';
                ++row_width;
            }
            row += word;
            row_width += word_width;
            pos = word_end;
        }
        if (!row.empty()) lines.push_back(std::move(row));
        line_start = line_end + 1;
    }
    return lines;
}

std::string format_option_row(const OptionSpec& option) {
    std::string row = "    ";
    if (option.short_name != '\0') {
        row += '-';
        row += option.short_name;
        // An option with a short name alone, such as -Z, is followed directly by its value's name.
        row += option.long_name.empty() ? " " : ", ";
    } else {
        // Some options have a short name, so the column is kept for all.
        row += "    ";
    }
    if (!option.long_name.empty()) {
        row += "--";
        row += option.long_name;
        row += ' ';
    }
    row += option.hint;

    const std::string continuation = "\n" + std::string(HELP_DESCRIPTION_COLUMN, ' ');
    const std::size_t width = display_width(row);
    // Strictly less leaves at least one space before the description. "-Z unstable-options" with
    // its indent is 23 wide and gets one space; "--include-ignored " comes to 26, so its
    // description moves to the next line.
    if (width < HELP_DESCRIPTION_COLUMN) {
        row.append(HELP_DESCRIPTION_COLUMN - width, ' ');
    } else {
        row += continuation;
    }
    const std::vector<std::string> lines = fold_description(option.help, HELP_DESCRIPTION_WIDTH);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The first line continues the row that was just padded or broken, so it needs no indent
        // of its own.
        if (i > 0) row += continuation;
        row += lines[i];
    }
    return row;
}

std::string help_text(std::string_view program) {
    std::string text = "Usage: ";
    text += program;
    text += " [OPTIONS] [FILTERS...]\n\nOptions:\n";
    for (const OptionSpec& option : OPTION_TABLE) {
        // The unlisted row is the nocapture spelling, which the parser still accepts.
        if (!option.listed) continue;
        text += format_option_row(option);
        text += '\n';
    }
    // The last row has already ended its line, so these two breaks show as two blank lines.
    text += "\n\n";
    text += HELP_PARAGRAPHS;
    text += '\n';
    text += TEST_ATTRIBUTES;
    return text;
}

}  // namespace testrun
