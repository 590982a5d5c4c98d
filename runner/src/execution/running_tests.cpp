/*
 * Keeps a process-wide table of the tests in progress and turns it into the text an interruption
 * prints. A RunningTest adds an entry when constructed and erases it when destroyed, under the
 * same mutex that running_tests_lines holds while it reads the table. The clocks in the entries
 * are shared and may be restarted by their tests during that reading. A separate atomic flag tells
 * the scheduler that an interruption has begun, without taking the mutex.
 */
#include "execution/running_tests.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "failure/capture_internal.hpp"
#include "system/platform.hpp"

namespace testrun {
namespace {

struct Entry {
    std::string name;
    std::shared_ptr<const TestClock> clock;
};

struct Register {
    std::mutex mutex;
    std::uint64_t next_ticket = 0;
    std::map<std::uint64_t, Entry> tests;  // by ticket
};

std::atomic<bool> interrupted{false};

Register& running() {
    // Never destroyed: abandoned tests leave it while the process ends.
    static auto* tests = new Register;
    return *tests;
}

// Cuts to whole milliseconds rather than rounding, and counts a negative time as zero: 1204 ms
// gives "1.204s" and 7 ms gives "0.007s", the padding keeping the zeros.
std::string seconds_text(std::chrono::nanoseconds elapsed) {
    const auto millis = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03llds", static_cast<long long>(millis / 1000),
                  static_cast<long long>(millis % 1000));
    return text;
}

}  // namespace

RunningTest::RunningTest(std::string_view name, std::shared_ptr<const TestClock> clock) {
    Register& tests = running();
    std::lock_guard lock(tests.mutex);
    // The ticket, not the name, is the key, so two running tests of the same name keep separate
    // entries and each destructor erases its own.
    ticket_ = tests.next_ticket++;
    tests.tests.emplace(ticket_, Entry{std::string(name), std::move(clock)});
}

RunningTest::~RunningTest() {
    Register& tests = running();
    std::lock_guard lock(tests.mutex);
    tests.tests.erase(ticket_);
}

std::string running_tests_lines(std::string_view cause) {
    const std::string start = "error: interrupted by " + std::string(cause) + " while test '";
    std::vector<std::string> lines;
    {
        Register& tests = running();
        std::lock_guard lock(tests.mutex);
        for (const auto& [ticket, entry] : tests.tests) {
            std::string line = start + entry.name;
            if (entry.clock->waiting()) {
                line += "' was waiting to start its own work";
            } else {
                line += "' had run for " + seconds_text(entry.clock->elapsed());
                if (entry.clock->restarted_by_test()) line += " of its own work";
            }
            lines.push_back(std::move(line) + '\n');
        }
    }
    // Workers enter as their threads get going, in no fixed order; by name
    // the lines read the same from run to run.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
}

bool interruption_begun() noexcept { return interrupted.load(); }

void begin_interruption(std::string_view cause) noexcept {
    // Set before the lines are gathered, so a test that ends during the writing below is already
    // held back by the scheduler.
    interrupted.store(true);
    try {
        detail::write_fd_locked(platform::STDERR_FD, running_tests_lines(cause));
    } catch (...) {
        // Memory ran out: the clean-ups and the death by the signal matter more.
    }
}

}  // namespace testrun
