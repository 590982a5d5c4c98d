// The failure notice: how a test fails. It ends the test at once, carrying a
// message and the position of the failed check; the runner catches it.
#pragma once

#include <array>
#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace testrun {

// Return addresses taken where the check failed, before any unwinding; they
// are resolved to names only when a stack trace is asked for.
struct CapturedBacktrace {
    std::array<void*, 64> frames{};
    std::size_t size = 0;

    static CapturedBacktrace capture() noexcept;
};

class FailureNotice {
public:
    explicit FailureNotice(std::string message,
                           std::source_location where = std::source_location::current());

    const std::string& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }
    const CapturedBacktrace& backtrace() const noexcept { return backtrace_; }

private:
    std::string message_;
    std::source_location where_;
    CapturedBacktrace backtrace_;
};

// Ends the current test with a failure notice carrying `message`.
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// Prints a notice the way the runner shows it: into the current thread's
// captured output when capture is on, else on standard error; the first notice
// of the process adds the backtrace hint.
void print_failure_notice(const FailureNotice& notice);

// Quoted form of a text for failure messages: between double quotes, with
// \\ \" \t \r \n \0 escaped and any other non-printable or combining character
// written as \u{hex}.
std::string debug_quote(std::string_view utf8_text);

// Debugging form of a value in an equality check.
inline std::string debug_form(std::string_view text) { return debug_quote(text); }
inline std::string debug_form(const std::string& text) { return debug_quote(text); }
inline std::string debug_form(const char* text) { return debug_quote(text); }
inline std::string debug_form(bool value) { return value ? "true" : "false"; }
template <class T>
    requires std::is_arithmetic_v<T>
std::string debug_form(T value) {
    return std::to_string(value);
}

namespace detail {
[[noreturn]] void check_failed(std::string_view expression, std::source_location where);
[[noreturn]] void check_eq_failed(std::string_view message, std::string left, std::string right,
                                  bool equality, std::source_location where);
}  // namespace detail

// Equality check: fails with "assertion `left == right` failed[: message]"
// followed by the two values in their debugging form.
template <class L, class R>
void check_eq(const L& left, const R& right, std::string_view message = {},
              std::source_location where = std::source_location::current()) {
    if (!(left == right)) {
        detail::check_eq_failed(message, debug_form(left), debug_form(right), true, where);
    }
}

template <class L, class R>
void check_ne(const L& left, const R& right, std::string_view message = {},
              std::source_location where = std::source_location::current()) {
    if (left == right) {
        detail::check_eq_failed(message, debug_form(left), debug_form(right), false, where);
    }
}

}  // namespace testrun

// Plain check: fails with "assertion failed: " and the expression's source text.
#define TESTRUN_CHECK(expression)        \
    ((expression) ? static_cast<void>(0) \
                  : ::testrun::detail::check_failed(#expression, std::source_location::current()))
