#include "run_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "testrun/os_error.hpp"

namespace testrun {

// Opened without blocking: a FIFO nobody reads would otherwise hold the run
// before it starts; it fails with ENXIO like any log that cannot be opened.
// Writes block again afterwards, so a slow reader is waited for.
RunLog::RunLog(const std::string& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                 0666)) {
    if (fd_ < 0) throw OutputError(errno);
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        const int error = errno;
        ::close(fd_);
        throw OutputError(error);
    }
}

RunLog::~RunLog() {
    if (fd_ >= 0) ::close(fd_);
}

void RunLog::write(std::string_view line) {
    while (!line.empty()) {
        const ssize_t written = ::write(fd_, line.data(), line.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw OutputError(errno);
        }
        line.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string result_log_line(const TestDescriptor& test, const TestOutcome& outcome,
                            std::optional<std::chrono::nanoseconds> run_time) {
    std::string line;
    switch (outcome.kind) {
        case TestOutcome::Kind::Passed:
            line = "ok";
            break;
        case TestOutcome::Kind::Failed:
            line = "failed";
            break;
        case TestOutcome::Kind::FailedWithMessage:
            line = "failed: " + outcome.note;
            break;
        case TestOutcome::Kind::Ignored:
            line = "ignored";
            if (test.ignore_reason) {
                line += ": ";
                line += *test.ignore_reason;
            }
            break;
        case TestOutcome::Kind::TimeLimitExceeded:
            line = "failed (time limit exceeded)";
            break;
    }
    line += ' ';
    line += test.name;
    if (run_time) {
        // Whole milliseconds, rounded half up, shown as seconds.
        const auto millis = static_cast<unsigned long long>((run_time->count() + 500'000) / 1'000'000);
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
