// The printed form of a failure notice, split so that tests can hand it a
// thread, a backtrace style and a sink of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "testrun/failure.hpp"

namespace testrun::detail {

// The one past-tense word of the notice's first line.
inline constexpr std::string_view NOTICE_VERB = "failed";

enum class BacktraceStyle { Hint, Short, Full };

// From the backtrace variable's value: unset or "0" give Hint, "full" Full,
// anything else Short.
BacktraceStyle backtrace_style(const char* value);

struct NoticeOrigin {
    std::string_view thread_name;
    std::uint64_t thread_id = 0;
};

using NoticeSink = std::function<void(std::string_view)>;

// Writes the notice text (one sink call when it fits in 512 bytes, pieces
// otherwise), then the hint (first Hint notice of the process only) or the
// stack trace.
void print_failure_notice_to(const FailureNotice& notice, const NoticeOrigin& origin,
                             BacktraceStyle style, const NoticeSink& sink);

// The frames after "stack backtrace:"; Short keeps only the test's own frames.
std::string format_backtrace(const CapturedBacktrace& backtrace, BacktraceStyle style);

// Makes the next Hint notice print the hint again; for tests.
void reset_backtrace_hint();

}  // namespace testrun::detail
