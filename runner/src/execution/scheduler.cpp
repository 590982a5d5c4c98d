/*
 * Drives a run from a single thread: it starts tests, takes their results off the channel and
 * passes each to finish, so the report, the log and the counts need no lock here. A started test
 * has an entry in running_ until its message arrives, and the id in the message finds that entry.
 * When start returns, the test's message has been sent or a worker is there to send it, which is
 * why the loops may block on the channel. The sequential loop keeps one test in flight and gives
 * no timeout notices; the concurrent one fills its free places and wakes when a notice falls due.
 */
#include "execution/scheduler.hpp"

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "execution/judge.hpp"
#include "execution/running_tests.hpp"
#include "execution/test_execution.hpp"
#include "testrun/failure.hpp"
#include "testrun/os_error.hpp"

namespace testrun {

namespace {

// Once an interruption has begun, its watcher ends the process after the
// clean-ups; until then the run reports nothing more and starts no test (a
// test its clean-up ended has no result of its own).
void stop_if_interrupted() {
    while (interruption_begun()) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

Scheduler::Scheduler(const RunOptions& options, std::span<const TestDescriptor> tests,
                     ReportFormatter& report, RunState& state, RunLog* log,
                     std::chrono::milliseconds timeout_notice_after, ClockReading clock)
    : options_(options),
      tests_(tests),
      report_(report),
      state_(state),
      log_(log),
      timeout_notice_after_(timeout_notice_after),
      clock_(clock) {}

void Scheduler::run(std::span<const std::size_t> order, std::size_t concurrency) {
    if (concurrency <= 1) {
        run_sequential(order);
    } else {
        run_concurrent(order, concurrency);
    }
}

void Scheduler::run_sequential(std::span<const std::size_t> order) {
    for (const std::size_t id : order) {
        stop_if_interrupted();
        report_.on_test_start(tests_[id]);
        auto clock = std::make_shared<TestClock>(clock_);
        // start runs before the entry exists, so a result may already be queued by then. That does
        // no harm, since this thread receives only after the entry is in place.
        running_.emplace(id, Running{start(id, clock), clock});
        ResultMessage message = channel_->receive();
        auto entry = running_.extract(message.id);
        if (finish(std::move(message), std::move(entry.mapped().thread))) return;
    }
}

void Scheduler::run_concurrent(std::span<const std::size_t> order, std::size_t concurrency) {
    std::size_t next = 0;
    while (next < order.size() || !running_.empty()) {
        // Fills every free place before waiting. A test that is ignored or ran on this thread also
        // holds a place until its queued message is received below.
        while (running_.size() < concurrency && next < order.size()) {
            const std::size_t id = order[next++];
            // Its notice counts from here, and from wherever the test
            // restarts its clock.
            auto clock = std::make_shared<TestClock>(clock_);
            stop_if_interrupted();
            report_.on_test_start(tests_[id]);
            running_.emplace(id, Running{start(id, clock), clock});
        }
        std::optional<ResultMessage> message;
        while (!message) {
            const std::optional<MonotonicClock::time_point> notice = next_notice();
            // With a clock started at 10 s and a notice after 60 s, the notice is due at 70 s; at
            // 55 s this waits 15 s at most. A time already past gives a negative limit, which
            // receive_within takes as no wait. With no notice left to give, only a result can end
            // the wait.
            message = notice ? channel_->receive_within(*notice - clock_()) : channel_->receive();
            // A test that restarted its clock meanwhile is not due yet: the
            // wait is simply made again, to its new time.
            give_due_notices();
        }
        // Taking the entry out frees the place and hands its thread to finish for joining. On an
        // early return the entries left in running_ still own their threads, which are detached
        // when the scheduler is destroyed.
        auto entry = running_.extract(message->id);
        if (finish(std::move(*message), std::move(entry.mapped().thread))) return;
    }
}

std::optional<MonotonicClock::time_point> Scheduler::next_notice() const {
    std::optional<MonotonicClock::time_point> earliest;
    for (const auto& [id, test] : running_) {
        // A test that has had its notice must not count here: its due time lies in the past, and
        // the loop in run_concurrent would spin without waiting until that test ended.
        if (test.noticed) continue;
        const auto due = test.clock->started() + timeout_notice_after_;
        if (!earliest || due < *earliest) earliest = due;
    }
    return earliest;
}

void Scheduler::give_due_notices() {
    const auto now = clock_();
    for (auto& [id, test] : running_) {
        if (test.noticed || test.clock->started() + timeout_notice_after_ > now) continue;
        test.noticed = true;
        report_.on_test_timeout(tests_[id]);
    }
}

std::optional<WorkerThread> Scheduler::start(std::size_t id, std::shared_ptr<TestClock> clock) {
    const TestDescriptor& test = tests_[id];
    if (!options_.run_tests || test.ignored) {
        channel_->send(ignored_result(id));
        return std::nullopt;
    }
    // The job has its own copy of the descriptor and a share of the channel and the clock, and the
    // worker's function copies the job, so a worker left behind does not reach back into the
    // scheduler.
    TestJob job{id, test, !options_.no_capture, options_.timing, channel_, std::move(clock)};
    auto spawned = WorkerThread::spawn(std::string(test.name), [job] { run_test_job(job); });
    if (auto* thread = std::get_if<WorkerThread>(&spawned)) return std::move(*thread);
    const int error = std::get<int>(spawned);
    // The result then waits in the channel like a worker's, and the empty return tells finish that
    // there is nothing to join. Until the test ends, this thread handles no other result and gives
    // no notice.
    if (error == EAGAIN) {
        // No thread to be had for now: run the test here, to its end.
        run_test_job(job);
        return std::nullopt;
    }
    fail("failed to spawn thread to run test: " + describe_os_error(error));
}

bool Scheduler::finish(ResultMessage message, std::optional<WorkerThread> thread) {
    stop_if_interrupted();
    // The worker sends its result before its thread ends, so a failure on the way out shows only
    // after the join. Without a thread there is nothing to check and the outcome stands.
    const bool ended_abnormally = thread && thread->join();
    const TestOutcome outcome = apply_join_check(std::move(message.outcome), ended_abnormally);
    const TestDescriptor& test = tests_[message.id];

    if (log_ != nullptr) log_->write(result_log_line(test, outcome, message.run_time));
    // Log and report come before the switch, which moves the output out of the message.
    report_.on_test_result(test, outcome, message.run_time, message.output, state_);

    switch (outcome.kind) {
        case TestOutcome::Kind::Passed:
            ++state_.passed;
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
        // Counted among the failed, but listed apart from the other failures.
        case TestOutcome::Kind::TimeLimitExceeded:
            ++state_.failed;
            state_.time_failures.push_back(CompletedTest{&test, std::move(message.output)});
            break;
    }
    return outcome.is_failure() && options_.fail_fast;
}

}  // namespace testrun
