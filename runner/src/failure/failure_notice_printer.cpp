#include "failure/failure_notice_printer.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "failure/stack_frames.hpp"
#include "system/platform.hpp"
#include "testrun/capture.hpp"
#include "testrun/environment.hpp"
#include "testrun/source_path.hpp"

namespace testrun {
namespace detail {
namespace {

// So that notices of concurrent threads do not interleave, a notice that fits
// is handed over in one write.
constexpr std::size_t NOTICE_BUFFER_SIZE = 512;

std::atomic<bool> hint_shown{false};

std::string hint_line() {
    std::string line = "note: run with `";
    line += ENV_BACKTRACE;
    line += "=1` environment variable to display a backtrace\n";
    return line;
}

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool is_runner_frame(const StackFrame& frame) { return starts_with(frame.name, "testrun::"); }

// The test's own frames: past the failure machinery at the top (and whatever
// took the addresses before it), up to the first frame of the runner again,
// without the library call frames just above that boundary.
std::pair<std::size_t, std::size_t> short_range(const std::vector<StackFrame>& frames) {
    std::size_t start = 0;
    while (start < frames.size() && !is_runner_frame(frames[start])) ++start;
    if (start == frames.size()) {
        start = 0;
    } else {
        while (start < frames.size() && is_runner_frame(frames[start])) ++start;
    }
    std::size_t end = start;
    while (end < frames.size() && !is_runner_frame(frames[end])) ++end;
    while (end > start && starts_with(frames[end - 1].name, "std::")) --end;
    return {start, end};
}

}  // namespace

BacktraceStyle backtrace_style(const char* value) {
    if (value == nullptr || std::strcmp(value, "0") == 0) return BacktraceStyle::Hint;
    if (std::strcmp(value, "full") == 0) return BacktraceStyle::Full;
    return BacktraceStyle::Short;
}

std::string format_backtrace(const CapturedBacktrace& backtrace, BacktraceStyle style) {
    // One worker at a time in the shared libbacktrace state: it synchronises
    // its first read of the debug information and its allocator with atomics
    // the thread sanitizer cannot see, which several workers printing traces
    // at once made it report as a race. Traces are rare; waiting costs little.
    static std::mutex resolving;
    std::unique_lock lock(resolving);
    if (std::string why = why_frames_cannot_be_named(); !why.empty()) return why + "\n";
    std::vector<StackFrame> frames;
    for (std::size_t i = 0; i < backtrace.size && i < backtrace.frames.size(); ++i) {
        std::vector<StackFrame> resolved = resolve_return_address(backtrace.frames[i]);
        frames.insert(frames.end(), resolved.begin(), resolved.end());
    }
    lock.unlock();
    std::size_t start = 0;
    std::size_t end = frames.size();
    if (style != BacktraceStyle::Full) std::tie(start, end) = short_range(frames);

    std::string text;
    for (std::size_t i = start; i < end; ++i) {
        const StackFrame& frame = frames[i];
        std::string number = std::to_string(i - start);
        text.append(number.size() < 4 ? 4 - number.size() : 0, ' ');
        text += number + ": " + (frame.name.empty() ? "<unknown>" : frame.name) + "\n";
        if (!frame.file.empty()) {
            text += "             at " + frame.file + ":" + std::to_string(frame.line) + "\n";
        }
    }
    if (style != BacktraceStyle::Full) {
        text += "note: Some details are omitted, run with `";
        text += ENV_BACKTRACE;
        text += "=full` for a verbose backtrace.\n";
    }
    return text;
}

void print_failure_notice_to(const FailureNotice& notice, const NoticeOrigin& origin,
                             BacktraceStyle style, const NoticeSink& sink) {
    const std::source_location& where = notice.where();
    const std::string file = with_native_separators(where.file_name());
    const std::string id = std::to_string(origin.thread_id);
    const std::string line = std::to_string(where.line());
    const std::string column = std::to_string(where.column());
    const std::array<std::string_view, 15> pieces{"\nthread '", origin.thread_name,
                                                  "' (",        id,
                                                  ") ",         NOTICE_VERB,
                                                  " at ",       file,
                                                  ":",          line,
                                                  ":",          column,
                                                  ":\n",        notice.message(),
                                                  "\n"};

    std::array<char, NOTICE_BUFFER_SIZE> buffer;
    std::size_t size = 0;
    bool fits = true;
    for (std::string_view piece : pieces) {
        if (piece.size() > buffer.size() - size) {
            fits = false;
            break;
        }
        std::memcpy(buffer.data() + size, piece.data(), piece.size());
        size += piece.size();
    }
    if (fits) {
        sink(std::string_view(buffer.data(), size));
    } else {
        for (std::string_view piece : pieces) sink(piece);
    }

    if (style == BacktraceStyle::Hint) {
        if (!hint_shown.exchange(true)) sink(hint_line());
    } else {
        sink("stack backtrace:\n" + format_backtrace(notice.backtrace(), style));
    }
}

void reset_backtrace_hint() { hint_shown.store(false); }

}  // namespace detail

void print_failure_notice(const FailureNotice& notice) {
    const std::string variable(ENV_BACKTRACE);
    const detail::NoticeOrigin origin{current_thread_name(), platform::current_thread_id()};
    detail::print_failure_notice_to(notice, origin,
                                    detail::backtrace_style(std::getenv(variable.c_str())),
                                    [](std::string_view bytes) { write_stderr(bytes); });
}

}  // namespace testrun
