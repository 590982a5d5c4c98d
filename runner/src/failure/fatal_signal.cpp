// The POSIX side of fatal_signal.hpp; fatal_signal_windows.cpp is the Windows
// side.
#include "testrun/fatal_signal.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "failure/crash_line.hpp"

namespace testrun {
namespace detail {
namespace {

// SIGTRAP too: a trap instruction raises it on some architectures (aarch64's
// brk, which __builtin_trap is there) where others raise SIGILL.
constexpr std::array FATAL_SIGNALS{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
// Room for the handler, for lazy binding of the few calls it makes (which
// saves the whole vector register file) and for a sanitizer's own frames.
constexpr std::size_t SIGNAL_STACK_SIZE = 64 * 1024;
// Faults this far below a stack's lowest address are taken as an overflow too:
// a frame larger than the guard can step over it.
constexpr std::uintptr_t OVERFLOW_REACH = 64 * 1024;

// What the handler knows of its thread. Plain data in initial-exec TLS, so
// the handler reads it without calling anything or allocating.
struct ThreadIdentity {
    std::array<char, CRASH_NAME_CAPACITY> name;
    std::size_t name_size;
    pid_t thread_id;
    std::uintptr_t stack_low;  // lowest address the system reports for the stack
    std::uintptr_t guard_size;
    std::size_t stack_size;
    bool known;
};

constinit thread_local ThreadIdentity identity __attribute__((tls_model("initial-exec"))) = {};

// Only the first crashing thread writes a line; others die silently with it.
constinit std::atomic<bool> crashing{false};

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::string_view signal_abbreviation(int signal) {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        default: return "";
    }
}

// The system's id of the calling thread, which a debugger shows. POSIX has
// none: the portable build (no GNU extensions) names the process instead,
// and macOS has an id of its own.
pid_t own_thread_id() noexcept {
#if defined(_GNU_SOURCE)
    return ::gettid();
#elif defined(__APPLE__)
    std::uint64_t id = 0;
    ::pthread_threadid_np(nullptr, &id);
    return static_cast<pid_t>(id);
#else
    return ::getpid();
#endif
}

// Where the calling thread's stack lies and how large its guard is; false
// when the system does not say (POSIX has no way to ask), and a stack
// overflow is then reported as the fault it is, without being named.
bool own_stack(void*& low, std::size_t& size, std::size_t& guard) noexcept {
#if defined(_GNU_SOURCE)
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return false;
    const bool known = ::pthread_attr_getstack(&attributes, &low, &size) == 0;
    if (::pthread_attr_getguardsize(&attributes, &guard) != 0) guard = 0;
    ::pthread_attr_destroy(&attributes);
    return known;
#elif defined(__APPLE__)
    // macOS gives the top of the stack.
    size = ::pthread_get_stacksize_np(::pthread_self());
    low = static_cast<char*>(::pthread_get_stackaddr_np(::pthread_self())) - size;
    guard = 0;
    return true;
#else
    (void)low;
    (void)size;
    guard = 0;
    return false;
#endif
}

bool is_stack_overflow(int signal, const siginfo_t* info) {
    // A stack whose place the system did not tell (stack_low 0) cannot be
    // said to have overflowed.
    if ((signal != SIGSEGV && signal != SIGBUS) || !identity.known || identity.stack_low == 0 ||
        info->si_code <= 0) {
        return false;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    // The guard lies at the bottom of the reported stack or just under it,
    // depending on who mapped the stack.
    const std::uintptr_t reach = std::max(identity.guard_size, OVERFLOW_REACH);
    const std::uintptr_t low = identity.stack_low > reach ? identity.stack_low - reach : 0;
    const std::uintptr_t high = identity.stack_low + std::max(identity.guard_size, page_size());
    return address >= low && address < high;
}

void write_crash_line(int signal, const siginfo_t* info) {
    CrashLine line;
    line.add("error: thread '");
    if (identity.known) {
        line.add(std::string_view(identity.name.data(), identity.name_size));
    } else {
        line.add("<unnamed>");
    }
    line.add("' (");
    line.add_number(identity.known ? static_cast<std::uint64_t>(identity.thread_id)
                                   : platform::current_thread_id());
    line.add(") crashed with signal ");
    line.add_number(static_cast<std::uint64_t>(signal));
    line.add(" (");
    line.add(signal_abbreviation(signal));
    line.add(")");
    if (is_stack_overflow(signal, info)) {
        line.add(": stack overflow in a stack of ");
        line.add_number(identity.stack_size);
        line.add(" bytes");
    }
    line.add("\n");
    line.write_to(platform::STDERR_FD);
}

void on_fatal_signal(int signal, siginfo_t* info, void* /*context*/) {
    const int saved_errno = errno;
    if (!crashing.exchange(true)) write_crash_line(signal, info);
    // Let the signal end the process as if we had never caught it.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // A fault returns to the faulting instruction, which faults again. A sent
    // signal (kill, abort) does not come back by itself, nor does a trap that
    // returns past its instruction (x86's int3): send it again; it is blocked
    // here and arrives as the handler returns.
    if (info->si_code <= 0 || signal == SIGTRAP) ::raise(signal);
    errno = saved_errno;
}

}  // namespace

FatalSignalScope::FatalSignalScope(std::string_view name, std::size_t stack_size) {
    const std::size_t page = page_size();  // kept before the handler may need it
    identity.name_size = crash_name_size(name);
    std::memcpy(identity.name.data(), name.data(), identity.name_size);
    identity.thread_id = own_thread_id();
    identity.stack_low = 0;
    identity.guard_size = 0;
    identity.stack_size = stack_size;
    void* low = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    if (own_stack(low, size, guard)) {
        identity.stack_low = reinterpret_cast<std::uintptr_t>(low);
        if (identity.stack_size == 0) identity.stack_size = size;
    }
    identity.guard_size = guard;
    identity.known = true;

    // The signal stack, with a guard page under it so that a handler running
    // out of it faults instead of writing over other memory.
    const std::size_t usable = std::max(
        SIGNAL_STACK_SIZE, static_cast<std::size_t>(std::max(::sysconf(_SC_SIGSTKSZ), 0L)));
    const std::size_t mapped = usable + page;
    void* memory = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;  // the handler then runs on the thread's stack
    if (::mprotect(memory, page, PROT_NONE) != 0) {
        ::munmap(memory, mapped);
        return;
    }
    stack_t ours{};
    ours.ss_sp = static_cast<char*>(memory) + page;
    ours.ss_size = usable;
    stack_t previous{};
    if (::sigaltstack(&ours, &previous) != 0) {
        ::munmap(memory, mapped);
        return;
    }
    stack_ = memory;
    mapped_ = mapped;
    previous_sp_ = previous.ss_sp;
    previous_size_ = previous.ss_size;
    previous_flags_ = previous.ss_flags & SS_DISABLE;
    replaced_ = true;
}

FatalSignalScope::~FatalSignalScope() {
    identity.known = false;
    if (!replaced_) return;
    // Give back whatever stack was there before (a sanitizer's, or none)
    // before our memory goes.
    stack_t previous{};
    previous.ss_sp = previous_sp_;
    previous.ss_size = previous_size_;
    previous.ss_flags = previous_flags_;
    if (previous_flags_ & SS_DISABLE) {
        previous.ss_sp = nullptr;
        previous.ss_size = 0;
    }
    if (::sigaltstack(&previous, nullptr) != 0) {
        // The old one cannot come back: turn the alternate stack off instead.
        stack_t none{};
        none.ss_flags = SS_DISABLE;
        ::sigaltstack(&none, nullptr);
    }
    ::munmap(stack_, mapped_);
}

void abort_quietly() noexcept {
    crashing.store(true);
    std::abort();
}

std::string fatal_signal_thread_name() {
    if (!identity.known) return "<unnamed>";
    return std::string(identity.name.data(), identity.name_size);
}

}  // namespace detail

void install_fatal_signal_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = detail::on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigemptyset(&action.sa_mask);
        for (const int signal : detail::FATAL_SIGNALS) ::sigaction(signal, &action, nullptr);
    });
}

}  // namespace testrun
