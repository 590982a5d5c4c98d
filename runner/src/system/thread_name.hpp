// The name the system keeps for a thread, which is shorter than the name the
// runner gives it.
#pragma once

#include <string>
#include <string_view>

namespace testrun {

// The name the system shows for a thread: at most 15 bytes, never cutting a
// UTF-8 sequence.
std::string system_thread_name(std::string_view name);

}  // namespace testrun
