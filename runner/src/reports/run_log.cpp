/*
 * Keeps the run log on a raw file descriptor and builds its lines. The two line functions return
 * complete text ending in a line feed, and the log adds nothing of its own, so callers pass their
 * result straight to the write.
 */
#include "reports/run_log.hpp"

#include <cerrno>
#include <cstdio>

#include "system/platform.hpp"
#include "testrun/os_error.hpp"

namespace testrun {

RunLog::RunLog(const std::string& path) : fd_(platform::open_log_file(path)) {
    // Throwing here means the destructor never runs, so no invalid descriptor is closed.
    if (fd_ < 0) throw OutputError(errno);
}

RunLog::~RunLog() {
    if (fd_ >= 0) platform::close_file(fd_);
}

void RunLog::write(std::string_view line) {
    while (!line.empty()) {
        const std::ptrdiff_t written = platform::write_some(fd_, line.data(), line.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw OutputError(errno);
        }
        // Drops what was accepted, so a partial write resumes at the first unwritten byte.
        line.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string result_log_line(const TestDescriptor& test, const TestOutcome& outcome,
                            std::optional<std::chrono::nanoseconds> run_time) {
    std::string line;
    switch (outcome.kind) {
        case TestOutcome::Kind::Passed: line = "ok"; break;
        case TestOutcome::Kind::Failed: line = "failed"; break;
        case TestOutcome::Kind::FailedWithMessage: line = "failed: " + outcome.note; break;
        case TestOutcome::Kind::Ignored:
            line = "ignored";
            // The reason is optional: with "slow" the line starts "ignored: slow", without one
            // just "ignored".
            if (test.ignore_reason) {
                line += ": ";
                line += *test.ignore_reason;
            }
            break;
        case TestOutcome::Kind::TimeLimitExceeded: line = "failed (time limit exceeded)"; break;
    }
    line += ' ';
    line += test.name;
    if (run_time) {
        // Whole milliseconds, rounded half up, shown as seconds.
        const auto millis =
            static_cast<unsigned long long>((run_time->count() + 500'000) / 1'000'000);
        char time[48];
        std::snprintf(time, sizeof time, " <%llu.%03llus>", millis / 1000, millis % 1000);
        line += time;
    }
    line += '\n';
    return line;
}

std::string listing_log_line(const TestDescriptor& test) {
    return "test " + std::string(test.name) + "\n";
}

}  // namespace testrun
