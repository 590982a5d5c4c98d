// The POSIX side of stack_frames.hpp; stack_frames_windows.cpp is the Windows
// side.
#include "failure/stack_frames.hpp"

#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

// GCC's own libbacktrace: it reads the DWARF line tables of the running
// program without starting a helper process, and ships with the compiler.
#include <backtrace.h>
#include <cxxabi.h>

namespace testrun::detail {
namespace {

std::string demangle(const char* name) {
    if (name == nullptr) return {};
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    if (status == 0 && demangled) return demangled.get();
    return name;
}

void ignore_error(void* /*data*/, const char* /*message*/, int /*errnum*/) {}

backtrace_state* shared_state() {
    // Created once and kept for the process: libbacktrace has no way to free it.
    static backtrace_state* const state = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
    return state;
}

int collect_pcinfo(void* data, std::uintptr_t /*pc*/, const char* filename, int lineno,
                   const char* function) {
    auto* frames = static_cast<std::vector<StackFrame>*>(data);
    if (function == nullptr && filename == nullptr) return 0;
    frames->push_back(StackFrame{demangle(function), filename ? filename : "", lineno});
    return 0;
}

void collect_syminfo(void* data, std::uintptr_t /*pc*/, const char* symname,
                     std::uintptr_t /*symval*/, std::uintptr_t /*symsize*/) {
    auto* name = static_cast<std::string*>(data);
    *name = demangle(symname);
}

}  // namespace

std::size_t capture_return_addresses(void** frames, std::size_t capacity) noexcept {
    const int count = ::backtrace(frames, static_cast<int>(capacity));
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::vector<StackFrame> resolve_return_address(void* address) {
    std::vector<StackFrame> frames;
    backtrace_state* state = shared_state();
    // A return address points past the call; one byte back lies in the call.
    const auto pc = reinterpret_cast<std::uintptr_t>(address) - 1;
    if (state != nullptr) backtrace_pcinfo(state, pc, collect_pcinfo, ignore_error, &frames);
    if (frames.empty() || frames.front().name.empty()) {
        std::string name;
        if (state != nullptr) backtrace_syminfo(state, pc, collect_syminfo, ignore_error, &name);
        if (frames.empty()) {
            frames.push_back(StackFrame{name, "", 0});
        } else {
            frames.front().name = name;
        }
    }
    return frames;
}

std::string why_frames_cannot_be_named() { return {}; }

}  // namespace testrun::detail
