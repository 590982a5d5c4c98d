// What vesk takes from the process it runs in, the same on every system: its
// standard streams, passing bytes as they are, and its environment, as UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr int STANDARD_INPUT = 0;
inline constexpr int STANDARD_OUTPUT = 1;
inline constexpr int STANDARD_ERROR = 2;

// Called first. Bytes pass the standard streams unchanged (Windows' C runtime
// would turn LF into CR LF, drop CR and end input at Ctrl-Z), and a reader
// that went away is a failed write, not the end of vesk.
void prepare_standard_streams();

// The variable's value, nothing when it is unset or empty. On POSIX systems
// the bytes as they are; on Windows the UTF-16 value as UTF-8, an unpaired
// surrogate written as its three-byte form, so that distinct values stay
// distinct texts.
std::optional<std::string> environment(const char* name);

// Writes all of `text` to descriptor `fd`, retrying after interruptions; 0,
// or the errno of the first write that failed.
int write_all(int fd, std::string_view text);

}  // namespace vesk
