/*
 * Runs the selected tests by id and turns each result into a log line, a report and a count.
 * Starting a test enters its id in running_, with its thread if it got one, and the result comes
 * back through channel_ even when no thread was made. The run loops receive one message at a time,
 * take its id out of running_ and hand both to finish, whose true ends the run. Logging, reporting
 * and counting thus stay on the thread that called run.
 */
#include "scheduler.hpp"

#include <cerrno>
#include <deque>
#include <utility>

#include "judge.hpp"
#include "test_execution.hpp"
#include "testrun/failure.hpp"
#include "testrun/os_error.hpp"

namespace testrun {

Scheduler::Scheduler(const RunOptions& options, std::span<const TestDescriptor> tests,
                     ReportFormatter& report, RunState& state, RunLog* log,
                     std::chrono::milliseconds timeout_notice_after)
    : options_(options),
      tests_(tests),
      report_(report),
      state_(state),
      log_(log),
      timeout_notice_after_(timeout_notice_after) {}

void Scheduler::run(std::span<const std::size_t> order, std::size_t concurrency) {
    // Zero must go this way too: with a limit of 0, run_concurrent would start nothing and then
    // wait for a message that never comes.
    if (concurrency <= 1) {
        run_sequential(order);
    } else {
        run_concurrent(order, concurrency);
    }
}

void Scheduler::run_sequential(std::span<const std::size_t> order) {
    for (const std::size_t id : order) {
        report_.on_test_start(tests_[id]);
        running_.emplace(id, start(id));
        ResultMessage message = channel_->receive();
        auto entry = running_.extract(message.id);
        if (finish(std::move(message), std::move(entry.mapped()))) return;
    }
}

void Scheduler::run_concurrent(std::span<const std::size_t> order, std::size_t concurrency) {
    using Clock = std::chrono::steady_clock;
    struct Deadline {
        Clock::time_point when;
        std::size_t id;
    };
    // Every deadline is its start time plus the same delay, so they come due
    // in the order they were added: a FIFO queue keeps them sorted.
    std::deque<Deadline> deadlines;
    std::size_t next = 0;
    // With a limit of 2 and three ids, two start at once and the third after the first result is
    // handled. The ids must differ: a running id emplaced again is not stored, and its second
    // result would find no entry to extract.
    while (next < order.size() || !running_.empty()) {
        while (running_.size() < concurrency && next < order.size()) {
            const std::size_t id = order[next++];
            const auto deadline = Clock::now() + timeout_notice_after_;
            report_.on_test_start(tests_[id]);
            running_.emplace(id, start(id));
            deadlines.push_back(Deadline{deadline, id});
        }
        std::optional<ResultMessage> message;
        // Waking without a message means the front deadline came due, so the wait resumes with the
        // next one. Deadlines of finished tests stay queued until due and are then dropped without
        // a notice.
        while (!message) {
            message = deadlines.empty() ? std::optional(channel_->receive())
                                        : channel_->receive_until(deadlines.front().when);
            const auto now = Clock::now();
            while (!deadlines.empty() && deadlines.front().when <= now) {
                if (running_.contains(deadlines.front().id)) {
                    report_.on_test_timeout(tests_[deadlines.front().id]);
                }
                deadlines.pop_front();
            }
        }
        auto entry = running_.extract(message->id);
        if (finish(std::move(*message), std::move(entry.mapped()))) return;
    }
}

std::optional<WorkerThread> Scheduler::start(std::size_t id) {
    const TestDescriptor& test = tests_[id];
    if (!options_.run_tests || test.ignored) {
        // Sent like a worker's result, so ignored tests take the same path through finish; the
        // message waits in the channel until the loop receives it after this returns.
        channel_->send(ignored_result(id));
        return std::nullopt;
    }
    TestJob job{id, test, !options_.no_capture, options_.timing, channel_};
    auto spawned = WorkerThread::spawn(std::string(test.name), [job] { run_test_job(job); });
    if (auto* thread = std::get_if<WorkerThread>(&spawned)) return std::move(*thread);
    const int error = std::get<int>(spawned);
    if (error == EAGAIN) {
        // No thread to be had for now: run the test here, to its end.
        run_test_job(job);
        return std::nullopt;
    }
    fail("failed to spawn thread to run test: " + describe_os_error(error));
}

bool Scheduler::finish(ResultMessage message, std::optional<WorkerThread> thread) {
    // Joined before anything is logged, because how the thread ended can still change the outcome.
    const bool ended_abnormally = thread && thread->join();
    const TestOutcome outcome = apply_join_check(std::move(message.outcome), ended_abnormally);
    const TestDescriptor& test = tests_[message.id];

    if (log_ != nullptr) log_->write(result_log_line(test, outcome, message.run_time));
    report_.on_test_result(test, outcome, message.run_time, message.output, state_);

    switch (outcome.kind) {
        case TestOutcome::Kind::Passed:
            ++state_.passed;
            // The record points into tests_, so the descriptors must live as long as state_. The
            // output is moved only here, after the report has read it.
            state_.successes.push_back(CompletedTest{&test, std::move(message.output)});
            break;
        case TestOutcome::Kind::Failed:
            ++state_.failed;
            state_.failures.push_back(CompletedTest{&test, std::move(message.output)});
            break;
        case TestOutcome::Kind::FailedWithMessage:
            ++state_.failed;
            state_.failures.push_back(
                CompletedTest{&test, std::move(message.output) + "note: " + outcome.note});
            break;
        case TestOutcome::Kind::Ignored:
            ++state_.ignored;
            state_.ignores.push_back(CompletedTest{&test, std::move(message.output)});
            break;
        case TestOutcome::Kind::TimeLimitExceeded:
            ++state_.failed;
            // Listed apart but counted in failed, which therefore covers both failures and
            // time_failures.
            state_.time_failures.push_back(CompletedTest{&test, std::move(message.output)});
            break;
    }
    return outcome.is_failure() && options_.fail_fast;
}

}  // namespace testrun
