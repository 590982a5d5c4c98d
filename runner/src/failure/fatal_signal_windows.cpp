// The Windows side of fatal_signal.hpp; fatal_signal.cpp is the POSIX side.
//
// A fault (access violation, integer division by zero, illegal instruction,
// ...) that nothing handles reaches the process's unhandled-exception filter,
// which writes the crash line and ends the process with the exception's code
// as its exit status, as an unhandled exception would, but without starting
// the error reporting or a debugger. A stack overflow is taken earlier, by a
// vectored handler: by the time the unhandled-exception filter would run, the
// search for a handler has used up the little stack the system leaves.
// abort() is a signal of the C library here too (SIGABRT): its line says so,
// and the process then ends as abort() ends it (status 3).
#include "testrun/fatal_signal.hpp"

#include <windows.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "failure/crash_line.hpp"

namespace testrun {
namespace detail {
namespace {

// Stack the system keeps for the handlers when a thread overflows its stack.
constexpr ULONG STACK_GUARANTEE = 16 * 1024;

// What the handlers know of a thread. Reached through a system TLS slot, which
// a handler reads without calling into the C++ runtime (whose thread_local
// storage is emulated and may allocate on first use).
struct ThreadIdentity {
    std::array<char, CRASH_NAME_CAPACITY> name;
    std::size_t name_size;
    std::uint64_t thread_id;
    std::size_t stack_size;  // the reservation the system made for the stack
};

DWORD identity_slot() {
    static const DWORD slot = ::TlsAlloc();
    return slot;
}

// Set before the handlers are installed, read by them.
std::atomic<DWORD> installed_slot{TLS_OUT_OF_INDEXES};

const ThreadIdentity* current_identity() {
    const DWORD slot = installed_slot.load();
    if (slot == TLS_OUT_OF_INDEXES) return nullptr;
    return static_cast<const ThreadIdentity*>(::TlsGetValue(slot));
}

// Only the first crashing thread writes a line; others die silently with it.
constinit std::atomic<bool> crashing{false};

std::string_view exception_name(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
        case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
        case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
        case EXCEPTION_INT_OVERFLOW: return "EXCEPTION_INT_OVERFLOW";
        case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
        case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
        case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
        case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
        case EXCEPTION_BREAKPOINT: return "EXCEPTION_BREAKPOINT";
        case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
        case EXCEPTION_FLT_INVALID_OPERATION: return "EXCEPTION_FLT_INVALID_OPERATION";
        case EXCEPTION_FLT_OVERFLOW: return "EXCEPTION_FLT_OVERFLOW";
        case EXCEPTION_FLT_UNDERFLOW: return "EXCEPTION_FLT_UNDERFLOW";
        case EXCEPTION_FLT_INEXACT_RESULT: return "EXCEPTION_FLT_INEXACT_RESULT";
        case EXCEPTION_FLT_DENORMAL_OPERAND: return "EXCEPTION_FLT_DENORMAL_OPERAND";
        case EXCEPTION_FLT_STACK_CHECK: return "EXCEPTION_FLT_STACK_CHECK";
        case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
        case EXCEPTION_INVALID_DISPOSITION: return "EXCEPTION_INVALID_DISPOSITION";
        default: return "";
    }
}

void start_line(CrashLine& line) {
    const ThreadIdentity* identity = current_identity();
    line.add("error: thread '");
    line.add(identity ? std::string_view(identity->name.data(), identity->name_size) : "<unnamed>");
    line.add("' (");
    line.add_number(identity ? identity->thread_id : ::GetCurrentThreadId());
    line.add(") crashed with ");
}

// WriteFile rather than the C library: no lock of its own that the crashing
// thread might hold.
void write_to_standard_error(const CrashLine& line) {
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
    const std::string_view text = line.text();
    DWORD written = 0;
    ::WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

[[noreturn]] void die_with_exception(DWORD code) {
    if (!crashing.exchange(true)) {
        CrashLine line;
        start_line(line);
        line.add("exception ");
        line.add_hex32(code);
        if (const std::string_view name = exception_name(code); !name.empty()) {
            line.add(" (");
            line.add(name);
            line.add(")");
        }
        if (code == EXCEPTION_STACK_OVERFLOW) {
            const ThreadIdentity* identity = current_identity();
            if (identity != nullptr && identity->stack_size != 0) {
                line.add(": stack overflow in a stack of ");
                line.add_number(identity->stack_size);
                line.add(" bytes");
            }
        }
        line.add("\n");
        write_to_standard_error(line);
    }
    // The exception's code is the exit status an unhandled exception gives.
    ::TerminateProcess(::GetCurrentProcess(), code);
    for (;;) ::Sleep(INFINITE);  // another thread is already ending the process
}

LONG WINAPI on_stack_overflow(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    die_with_exception(EXCEPTION_STACK_OVERFLOW);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* pointers) {
    die_with_exception(pointers->ExceptionRecord->ExceptionCode);
}

void on_abort(int /*signal*/) {
    if (crashing.exchange(true)) return;
    CrashLine line;
    start_line(line);
    line.add("signal ");
    line.add_number(SIGABRT);
    line.add(" (SIGABRT)\n");
    write_to_standard_error(line);
    // Returning lets abort() end the process as it always does.
}

std::size_t reserved_stack_size() {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    return static_cast<std::size_t>(high - low);
}

}  // namespace

FatalSignalScope::FatalSignalScope(std::string_view name, std::size_t /*stack_size*/) {
    const DWORD slot = identity_slot();
    if (slot == TLS_OUT_OF_INDEXES) return;
    auto* identity = new ThreadIdentity{};
    identity->name_size = crash_name_size(name);
    std::memcpy(identity->name.data(), name.data(), identity->name_size);
    identity->thread_id = ::GetCurrentThreadId();
    // What the thread really has: the system rounds the size asked for up.
    identity->stack_size = reserved_stack_size();
    ULONG guarantee = STACK_GUARANTEE;
    ::SetThreadStackGuarantee(&guarantee);
    previous_sp_ = ::TlsGetValue(slot);
    ::TlsSetValue(slot, identity);
    stack_ = identity;
    replaced_ = true;
}

FatalSignalScope::~FatalSignalScope() {
    if (!replaced_) return;
    ::TlsSetValue(identity_slot(), previous_sp_);
    delete static_cast<ThreadIdentity*>(stack_);
}

void abort_quietly() noexcept {
    crashing.store(true);
    std::abort();
}

std::string fatal_signal_thread_name() {
    const DWORD slot = identity_slot();
    const auto* identity = slot == TLS_OUT_OF_INDEXES
                               ? nullptr
                               : static_cast<const ThreadIdentity*>(::TlsGetValue(slot));
    if (identity == nullptr) return "<unnamed>";
    return std::string(identity->name.data(), identity->name_size);
}

}  // namespace detail

void install_fatal_signal_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        detail::installed_slot.store(detail::identity_slot());
        ::AddVectoredExceptionHandler(1, detail::on_stack_overflow);
        ::SetUnhandledExceptionFilter(detail::on_unhandled_exception);
        std::signal(SIGABRT, detail::on_abort);
    });
}

}  // namespace testrun
