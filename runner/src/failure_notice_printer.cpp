#include "failure_notice_printer.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "testrun/capture.hpp"
#include "testrun/environment.hpp"

// GCC's own libbacktrace: it reads the DWARF line tables of the running
// program without starting a helper process, and ships with the compiler.
#include <backtrace.h>
#include <cxxabi.h>

#include "platform.hpp"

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

struct Frame {
    std::string name;  // demangled; empty when unknown
    std::string file;  // empty when unknown
    int line = 0;
};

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
    auto* frames = static_cast<std::vector<Frame>*>(data);
    if (function == nullptr && filename == nullptr) return 0;
    frames->push_back(Frame{demangle(function), filename ? filename : "", lineno});
    return 0;
}

void collect_syminfo(void* data, std::uintptr_t /*pc*/, const char* symname,
                     std::uintptr_t /*symval*/, std::uintptr_t /*symsize*/) {
    auto* name = static_cast<std::string*>(data);
    *name = demangle(symname);
}

// One captured return address may stand for several frames (inlined calls).
std::vector<Frame> resolve(void* address) {
    std::vector<Frame> frames;
    backtrace_state* state = shared_state();
    // A return address points past the call; one byte back lies in the call.
    const auto pc = reinterpret_cast<std::uintptr_t>(address) - 1;
    if (state != nullptr) backtrace_pcinfo(state, pc, collect_pcinfo, ignore_error, &frames);
    if (frames.empty() || frames.front().name.empty()) {
        std::string name;
        if (state != nullptr) backtrace_syminfo(state, pc, collect_syminfo, ignore_error, &name);
        if (frames.empty()) {
            frames.push_back(Frame{name, "", 0});
        } else {
            frames.front().name = name;
        }
    }
    return frames;
}

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool is_runner_frame(const Frame& frame) { return starts_with(frame.name, "testrun::"); }

// The test's own frames: past the failure machinery at the top (and whatever
// took the addresses before it), up to the first frame of the runner again,
// without the library call frames just above that boundary.
std::pair<std::size_t, std::size_t> short_range(const std::vector<Frame>& frames) {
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
    std::vector<Frame> frames;
    for (std::size_t i = 0; i < backtrace.size && i < backtrace.frames.size(); ++i) {
        std::vector<Frame> resolved = resolve(backtrace.frames[i]);
        frames.insert(frames.end(), resolved.begin(), resolved.end());
    }
    lock.unlock();
    std::size_t start = 0;
    std::size_t end = frames.size();
    if (style != BacktraceStyle::Full) std::tie(start, end) = short_range(frames);

    std::string text;
    for (std::size_t i = start; i < end; ++i) {
        const Frame& frame = frames[i];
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
    const std::string id = std::to_string(origin.thread_id);
    const std::string line = std::to_string(where.line());
    const std::string column = std::to_string(where.column());
    const std::array<std::string_view, 15> pieces{
        "\nthread '", origin.thread_name, "' (", id,  ") ",  NOTICE_VERB,        " at ",
        where.file_name(), ":",    line,  ":",  column, ":\n", notice.message(), "\n"};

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
