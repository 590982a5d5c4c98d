/*
 * Runs one test body on the calling thread and turns whatever comes out of it into one message on
 * the job's channel. run_test_job sets up capture, clock and the running-tests entry, then lets
 * call_test_body translate a return or an exception into a BodyEnd, which is judged after those
 * scopes have closed. Only a forced unwind of the thread passes through, and even then a failed
 * result is sent first.
 */
#include "execution/test_execution.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>
#include <typeinfo>

#include "execution/running_tests.hpp"
#include "failure/capture_internal.hpp"
#include "failure/forced_unwind.hpp"
#include "testrun/failure.hpp"

namespace testrun {
namespace {

// Works only inside a catch block, while the exception is current. A thrown int has the encoded
// name "i", which becomes "int"; if decoding fails, the encoded name is used. The decoded text is
// allocated with malloc, hence the free.
std::string current_exception_type_name() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "<unknown>";
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled != nullptr) ? demangled : type->name();
    std::free(demangled);
    return name;
}

BodyEnd text_failure(const std::string& message) {
    print_failure_notice(FailureNotice(message));
    return BodyEnd{BodyEnd::Kind::TextFailure, message};
}

// Restores the worker's previous capture however the body ends.
class CaptureScope {
public:
    explicit CaptureScope(std::shared_ptr<detail::CaptureBuffer> capture)
        : previous_(detail::current_capture()) {
        detail::set_current_capture(std::move(capture));
    }
    ~CaptureScope() { detail::set_current_capture(std::move(previous_)); }
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;

private:
    std::shared_ptr<detail::CaptureBuffer> previous_;
};

}  // namespace

BodyEnd call_test_body(const TestDescriptor& test) {
    // A test without a body counts as having returned normally.
    if (test.body == nullptr) return BodyEnd{};
    try {
        // A returned string is a failure, even when it is empty; only an empty optional means
        // success.
        if (std::optional<std::string> message = test.body()) return text_failure(*message);
        return BodyEnd{};
    } catch (const FailureNotice& notice) {
        print_failure_notice(notice);
        return BodyEnd{BodyEnd::Kind::TextFailure, notice.message()};
    } catch (const std::bad_alloc&) {
        // Memory ran out in this test: it fails, the process goes on.
        return text_failure("the test ran out of memory (std::bad_alloc)");
    } catch (const std::exception& error) {
        return text_failure(error.what());
    } catch (const std::string& message) {
        return text_failure(message);
    } catch (const char* message) {
        // A null pointer may be thrown too, and a std::string must not be built from one.
        return text_failure(message == nullptr ? std::string() : std::string(message));
    } catch (...) {
        if (detail::is_forced_unwind()) throw;  // thread cancellation must run to its end
        std::string type = current_exception_type_name();
        print_failure_notice(FailureNotice("test failed with a value of type `" + type + "`"));
        return BodyEnd{BodyEnd::Kind::ValueFailure, std::move(type)};
    }
}

void run_test_job(const TestJob& job) {
    auto capture = job.capture ? std::make_shared<detail::CaptureBuffer>() : nullptr;
    const std::shared_ptr<TestClock> clock = job.clock ? job.clock : std::make_shared<TestClock>();
    BodyEnd end;
    std::optional<std::chrono::nanoseconds> run_time;
    {
        // These three are undone in reverse order: the test leaves the running tests first, then
        // the thread's former clock and capture come back.
        CaptureScope scope(capture);
        const TestClockScope clock_scope(clock);
        const RunningTest running(job.test.name, clock);
        // The scheduler made this clock before the thread existed; restarting it here keeps thread
        // start and the set-up above out of the run time.
        clock->restart(/*by_test=*/false);
        try {
            end = call_test_body(job.test);
        } catch (...) {
            // The thread is being cancelled: report the test failed so the
            // scheduler is not left waiting, then let the unwinding go on.
            if (detail::is_forced_unwind()) {
                job.channel->send(ResultMessage{job.id, TestOutcome{TestOutcome::Kind::Failed},
                                                std::nullopt, capture ? capture->take() : ""});
            }
            throw;
        }
        // Read as soon as the body has ended, so judging and sending are not counted. Without
        // timing options the run time stays empty.
        if (job.timing) run_time = clock->elapsed();
    }
    TestOutcome outcome = judge_outcome(job.test, end, run_time, job.timing);
    job.channel->send(ResultMessage{job.id, std::move(outcome), run_time,
                                    capture ? capture->take() : std::string()});
}

ResultMessage ignored_result(std::size_t id) {
    return ResultMessage{id, TestOutcome{TestOutcome::Kind::Ignored}, std::nullopt, {}};
}

}  // namespace testrun
