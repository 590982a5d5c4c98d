// Taking a thread's return addresses and naming them: the part of a stack
// trace that depends on the platform and its toolchain. stack_frames.cpp
// serves POSIX systems (execinfo and GCC's libbacktrace, which reads the
// program's DWARF line tables), stack_frames_windows.cpp Windows.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testrun::detail {

struct StackFrame {
    std::string name;  // demangled; empty when unknown
    std::string file;  // empty when unknown
    int line = 0;
};

// Fills `frames` with the calling thread's return addresses, innermost first:
// how many it took. Safe to call while a failure is being raised.
std::size_t capture_return_addresses(void** frames, std::size_t capacity) noexcept;

// The frames one return address stands for: several when calls were inlined.
// Callers take one at a time (resolution may keep state of its own).
std::vector<StackFrame> resolve_return_address(void* address);

// Empty when frames can be named in this build; otherwise the one line that
// says why they cannot, shown instead of a trace of unknown frames.
std::string why_frames_cannot_be_named();

}  // namespace testrun::detail
