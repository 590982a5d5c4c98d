// The help text printed for -h / --help: the usage line, one row per option
// laid out in columns, the paragraphs on filters, threads, order and capture,
// and the ways of marking a test in a registry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/option_table.hpp"

namespace testrun {

// Descriptions start in this column; a longer option column pushes them to
// the next line.
inline constexpr std::size_t HELP_DESCRIPTION_COLUMN = 24;
// Widest a description line may grow before its next word starts a new line.
inline constexpr std::size_t HELP_DESCRIPTION_WIDTH = 54;

// Splits `text` at its line breaks and each line into words, and lays the words
// out with single spaces in lines of at most `width` characters (a longer word
// stands alone). Lines of the text without words are dropped.
std::vector<std::string> fold_description(std::string_view text, std::size_t width);

// One option's row, lines joined by "\n", without a final line break.
std::string format_option_row(const OptionSpec& option);

// The whole help text, ending in one line break. `program` is the path the
// process was started with.
std::string help_text(std::string_view program);

}  // namespace testrun
