// A Windows command line from a list of arguments: the one string
// CreateProcessW takes, which the child's C runtime splits back into argv.
// Plain text handling, built and tested on every system.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace primer {

// The arguments (the program's name first) quoted so that the C runtime's
// rules give each back byte for byte: an argument with a space, a tab, a line
// feed, a vertical tab or a quote, or an empty one, is put in quotes, each
// quote in it escaped by a backslash and the backslashes before a quote or
// the closing quote doubled. The program's name is split by simpler rules
// (quotes only delimit it, backslashes are plain): it is quoted when it holds
// a space or a tab or is empty, and nothing when it holds a quote, which it
// cannot carry. Nothing also for an empty list.
std::optional<std::string> quoted_command_line(const std::vector<std::string>& arguments);

}  // namespace primer
