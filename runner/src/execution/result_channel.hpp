// The channel finished tests report through: many senders (the workers), one
// receiver (the scheduler). Shared by pointer, so an abandoned worker can
// still send after the run has returned.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "testrun/records.hpp"

namespace testrun {

struct ResultMessage {
    std::size_t id = 0;  // position in the selection
    TestOutcome outcome{};
    std::optional<std::chrono::nanoseconds> run_time{};
    std::string output{};
};

class ResultChannel {
public:
    void send(ResultMessage message) {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
        }
        ready_.notify_one();
    }

    // Waits without limit.
    ResultMessage receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !messages_.empty(); });
        return pop();
    }

    // Waits until `deadline` at most; nothing when it passed first.
    std::optional<ResultMessage> receive_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_until(lock, deadline, [this] { return !messages_.empty(); })) {
            return std::nullopt;
        }
        return pop();
    }

    // Waits for `limit` at most (nothing or less: does not wait); nothing when
    // it passed first.
    std::optional<ResultMessage> receive_within(std::chrono::nanoseconds limit) {
        const auto wait = std::max(limit, std::chrono::nanoseconds::zero());
        return receive_until(std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    }

private:
    ResultMessage pop() {
        ResultMessage message = std::move(messages_.front());
        messages_.pop_front();
        return message;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ResultMessage> messages_;
};

}  // namespace testrun
